// Data-source configuration: a map of JSON-shaped values with typed
// accessors, its JSON form, and the properties that check and normalise
// each key of a kind's configuration (a ConfigSpec).
//
//   plugin::Config c;
//   c.Set("polling_interval", 30 * Second);   // stored as the number text 3E+01
//   auto d = c.GetDuration("polling_interval");  // 30 s
//
// Accessors return the access error "plugin: illegal datasource
// configuration access ('<key>' does not exist)" (or "... is not a string)",
// ...) for an absent key or a value of another type.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "apis/meta/v1/meta.h"
#include "json/value.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"
#include "utils/time.h"

namespace tarqo::aws {
struct Config;
}

namespace tarqo::plugin {

// A configuration value: any JSON value (numbers keep their decimal text) or
// bytes (a blob), a list of texts, and, as given to Set or a property before
// normalisation, a duration or a point in time. Default-constructed: absent.
class Value {
 public:
  Value() = default;
  Value(json::File v) : v_(std::move(v)) {}
  Value(std::vector<std::string> v) : v_(std::move(v)) {}
  Value(Duration d) : v_(d) {}
  Value(Time t) : v_(t) {}

  bool IsAbsent() const;
  const json::File* File() const { return std::get_if<json::File>(&v_); }
  const std::vector<std::string>* Strings() const { return std::get_if<std::vector<std::string>>(&v_); }
  const Duration* Dur() const { return std::get_if<Duration>(&v_); }
  const Time* TimeValue() const { return std::get_if<Time>(&v_); }

  // The JSON form: a blob as standard base64 text, a duration as integer
  // nanoseconds, a point in time as RFC 3339 text.
  json::Json ToJson() const;
  // Go's name of the value's type, as %T prints it.
  std::string TypeName() const;
  // Deep equality (numbers by their text, as decoded values compare).
  bool operator==(const Value& o) const;

 private:
  std::variant<json::File, std::vector<std::string>, Duration, Time> v_;
};

// The normalised form that Set and Merge store: a duration becomes the
// number text of its seconds in exponent form (30 s: 3E+01), a point in time
// RFC 3339 text in UTC without fractions; other values stay.
Value toSerializable(const Value& v);

class Config {
 public:
  Config() = default;
  explicit Config(std::map<std::string, Value> values) : values_(values.begin(), values.end()) {}

  Result<std::string> Id() const { return GetString("id"); }
  Result<std::string> Category() const { return GetString("category"); }
  // The raw value, or null.
  const Value* Get(std::string_view key) const;
  Result<std::string> GetString(std::string_view key) const;
  // Only a value stored as a list of texts, not a decoded JSON list.
  Result<std::vector<std::string>> GetStrings(std::string_view key) const;
  // Number text, base 10: text that does not parse gives 0, text out of
  // range the nearest limit. GetUint is the same parse, as unsigned.
  Result<int64_t> GetInt(std::string_view key) const;
  Result<uint64_t> GetUint(std::string_view key) const;
  // Number text that does not parse gives 0.
  Result<double> GetFloat64(std::string_view key) const;
  // Number text read as seconds, truncated to whole milliseconds.
  Result<Duration> GetDuration(std::string_view key) const;
  Result<Time> GetTime(std::string_view key) const;
  Result<bool> GetBool(std::string_view key) const;
  Result<json::Object> GetObject(std::string_view key) const;
  Result<std::string> GetBytes(std::string_view key) const;
  // The record under "metadata"; an empty one is stored when there is none,
  // so call it before the configuration is shared. A value that does not
  // read back as a record gives "corrupted config".
  Result<apis::meta::v1::ObjectMeta> GetMetadata();
  // The value's JSON form, for decoding into a record (json::Unmarshal).
  Result<json::Json> JSONValue(std::string_view key) const;

  void Set(std::string_view key, const Value& value);
  bool HasKey(std::string_view key) const;
  // Every key, in byte order.
  std::vector<std::string> Keys() const;
  // Stores each key of other (normalised), overwriting.
  void Merge(const Config& other);
  // Equal ids and deeply equal values.
  Result<bool> Equals(const Config& other) const;

  const std::shared_ptr<const aws::Config>& AWS() const { return aws_; }
  void SetAWS(std::shared_ptr<const aws::Config> aws) { aws_ = std::move(aws); }

  const std::map<std::string, Value, std::less<>>& Values() const { return values_; }

 private:
  std::map<std::string, Value, std::less<>> values_;
  std::shared_ptr<const aws::Config> aws_;
};

// One JSON object of every key; the cloud configuration is never written.
Result<std::string> MarshalJSON(const Config& c);
// Reads an object with numbers as their text; "status" is dropped and
// "name" stands for an absent "id". On failure the target stays as it was.
Error UnmarshalJSON(std::string_view text, Config& c);

// The error of a property given a value of the wrong kind:
// "incorrect value type '%T', expected '%s'".
struct ErrWrongType {
  Value value;
  std::string Type;  // "String", "Bool", "Time", "Number", "Duration", "Object (map[string]any)"
};
Error NewErrWrongType(Value value, std::string type);

// Checks one key's value (absent when the key is missing) and gives its
// normalised form.
using Property = std::function<Result<Value>(const Context&, const Value&)>;
// A kind's configuration keys and their properties.
using ConfigSpec = std::map<std::string, Property>;

using StringOption = std::function<Error(const Context&, const std::string&)>;
using BoolOption = std::function<Error(const Context&, bool)>;
using NumberOption = std::function<Error(const Context&, const std::string&)>;
using DurationOption = std::function<Error(const Context&, Duration)>;
using ObjectOption = std::function<Error(const Context&, const json::Object&)>;
using TimeOption = std::function<Error(const Context&, const Time&)>;

// The property constructors. Without a default the key is required ("value
// required"); a value of another kind fails with ErrWrongType; validators
// run in order and the first error is returned as it is.
namespace props {
Property String(std::optional<std::string> def, std::vector<StringOption> validators = {});
Property Bool(std::optional<bool> def, std::vector<BoolOption> validators = {});
// A point in time, or RFC 3339 text; gives RFC 3339 text in its own zone.
Property Time(std::optional<tarqo::Time> def, std::vector<TimeOption> validators = {});
Property Object(std::optional<json::Object> def, std::vector<ObjectOption> validators = {});
// Number text, or text that is a JSON number, kept as given.
Property Float(std::optional<double> def, std::vector<NumberOption> validators = {});
// A duration, number text (seconds), text of a decimal integer (seconds), or
// text with units ("1m30s"); gives number text of seconds.
Property Duration(std::optional<tarqo::Duration> def, std::vector<DurationOption> validators = {});
}  // namespace props

// The keys every kind has: id, category (must be the kind's), enabled,
// description, executed.
ConfigSpec NewConfigSpec(const std::string& category);
// Adds "on_premises" (default false).
ConfigSpec NewCommonConfig(ConfigSpec spec);
// Adds "policy_filter" and "policy_query" (default "" each).
ConfigSpec NewRegoFilteringConfig(ConfigSpec spec);

// Runs every property of a ConfigSpec over a stored configuration (absent
// keys as absent) and stores the results; keys it does not declare stay.
Result<Config> ApplySpec(const Context& ctx, const ConfigSpec& spec, const Config& stored);

}  // namespace tarqo::plugin
