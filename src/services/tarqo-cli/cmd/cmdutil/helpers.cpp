/*
 * Gives the command groups duration text in both directions, thin wrappers over the version, git,
 * JSONPath and case-mapping libraries, and terminal prompts. A duration ending in y, w or d is
 * read here as a floating-point count, while other text goes to the general parser. Each prompt
 * first passes through RequireTerminal, which flushes the standard output and exits with status 1
 * when there is no terminal, then fills its request and hands the outcome to prompt::OrFail.
 */
#include "services/tarqo-cli/cmd/cmdutil/helpers.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <type_traits>

#include "gitlib/gitlib.h"
#include "jsonpath/jsonpath.h"
#include "prompt/prompt.h"
#include "semver/semver.h"
#include "utils/sprintf.h"
#include "utils/time.h"
#include "utils/utf8.h"

namespace tarqo::cmdutil {

namespace {

constexpr int64_t kHour = 3600LL * 1000000000LL;
constexpr int64_t kDay = 24 * kHour;

// Reads a decimal floating-point number from the start of text, directly
// followed by `unit`; what follows the unit is not looked at.
std::optional<double> ScanNumberWithUnit(std::string_view text, char unit) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) i++;
  // Digits on both sides of the point are counted together, so "5.d" and ".5d" are read while ".d"
  // and "-d" are refused.
  size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') i++, digits++;
  if (i < text.size() && text[i] == '.') {
    i++;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') i++, digits++;
  }
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) j++;
    size_t expDigits = 0;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') j++, expDigits++;
    // The exponent is consumed only when it has a digit; otherwise i stays on the 'e' and the unit
    // check below fails, as for "1ed".
    if (expDigits > 0) i = j;
  }
  if (i >= text.size() || text[i] != unit) return std::nullopt;
  std::string number(text.substr(0, i));
  char* end = nullptr;
  double v = std::strtod(number.c_str(), &end);
  if (end != number.c_str() + number.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string Duration::String() const {
  const int64_t year = 365 * kDay, week = 7 * kDay;
  // The comparisons are strict and the divisions truncate: exactly 365 days falls through to
  // "52w", exactly one day to "24h", and 25 hours gives "1d".
  if (ns_ > year) return std::to_string(ns_ / year) + "y";
  if (ns_ > week) return std::to_string(ns_ / week) + "w";
  if (ns_ > kDay) return std::to_string(ns_ / kDay) + "d";
  if (ns_ > kHour) return std::to_string(ns_ / kHour) + "h";
  // Negative values end up here too, since they exceed none of the thresholds.
  return tarqo::Duration(ns_).String();
}

Result<Duration> ParseDuration(std::string_view text) {
  const Error invalid = Error::New("invalid duration");
  double factor = 0;
  char unit = text.empty() ? '\0' : text.back();
  // A non-zero factor only marks the last character as one of these units; the scaling itself is
  // written out below.
  if (unit == 'y') factor = 365.0 * 24.0;
  if (unit == 'w') factor = 7.0 * 24.0;
  if (unit == 'd') factor = 24.0;
  if (factor > 0) {
    auto v = ScanNumberWithUnit(text, unit);
    if (!v) return invalid;
    double ns = *v;
    if (unit == 'y') {
      ns = ns * 365.0 * 24.0 * 3600000000000.0;
    } else if (unit == 'w') {
      ns = ns * 7.0 * 24.0 * 3600000000000.0;
    } else {
      ns = ns * 24.0 * 3600000000000.0;
    }
    // The bound is 2^63, the first double too large for int64_t, so the cast below stays defined.
    // The infinity that "1e400y" reads as is refused here as well.
    if (std::isnan(ns) || ns < 0 || ns >= 9.2233720368547758e18) return invalid;
    return Duration(static_cast<int64_t>(ns));
  }
  // "1d12h" ends in h and so comes here; the general parser's own error is passed on, and only a
  // negative result gets the message of this function.
  TARQO_ASSIGN_OR_RETURN(tarqo::Duration d, tarqo::ParseDuration(text));
  if (d.Nanoseconds() < 0) return invalid;
  return Duration(d.Nanoseconds());
}

std::string VersionCompare(std::string_view a, std::string_view b) { return semver::VersionCompare(a, b); }

Result<std::string> GitCurrentHead(const std::string& dir) { return gitlib::CurrentHead(dir); }

Result<std::string> GetJSONPath(const json::Json& value, std::string_view tmpl) {
  jsonpath::JSONPath jp("query");
  // Parse and execution failures get different prefixes, each quoting the template; output
  // gathered before a failed execution is dropped.
  if (Error err = jp.Parse(tmpl)) return Errorf("parsing query %q: %w", tmpl, err);
  std::string out;
  if (Error err = jp.Execute(out, value)) return Errorf("executing query for path %q: %w", tmpl, err);
  return out;
}

std::string ExtendJsonPath(std::string_view path, std::string_view segment) {
  if (path.empty()) return std::string(segment);
  return std::string(path) + "." + std::string(segment);
}

std::string DecodeWindowsPaths(std::string_view path) { return std::string(path); }

std::string ToUpper(std::string_view s) { return utf8::ToUpper(s); }
std::string ToLower(std::string_view s) { return utf8::ToLower(s); }

namespace {

prompt::Validator InputCheck(const PromptInput& in) {
  if (in.Validate) return in.Validate;
  if (in.Required) return prompt::Required();
  return nullptr;
}

}  // namespace

bool StdinIsTerminal() { return ::isatty(0) == 1; }

Error ErrNoTerminal(const std::vector<std::string>& flags) {
  std::string list;
  for (size_t i = 0; i < flags.size(); i++) list += (i ? ", " : "") + flags[i];
  return Errorf("the standard input is not a terminal to ask for values: set %s", list);
}

namespace {

// A prompt that no flag check came before: without a terminal it fails with
// its question rather than the terminal's error.
void RequireTerminal(const std::string& label) {
  // The prompt draws on the standard output's descriptor itself: what was
  // printed before it comes first.
  std::cout << std::flush;
  if (StdinIsTerminal()) return;
  std::cerr << Sprintf("Error: the standard input is not a terminal to ask %q\n", label) << std::flush;
  std::exit(1);
}

}  // namespace

std::string PromptGetInput(const PromptInput& in) {
  RequireTerminal(in.Label);
  prompt::InputSpec spec;
  spec.label = in.Label;
  spec.validate = InputCheck(in);
  spec.defaultValue = in.Default;
  if (in.SuggestFunc) {
    spec.suggest = in.SuggestFunc;
  } else if (!in.Suggest.empty()) {
    spec.suggest = prompt::ContainsSuggester(in.Suggest);
  }
  return prompt::OrFail(prompt::Input(spec));
}

std::string PromptGetSecret(const PromptInput& in) {
  RequireTerminal(in.Label);
  prompt::InputSpec spec;
  spec.label = in.Label;
  spec.validate = InputCheck(in);
  spec.hidden = true;
  return prompt::OrFail(prompt::Input(spec));
}

std::string PromptGetSelect(const std::string& label, const std::vector<std::string>& options,
                            const std::optional<std::map<std::string, std::string>>& choices,
                            const std::string& defaultOption) {
  RequireTerminal(label);
  prompt::SelectSpec spec;
  spec.label = label;
  // With a map, options is ignored and the items are the map's keys, so at() below is sure to find
  // the chosen text.
  if (choices) {
    for (const auto& [display, value] : *choices) spec.items.push_back(display);
  } else {
    spec.items = options;
  }
  if (!defaultOption.empty()) {
    // With choices given, the default is compared with the display texts, not the values. One that
    // matches nothing leaves spec.start untouched.
    auto it = std::find(spec.items.begin(), spec.items.end(), defaultOption);
    if (it != spec.items.end()) spec.start = static_cast<size_t>(it - spec.items.begin());
  }
  size_t chosen = prompt::OrFail(prompt::Select(spec));
  // An index outside the list gives an empty string instead of a read past the end of items.
  if (chosen >= spec.items.size()) return "";
  const std::string& item = spec.items[chosen];
  if (choices) return choices->at(item);
  return item;
}

std::string NanosecondsCell(std::string_view json) {
  // The usual notation ("2h0m0s"), not the command line's own ("2h").
  using Usual = ::tarqo::Duration;
  if (json.empty() || json == "null") return Usual().String();
  int64_t n = 0;
  // from_chars moves end past all the digits even when the value overflows, so whole separates the
  // two refusals: "1e3" stops at the e and is no integer, while twenty nines reach the end and are
  // out of range.
  auto [end, ec] = std::from_chars(json.data(), json.data() + json.size(), n);
  const bool whole = end == json.data() + json.size();
  if (ec == std::errc() && whole) return Usual(n).String();
  if (ec == std::errc::result_out_of_range && whole) return std::string(json) + " (out of range)";
  return std::string(json) + " (not an integer)";
}

bool PromptGetConfirm(const std::string& label) {
  RequireTerminal(label);
  return prompt::OrFail(prompt::Confirm(label));
}

}  // namespace tarqo::cmdutil
