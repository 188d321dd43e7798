#include "utils/types/convert.h"

#include <cmath>

#include "json/number.h"
#include "strconv/strconv.h"
#include "utils/sprintf.h"

namespace tarqo::utils::types {

namespace {

// The text that "integer", "float" and "date" read: a text, or a document number.
const std::string* NumberText(const Value& v, std::string* buf) {
  if (const auto* s = std::get_if<std::string>(&v)) return s;
  if (const auto* j = std::get_if<json::Json>(&v); j && j->IsFloat()) {
    *buf = std::string(j->Text());
    return buf;
  }
  return nullptr;
}

Result<Value> ToText(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return Value(*s);
  if (const auto* j = std::get_if<json::Json>(&v)) {
    if (j->IsString()) return Value(std::string(j->Text()));
    return Value(j->String());
  }
  if (const auto* t = std::get_if<Time>(&v)) return Value(t->String());
  if (const auto* b = std::get_if<bool>(&v)) return Value(std::string(*b ? "true" : "false"));
  if (const auto* i = std::get_if<int64_t>(&v)) return Value(std::to_string(*i));
  const double d = std::get<double>(v);
  if (std::isnan(d) || std::isinf(d)) {
    return Errorf("json: unsupported value: %s", std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
  }
  return Value(json::FormatJSONFloat(d));
}

Result<Value> ToBool(const Value& v) {
  if (const auto* b = std::get_if<bool>(&v)) return Value(*b);
  if (const auto* j = std::get_if<json::Json>(&v); j && j->IsBool()) return Value(j->BoolValue());
  if (const auto* s = std::get_if<std::string>(&v)) {
    if (auto b = strconv::ParseBool(*s); b.ok()) return Value(*b);
  }
  return Error::New("value is not a boolean");
}

bool ReadInteger(const Value& v, int64_t* out) {
  std::string buf;
  const std::string* text = NumberText(v, &buf);
  if (!text) return false;
  auto n = strconv::ParseInt(*text, 10);
  if (!n.ok()) return false;
  *out = *n;
  return true;
}

Result<Value> ToFloat(const Value& v) {
  std::string buf;
  if (const std::string* text = NumberText(v, &buf)) {
    if (auto f = strconv::ParseFloat(*text); f.ok()) return Value(*f);
  }
  return Error::New("value is not a float");
}

Result<Value> ToDate(const Value& v) {
  if (const auto* t = std::get_if<Time>(&v)) return Value(*t);
  if (int64_t n; ReadInteger(v, &n)) return Value(Time::Unix(n, 0));
  std::string text;
  if (const auto* s = std::get_if<std::string>(&v)) {
    text = *s;
  } else if (const auto* j = std::get_if<json::Json>(&v); j && j->IsString()) {
    text = std::string(j->Text());
  } else {
    return Error::New("value is not a date");
  }
  static constexpr std::string_view kLayouts[] = {
      Time::RFC3339, Time::RFC822,   Time::RFC822Z, Time::RFC850,          Time::RFC1123,
      Time::RFC1123Z, Time::ANSIC,   Time::Stamp,   Time::UnixDate,        Time::RubyDate,
      "2006-01-02T15:04:05", "2006-01-02",
  };
  for (std::string_view layout : kLayouts) {
    if (auto t = Time::Parse(layout, text); t.ok()) return Value(*t);
  }
  return Error::New("value is not a date");
}

}  // namespace

bool IsAbsent(const Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return true;
  const auto* j = std::get_if<json::Json>(&v);
  return j && j->IsAbsent();
}

Result<Value> ConvertType(const Value& value, std::string_view typeName) {
  if (IsAbsent(value)) return Value();
  if (typeName.empty() || typeName == "string") return ToText(value);
  if (typeName == "boolean") return ToBool(value);
  if (typeName == "integer") {
    int64_t n;
    if (ReadInteger(value, &n)) return Value(n);
    return Error::New("value is not an integer");
  }
  if (typeName == "float") return ToFloat(value);
  if (typeName == "date") return ToDate(value);
  return Errorf("invalid type name %s", typeName);
}

}  // namespace tarqo::utils::types
