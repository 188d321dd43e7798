#include "features/glue.h"

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "types/types.h"

namespace tarqo::features {
namespace {

struct LogState {
  std::mutex mu;
  LogSink sink;
};

LogState& Logs() {
  static LogState* s = new LogState();
  return *s;
}

// Overrides of one context chain, by flag name.
using Overrides = std::shared_ptr<const std::map<std::string, Value>>;
const ContextKey kOverrideKey{"feature-flag-overrides"};

}  // namespace

void SetLogSink(LogSink sink) {
  std::lock_guard l(Logs().mu);
  Logs().sink = std::move(sink);
}

namespace glue {

std::optional<Value> Override(const Context& ctx, const std::string& name) {
  const Overrides* o = ctx.ValueAs<Overrides>(kOverrideKey);
  if (!o) return std::nullopt;
  auto it = (*o)->find(name);
  if (it == (*o)->end()) return std::nullopt;
  return it->second;
}

Context WithOverride(const Context& ctx, const std::string& name, Value value) {
  auto m = std::make_shared<std::map<std::string, Value>>();
  if (const Overrides* o = ctx.ValueAs<Overrides>(kOverrideKey)) *m = **o;
  (*m)[name] = std::move(value);
  return tarqo::WithValue(ctx, kOverrideKey, Overrides(std::move(m)));
}

std::string Tenant(const Context& ctx) {
  return types::GetTenant(ctx);
}

bool TraceEnabled(const Context&) { return false; }

void Log(const Context& ctx, LogLevel level, const std::string& message, const LogFields& fields) {
  LogSink sink;
  {
    std::lock_guard l(Logs().mu);
    sink = Logs().sink;
  }
  if (sink) {
    sink(ctx, level, message, fields);
    return;
  }
  if (level == LogLevel::Warn || level == LogLevel::Info) {
    std::fprintf(stderr, "%s %s\n", level == LogLevel::Warn ? "WRN" : "INF", message.c_str());
  }
}

bool CanEnd(const Context& ctx) { return static_cast<bool>(ctx.Done()); }

std::pair<Context, std::function<void()>> WithCancel(const Context& ctx) { return tarqo::WithCancel(ctx); }

void AfterDone(const Context& ctx, std::function<void()> f) {
  const Signal done = ctx.Done();
  if (!done) return;
  Signal::Clock::time_point when;
  if (done.HasDeadline(&when)) {
    // A deadline fires without closing: wait for it on a task of its own.
    std::thread([done, f = std::move(f)] {
      done.Wait();
      f();
    }).detach();
    return;
  }
  done.OnClose(std::move(f));
}

Context Background() { return tarqo::Background(); }

}  // namespace glue

void Log(const Context& ctx, LogLevel level, const std::string& message, const LogFields& fields) {
  glue::Log(ctx, level, message, fields);
}

Context WithOverride(const Context& ctx, const std::string& name, Value value) {
  return glue::WithOverride(ctx, name, std::move(value));
}

}  // namespace tarqo::features
