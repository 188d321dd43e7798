// Flag values: the interface a flag's value implements, and the built-in kinds
// (text, switch, integer, duration, lists and key=value maps) bound to a
// caller's variable.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/ferrors/error.h"
#include "utils/ferrors/result.h"
#include "utils/time.h"

namespace cmdline {

// What a flag holds. Set parses one occurrence on the command line; String is
// the current value as text (also used for the default shown in help); Type
// names the kind in help ("string", "bool", "duration", or anything a custom
// value chooses, such as "{json, yaml, table}").
class Value {
 public:
  virtual ~Value() = default;
  virtual tarqo::Error Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  virtual std::string Type() const = 0;
};

// Values that collect several occurrences also expose their items.
class SliceValue : public Value {
 public:
  virtual std::vector<std::string> GetSlice() const = 0;
};

// Built-in values bound to a variable that outlives the flag. The variable
// gets the default when the value is made.
std::shared_ptr<Value> NewStringValue(std::string* target, std::string def);
std::shared_ptr<Value> NewBoolValue(bool* target, bool def);
std::shared_ptr<Value> NewIntValue(int* target, int def);
std::shared_ptr<Value> NewInt64Value(int64_t* target, int64_t def);
std::shared_ptr<Value> NewFloat64Value(double* target, double def);
std::shared_ptr<Value> NewDurationValue(tarqo::Duration* target, tarqo::Duration def);
// Comma-separated values (CSV quoting allowed), repeatable; the first
// occurrence replaces the default, later ones append.
std::shared_ptr<Value> NewStringSliceValue(std::vector<std::string>* target, std::vector<std::string> def);
// Repeatable, each occurrence one item taken as it is (no comma split).
std::shared_ptr<Value> NewStringArrayValue(std::vector<std::string>* target, std::vector<std::string> def);
// Comma-separated integers, repeatable.
std::shared_ptr<Value> NewIntSliceValue(std::vector<int>* target, std::vector<int> def);
// key=value pairs, comma-separated (CSV quoting allowed) and repeatable.
std::shared_ptr<Value> NewStringToStringValue(std::map<std::string, std::string>* target,
                                              std::map<std::string, std::string> def);

// Go's strconv.ParseBool.
tarqo::Result<bool> ParseGoBool(std::string_view text);
// Go's strconv.ParseInt(text, 0, bits): decimal, 0x, 0o, 0b or a leading 0 (octal).
tarqo::Result<int64_t> ParseGoInt(std::string_view text, int bits = 64);

// One line of CSV fields (what comma-separated list flags accept).
tarqo::Result<std::vector<std::string>> ReadCSVLine(std::string_view text);
// Fields written as one CSV line (quoted only where needed), without a line end.
std::string WriteCSVLine(const std::vector<std::string>& fields);

}  // namespace cmdline
