#include "utils/mapstruct/mapstruct.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "utils/sprintf.h"
#include "utils/time.h"

namespace tarqo::mapstruct::detail {

namespace {

// Packs three bytes into 24 bits and emits four 6-bit digits, with '=' for the missing bytes. The
// bytes 1, 2 give v = 0x010200, whose digits 0, 16 and 8 make "AQI=".
std::string Base64(const uint8_t* p, size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = uint32_t(p[i]) << 16;
    if (i + 1 < n) v |= uint32_t(p[i + 1]) << 8;
    if (i + 2 < n) v |= p[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < n ? kAlphabet[v & 63] : '=');
  }
  return out;
}

template <class Map>
Result<json::Json> FromMap(const Map& m);

// A generic value as a document value.
Result<json::Json> ToDocument(const std::any& v) {
  if (!v.has_value()) return json::Null();
  // any_cast needs the exact type, without conversions, so each supported type has its own test
  // and anything else falls through to the error at the end.
  const std::type_info& t = v.type();
  if (t == typeid(json::Json)) return std::any_cast<const json::Json&>(v);
  if (t == typeid(json::Object)) return json::Json(std::any_cast<const json::Object&>(v));
  if (t == typeid(json::Array)) return json::Json(std::any_cast<const json::Array&>(v));
  if (t == typeid(json::File)) {
    const json::File& f = std::any_cast<const json::File&>(v);
    if (f.IsBlob()) return Error::New("mapstruct: a blob is no JSON value");
    return f.AsJson();
  }
  if (t == typeid(bool)) return json::Bool(std::any_cast<bool>(v));
  if (t == typeid(std::string)) return json::String(std::any_cast<const std::string&>(v));
  if (t == typeid(const char*)) return json::String(std::any_cast<const char*>(v));
  if (t == typeid(std::string_view)) return json::String(std::any_cast<std::string_view>(v));
  if (t == typeid(int)) return json::Float(static_cast<int64_t>(std::any_cast<int>(v)));
  if (t == typeid(long)) return json::Float(static_cast<int64_t>(std::any_cast<long>(v)));
  if (t == typeid(long long)) return json::Float(static_cast<int64_t>(std::any_cast<long long>(v)));
  if (t == typeid(int32_t)) return json::Float(static_cast<int64_t>(std::any_cast<int32_t>(v)));
  if (t == typeid(int16_t)) return json::Float(static_cast<int64_t>(std::any_cast<int16_t>(v)));
  if (t == typeid(int8_t)) return json::Float(static_cast<int64_t>(std::any_cast<int8_t>(v)));
  // Widening to int64_t keeps every value of the unsigned types up to 32 bits.
  if (t == typeid(unsigned)) return json::Float(static_cast<int64_t>(std::any_cast<unsigned>(v)));
  if (t == typeid(uint16_t)) return json::Float(static_cast<int64_t>(std::any_cast<uint16_t>(v)));
  if (t == typeid(uint8_t)) return json::Float(static_cast<int64_t>(std::any_cast<uint8_t>(v)));
  if (t == typeid(unsigned long) || t == typeid(unsigned long long)) {
    const uint64_t u = t == typeid(unsigned long) ? std::any_cast<unsigned long>(v)
                                                  : std::any_cast<unsigned long long>(v);
    // Passed on as decimal text because the upper half of the range does not fit int64_t:
    // 18446744073709551615 would turn into -1.
    return json::Float(std::string_view(std::to_string(u)));
  }
  if (t == typeid(double) || t == typeid(float)) {
    const double d = t == typeid(double) ? std::any_cast<double>(v) : std::any_cast<float>(v);
    // JSON has no notation for NaN or the infinities, so they are refused.
    if (!std::isfinite(d)) {
      return Errorf("json: unsupported value: %s", std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
    }
    return json::Float(d);
  }
  if (t == typeid(Time)) return json::String(std::any_cast<const Time&>(v).Format(Time::RFC3339Nano));
  // A plain count of nanoseconds: 1.5 seconds becomes 1500000000.
  if (t == typeid(Duration)) return json::Float(std::any_cast<Duration>(v).Nanoseconds());
  // Nested bytes become a Base64 string, whereas Prepare takes the same type at the top level as
  // JSON text.
  if (t == typeid(std::vector<uint8_t>)) {
    const auto& b = std::any_cast<const std::vector<uint8_t>&>(v);
    return json::String(Base64(b.data(), b.size()));
  }
  // The comparator is part of the type, so this map and the one with the default comparator need
  // separate tests.
  if (t == typeid(std::map<std::string, std::any, std::less<>>)) {
    return FromMap(std::any_cast<const std::map<std::string, std::any, std::less<>>&>(v));
  }
  if (t == typeid(std::map<std::string, std::any>)) return FromMap(std::any_cast<const std::map<std::string, std::any>&>(v));
  if (t == typeid(std::unordered_map<std::string, std::any>)) {
    return FromMap(std::any_cast<const std::unordered_map<std::string, std::any>&>(v));
  }
  if (t == typeid(std::map<std::string, std::string>)) {
    std::vector<std::pair<std::string, json::File>> members;
    for (const auto& [k, s] : std::any_cast<const std::map<std::string, std::string>&>(v)) {
      members.emplace_back(k, json::String(s));
    }
    return json::Json(json::NewObject(std::move(members)));
  }
  if (t == typeid(std::vector<std::any>)) {
    std::vector<json::File> items;
    for (const std::any& e : std::any_cast<const std::vector<std::any>&>(v)) {
      // An empty element becomes null and is not dropped, so the later ones keep their positions.
      TARQO_ASSIGN_OR_RETURN(json::Json j, ToDocument(e));
      items.push_back(std::move(j));
    }
    return json::Json(json::NewArraySlice(std::move(items)));
  }
  if (t == typeid(std::vector<std::string>)) {
    std::vector<json::File> items;
    for (const std::string& s : std::any_cast<const std::vector<std::string>&>(v)) items.push_back(json::String(s));
    return json::Json(json::NewArraySlice(std::move(items)));
  }
  // The name is whatever the implementation's type_info gives, which may be a mangled form.
  return Errorf("mapstruct: cannot decode a value of type %s", std::string(t.name()));
}

template <class Map>
Result<json::Json> FromMap(const Map& m) {
  std::vector<std::pair<std::string, json::File>> members;
  members.reserve(m.size());
  // Members are collected in the map's iteration order, which for an unordered_map is unspecified.
  for (const auto& [k, e] : m) {
    TARQO_ASSIGN_OR_RETURN(json::Json j, ToDocument(e));
    members.emplace_back(k, std::move(j));
  }
  return json::Json(json::NewObject(std::move(members)));
}

}  // namespace

// Byte and char vectors are not copied: text is a view into input, which must outlive the Source
// and stay unchanged. The text is not parsed here, so malformed JSON passes this point without an
// error. A std::string is no JSON text but a generic value, and becomes a JSON string.
Result<Source> Prepare(const std::any& input) {
  Source s;
  // An empty input gives a default Source and not an error.
  if (!input.has_value()) return s;
  const std::type_info& t = input.type();
  if (t == typeid(std::vector<uint8_t>)) {
    const auto& b = std::any_cast<const std::vector<uint8_t>&>(input);
    s.kind = SourceKind::JsonText;
    s.text = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
    return s;
  }
  if (t == typeid(std::vector<char>)) {
    const auto& b = std::any_cast<const std::vector<char>&>(input);
    s.kind = SourceKind::JsonText;
    s.text = std::string_view(b.data(), b.size());
    return s;
  }
  if (t == typeid(json::Json) || t == typeid(json::Object) || t == typeid(json::Array) || t == typeid(json::File)) {
    // The conversion is the same as for generic values; only the kind differs, so the user of the
    // Source can tell a ready document from a converted value.
    TARQO_ASSIGN_OR_RETURN(s.value, ToDocument(input));
    s.kind = SourceKind::Document;
    return s;
  }
  TARQO_ASSIGN_OR_RETURN(s.value, ToDocument(input));
  s.kind = SourceKind::Generic;
  return s;
}

}  // namespace tarqo::mapstruct::detail

namespace tarqo::mapstruct {

// The converter itself has internal linkage, so this wrapper is what other source files can call.
Result<json::Json> ToDocument(const std::any& v) { return detail::ToDocument(v); }

}  // namespace tarqo::mapstruct
