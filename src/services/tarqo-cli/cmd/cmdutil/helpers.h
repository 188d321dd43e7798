// Further helpers shared by command groups: durations with day, week and
// year units, version comparison, the commit of a repository's HEAD,
// Kubernetes-style JSONPath output, and the interactive prompts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "utils/ferrors/result.h"

namespace tarqo::cmdutil {

// A signed count of nanoseconds with the command line's text form.
class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(int64_t ns) : ns_(ns) {}
  constexpr int64_t Nanoseconds() const { return ns_; }
  // Over 365 days: whole years and "y"; over 7 days: weeks and "w"; over a
  // day: days and "d"; over an hour: hours and "h"; otherwise the standard
  // form ("1h0m0s", "45m0s", "0s").
  std::string String() const;
  friend constexpr auto operator<=>(Duration a, Duration b) = default;

 private:
  int64_t ns_ = 0;
};

// "<number>y", "<number>w" and "<number>d" (a decimal number, fraction and
// exponent allowed), or the standard duration text. A negative result, or a
// number that cannot be read, fails with "invalid duration".
Result<Duration> ParseDuration(std::string_view text);

// The newer of two semantic versions; a side that does not parse loses and
// a release beats a pre-release.
std::string VersionCompare(std::string_view a, std::string_view b);

// The commit that HEAD names in the repository whose root is exactly dir,
// as 40 lower-case hex digits.
Result<std::string> GitCurrentHead(const std::string& dir);

// Runs a Kubernetes-style JSONPath template (named "query") over a value.
Result<std::string> GetJSONPath(const json::Json& value, std::string_view tmpl);

// "a.b" and "#" give "a.b.#"; an empty path gives the segment alone.
std::string ExtendJsonPath(std::string_view path, std::string_view segment);
// A walked path in the platform's form: unchanged on Linux.
std::string DecodeWindowsPaths(std::string_view path);

// Upper and lower case of a text as Go's strings.ToUpper and ToLower give
// them: every rune through its Unicode simple case mapping, not only ASCII;
// a byte that starts no valid UTF-8 sequence becomes U+FFFD.
std::string ToUpper(std::string_view s);
// The cell of a test's duration, given as the JSON text of an integer of
// nanoseconds: "1.5ms"; "0s" when absent or null; anything else shows its
// text named as what it is not ("1.5 (not an integer)", "1e30 (not an
// integer)", "99999999999999999999 (out of range)").
std::string NanosecondsCell(std::string_view json);
std::string ToLower(std::string_view s);

// ---- prompts ----
// Each draws on the standard output and reads the terminal on the standard
// input. When the prompt itself fails (interrupted, no terminal, input
// ended) it writes "Prompt failed: %v" on the standard error stream and ends
// the process with status 1. A rejected answer is asked again.

struct PromptInput {
  std::string Label;
  std::function<Error(const std::string&)> Validate;
  std::string Default;   // taken for an empty answer (plain prompt only)
  bool Required = false;  // "Value is required"; used only without Validate
  std::vector<std::string> Suggest;
  std::function<std::vector<std::string>(const std::string&)> SuggestFunc;  // wins over Suggest
};

// Whether the standard input is a terminal, where the prompts below can ask.
bool StdinIsTerminal();
// The error of a run that would ask for values without a terminal, naming
// the flags that give them.
Error ErrNoTerminal(const std::vector<std::string>& flags);

// Without a terminal on the standard input, each prompt below ends the
// process with an error naming its question.
std::string PromptGetInput(const PromptInput& in);
// Typed without echo; no default and no completion.
std::string PromptGetSecret(const PromptInput& in);
// The chosen option, or, with a map (display text to value, offered in
// sorted order), the value of the chosen display text. A default that is
// one of the options starts selected.
std::string PromptGetSelect(const std::string& label, const std::vector<std::string>& options,
                            const std::optional<std::map<std::string, std::string>>& choices,
                            const std::string& defaultOption);
// Yes or no, no preselected.
bool PromptGetConfirm(const std::string& label);

}  // namespace tarqo::cmdutil
