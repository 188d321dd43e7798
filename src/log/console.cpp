/*
 * Turns a JSON log line into coloured text for a terminal. NewConsoleWriter starts from defaults
 * and applies the options in order; Write then filters the raw line, decodes it, walks the columns
 * in a fixed order and passes the result to the writer in out. The helpers above Write each render
 * one kind of value, and text taken from the line is escaped in them so that it cannot bring its
 * own control sequences. Settings from the environment are read while an option is applied, not on
 * each write.
 */
#include "log/console.h"

#include <re2/re2.h>

#include <charconv>
#include <cstdlib>

#include "json/decode.h"
#include "json/write.h"
#include "utils/terminal.h"

namespace tarqo::log {

namespace {

// Parameters of the terminal's colour sequence: kRed turns into "\x1b[31m" in Colorize.
constexpr int kBold = 1, kRed = 31, kGreen = 32, kYellow = 33, kBlue = 34, kMagenta = 35, kCyan = 36,
              kDarkGray = 90;

// The order here is the order on the line. "fields" is a slot, not a member: at that place Write
// prints the members that have no column of their own.
const char* const kColumns[] = {"time",      "level",    "message", "error",  "event", "fields",
                                "timed",     "requestId", "tenantId", "caller", "stack"};

// A member really called "fields" does not count as fixed, because the slot of that name does not
// print it; it appears among the other members instead.
bool IsFixed(std::string_view name) {
  for (const char* c : kColumns) {
    if (name == c && name != "fields") return true;
  }
  return false;
}

// Calls can be nested to combine attributes: yellow inside bold gives
// "\x1b[1m\x1b[33mWRN\x1b[0m\x1b[0m". With noColor the nesting leaves the bare text.
std::string Colorize(std::string_view s, int color, bool noColor) {
  if (noColor) return std::string(s);
  return "\x1b[" + std::to_string(color) + "m" + std::string(s) + "\x1b[0m";
}

std::string Trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = s.size();
  while (b < e && sp(s[b])) b++;
  while (e > b && sp(s[e - 1])) e--;
  return std::string(s.substr(b, e - b));
}

// Texts and numbers as they are, escaped for the terminal (a line is drawn
// in the writer's own colours only); anything else as compact, HTML-safe JSON.
std::string ValueText(const json::Json& v) {
  if (v.IsString() || v.IsFloat()) return EscapeTerminal(v.Text(), Layout::Kept);
  std::string out;
  json::AppendHTMLEscaped(out, v.IsAbsent() ? std::string("null") : v.MarshalJSON());
  return out;
}

// Go's default text form (%v) of a value.
std::string DefaultText(const json::Json& v) {
  if (v.IsAbsent()) return "<nil>";
  return Sprintf("%v", v);
}

// A decimal integer that fits 64 bits (no sign but "-", no fraction).
bool WholeNumber(std::string_view s, int64_t* out) {
  if (s.empty() || s[0] == '+') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  // The whole text must be consumed: for "12.5" from_chars stops after 12 and reports success, but
  // end is then not at the end, so the text is refused.
  return ec == std::errc() && end == s.data() + s.size();
}

// Known level names match in any ASCII case and get a fixed tag. Another name is cut to its first
// three characters in upper case, without colour: "notice" becomes "NOT".
std::string LevelTag(const json::Json& v, bool absent, bool noColor) {
  // A null level is no level, as for a missing member.
  if (absent || v.IsNull()) return Colorize("???", kBold, noColor);
  std::string text = v.IsString() ? std::string(v.Text()) : DefaultText(v);
  std::string lower = text;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "trace") return Colorize("TRC", kMagenta, noColor);
  if (lower == "debug") return Colorize("DBG", kYellow, noColor);
  if (lower == "info") return Colorize("INF", kGreen, noColor);
  if (lower == "warn") return Colorize(Colorize("WRN", kYellow, noColor), kBold, noColor);
  if (lower == "error") return Colorize(Colorize("ERR", kRed, noColor), kBold, noColor);
  if (lower == "fatal") return Colorize(Colorize("FTL", kRed, noColor), kBold, noColor);
  if (lower == "panic") return Colorize(Colorize("PNC", kRed, noColor), kBold, noColor);
  std::string upper = text;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // The first three characters, never part of one.
  size_t cut = 0;
  // Each round takes a lead byte and then its continuation bytes (10xxxxxx). "débug" is "DéBUG" by
  // now, and the cut lands after 4 bytes, leaving "DéB".
  for (int n = 0; n < 3 && cut < upper.size(); n++) {
    cut++;
    while (cut < upper.size() && (static_cast<unsigned char>(upper[cut]) & 0xC0) == 0x80) cut++;
  }
  upper.resize(cut);
  return EscapeTerminal(upper);
}

