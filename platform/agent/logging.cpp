/*
 * Formats log lines and hands them to a replaceable output under one mutex, which also guards the
 * level. A message passes if its level is no greater than the logger's, since smaller enum values
 * are more severe; the formatting helpers ask first and then call Log, which checks again.
 */
#include "agent/logging.h"

#include <cstdio>
#include <cstdlib>

namespace agent::logging {

namespace {

// Quotes, backslashes and line breaks are escaped so that a message stays on one line inside its
// quotes.
void AppendQuoted(std::string* out, std::string_view s) {
  out->push_back('"');
  for (char c : s) {
    switch (c) {
      case '"': *out += "\\\""; break;
      case '\\': *out += "\\\\"; break;
      case '\n': *out += "\\n"; break;
      case '\r': *out += "\\r"; break;
      case '\t': *out += "\\t"; break;
      default: out->push_back(c);
    }
  }
  out->push_back('"');
}

void WriteStderr(std::string_view line) {
  std::string s(line);
  s.push_back('\n');
  std::fwrite(s.data(), 1, s.size(), stderr);
}

}  // namespace

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warn: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

bool ParseLevel(std::string_view name, Level* out) {
  static const std::pair<std::string_view, Level> kNames[] = {
      {"panic", Level::Panic}, {"fatal", Level::Fatal}, {"error", Level::Error}, {"warn", Level::Warn},
      {"warning", Level::Warn}, {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace}};
  for (const auto& [n, l] : kNames) {
    if (n == name) {
      *out = l;
      return true;
    }
  }
  return false;
}

Logger::Logger() : out_(WriteStderr) {}

void Logger::SetLevel(Level l) {
  std::lock_guard lock(mu_);
  level_ = l;
}

Level Logger::GetLevel() const {
  std::lock_guard lock(mu_);
  return level_;
}

bool Logger::Enabled(Level l) const {
  std::lock_guard lock(mu_);
  return l <= level_;
}

void Logger::SetOutput(std::function<void(std::string_view)> out) {
  std::lock_guard lock(mu_);
  out_ = std::move(out);
}

void Logger::Discard() { SetOutput(nullptr); }

void Logger::Log(Level l, std::string_view msg, const Fields& fields) {
  {
    std::lock_guard lock(mu_);
    if (l <= level_ && out_) {
      std::string line = "level=";
      line += LevelName(l);
      line += " msg=";
      AppendQuoted(&line, msg);
      for (const auto& [k, v] : fields) {
        line += ' ';
        line += k;
        line += '=';
        AppendQuoted(&line, v);
      }
      // Called with mu_ held, so lines come out one at a time and the output must not log through
      // the same logger.
      out_(line);
    }
  }
  // Outside the level check and the lock: a fatal message ends the process even when it was
  // filtered or discarded.
  if (l == Level::Fatal) std::exit(1);
}

Logger& Default() {
  // Never deleted, so it can still be used while static objects are destroyed at exit.
  static Logger* logger = new Logger();
  return *logger;
}

}  // namespace agent::logging
