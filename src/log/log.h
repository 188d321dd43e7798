// The logging facade: every component writes its diagnostics through it.
// Each event becomes one line on the standard error stream, a JSON object or
// its console rendering (console.h), with the password of any URL in it
// masked (MaskURLPasswords) and the C1 and bidirectional controls of its
// texts written as \u escapes (json::Escape::Log). Events made for a request context carry
// the context's request id, tenant, aspect and extra fields, and the context
// may carry its own verbosity.
//
//   log::Info(ctx).Str("system", id).Msg("system created");
//   log::Debugf(ctx, "loaded %d files", n);
//   if (log::V(ctx, log::kTrace)) ...
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "utils/context.h"
#include "utils/ferrors/error.h"
#include "utils/sprintf.h"
#include "utils/time.h"

namespace nethttp {
struct Request;
struct Response;
class Header;
}  // namespace nethttp

namespace tarqo::log {

// The position of the code that logs: where the call that takes it as a
// default argument is written (std::source_location needs a newer clang).
struct SourceLoc {
  SourceLoc(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) : file_(file), line_(line) {}
  const char* file_name() const { return file_; }
  unsigned line() const { return line_; }

 private:
  const char* file_;
  unsigned line_;
};

// Verbosity: a larger number means more output. The backend counts the other
// way: backend level = 3 - Level.
using Level = int;
inline constexpr Level kFatal = -1;
inline constexpr Level kError = 0;
inline constexpr Level kWarn = 1;
inline constexpr Level kInfo = 2;
inline constexpr Level kDebug = 3;
inline constexpr Level kTrace = 4;

// The backend's name of a Level: 2 gives "info", -1 "fatal", -2 "panic".
std::string LevelToStr(Level l);

// A concern a request is traced for; the one the system tests is "instrument".
using Aspect = std::string;

// Extra fields of every event of a request, by name.
using Fields = std::map<std::string, json::Json>;

// Where lines go: one call per line, the whole line at once.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view line) = 0;
};

// The standard error stream.
std::shared_ptr<Writer> StderrWriter();

class Log;
using Hook = std::function<void(Log&)>;

// A list value for Log::Array.
class Arr {
 public:
  Arr& Str(std::string_view s);
  Arr& Int(int64_t n);
  Arr& Bool(bool b);
  const std::string& Text() const { return text_; }

 private:
  std::string text_;  // members, comma separated
};

// A message format together with the position of the code that logs.
struct FormatAt {
  std::string_view format;
  SourceLoc loc;
  FormatAt(const char* f, SourceLoc l = SourceLoc()) : format(f), loc(l) {}
  FormatAt(std::string_view f, SourceLoc l = SourceLoc()) : format(f), loc(l) {}
  FormatAt(const std::string& f, SourceLoc l = SourceLoc()) : format(f), loc(l) {}
};

// One event being built. Every operation on a disabled event does nothing and
// returns the same event. An event belongs to the code that builds it and is
// written at most once.
class Log {
 public:
  // A disabled (absent) event.
  Log();
  Log(Log&&) noexcept;
  Log& operator=(Log&&) noexcept;
  ~Log();

  bool Enabled() const;

  Log& Str(std::string_view name, std::string_view v);
  Log& Strs(std::string_view name, const std::vector<std::string>& v);
  Log& Int(std::string_view name, int64_t n);
  Log& Int64(std::string_view name, int64_t n) { return Int(name, n); }
  Log& Bool(std::string_view name, bool b);
  Log& Time(std::string_view name, const ::tarqo::Time& t);
  Log& Bytes(std::string_view name, std::string_view bytes);
  // The value's text form (its String()); null when absent.
  template <class T>
  Log& Stringer(std::string_view name, const T* v) {
    if (!Enabled()) return *this;
    if (v == nullptr) return Null(name);
    return Str(name, v->String());
  }
  // The error's message; nothing when there is no error.
  Log& AnErr(std::string_view name, const Error& err);
  // "error" with the message; after Stack, "stack" with the stack text first.
  Log& Err(const Error& err);
  void Stack();
  Log& Array(std::string_view name, const Arr& list);
  // Members from a list alternating names and values (values that are not
  // texts as names are skipped, an unpaired last element dropped).
  Log& Fields(const std::vector<json::Json>& kv);
  // Members from a map, in name order.
  Log& Fields(const log::Fields& m);
  // A value as JSON (HTML-significant characters escaped), with the dotted
  // JSON paths masked as "*****". Agent credentials (client_secret,
  // private_key, private_key_passphrase, bearer tokens) are masked wherever
  // they stand.
  Log& Interface(std::string_view name, const json::Json& value, const std::vector<std::string>& paths = {});
  // The same for a value already turned into JSON text, or the failure of
  // turning it ("marshaling error: ..." is written then); a record goes in as
  // InterfaceJSON(name, json::Encode(record)).
  Log& InterfaceJSON(std::string_view name, const Result<std::string>& jsonText,
                     const std::vector<std::string>& paths = {});
  // A nested object made of the members of sub, an event made by log::Dict().
  Log& Dict(std::string_view name, Log sub);
  template <class... S>
  Log& Event(const S&... names) {
    return EventName(JoinNames({std::string_view(names)...}));
  }
  Log& RequestID(std::string_view id);
  Log& Tenant(std::string_view tenant);
  Log& Timed();
  Log& TimedSince(const ::tarqo::Time& start);
  // Keeps the event only when the context's aspect is "instrument".
  Log& Instrument(const Context& ctx);
  // Runs f only when the event will be written.
  Log& Func(const std::function<void(Log&)>& f);
  Log& Hooks(std::vector<Hook> hooks);
  // Positions are taken where the logging code calls, so there are no frames
  // to skip; code that logs for its caller passes the caller's position.
  Log& CallerSkipFrame(int n);
  Log& Caller(SourceLoc loc);
  Log& Ctx(const Context& ctx);

