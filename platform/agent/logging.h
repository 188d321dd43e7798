// The agent runtime's own leveled logger: one process-wide default that the
// runtime's plugins write their messages through, with a level that can go
// down to panic (nothing below panic is written) and an output that can be
// discarded.
//
//   agent::logging::Default().SetLevel(agent::logging::Level::Panic);
//   agent::logging::Default().Discard();
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/sprintf.h"

namespace agent::logging {

// Most severe first: a logger at level L writes messages of L and above.
enum class Level { Panic, Fatal, Error, Warn, Info, Debug, Trace };

std::string_view LevelName(Level l);
// "panic", "fatal", "error", "warn" (or "warning"), "info", "debug", "trace".
bool ParseLevel(std::string_view name, Level* out);

using Fields = std::vector<std::pair<std::string, std::string>>;

class Logger {
 public:
  Logger();

  void SetLevel(Level l);
  Level GetLevel() const;
  bool Enabled(Level l) const;
  // Each written line (without its line end) goes to out; the default writes
  // to the standard error stream.
  void SetOutput(std::function<void(std::string_view line)> out);
  // Writes nothing from now on.
  void Discard();

  // One line: level=<level> msg="<msg>" and the fields as key="value".
  // A fatal message ends the process with status 1 once written.
  void Log(Level l, std::string_view msg, const Fields& fields = {});

  template <class... A>
  void Errorf(std::string_view format, const A&... args) { Logf(Level::Error, format, args...); }
  template <class... A>
  void Warnf(std::string_view format, const A&... args) { Logf(Level::Warn, format, args...); }
  template <class... A>
  void Infof(std::string_view format, const A&... args) { Logf(Level::Info, format, args...); }
  template <class... A>
  void Debugf(std::string_view format, const A&... args) { Logf(Level::Debug, format, args...); }
  template <class... A>
  void Tracef(std::string_view format, const A&... args) { Logf(Level::Trace, format, args...); }
  template <class... A>
  void Fatalf(std::string_view format, const A&... args) { Logf(Level::Fatal, format, args...); }

 private:
  template <class... A>
  void Logf(Level l, std::string_view format, const A&... args) {
    if (Enabled(l) || l == Level::Fatal) Log(l, tarqo::Sprintf(format, args...));
  }

  mutable std::mutex mu_;
  Level level_ = Level::Info;
  std::function<void(std::string_view)> out_;
};

// The process-wide logger of the agent runtime (made on first use, never destroyed).
Logger& Default();

}  // namespace agent::logging
