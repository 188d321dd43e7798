// DecodeInto: fills a record from a loosely typed source, by the record's
// JSON field names (its field list, json/record.h).
#pragma once

#include <any>
#include <string_view>

#include "json/record.h"
#include "json/value.h"
#include "utils/ferrors/result.h"

namespace tarqo::mapstruct {

namespace detail {

enum class SourceKind { None, JsonText, Document, Generic };

struct Source {
  SourceKind kind = SourceKind::None;
  std::string_view text;  // JsonText: points into the input
  json::Json value;       // Document and Generic
};

// Sorts out what the input holds; a generic value is converted to a document.
Result<Source> Prepare(const std::any& input);

}  // namespace detail

// A loosely typed value (the kinds DecodeInto reads) as a document value;
// byte lists become base64 texts, as Go's encoder writes them.
Result<json::Json> ToDocument(const std::any& v);

// Decodes `input` into `target`:
//   - nothing (an empty std::any) does nothing and succeeds;
//   - bytes (std::vector<uint8_t>, std::vector<char>) are read as JSON text;
//   - a document value (json::Json, Object, Array, File) is read by the
//     record codec as it stands;
//   - anything else, a map of names to values as a rule (std::map or
//     std::unordered_map from std::string to std::any, std::vector<std::any>,
//     texts, booleans, integers, floating-point numbers, points in time,
//     durations, document values, nested), is matched to the record's fields
//     by their JSON names, exactly or else without regard to case; keys
//     without a field are ignored, nested maps fill nested records, numbers
//     keep their exact value. A number given for a point in time counts
//     milliseconds since 1970-01-01 UTC (a fraction cut off) and gives the
//     time in the local zone; a text is read as RFC 3339.
// A value that does not fit its field fails with the record codec's error.
template <class T>
Error DecodeInto(const std::any& input, T* target) {
  TARQO_ASSIGN_OR_RETURN(detail::Source s, detail::Prepare(input));
  switch (s.kind) {
    case detail::SourceKind::None: return Error();
    case detail::SourceKind::JsonText: return json::Unmarshal(s.text, target);
    case detail::SourceKind::Document: return json::Unmarshal(s.value, target);
    case detail::SourceKind::Generic: {
      json::DecodeOptions o;
      o.useNumber = true;
      o.timeFromMillis = true;
      return json::Unmarshal(s.value, target, o);
    }
  }
  return Error();
}

}  // namespace tarqo::mapstruct