  // An outgoing request or its response as a member: headers (credentials and
  // cookies masked), and the body when withBody holds and the route is not
  // one that carries secrets. The body is copied, so the caller still reads it.
  Log& ARequest(std::string_view name, nethttp::Request& req, bool withBody,
                const std::vector<std::string>& maskedHeaders = {});
  Log& AResponse(std::string_view name, nethttp::Response& resp, bool withBody,
                 const std::vector<std::string>& maskedHeaders = {});
  Log& Request(nethttp::Request& req, bool withBody) { return ARequest("request", req, withBody); }
  Log& Response(nethttp::Response& resp, bool withBody) { return AResponse("response", resp, withBody); }

  void Msg(std::string_view msg, SourceLoc loc = SourceLoc());
  template <class... A>
  void Msgf(FormatAt format, const A&... args) {
    if (!Enabled()) return;
    Write(Sprintf(format.format, args...), format.loc);
  }
  void Send(SourceLoc loc = SourceLoc());

  // Internal: the backend event.
  struct Event_;

 private:
  friend Log Dict();
  friend struct Maker;
  explicit Log(std::unique_ptr<Event_> e);
  Log& EventName(const std::string& joined);
  Log& Null(std::string_view name);
  void Write(std::string_view msg, SourceLoc loc);
  static std::string JoinNames(std::initializer_list<std::string_view> names);

  std::unique_ptr<Event_> e_;
};

// A detached event, for building the nested object of Log::Dict.
Log Dict();

// The context of an event and the position of the code that logs.
struct Where {
  const Context& ctx;
  SourceLoc loc;
  Where(const Context& c, SourceLoc l = SourceLoc()) : ctx(c), loc(l) {}
};

namespace internal {
// Backend levels.
inline constexpr int kBTrace = -1, kBDebug = 0, kBInfo = 1, kBWarn = 2, kBError = 3, kBFatal = 4, kBPanic = 5,
                     kBNoLevel = 6, kBDisabled = 7;
Log Make(const Context& ctx, int backendLevel, SourceLoc loc);
void WriteAt(Log& l, std::string_view msg, SourceLoc loc);
// Go's fmt.Sprint of the values.
template <class... A>
std::string Sprint(const A&... values) {
  std::vector<FmtArg> args{MakeFmtArg(values)...};
  std::string out;
  for (size_t i = 0; i < args.size(); i++) {
    bool isText = args[i].kind == FmtArg::Kind::String;
    if (i > 0 && !isText && args[i - 1].kind != FmtArg::Kind::String) out += ' ';
    out += SprintfArgs("%v", {args[i]});
  }
  return out;
}
template <class... A>
Log Facade(const Where& w, int level, const A&... values) {
  Log l = Make(w.ctx, level, w.loc);
  if constexpr (sizeof...(A) == 0) {
    return l;
  } else {
    if (l.Enabled()) WriteAt(l, Sprint(values...), w.loc);
    return Log();
  }
}
template <class... A>
void FacadeF(const Where& w, int level, std::string_view format, const A&... args) {
  Log l = Make(w.ctx, level, w.loc);
  if (l.Enabled()) WriteAt(l, Sprintf(format, args...), w.loc);
}
}  // namespace internal

