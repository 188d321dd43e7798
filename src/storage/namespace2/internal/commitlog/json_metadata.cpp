/*
 * Serves a JSON object as file metadata, decoding the whole object or one member into a target.
 */
#include "storage/namespace2/internal/commitlog/json_metadata.h"

namespace tarqo::namespace2::internal::commitlog {

Error JsonMetadata::Unmarshal(fs::UnmarshalTarget& target) const {
  return target.Decode(std::any(json::Json(obj_)));
}

Error JsonMetadata::UnmarshalValue(std::string_view key, fs::UnmarshalTarget& target) const {
  json::File v = obj_ ? obj_.valueImpl(key) : json::File();
  // A missing key, or a null object, is no error: the target is left undecoded. Members that are
  // not JSON are found too, and go on as json::File.
  if (!v) return Error();
  return target.Decode(v.IsJson() ? std::any(v.AsJson()) : std::any(v));
}

std::optional<std::any> JsonMetadata::Value(std::string_view key) const {
  json::File v = obj_ ? obj_.valueImpl(key) : json::File();
  if (!v) return std::nullopt;
  return v.IsJson() ? std::any(v.AsJson()) : std::any(v);
}

std::shared_ptr<JsonMetadata> NewJsonMetadata(json::Object obj) { return std::make_shared<JsonMetadata>(std::move(obj)); }

}  // namespace tarqo::namespace2::internal::commitlog
