/*
 * Turns YAML text into a JSON object or an error, so the templates in the header can decode the
 * result straight into a record.
 */
#include "services/tarqo-cli/cmd/link/yamlconv/yamlconv.h"

#include "utils/ferrors/ferrors.h"
#include "yaml/yaml.h"

namespace tarqo::yamlconv {

Result<json::Json> Parse(std::string_view text) {
  yaml::ReadOptions options;
  options.textKeysOnly = true;
  auto value = yaml::Parse(text, options);
  if (!value.ok()) {
    // Checked before the general case so that the message can name the offending key.
    if (const yaml::NonTextKey* key = As<yaml::NonTextKey>(value.error())) {
      return Errorf("invalid YAML: mapping key %v is not a string", key->key);
    }
    return Errorf("invalid YAML: %w", value.error());
  }
  // Must precede the object test, which a null value would fail.
  if (value->IsNull()) return json::Json(json::NewObject());
  if (!value->IsObject()) {
    return Errorf("invalid YAML: %w", Errorf("cannot unmarshal %s into a mapping", json::GoTypeName(*value)));
  }
  return *value;
}

}  // namespace tarqo::yamlconv