// A number is read as Unix seconds and a string as RFC 3339; both are shown in local time. What
// does not parse is shown as it came, so a line with an odd time still appears.
std::string TimeText(const json::Json& v, bool absent, const std::string& layout) {
  if (absent) return "<nil>";
  if (v.IsFloat()) {
    int64_t secs = 0;
    // A fraction or a number too large for 64 bits is not converted: 1.5 stays "1.5".
    if (!WholeNumber(v.Text(), &secs)) return std::string(v.Text());
    return ::tarqo::Time::Unix(secs).Local().Format(layout);
  }
  if (v.IsString()) {
    auto t = ::tarqo::Time::Parse(::tarqo::Time::RFC3339, v.Text());
    if (!t.ok()) return EscapeTerminal(v.Text());
    return t->Local().Format(layout);
  }
  return DefaultText(v);
}

// Expects an object such as {"duration_ms":1500}, which becomes 1500000000 nanoseconds. Any other
// shape, or a fractional count, falls through to the plain value text.
std::string DurationText(const json::Json& v) {
  if (v.IsObject()) {
    json::Json ms = json::Object(v.AsObject()).Value("duration_ms");
    int64_t n = 0;
    // Milliseconds beyond the range of a duration wrap around, as Go's arithmetic does.
    if (ms.IsFloat() && WholeNumber(ms.Text(), &n)) {
      // The product is taken unsigned because signed overflow is undefined in C++.
      return Duration(static_cast<int64_t>(static_cast<uint64_t>(n) * 1000000u)).String();
    }
  }
  return ValueText(v);
}

std::string CallerText(const json::Json& v) {
  std::string text = ValueText(v);
  size_t at = text.find("vostrin");
  if (at == std::string::npos) return text;
  // Skips the marker's 7 characters and the one after it, so a marker followed by "/api/a.cpp:7"
  // leaves "api/a.cpp:7". If the marker ends the text, the result is empty. Changing the marker
  // means changing the 7 too.
  at += 7 + 1;
  return at >= text.size() ? "" : text.substr(at);
}

std::string GoErrorCode(re2::RE2::ErrorCode code) {
  switch (code) {
    case re2::RE2::ErrorBadEscape: return "invalid escape sequence";
    case re2::RE2::ErrorBadCharClass: return "invalid character class";
    case re2::RE2::ErrorBadCharRange: return "invalid character class range";
    case re2::RE2::ErrorMissingBracket: return "missing closing ]";
    case re2::RE2::ErrorMissingParen: return "missing closing )";
    case re2::RE2::ErrorUnexpectedParen: return "unexpected )";
    case re2::RE2::ErrorTrailingBackslash: return "trailing backslash at end of expression";
    case re2::RE2::ErrorRepeatArgument: return "missing argument to repetition operator";
    case re2::RE2::ErrorRepeatSize: return "invalid repeat count";
    case re2::RE2::ErrorRepeatOp: return "invalid nested repetition operator";
    case re2::RE2::ErrorBadPerlOp: return "invalid or unsupported Perl syntax";
    case re2::RE2::ErrorBadUTF8: return "invalid UTF-8";
    case re2::RE2::ErrorBadNamedCapture: return "invalid named capture";
    case re2::RE2::ErrorPatternTooLarge: return "expression too large";
    default: return "internal error";
  }
}

re2::RE2::Options GoOptions() {
  re2::RE2::Options o;
  // RE2 would otherwise log a bad pattern itself; here the failure is returned as an error by
  // RegexpError or Grep.
  o.set_log_errors(false);
  return o;
}

}  // namespace

::tarqo::Error RegexpError(std::string_view pattern) {
  re2::RE2 re(pattern, GoOptions());
  if (re.ok()) return {};
  return ::tarqo::Error::New("error parsing regexp: " + GoErrorCode(re.error_code()) + ": `" + re.error_arg() + "`");
}

ConsoleOption Output(std::shared_ptr<Writer> out) {
  return [out](consoleWriter& w) -> ::tarqo::Error {
    w.out = out;
    return {};
  };
}

ConsoleOption TimeFormat(std::string layout) {
  return [layout](consoleWriter& w) -> ::tarqo::Error {
    if (!layout.empty()) w.timeFormat = layout;
    // Read when the option runs, so LOG_TIME_FORMAT takes effect just for writers built with this
    // option, even if the layout passed is empty.
    const char* env = std::getenv("LOG_TIME_FORMAT");
    if (env && *env) w.timeFormat = env;
    return {};
  };
}

