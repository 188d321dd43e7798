/*
 * Builds log events as JSON text and hands each finished line to the current writer.
 * internal::Make drops an event below the effective level or opens its buffer, the Log methods
 * append members, and Msg or Send runs the hooks, adds time, caller and message, and writes.
 * Writer and level sit together in a Logger that Install swaps whole, with the level mirrored in
 * gMinimum for a cheap check. Levels exist on two opposite scales, converted by 3 minus the value.
 * Until Init applies the environment, events go to standard error at info level.
 */
#include "log/log.h"

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "json/write.h"
#include "log/console.h"
#include "log/mask.h"
#include "types/types.h"
#include "utils/redact.h"
#include "utils/time/clock.h"

namespace tarqo::log {

namespace {

const ContextKey kLevelKey{"log-level"};
const ContextKey kFieldsKey{"log-fields"};
const ContextKey kAspectKey{"log-aspect"};

// Not changed once installed: a new level or writer means a new Logger, so code still holding the
// old one is undisturbed.
struct Logger {
  std::shared_ptr<Writer> writer;
  int level;  // backend level
};

// Left on the heap for good, so that code running during static destruction can still log. The
// starting level has to match gMinimum's, as no Install has tied the two yet.
std::atomic<std::shared_ptr<const Logger>>& Holder() {
  static auto* h = new std::atomic<std::shared_ptr<const Logger>>(
      std::make_shared<const Logger>(Logger{StderrWriter(), internal::kBInfo}));
  return *h;
}

// The process logger's backend level, read without loading the logger, so
// that the events of levels that are off cost little.
std::atomic<int> gMinimum{internal::kBInfo};

// Stores the logger and its mirrored level under one lock; otherwise two concurrent installs could
// leave Holder with one logger and gMinimum with the level of the other. Readers take no lock.
void Install(std::shared_ptr<const Logger> logger) {
  static std::mutex* mu = new std::mutex();
  std::lock_guard lock(*mu);
  // Read before the move below leaves logger null.
  int level = logger->level;
  Holder().store(std::move(logger));
  gMinimum.store(level, std::memory_order_relaxed);
}

// On the Level scale, unlike gMinimum. SetFormat and SetWriter go back to this value, undoing an
// earlier SetLevel.
std::atomic<int> gConfigured{kInfo};

// The process-wide current time, which tests may replace.
::tarqo::Time Now() { return ::tarqo::time::Now(); }

class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  ::tarqo::Error Write(std::string_view line) override {
    // write may take only part of the line, so the loop sends the rest until nothing is left. An
    // error midway leaves the part already sent in the output.
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return ::tarqo::Error::New(std::strerror(errno));
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
};

void AppendString(std::string& out, std::string_view s) { json::AppendQuoted(out, s, json::Escape::Log); }

// A value as the backend writes it: texts, numbers, booleans and null as
// themselves, containers as HTML-safe JSON.
void AppendValue(std::string& out, const json::Json& v) {
  if (v.IsString()) {
    AppendString(out, v.Text());
  } else if (v.IsFloat()) {
    out += v.Text();
  } else if (v.IsBool()) {
    out += v.BoolValue() ? "true" : "false";
  } else if (v.IsArray() || v.IsObject()) {
    json::AppendHTMLEscaped(out, v.MarshalJSON());
  } else {
    out += "null";
  }
}

std::string CallerText(const SourceLoc& loc) {
  std::string_view file = loc.file_name();
  if (file.empty()) return "";
  size_t at = file.rfind("vostrin/");
  if (at == std::string_view::npos) return std::string(file);
  return std::string(file.substr(at + 8)) + ":" + std::to_string(loc.line());
}

std::string StackText() {
  void* frames[64];
  int n = backtrace(frames, 64);
  // The array and its texts are one allocation, released by the single free below. A null result,
  // when memory runs out, gives an empty text.
  char** syms = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; syms && i < n; i++) {
    out += syms[i];
    out += '\n';
  }
  std::free(syms);
  if (out.size() > 8192) out.resize(8192);
  return out;
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Reached when a context key holds a value of another type than its reader expects; the process
// aborts instead of going on without the value.
[[noreturn]] void ContextFault(std::string_view what, const std::any* v) {
  std::fprintf(stderr, "incorrect %.*s stored in context: %s\n", static_cast<int>(what.size()), what.data(),
               v->type().name());
  std::abort();
}

}  // namespace

// buf holds the unfinished object: it starts with "{" and lacks the closing brace until Write or
// the enclosing Log::Dict adds it. writer stays null for events made by the free function Dict, so
// finishing one of those writes nothing.
struct Log::Event_ {
  std::string buf;
  int level = internal::kBInfo;
  bool fatal = false;
  bool stack = false;
  bool members = false;
  std::shared_ptr<Writer> writer;
  std::vector<Hook> hooks;
  std::optional<SourceLoc> caller;

