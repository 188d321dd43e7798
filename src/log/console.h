// The console form of log lines: each JSON line rendered as one coloured,
// human-readable line. LOG_TIME_FORMAT, LOG_EXCLUDE_FIELDS and LOG_GREP win
// over the options that the code passes.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace re2 {
class RE2;
}

namespace tarqo::log {

class consoleWriter final : public Writer {
 public:
  // Renders one JSON line; a line that does not match the pattern is dropped.
  ::tarqo::Error Write(std::string_view line) override;

  std::shared_ptr<Writer> out;
  bool noColor = false;
  std::string timeFormat = "15:04:05.000";
  std::optional<std::set<std::string>> excludeFields;
  std::shared_ptr<const re2::RE2> grep;
};

// Where rendered lines go.
ConsoleOption Output(std::shared_ptr<Writer> out);
// The layout of the time column (reference-moment notation); empty keeps the
// default, a non-empty LOG_TIME_FORMAT replaces it.
ConsoleOption TimeFormat(std::string layout);
// Members never shown; a non-empty LOG_EXCLUDE_FIELDS replaces the names.
ConsoleOption ExcludeFields(std::vector<std::string> names);
// Only lines that match are shown; a non-empty LOG_GREP replaces the pattern.
ConsoleOption Grep(std::string pattern);
ConsoleOption NoColor(bool noColor);

// A writer to the standard output stream, coloured, with the default time
// layout, then the options in order.
Result<std::shared_ptr<consoleWriter>> NewConsoleWriter(std::vector<ConsoleOption> options);

// Go's regexp compile message for a pattern RE2 refused, or no error.
::tarqo::Error RegexpError(std::string_view pattern);

}  // namespace tarqo::log
