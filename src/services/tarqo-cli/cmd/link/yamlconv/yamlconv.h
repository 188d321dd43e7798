// YAML documents read into records by way of JSON: the document is parsed
// into values (mapping keys must be texts), its top level must be a
// mapping, and the JSON form is decoded into the record with member names
// matched to fields without regard to case.
#pragma once

#include <string_view>

#include "json/record.h"
#include "json/value.h"
#include "utils/ferrors/result.h"
#include "utils/sprintf.h"

namespace tarqo::yamlconv {

// The value of a decoded document with text keys throughout: mappings
// become objects, lists keep their converted elements, scalars stay.
// Documents read here have text keys already, so the value is returned as
// it is.
inline json::Json JSON(const json::Json& value) { return value; }

// Parses one YAML document: "invalid YAML: %w" for a syntax error or a top
// level that is not a mapping; "invalid YAML: mapping key %v is not a
// string" for a key that is a number, boolean, null or collection. An empty
// document is an empty mapping.
Result<json::Json> Parse(std::string_view text);

// The value, which must be a mapping, decoded into the record; the
// decoder's error comes back unchanged.
template <class T>
Error JSONObject(const json::Json& value, T* target) {
  json::Json converted = JSON(value);
  if (!converted.IsObject()) return Error::New("invalid YAML");
  return json::Unmarshal(converted, target);
}

template <class T>
Error Unmarshal(std::string_view text, T* target) {
  TARQO_ASSIGN_OR_RETURN(json::Json value, Parse(text));
  return JSONObject(value, target);
}

}  // namespace tarqo::yamlconv