  // Each member must start here and be followed by exactly one value, or the commas go wrong.
  // Repeated names are not detected: writing "a" twice puts two "a" members in the object.
  void Key(std::string_view name) {
    if (members) buf += ',';
    members = true;
    AppendString(buf, name);
    buf += ':';
  }
};

std::shared_ptr<Writer> StderrWriter() {
  static auto* w = new std::shared_ptr<Writer>(std::make_shared<FdWriter>(2));
  return *w;
}

std::string LevelToStr(Level l) {
  // Level 1 gives 3 - 1 = 2, "warn". For a Level without a name the number returned is the
  // backend's: 5 gives "-2".
  switch (3 - l) {
    case internal::kBTrace: return "trace";
    case internal::kBDebug: return "debug";
    case internal::kBInfo: return "info";
    case internal::kBWarn: return "warn";
    case internal::kBError: return "error";
    case internal::kBFatal: return "fatal";
    case internal::kBPanic: return "panic";
    case internal::kBNoLevel: return "";
    case internal::kBDisabled: return "disabled";
    default: return std::to_string(3 - l);
  }
}

// Arr

Arr& Arr::Str(std::string_view s) {
  // Empty text means no member yet, which holds because even an empty string adds its two quotes.
  if (!text_.empty()) text_ += ',';
  AppendString(text_, s);
  return *this;
}

Arr& Arr::Int(int64_t n) {
  if (!text_.empty()) text_ += ',';
  text_ += std::to_string(n);
  return *this;
}

Arr& Arr::Bool(bool b) {
  if (!text_.empty()) text_ += ',';
  text_ += b ? "true" : "false";
  return *this;
}

// Log

Log::Log() = default;
Log::Log(Log&&) noexcept = default;
Log& Log::operator=(Log&&) noexcept = default;
// Defaulted here because unique_ptr needs the full Event_ to delete it. Destroying an event that
// was never sent writes nothing.
Log::~Log() = default;
Log::Log(std::unique_ptr<Event_> e) : e_(std::move(e)) {}

// A null e_ is the usual disabled state. The kBNoLevel of a detached event counts as enabled, so
// its members are kept.
bool Log::Enabled() const { return e_ && e_->level != internal::kBDisabled; }

Log& Log::Str(std::string_view name, std::string_view v) {
  if (!Enabled()) return *this;
  e_->Key(name);
  AppendString(e_->buf, v);
  return *this;
}

Log& Log::Strs(std::string_view name, const std::vector<std::string>& v) {
  if (!Enabled()) return *this;
  e_->Key(name);
  e_->buf += '[';
  for (size_t i = 0; i < v.size(); i++) {
    if (i) e_->buf += ',';
    AppendString(e_->buf, v[i]);
  }
  e_->buf += ']';
  return *this;
}

Log& Log::Int(std::string_view name, int64_t n) {
  if (!Enabled()) return *this;
  e_->Key(name);
  e_->buf += std::to_string(n);
  return *this;
}

Log& Log::Bool(std::string_view name, bool b) {
  if (!Enabled()) return *this;
  e_->Key(name);
  e_->buf += b ? "true" : "false";
  return *this;
}

Log& Log::Time(std::string_view name, const ::tarqo::Time& t) {
  if (!Enabled()) return *this;
  return Str(name, t.Format(::tarqo::Time::RFC3339Nano));
}

Log& Log::Bytes(std::string_view name, std::string_view bytes) { return Str(name, bytes); }

Log& Log::Null(std::string_view name) {
  if (!Enabled()) return *this;
  e_->Key(name);
  e_->buf += "null";
  return *this;
}

Log& Log::AnErr(std::string_view name, const ::tarqo::Error& err) {
  if (!Enabled() || !err) return *this;
  return Str(name, err.Message());
}

Log& Log::Err(const ::tarqo::Error& err) {
  if (!Enabled() || !err) return *this;
  // Stack only sets the flag, so it must be called before Err. The trace shows where Err is
  // called, not where the error arose.
  if (e_->stack) Str("stack", StackText());
  return Str("error", err.Message());
}

void Log::Stack() {
  if (Enabled()) e_->stack = true;
}

Log& Log::Array(std::string_view name, const Arr& list) {
  if (!Enabled()) return *this;
  e_->Key(name);
  e_->buf += '[';
  e_->buf += list.Text();
  e_->buf += ']';
  return *this;
}

Log& Log::Fields(const std::vector<json::Json>& kv) {
  if (!Enabled()) return *this;
  // The bound keeps kv[i + 1] in range: five elements give the pairs (0, 1) and (2, 3).
  for (size_t i = 0; i + 1 < kv.size(); i += 2) {
    if (!kv[i].IsString()) continue;
    e_->Key(kv[i].Text());
    AppendValue(e_->buf, kv[i + 1]);
  }
  return *this;
}

Log& Log::Fields(const log::Fields& m) {
  if (!Enabled()) return *this;
  for (const auto& [k, v] : m) {
    e_->Key(k);
    AppendValue(e_->buf, v);
  }
  return *this;
}

Log& Log::Interface(std::string_view name, const json::Json& value, const std::vector<std::string>& paths) {
  if (!Enabled()) return *this;
  std::string text;
  if (value.IsAbsent()) {
    text = "null";
  } else {
    json::AppendHTMLEscaped(text, value.MarshalJSON());
  }
  return InterfaceJSON(name, text, paths);
}

Log& Log::InterfaceJSON(std::string_view name, const Result<std::string>& jsonText,
                        const std::vector<std::string>& paths) {
  if (!Enabled()) return *this;
  if (!jsonText.ok()) return Str(name, "marshaling error: " + jsonText.error().Message());
  // Credentials are masked first, then each distinct path works on the text left by the one
  // before. A failure at any step drops the text and writes an error message as the value.
  auto credentialsMasked = mask::MaskCredentials(*jsonText);
  if (!credentialsMasked.ok()) return Str(name, "sanitizing error: " + credentialsMasked.error().Message());
  std::string text = std::move(*credentialsMasked);
  std::vector<std::string> done;
  for (const auto& p : paths) {
    if (std::find(done.begin(), done.end(), p) != done.end()) continue;
    done.push_back(p);
    auto masked = mask::MaskPath(text, p);
    if (!masked.ok()) return Str(name, "sanitizing error: " + masked.error().Message());
    text = std::move(*masked);
  }
  // The key waits until masking is done, because the error returns above write their own through
  // Str. The text goes in as it is, so it must be valid JSON.
  e_->Key(name);
  e_->buf += text;
  return *this;
}

Log& Log::Dict(std::string_view name, Log sub) {
  if (!Enabled()) return *this;
  e_->Key(name);
  e_->buf += '{';
  // A sub holding {"a":1 has no closing brace yet; its opening one is cut because both are written
  // here, giving {"a":1}. A disabled sub gives {}.
  if (sub.e_) e_->buf += sub.e_->buf.substr(1);
  e_->buf += '}';
  return *this;
}

std::string Log::JoinNames(std::initializer_list<std::string_view> names) {
  std::string out;
  bool first = true;
  for (auto n : names) {
    // A flag and not a test for empty output, so that an empty first name still gets its dot: ""
    // and "a" give ".a".
    if (!first) out += '.';
    first = false;
    out += n;
  }
  return out;
}

Log& Log::EventName(const std::string& joined) { return Str("event", joined); }

Log& Log::RequestID(std::string_view id) { return Str("requestId", id); }

Log& Log::Tenant(std::string_view tenant) { return Str("tenantId", tenant); }

Log& Log::Timed() { return TimedSince(Now().UTC()); }

Log& Log::TimedSince(const ::tarqo::Time& start) {
  if (!Enabled()) return *this;
  // Shared because std::function needs a copyable callable and a Log can only be moved.
  auto sub = std::make_shared<Log>(log::Dict());
  sub->Time("start", start);
  // Runs inside Write, before time and message are added. It empties sub and so works once, which
  // suffices because Write runs each hook a single time. An end 0.25 s after start gives
  // duration_ms 250.
  e_->hooks.push_back([sub, start](Log& l) {
    ::tarqo::Time end = Now().UTC();
    sub->Time("end", end);
    sub->Int("duration_ms", end.Sub(start).Milliseconds());
    l.Dict("timed", std::move(*sub));
  });
  return *this;
}

Log& Log::Instrument(const Context& ctx) {
  if (!Enabled()) return *this;
  // Without e_ all later calls on the event do nothing. A context with no aspect reads as "" and
  // loses its event too.
  if (GetLogAspect(ctx) != "instrument") e_.reset();
  return *this;
}

Log& Log::Func(const std::function<void(Log&)>& f) {
  if (Enabled()) f(*this);
  return *this;
}

Log& Log::Hooks(std::vector<Hook> hooks) {
  if (!Enabled()) return *this;
  for (auto& h : hooks) e_->hooks.push_back(std::move(h));
  return *this;
}

Log& Log::CallerSkipFrame(int) { return *this; }

Log& Log::Caller(SourceLoc loc) {
  if (Enabled()) e_->caller = loc;
  return *this;
}

// internal::Make already calls this with its context, so calling it again with the same one
// repeats the members. Empty values are left out.
Log& Log::Ctx(const Context& ctx) {
  if (!Enabled()) return *this;
  std::string id = types::GetRequestId(ctx);
  if (!id.empty()) RequestID(id);
  std::string tenant = types::GetTenant(ctx);
  if (!tenant.empty()) Tenant(tenant);
  Aspect aspect = GetLogAspect(ctx);
  if (!aspect.empty()) Str("aspect", aspect);
  if (const log::Fields* f = GetLogFields(ctx)) Fields(*f);
  return *this;
}

void Log::Msg(std::string_view msg, SourceLoc loc) { Write(msg, loc); }

void Log::Send(SourceLoc loc) { Write("", loc); }

void Log::Write(std::string_view msg, SourceLoc loc) {
  if (!Enabled()) return;
  // Taken off the event first, so that a hook which adds hooks cannot disturb this loop; hooks
  // added that way do not run.
  auto hooks = std::move(e_->hooks);
  for (auto& h : hooks) {
    // An earlier hook may have disabled the event, for instance through Instrument.
    if (!Enabled()) return;
    h(*this);
  }
  if (!Enabled()) return;
  Str("time", Now().UTC().Format(::tarqo::Time::RFC3339Nano));
  std::string caller = CallerText(e_->caller ? *e_->caller : loc);
  if (!caller.empty()) Str("caller", caller);
  if (!msg.empty()) Str("message", msg);
  // Leaves the Log disabled, so a second Msg or Send does nothing.
  std::unique_ptr<Event_> e = std::move(e_);
  e->buf += "}\n";
  if (e->writer) {
    // A password in a URL never reaches a log line, whichever field holds it.
    std::string_view line = e->buf;
    // line may end up pointing into this string, so it must live until the writer returns.
    std::string masked;
    if (line.find('@') != std::string_view::npos) line = masked = MaskURLPasswords(line);
    if (::tarqo::Error err = e->writer->Write(line)) {
      std::fprintf(stderr, "log: could not write event: %s\n", err.Message().c_str());
    }
  }
  // Comes last so that the line is out before the process ends; a failed write does not prevent
  // the exit.
  if (e->fatal) std::exit(1);
}

Log Dict() {
  auto e = std::make_unique<Log::Event_>();
  e->buf = "{";
  e->level = internal::kBNoLevel;
  return Log(std::move(e));
}

// Log names this struct a friend, which lets internal::Make reach the private constructor.
struct Maker {
  static Log Make(std::unique_ptr<Log::Event_> e) { return Log(std::move(e)); }
};

namespace internal {

Log Make(const Context& ctx, int backendLevel, SourceLoc loc) {
  int minimum = gMinimum.load(std::memory_order_relaxed);
  // The context's level replaces the process's in both directions. Level 3 gives a minimum of 0,
  // so debug (0) passes and trace (-1) does not.
  if (auto l = GetLogLevel(ctx)) minimum = 3 - *l;
  bool fatal = backendLevel == kBFatal;
  if (backendLevel < minimum) {
    // A fatal call ends the process even when its level is off: at "disabled" the minimum is 7,
    // above kBFatal's 4, and no line is written.
    if (fatal) std::exit(1);
    return Log();
  }
  std::shared_ptr<const Logger> logger = Holder().load();
  auto e = std::make_unique<Log::Event_>();
  e->buf = "{";
  e->level = backendLevel;
  e->fatal = fatal;
  // Shared ownership keeps the writer alive if the process logger is replaced while the event is
  // being built.
  e->writer = logger->writer;
  std::string name = LevelToStr(3 - backendLevel);
  if (backendLevel != kBNoLevel) {
    e->Key("level");
    AppendString(e->buf, name);
  }
  Log l = Maker::Make(std::move(e));
  l.Ctx(ctx);
  (void)loc;
  return l;
}

void WriteAt(Log& l, std::string_view msg, SourceLoc loc) { l.Msg(msg, loc); }

}  // namespace internal

// Contexts

std::optional<Level> GetLogLevel(const Context& ctx) {
  const std::any* v = ctx.Value(kLevelKey);
  if (!v) return std::nullopt;
  const Level* l = std::any_cast<Level>(v);
  if (!l) ContextFault("log.Level", v);
  return *l;
}

std::string GetLogLevelStr(const Context& ctx) {
  auto l = GetLogLevel(ctx);
  return l ? LevelToStr(*l) : "";
}

// The pointer leads into the context's own value, so use it only while that context lives.
const log::Fields* GetLogFields(const Context& ctx) {
  const std::any* v = ctx.Value(kFieldsKey);
  if (!v) return nullptr;
  const log::Fields* f = std::any_cast<log::Fields>(v);
  if (!f) ContextFault("log fields", v);
  return f;
}

Aspect GetLogAspect(const Context& ctx) {
  const std::any* v = ctx.Value(kAspectKey);
  if (!v) return "";
  const Aspect* a = std::any_cast<Aspect>(v);
  if (!a) ContextFault("log aspect", v);
  return *a;
}

Context WithLogInfo(const Context& ctx, std::optional<log::Fields> fields) {
  if (!fields) return ctx;
  if (const log::Fields* old = GetLogFields(ctx)) {
    // emplace keeps an existing name, so the new fields win: old {a:1, b:2} with new {b:3} gives
    // {a:1, b:3}.
    for (const auto& [k, v] : *old) fields->emplace(k, v);
  }
  return WithValue(ctx, kFieldsKey, std::move(*fields));
}

Context WithLogLevel(const Context& ctx, Level level) { return WithValue(ctx, kLevelKey, level); }

Context WithLogAspect(const Context& ctx, Aspect aspect) { return WithValue(ctx, kAspectKey, std::move(aspect)); }

bool V(const Context& ctx, Level level) {
  auto l = GetLogLevel(ctx);
  return (l ? *l : GetLevel()) >= level;
}

Level GetLevel() { return 3 - gMinimum.load(std::memory_order_relaxed); }

Level ConfiguredLevel() { return gConfigured.load(); }

ParsedLevel ParseLogLevel(std::string_view text) {
  Level configured = gConfigured.load();
  if (text.empty()) return {configured, {}};
  // A decimal integer with an optional sign, within 64 bits.
  std::string_view digits = text[0] == '+' ? text.substr(1) : text;
  // from_chars accepts "-" but not "+", so one "+" is cut above, and "++3" or "+-3" is kept from
  // passing as a number.
  if (!digits.empty() && digits[0] != '+' && !(text[0] == '+' && digits[0] == '-')) {
    int64_t n = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The whole text must be a number: "3x", or a value beyond 64 bits, goes on to the names and
    // ends as unknown. Numbers in range are clamped, so 9 gives 4 and -5 gives -1.
    if (ec == std::errc() && p == digits.data() + digits.size()) {
      if (n > kTrace) return {kTrace, {}};
      if (n < kFatal) return {kFatal, {}};
      return {static_cast<Level>(n), {}};
    }
  }
  // Names reach below the numeric limit of -1: "panic" gives 3 - 5 = -2 and "disabled" 3 - 7 = -4.
  static const std::pair<const char*, int> names[] = {
      {"trace", internal::kBTrace}, {"debug", internal::kBDebug}, {"info", internal::kBInfo},
      {"warn", internal::kBWarn},   {"error", internal::kBError}, {"fatal", internal::kBFatal},
      {"panic", internal::kBPanic}, {"disabled", internal::kBDisabled},
  };
  std::string lower = LowerASCII(text);
  for (const auto& [name, b] : names) {
    if (lower == name) return {3 - b, {}};
  }
  return {configured, ::tarqo::Error::New(Sprintf("unknown log level %q, defaulting to %q", text, LevelToStr(configured)))};
}

::tarqo::Error SetFormat(bool console, std::vector<ConsoleOption> options) {
  std::shared_ptr<Writer> writer = StderrWriter();
  if (console) {
    std::vector<ConsoleOption> all{Output(StderrWriter()), TimeFormat(""), ExcludeFields({}), Grep("")};
    for (auto& o : options) all.push_back(std::move(o));
    auto cw = NewConsoleWriter(std::move(all));
    // Returning before Install leaves the current logger in place.
    if (!cw.ok()) return cw.error();
    writer = *cw;
  }
  Install(std::make_shared<const Logger>(Logger{std::move(writer), 3 - gConfigured.load()}));
  return {};
}

void SetLevel(Level level) {
  auto cur = Holder().load();
  if (cur->level == 3 - level) return;
  // Carries the current writer over, so only the level changes.
  Install(std::make_shared<const Logger>(Logger{cur->writer, 3 - level}));
}

void SetWriter(std::shared_ptr<Writer> w) {
  Install(std::make_shared<const Logger>(Logger{std::move(w), 3 - gConfigured.load()}));
}

const std::string& LevelHelp() {
  static const std::string* help = [] {
    std::string s = "log level, one of: ";
    for (Level l = kFatal; l <= kTrace; l++) {
      if (l != kFatal) s += ", ";
      s += Sprintf("%s (%d)", LevelToStr(l), l);
    }
    return new std::string(std::move(s));
  }();
  return *help;
}

void Init() {
  (void)LevelHelp();
  const char* format = std::getenv("LOG_FORMAT");
  // An unset variable counts as empty and selects JSON; letter case does not matter.
  std::string f = LowerASCII(format ? format : "");
  bool console;
  if (f.empty() || f == "0" || f == "json") {
    console = false;
  } else if (f == "1" || f == "console") {
    console = true;
  } else {
    std::fputs("Invalid LOG_FORMAT value. Must be \"json\" or \"console\"\n", stderr);
    std::exit(2);
  }
  // Has to precede SetLevel below: this installs the writer at the level configured so far, and
  // SetLevel then keeps that writer.
  if (::tarqo::Error err = SetFormat(console)) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    std::exit(2);
  }
  if (const char* level = std::getenv("LOG_LEVEL")) {
    ParsedLevel p = ParseLogLevel(LowerASCII(level));
    gConfigured.store(p.level);
    // An unknown level is only reported; p.level is then the level configured before, and start-up
    // goes on with it.
    if (p.err) std::fprintf(stderr, "%s\n", p.err.Message().c_str());
  }
  SetLevel(gConfigured.load());
}

}  // namespace tarqo::log
