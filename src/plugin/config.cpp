/*
 * Stores a data source's configuration as typed values under string keys, converts it to and from
 * JSON, and normalises it against a spec. Set turns durations into seconds and times into RFC3339
 * text, while UnmarshalJSON keeps the decoded JSON as it is, so GetDuration and GetTime accept the
 * JSON form besides the native one. ApplySpec passes each key of the spec through its property
 * function, which fills in a default, checks the type, runs the validators and returns the JSON
 * form to store.
 */
#include "plugin/config.h"

#include <cmath>
#include <limits>

#include "json/decode.h"
#include "json/number.h"
#include "json/record.h"
#include "nethttp/curl_transport.h"
#include "strconv/strconv.h"
#include "utils/ferrors/ferrors.h"
#include "utils/sprintf.h"

namespace tarqo::plugin {

namespace {

Error AccessError(std::string_view key, std::string_view what) {
  return Error::New("plugin: illegal datasource configuration access ('" + std::string(key) + "' " +
                    std::string(what) + ")");
}

// Yields an empty Json for a null pointer and for a value that is not a File, so callers can test
// the kind without looking at the variant first.
json::Json JsonOf(const Value* v) {
  const json::File* f = v ? v->File() : nullptr;
  return f ? f->AsJson() : json::Json();
}

// The key's JSON value when it is of the kind `is` tells, else the access
// error naming what it is not.
Result<json::Json> Typed(const Config& c, std::string_view key, bool (json::Json::*is)() const noexcept,
                         std::string_view what) {
  const Value* v = c.Get(key);
  if (!v) return AccessError(key, "does not exist");
  json::Json j = JsonOf(v);
  if (!(j.*is)()) return AccessError(key, what);
  return j;
}

// Go's reading of a number text as a float: 0 when it does not parse, the
// signed infinity when it is out of range.
double ParseSeconds(std::string_view text) {
  auto f = strconv::ParseFloat(text);
  if (f.ok()) return *f;
  // "1e999" gives infinity and "-1e999" minus infinity, while "abc" is no range error and falls
  // through to 0.
  if (Is(f.error(), strconv::ErrRange())) {
    return !text.empty() && text[0] == '-' ? -std::numeric_limits<double>::infinity()
                                           : std::numeric_limits<double>::infinity();
  }
  return 0;
}

// Seconds truncated to whole milliseconds, within the range of a duration.
Duration SecondsToDuration(double seconds) {
  // Truncates toward zero: 1.2345 seconds become 1234 ms.
  double ms = std::trunc(seconds * 1000);
  // The largest count of milliseconds whose nanoseconds still fit in an int64, 9223372036854. The
  // clamps below also catch the infinities from ParseSeconds, and NaN is tested first because it
  // compares false with both limits; converting either to an integer would be undefined.
  constexpr double kMax = static_cast<double>(std::numeric_limits<int64_t>::max() / 1000000);
  if (std::isnan(ms)) return Duration();
  if (ms >= kMax) return MaxDuration;
  if (ms <= -kMax) return MinDuration;
  return static_cast<int64_t>(ms) * Millisecond;
}

json::Json DurationText(Duration d) { return json::Float(FormatFloat(d.Seconds(), 'E', -1, 64)); }

// Takes one optional sign and at least one digit: "+5" passes, while "-", "1.5" and "" do not. The
// size of the number is left to the caller.
bool IsDecimalInteger(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool Value::IsAbsent() const {
  // Only a File can be absent; a native list, duration or time always counts as given.
  const json::File* f = File();
  return f != nullptr && f->IsAbsent();
}

json::Json Value::ToJson() const {
  if (const json::File* f = File()) {
    if (f->IsBlob()) return json::String(nethttp::Base64Encode(f->AsBlob().Value()));
    return f->AsJson() ? f->AsJson() : json::Null();
  }
  if (const auto* list = Strings()) {
    json::Array a = json::NewArraySlice();
    for (const std::string& s : *list) a.Append(json::String(s));
    return a;
  }
  // A native duration is written as nanoseconds, 1.5 s as 1500000000, unlike the seconds that Set
  // stores.
  if (const tarqo::Duration* d = Dur()) return json::Float(d->Nanoseconds());
  return json::String(TimeValue()->Format(Time::RFC3339Nano));
}

std::string Value::TypeName() const {
  if (const json::File* f = File()) return std::string(json::GoTypeName(*f));
  if (Strings()) return "[]string";
  if (Dur()) return "time.Duration";
  return "time.Time";
}

bool Value::operator==(const Value& o) const {
  // Equal indexes mean that both sides hold the same alternative, which is what allows the
  // accessors of o to be dereferenced below.
  if (v_.index() != o.v_.index()) return false;
  if (const json::File* f = File()) {
    const json::File& g = *o.File();
    if (f->kind() != g.kind()) return false;
    if (f->IsBlob()) return f->AsBlob().Value() == g.AsBlob().Value();
    return f->MarshalJSON() == g.MarshalJSON();
  }
  if (Strings()) return *Strings() == *o.Strings();
  if (Dur()) return *Dur() == *o.Dur();
  return *TimeValue() == *o.TimeValue();
}

// Lists, blobs and JSON pass through unchanged. A time is moved to UTC and loses its fraction of a
// second: 12:00:00.7 at +02:00 becomes 10:00:00Z.
Value toSerializable(const Value& v) {
  if (const tarqo::Duration* d = v.Dur()) return Value(json::File(DurationText(*d)));
  if (const Time* t = v.TimeValue()) return Value(json::File(json::String(t->UTC().Format(Time::RFC3339))));
  return v;
}

const Value* Config::Get(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

Result<std::string> Config::GetString(std::string_view key) const {
  TARQO_ASSIGN_OR_RETURN(json::Json j, Typed(*this, key, &json::Json::IsString, "is not a string"));
  return std::string(j.Text());
}

Result<std::vector<std::string>> Config::GetStrings(std::string_view key) const {
  const Value* v = Get(key);
  if (!v) return AccessError(key, "does not exist");
  // Needs a native string list; a JSON array, such as one read by UnmarshalJSON, is refused.
  if (!v->Strings()) return AccessError(key, "is not a []string");
  return *v->Strings();
}

Result<int64_t> Config::GetInt(std::string_view key) const {
  TARQO_ASSIGN_OR_RETURN(json::Json j, Typed(*this, key, &json::Json::IsFloat, "is not an int64"));
  std::string_view text = j.Text();
  auto n = strconv::ParseInt(text, 10);
  if (n.ok()) return *n;
  // An integer too large for the type is held at the nearest limit, so 99999999999999999999 reads
  // as the int64 maximum. A number that is no plain integer, such as 1.5, reads as 0.
  if (Is(n.error(), strconv::ErrRange())) {
    return !text.empty() && text[0] == '-' ? std::numeric_limits<int64_t>::min()
                                           : std::numeric_limits<int64_t>::max();
  }
  return int64_t(0);
}

Result<uint64_t> Config::GetUint(std::string_view key) const {
  const Value* v = Get(key);
  // Tests the kind here so that the error says uint64; a missing key goes on to GetInt, which
  // reports that it does not exist.
  if (v && !JsonOf(v).IsFloat()) return AccessError(key, "is not an uint64");
  TARQO_ASSIGN_OR_RETURN(int64_t n, GetInt(key));
  return static_cast<uint64_t>(n);
}

Result<double> Config::GetFloat64(std::string_view key) const {
  TARQO_ASSIGN_OR_RETURN(json::Json j, Typed(*this, key, &json::Json::IsFloat, "is not a float64"));
  return ParseSeconds(j.Text());
}

Result<Duration> Config::GetDuration(std::string_view key) const {
  const Value* v = Get(key);
  if (!v) return AccessError(key, "does not exist");
  if (v->Dur()) return *v->Dur();
  json::Json j = JsonOf(v);
  if (!j.IsFloat()) return AccessError(key, "is not a duration");
  // A stored 2.5 means two and a half seconds, the same unit that toSerializable writes.
  return SecondsToDuration(ParseSeconds(j.Text()));
}

Result<Time> Config::GetTime(std::string_view key) const {
  const Value* v = Get(key);
  if (!v) return AccessError(key, "does not exist");
  if (v->TimeValue()) return *v->TimeValue();
  json::Json j = JsonOf(v);
  if (!j.IsString()) return AccessError(key, "is not a time");
  auto t = Time::Parse(Time::RFC3339, j.Text());
  // Text that does not parse is an error here, unlike the number getters, which fall back to 0 or
  // a limit.
  if (!t.ok()) return AccessError(key, "is not an RFC3339 time");
  return *t;
}

Result<bool> Config::GetBool(std::string_view key) const {
  TARQO_ASSIGN_OR_RETURN(json::Json j, Typed(*this, key, &json::Json::IsBool, "is not a bool"));
  return j.BoolValue();
}

Result<json::Object> Config::GetObject(std::string_view key) const {
  TARQO_ASSIGN_OR_RETURN(json::Json j, Typed(*this, key, &json::Json::IsObject, "is not an object"));
  return j.AsObject();
}

Result<std::string> Config::GetBytes(std::string_view key) const {
  const Value* v = Get(key);
  if (!v) return AccessError(key, "does not exist");
  const json::File* f = v->File();
  if (!f || !f->IsBlob()) return AccessError(key, "is not a []byte");
  return std::string(f->AsBlob().Value());
}

Result<apis::meta::v1::ObjectMeta> Config::GetMetadata() {
  const Value* v = Get("metadata");
  if (!v) {
    // Reading adds the missing key, which is why this getter is not const: afterwards
    // HasKey("metadata") is true and the empty object appears in the JSON output.
    values_["metadata"] = Value(json::File(json::NewObject()));
    return apis::meta::v1::ObjectMeta();
  }
  apis::meta::v1::ObjectMeta meta;
  // Any decoding error is replaced by the one fixed text, so its detail does not reach the caller.
  if (json::Unmarshal(v->ToJson(), &meta)) return Error::New("corrupted config");
  return meta;
}

Result<json::Json> Config::JSONValue(std::string_view key) const {
  const Value* v = Get(key);
  if (!v) return AccessError(key, "does not exist");
  return v->ToJson();
}

void Config::Set(std::string_view key, const Value& value) { values_[std::string(key)] = toSerializable(value); }

bool Config::HasKey(std::string_view key) const { return values_.find(key) != values_.end(); }

std::vector<std::string> Config::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(values_.size());
  for (const auto& [k, _] : values_) keys.push_back(k);
  return keys;
}

// On a shared key the value of other wins, and keys found only here stay. Nested objects are
// replaced whole, not merged member by member.
void Config::Merge(const Config& other) {
  for (const auto& [k, v] : other.values_) Set(k, v);
}

Result<bool> Config::Equals(const Config& other) const {
  // Comparison needs a readable id on both sides; without one the result is an error rather than
  // false.
  TARQO_ASSIGN_OR_RETURN(std::string mine, Id());
  TARQO_ASSIGN_OR_RETURN(std::string theirs, other.Id());
  return mine == theirs && values_ == other.values_;
}

Result<std::string> MarshalJSON(const Config& c) {
  std::vector<std::pair<std::string, json::File>> members;
  for (const auto& [k, v] : c.Values()) members.emplace_back(k, v.ToJson());
  return json::Encode(json::Json(json::NewObject(std::move(members))));
}

Error UnmarshalJSON(std::string_view text, Config& c) {
  TARQO_ASSIGN_OR_RETURN(json::Json doc, json::DecodeText(text));
  // Filled apart from c, so c keeps its old content when decoding fails. A JSON null leaves this
  // map empty and so clears c.
  std::map<std::string, Value> values;
  if (!doc.IsNull()) {
    if (!doc.IsObject()) {
      std::string_view kind = doc.IsArray() ? "array" : doc.IsString() ? "string" : doc.IsBool() ? "bool" : "number";
      return Errorf("json: cannot unmarshal %s into Go value of type map[string]interface {}", kind);
    }
    doc.AsObject().ForEach([&](std::string_view name, const json::File& v) { values[std::string(name)] = Value(v); });
  }
  values.erase("status");
  // A "name" stands in for a missing id: {"name":"x"} becomes {"id":"x"}. When both are present,
  // "name" stays as an ordinary key.
  if (values.find("id") == values.end()) {
    auto name = values.find("name");
    if (name != values.end()) {
      // Copied before the erase, which destroys the value that the iterator points to; inserting
      // into a map leaves the iterator valid.
      values["id"] = name->second;
      values.erase(name);
    }
  }
  c = Config(std::move(values));
  return Error();
}

Error NewErrWrongType(Value value, std::string type) {
  // The message is built first because the next line moves value and type into the payload.
  std::string msg = Sprintf("incorrect value type '%s', expected '%s'", value.TypeName(), type);
  return Error::WithPayload(std::move(msg), ErrWrongType{std::move(value), std::move(type)});
}

namespace props {

namespace {
Error RequiredError() { return Error::New("value required"); }

// Runs the validators in the order given and stops at the first error.
template <class T, class Opt>
Error RunValidators(const Context& ctx, const std::vector<Opt>& validators, const T& v) {
  for (const Opt& check : validators) TARQO_RETURN_IF_ERROR(check(ctx, v));
  return Error();
}
}  // namespace

// The returned function owns its default and validators, so it can outlive this call. The default
// goes through the validators as well, and so can be refused like a given value. The other
// property makers follow the same pattern.
Property String(std::optional<std::string> def, std::vector<StringOption> validators) {
  return [def = std::move(def), validators = std::move(validators)](const Context& ctx, const Value& v) -> Result<Value> {
    std::string s;
    if (v.IsAbsent()) {
      if (!def) return RequiredError();
      s = *def;
    } else {
      json::Json j = JsonOf(&v);
      if (!j.IsString()) return NewErrWrongType(v, "String");
      s = std::string(j.Text());
    }
    TARQO_RETURN_IF_ERROR(RunValidators(ctx, validators, s));
    return Value(json::File(json::String(s)));
  };
}

Property Bool(std::optional<bool> def, std::vector<BoolOption> validators) {
  return [def, validators = std::move(validators)](const Context& ctx, const Value& v) -> Result<Value> {
    bool b;
    if (v.IsAbsent()) {
      if (!def) return RequiredError();
      b = *def;
    } else {
      json::Json j = JsonOf(&v);
      if (!j.IsBool()) return NewErrWrongType(v, "Bool");
      b = j.BoolValue();
    }
    TARQO_RETURN_IF_ERROR(RunValidators(ctx, validators, b));
    return Value(json::File(json::Bool(b)));
  };
}

Property Time(std::optional<tarqo::Time> def, std::vector<TimeOption> validators) {
  return [def, validators = std::move(validators)](const Context& ctx, const Value& v) -> Result<Value> {
    tarqo::Time t;
    if (v.IsAbsent()) {
      if (!def) return RequiredError();
      t = *def;
    } else if (v.TimeValue()) {
      t = *v.TimeValue();
    } else {
      json::Json j = JsonOf(&v);
      if (!j.IsString()) return NewErrWrongType(v, "Time");
      TARQO_ASSIGN_OR_RETURN(t, tarqo::Time::Parse(tarqo::Time::RFC3339, j.Text()));
    }
    TARQO_RETURN_IF_ERROR(RunValidators(ctx, validators, t));
    // Formats the time without changing it to UTC first, unlike toSerializable.
    return Value(json::File(json::String(t.Format(tarqo::Time::RFC3339))));
  };
}

Property Object(std::optional<json::Object> def, std::vector<ObjectOption> validators) {
  return [def, validators = std::move(validators)](const Context& ctx, const Value& v) -> Result<Value> {
    json::Object o;
    if (v.IsAbsent()) {
      if (!def) return RequiredError();
      o = *def;
    } else {
      json::Json j = JsonOf(&v);
      if (!j.IsObject()) return NewErrWrongType(v, "Object (map[string]any)");
      o = j.AsObject();
    }
    TARQO_RETURN_IF_ERROR(RunValidators(ctx, validators, o));
    return Value(json::File(o));
  };
}

// Works on the text of the number instead of a double, so the digits are stored as they were given
// and the validators receive that text too. The string "12" is accepted and stored as the number
// 12.
Property Float(std::optional<double> def, std::vector<NumberOption> validators) {
  return [def, validators = std::move(validators)](const Context& ctx, const Value& v) -> Result<Value> {
    std::string text;
    if (v.IsAbsent()) {
      if (!def) return RequiredError();
      text = std::string(json::Float(*def).Text());
    } else {
      json::Json j = JsonOf(&v);
      // Text is taken only when it is a number: "abc" would read as 0.
      if (!j.IsFloat() && !(j.IsString() && json::IsValidNumber(j.Text()))) return NewErrWrongType(v, "Number");
      text = std::string(j.Text());
    }
    TARQO_RETURN_IF_ERROR(RunValidators(ctx, validators, text));
    return Value(json::File(json::Float(text)));
  };
}

// Brings every accepted form to a text in seconds: the number 30 and the string "30" both mean 30
// seconds, and "1m30s" means 90. Bare digits need their own branch because ParseDuration expects a
// unit.
Property Duration(std::optional<tarqo::Duration> def, std::vector<DurationOption> validators) {
  return [def, validators = std::move(validators)](const Context& ctx, const Value& v) -> Result<Value> {
    std::string text;
    if (v.IsAbsent()) {
      if (!def) return RequiredError();
      text = std::string(DurationText(*def).Text());
    } else if (v.Dur()) {
      text = std::string(DurationText(*v.Dur()).Text());
    } else {
      json::Json j = JsonOf(&v);
      if (j.IsFloat()) {
        text = std::string(j.Text());
      } else if (j.IsString() && IsDecimalInteger(j.Text()) && strconv::ParseInt(j.Text(), 10).ok()) {
        text = std::string(j.Text());
      } else if (j.IsString()) {
        TARQO_ASSIGN_OR_RETURN(tarqo::Duration d, ParseDuration(j.Text()));
        text = std::string(DurationText(d).Text());
      } else {
        return NewErrWrongType(v, "Duration");
      }
    }
    // Parsed strictly, so a number out of range is an error here, where ParseSeconds would return
    // infinity.
    TARQO_ASSIGN_OR_RETURN(double seconds, strconv::ParseFloat(text));
    // Validators see whole milliseconds while the full text is stored: 1.23456 is checked as 1.234
    // s and kept as 1.23456.
    TARQO_RETURN_IF_ERROR(RunValidators(ctx, validators, SecondsToDuration(seconds)));
    return Value(json::File(json::Float(text)));
  };
}

}  // namespace props

// Only "id" and "category" have no default and so must be present. The validator holds its own
// copy of category, as the spec may outlive the argument.
ConfigSpec NewConfigSpec(const std::string& category) {
  ConfigSpec spec;
  spec["id"] = props::String(std::nullopt);
  spec["category"] = props::String(std::nullopt, {[category](const Context&, const std::string& value) -> Error {
                                     if (value != category) {
                                       return Errorf("category %q is incorrect, must be %q", value, category);
                                     }
                                     return Error();
                                   }});
  spec["enabled"] = props::Bool(true);
  spec["description"] = props::String(std::string());
  spec["executed"] = props::Time(tarqo::Time());
  return spec;
}

ConfigSpec NewCommonConfig(ConfigSpec spec) {
  spec["on_premises"] = props::Bool(false);
  return spec;
}

// The empty defaults make both keys optional. The spec is taken by value, so the caller's copy
// changes only if the result is assigned back.
ConfigSpec NewRegoFilteringConfig(ConfigSpec spec) {
  spec["policy_filter"] = props::String(std::string());
  spec["policy_query"] = props::String(std::string());
  return spec;
}

Result<Config> ApplySpec(const Context& ctx, const ConfigSpec& spec, const Config& stored) {
  // Starting from a copy keeps the keys that the spec does not name, unchecked, and leaves stored
  // untouched.
  Config out = stored;
  for (const auto& [key, property] : spec) {
    const Value* v = stored.Get(key);
    // A missing key is passed on as an absent value, so the property itself decides between its
    // default and "value required".
    auto normalised = property(ctx, v ? *v : Value());
    // The first failure drops the partial result. The key goes in front, as in "id: value
    // required", and %w keeps the cause reachable through the error chain.
    if (!normalised.ok()) return Errorf("%s: %w", key, normalised.error());
    out.Set(key, *normalised);
  }
  return out;
}

}  // namespace tarqo::plugin
