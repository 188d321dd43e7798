// Flags and flag sets: long names (dots allowed), one-letter shorthands,
// defaults, hidden and deprecated flags, and the parsing of a command line in
// the usual Go tool style (--name=value, --name value, -n value, -nvalue,
// -abc for switches, "--" ends the flags, flags and arguments may mix).
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmdline/value.h"
#include "utils/ferrors/error.h"
#include "utils/ferrors/result.h"

namespace cmdline {

struct Flag {
  std::string Name;
  std::string Shorthand;  // one character, or empty
  std::string Usage;
  std::shared_ptr<Value> value;
  // The default as text, shown in help as "(default ...)" unless it is the
  // zero value of its kind. Set from the value when the flag is added; a
  // command may replace it to show something else.
  std::string DefValue;
  // Taken when the flag is given without "=value" ("true" for switches).
  std::string NoOptDefVal;
  bool Changed = false;  // given on the command line
  bool Hidden = false;
  std::string Deprecated;           // notice; also hides the flag from help
  std::string ShorthandDeprecated;  // notice for the shorthand only
  bool Required = false;            // checked by the command before its action

  // "-o, --output" or "--output", as error messages name the flag.
  std::string DisplayName() const;
};

// The outcome of parsing: the positional arguments, and how many of them came
// before a "--" (-1 when there was none).
struct ParseResult {
  std::vector<std::string> args;
  int argsLenAtDash = -1;
};

class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;
  FlagSet(FlagSet&&) = default;
  FlagSet& operator=(FlagSet&&) = default;

  // Adds a flag with any value. Defining a name or shorthand twice is a
  // programming error and aborts.
  Flag& Var(std::shared_ptr<Value> value, std::string name, std::string shorthand, std::string usage);

  // Built-in kinds bound to the caller's variable, which receives the default now.
  Flag& String(std::string* p, std::string name, std::string shorthand, std::string def, std::string usage);
  Flag& Bool(bool* p, std::string name, std::string shorthand, bool def, std::string usage);
  Flag& Int(int* p, std::string name, std::string shorthand, int def, std::string usage);
  Flag& Int64(int64_t* p, std::string name, std::string shorthand, int64_t def, std::string usage);
  Flag& Float64(double* p, std::string name, std::string shorthand, double def, std::string usage);
  Flag& Duration(tarqo::Duration* p, std::string name, std::string shorthand, tarqo::Duration def,
                 std::string usage);
  Flag& StringSlice(std::vector<std::string>* p, std::string name, std::string shorthand,
                    std::vector<std::string> def, std::string usage);
  Flag& StringArray(std::vector<std::string>* p, std::string name, std::string shorthand,
                    std::vector<std::string> def, std::string usage);
  Flag& IntSlice(std::vector<int>* p, std::string name, std::string shorthand, std::vector<int> def,
                 std::string usage);
  Flag& StringToString(std::map<std::string, std::string>* p, std::string name, std::string shorthand,
                       std::map<std::string, std::string> def, std::string usage);

  // Shares a flag of another set (inherited flags); a name already present wins.
  void AddShared(const std::shared_ptr<Flag>& flag);

  Flag* Lookup(std::string_view name) const;
  Flag* ShorthandLookup(char c) const;
  bool Changed(std::string_view name) const;
  // Sets a flag as if given on the command line.
  tarqo::Error Set(std::string_view name, std::string_view value);

  // Marks fail with "no such flag -%s" for an unknown name.
  tarqo::Error MarkHidden(std::string_view name);
  tarqo::Error MarkDeprecated(std::string_view name, std::string notice);
  tarqo::Error MarkShorthandDeprecated(std::string_view name, std::string notice);
  tarqo::Error MarkRequired(std::string_view name);

  // Typed reads; they fail with "flag accessed but not defined: %s" or
  // "trying to get %s value of flag of type %s".
  tarqo::Result<std::string> GetString(std::string_view name) const;
  tarqo::Result<bool> GetBool(std::string_view name) const;
  tarqo::Result<int> GetInt(std::string_view name) const;
  tarqo::Result<tarqo::Duration> GetDuration(std::string_view name) const;
  tarqo::Result<std::vector<std::string>> GetStringSlice(std::string_view name) const;

  // Flags in name order.
  std::vector<Flag*> Sorted() const;
  const std::vector<std::shared_ptr<Flag>>& All() const { return flags_; }
  bool Empty() const { return flags_.empty(); }
  void Clear() { flags_.clear(); }
  // True when some flag is shown in help (not hidden, not deprecated).
  bool HasAvailableFlags() const;

  // The help listing: one line per shown flag, names aligned, usage after.
  std::string FlagUsages() const;

  // Parses args: flags are set, positional arguments returned. Deprecation
  // notices of used flags are written to `notices`.
  tarqo::Result<ParseResult> Parse(const std::vector<std::string>& args, std::ostream& notices);

 private:
  Flag& Add(std::shared_ptr<Flag> f);
  tarqo::Error SetFlag(Flag& f, std::string_view value, std::ostream& notices);

  std::vector<std::shared_ptr<Flag>> flags_;
};

}  // namespace cmdline
