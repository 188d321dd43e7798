#include "features/glue.h"

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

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
const char kOverrideKey = 0;
const char kTenantKey = 0;

}  // namespace

void SetLogSink(LogSink sink) {
  std::lock_guard l(Logs().mu);
  Logs().sink = std::move(sink);
}

namespace glue {

std::optional<Value> Override(const Context& ctx, const std::string& name) {
  const std::any* a = ctx.Value(&kOverrideKey);
  if (!a) return std::nullopt;
  const Overrides& o = std::any_cast<const Overrides&>(*a);
  auto it = o->find(name);
  if (it == o->end()) return std::nullopt;
  return it->second;
}

Context WithOverride(const Context& ctx, const std::string& name, Value value) {
  auto m = std::make_shared<std::map<std::string, Value>>();
  if (const std::any* a = ctx.Value(&kOverrideKey)) *m = *std::any_cast<const Overrides&>(*a);
  (*m)[name] = std::move(value);
  return ctx.WithValue(&kOverrideKey, Overrides(std::move(m)));
}

std::string Tenant(const Context& ctx) {
  const std::any* a = ctx.Value(&kTenantKey);
  if (!a) return "";
  const std::string* s = std::any_cast<std::string>(a);
  return s ? *s : "";
}

Context WithTenant(const Context& ctx, std::string tenant) { return ctx.WithValue(&kTenantKey, std::move(tenant)); }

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

bool CanEnd(const Context& ctx) { return ctx.state() != nullptr; }

std::pair<Context, std::function<void()>> WithCancel(const Context& ctx) { return ctx.WithCancel(); }

void AfterDone(const Context& ctx, std::function<void()> f) {
  auto st = ctx.state();
  if (!st) return;
  {
    std::lock_guard l(st->mu);
    if (!st->done) {
      st->onDone.push_back(std::move(f));
      return;
    }
  }
  f();
}

Context Background() { return tarqo::Background(); }

}  // namespace glue

Context WithOverride(const Context& ctx, const std::string& name, Value value) {
  return glue::WithOverride(ctx, name, std::move(value));
}

}  // namespace tarqo::features