// Given no values, the event for the caller to complete (disabled when the
// level is off); given values, the event is written at once with their text
// as message and an absent event is returned.
template <class... A>
Log Trace(Where w, const A&... v) { return internal::Facade(w, internal::kBTrace, v...); }
template <class... A>
Log Debug(Where w, const A&... v) { return internal::Facade(w, internal::kBDebug, v...); }
template <class... A>
Log Info(Where w, const A&... v) { return internal::Facade(w, internal::kBInfo, v...); }
template <class... A>
Log Warning(Where w, const A&... v) { return internal::Facade(w, internal::kBWarn, v...); }
template <class... A>
Log Error(Where w, const A&... v) { return internal::Facade(w, internal::kBError, v...); }
// The process ends with status 1 once the event is written.
template <class... A>
Log Fatal(Where w, const A&... v) { return internal::Facade(w, internal::kBFatal, v...); }

template <class... A>
void Tracef(Where w, std::string_view f, const A&... a) { internal::FacadeF(w, internal::kBTrace, f, a...); }
template <class... A>
void Debugf(Where w, std::string_view f, const A&... a) { internal::FacadeF(w, internal::kBDebug, f, a...); }
template <class... A>
void Infof(Where w, std::string_view f, const A&... a) { internal::FacadeF(w, internal::kBInfo, f, a...); }
template <class... A>
void Warningf(Where w, std::string_view f, const A&... a) { internal::FacadeF(w, internal::kBWarn, f, a...); }
template <class... A>
void Errorf(Where w, std::string_view f, const A&... a) { internal::FacadeF(w, internal::kBError, f, a...); }
template <class... A>
void Fatalf(Where w, std::string_view f, const A&... a) { internal::FacadeF(w, internal::kBFatal, f, a...); }

// Info and debug events with "event" set to the names joined by ".".
template <class... S>
Log Event(Where w, const S&... names) { return std::move(internal::Make(w.ctx, internal::kBInfo, w.loc).Event(names...)); }
template <class... S>
Log DebugEvent(Where w, const S&... names) {
  return std::move(internal::Make(w.ctx, internal::kBDebug, w.loc).Event(names...));
}
template <class... S>
Log TimedEvent(Where w, const S&... names) { return std::move(Event(w, names...).Timed()); }
template <class... S>
Log TimedDebugEvent(Where w, const S&... names) { return std::move(DebugEvent(w, names...).Timed()); }

// Whether the effective Level (the context's, else the process's) reaches level.
bool V(const Context& ctx, Level level);
// The process logger's Level.
Level GetLevel();
// The Level configured at start-up (2 until then).
Level ConfiguredLevel();
std::optional<Level> GetLogLevel(const Context& ctx);
std::string GetLogLevelStr(const Context& ctx);
const log::Fields* GetLogFields(const Context& ctx);
Aspect GetLogAspect(const Context& ctx);
// A context whose extra fields are the given ones completed with the
// context's earlier ones; absent fields leave the context unchanged.
Context WithLogInfo(const Context& ctx, std::optional<log::Fields> fields);
// Not used by the system itself: a context with its own verbosity or aspect.
Context WithLogLevel(const Context& ctx, Level level);
Context WithLogAspect(const Context& ctx, Aspect aspect);

// Sets "Tarqo-Log-Level" to the level a called service should use (the
// context's, or a process level raised after start-up) when the header is
// missing or empty.
void AddHeader(const Context& ctx, nethttp::Header& headers);

// The parsed level; an unknown text gives the configured level and the error
// "unknown log level %q, defaulting to %q".
struct ParsedLevel {
  Level level;
  ::tarqo::Error err;
};
ParsedLevel ParseLogLevel(std::string_view text);

// A console option, applied while the console writer is made.
class consoleWriter;
using ConsoleOption = std::function<::tarqo::Error(consoleWriter&)>;

// Replaces the process logger: JSON lines on the standard error stream, or
// the console form with the given options. Its level is the configured one.
// Fails only when a console option fails (a LOG_GREP that does not compile).
::tarqo::Error SetFormat(bool console, std::vector<ConsoleOption> options = {});
// Replaces the process logger by one at the given Level.
void SetLevel(Level level);
// Replaces the process logger by one writing to w at the configured level (tests).
void SetWriter(std::shared_ptr<Writer> w);

// "log level, one of: fatal (-1), error (0), ..., trace (4)".
const std::string& LevelHelp();

// Start-up: reads LOG_FORMAT and LOG_LEVEL (and, for the console form,
// LOG_TIME_FORMAT, LOG_EXCLUDE_FIELDS and LOG_GREP). An unusable value is
// written on the standard error stream and ends the process with status 2.
void Init();

}  // namespace tarqo::log