ConsoleOption ExcludeFields(std::vector<std::string> names) {
  return [names](consoleWriter& w) -> ::tarqo::Error {
    const char* env = std::getenv("LOG_EXCLUDE_FIELDS");
    if (env && *env) {
      std::set<std::string> set;
      std::string_view s = env;
      for (;;) {
        size_t comma = s.find(',');
        // Without a further comma, substr takes the rest of the text. "time, caller" gives the
        // names "time" and "caller".
        set.insert(Trim(s.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        s.remove_prefix(comma + 1);
      }
      w.excludeFields = std::move(set);
    } else if (!names.empty()) {
      std::set<std::string> set;
      for (const auto& n : names) set.insert(Trim(n));
      // The set is replaced, not extended: of two ExcludeFields options with names, the later one
      // counts.
      w.excludeFields = std::move(set);
    }
    return {};
  };
}

ConsoleOption Grep(std::string pattern) {
  return [pattern](consoleWriter& w) -> ::tarqo::Error {
    std::string p = pattern;
    const char* env = std::getenv("LOG_GREP");
    if (env && *env) p = env;
    // An empty pattern leaves the filter as it was, so it does not clear one set by an earlier
    // option.
    if (p.empty()) return {};
    auto re = std::make_shared<const re2::RE2>(p, GoOptions());
    if (!re->ok()) return RegexpError(p);
    w.grep = std::move(re);
    return {};
  };
}

ConsoleOption NoColor(bool noColor) {
  return [noColor](consoleWriter& w) -> ::tarqo::Error {
    w.noColor = noColor;
    return {};
  };
}

Result<std::shared_ptr<consoleWriter>> NewConsoleWriter(std::vector<ConsoleOption> options) {
  auto w = std::make_shared<consoleWriter>();
  // Shared by the console writers of the process and never deleted, so lines can still be written
  // while static objects are being destroyed.
  static auto* stdoutWriter = new std::shared_ptr<Writer>([] {
    class Stdout final : public Writer {
     public:
      ::tarqo::Error Write(std::string_view line) override {
        if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size()) return ::tarqo::Error::New("short write");
        std::fflush(stdout);
        return {};
      }
    };
    return std::make_shared<Stdout>();
  }());
  // Set before the options run, so that Output can replace it.
  w->out = *stdoutWriter;
  for (auto& o : options) {
    // The first failing option ends the construction, and the caller gets its error instead of a
    // half-configured writer.
    if (::tarqo::Error err = o(*w)) return err;
  }
  return w;
}

::tarqo::Error consoleWriter::Write(std::string_view line) {
  // The pattern is tried on the raw JSON, not on the rendered text, so it can match member names,
  // quotes and excluded members. A dropped line counts as success.
  if (grep && !re2::RE2::PartialMatch(line, *grep)) return {};
  // One buffer per thread keeps concurrent calls apart and reuses its memory. It is cleared after
  // the write, so the receiving writer must copy whatever it wants to keep.
  thread_local std::string buf;
  buf.clear();
  if (buf.capacity() < 100) buf.reserve(100);
  auto decoded = json::DecodeText(line);
  // Text that is not a JSON object is passed on trimmed and escaped rather than lost.
  if (!decoded.ok() || !decoded->IsObject()) {
    buf = EscapeTerminal(Trim(line), Layout::Kept);
    buf += '\n';
    ::tarqo::Error err = out->Write(buf);
    buf.clear();
    return err;
  }
  json::Object obj = decoded->AsObject();
  auto excluded = [&](std::string_view name) {
    return excludeFields && excludeFields->count(std::string(name)) > 0;
  };
  for (const char* column : kColumns) {
    std::string_view col = column;
    // Excluding "fields" skips the whole slot, and with it all members without a column.
    if (excluded(col)) continue;
    json::Json v = obj.Value(col);
    bool absent = v.IsAbsent();
    if (col == "time") {
      buf += Colorize(TimeText(v, absent, timeFormat), kDarkGray, noColor);
    } else if (col == "level") {
      buf += ' ';
      buf += LevelTag(v, absent, noColor);
    } else if (col == "fields") {
      for (const std::string& name : obj.Names()) {
        if (IsFixed(name) || excluded(name)) continue;
        buf += ' ';
        buf += Colorize(EscapeTerminal(name), kCyan, noColor);
        buf += ':';
        buf += ValueText(obj.Value(name));
      }
    } else if (absent) {
      continue;
    } else if (col == "message") {
      buf += ' ';
      buf += ValueText(v);
    } else if (col == "error") {
      buf += ' ' + Colorize("error", kRed, noColor) + ":" + Colorize(ValueText(v), kRed, noColor);
    } else if (col == "event") {
      buf += ' ' + Colorize("event", kBlue, noColor) + ":" + ValueText(v);
    } else if (col == "timed") {
      buf += ' ' + Colorize("tmd", kCyan, noColor) + ":" + DurationText(v);
    } else if (col == "requestId") {
      buf += ' ' + Colorize("req", kCyan, noColor) + ":" + ValueText(v);
    } else if (col == "tenantId") {
      buf += ' ' + Colorize("tnt", kCyan, noColor) + ":" + ValueText(v);
    } else if (col == "caller") {
      buf += ' ' + Colorize(Colorize("<", kCyan, noColor), kDarkGray, noColor) + " " + CallerText(v);
    } else if (col == "stack") {
      // The stack starts on a new line, indented by one space.
      buf += "\n " + ValueText(v);
    }
  }
  buf += '\n';
  ::tarqo::Error err = out->Write(buf);
  buf.clear();
  return err;
}

}  // namespace tarqo::log
