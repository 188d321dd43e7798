// Reading Rego values from YAML text, on the system's one YAML reader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rego/value/value.h"
#include "utils/ferrors/result.h"

namespace rego {

enum class YAMLRules : uint8_t {
  // As the reference engine's yaml.unmarshal and annotations read YAML:
  // YAML 1.1 integers (0x, 0o, 0b, leading-zero octal, underscores) and
  // floats as Go parses them and writes them in JSON, only true/false as
  // booleans, merge keys, tags (!!binary, !!timestamp...; a tag of its own
  // leaves the text), a repeated key's last value, Go's alias bound and
  // YAML error texts. Every document of the stream is read for its syntax;
  // the first is the value.
  Reference,
  // The same for the engine's data and input files, except that a decimal
  // integer beyond 64 bits keeps all its digits (the reference rounds it to
  // a float).
  Files,
};
// The first document of the text as a value (null when there is none).
// With a budget, every node decoded takes its share (ParseJSONValue).
tarqo::Result<Value> ReadYAMLValue(std::string_view text, YAMLRules rules, ValueBudget* budget = nullptr);
// Every document of the text, in order (none for a text without one); an
// error in any of them fails the whole read. A budget counts every document.
tarqo::Result<std::vector<Value>> ReadYAMLValues(std::string_view text, YAMLRules rules,
                                                 ValueBudget* budget = nullptr);

// Go's number parsing and printing, shared with the YAML writer.
namespace yamlnum {
bool ParseGoInt(std::string_view s, int64_t* out, bool* overflow);
bool ParseGoUint(std::string_view s, uint64_t* out);
bool YAMLStyleFloat(std::string_view s);
bool ParseGoFloat(std::string_view s, double* out);
std::string JSONFloat(double f);
}  // namespace yamlnum

}  // namespace rego
