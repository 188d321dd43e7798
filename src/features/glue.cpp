/*
 * Carries flag overrides through a context and adapts the context's tenant, logging and
 * cancellation calls for the registry. The overrides live under one context key as a shared
 * pointer to a constant map: WithOverride copies that map, sets one entry and hangs the copy on a
 * derived context, so the parent context keeps its own view.
 */
#include "features/glue.h"

#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "log/log.h"
#include "types/types.h"

namespace tarqo::features {
namespace {

// Overrides of one context chain, by flag name.
using Overrides = std::shared_ptr<const std::map<std::string, json::Json>>;
const ContextKey kOverrideKey{"feature-flag-overrides"};

}  // namespace

namespace glue {

std::optional<json::Json> Override(const Context& ctx, const std::string& name) {
  const Overrides* o = ctx.ValueAs<Overrides>(kOverrideKey);
  if (!o) return std::nullopt;
  auto it = (*o)->find(name);
  // No map and no entry both give nothing; a stored JSON null is still an entry and comes back as
  // a value.
  if (it == (*o)->end()) return std::nullopt;
  return it->second;
}

Context WithOverride(const Context& ctx, const std::string& name, json::Json value) {
  auto m = std::make_shared<std::map<std::string, json::Json>>();
  if (const Overrides* o = ctx.ValueAs<Overrides>(kOverrideKey)) *m = **o;
  (*m)[name] = std::move(value);
  return tarqo::WithValue(ctx, kOverrideKey, Overrides(std::move(m)));
}

std::string Tenant(const Context& ctx) {
  return types::GetTenant(ctx);
}

bool TraceEnabled(const Context& ctx) { return log::V(ctx, log::kTrace); }

void Trace(const Context& ctx, const std::string& message) { log::Trace(ctx).Msg(message); }

void Warn(const Context& ctx, const std::string& message) { log::Warning(ctx).Msg(message); }

void InfoFlag(const Context& ctx, const std::string& message, const std::string& flag) {
  log::Info(ctx).Str("flag", flag).Msg(message);
}

bool CanEnd(const Context& ctx) { return static_cast<bool>(ctx.Done()); }

std::pair<Context, std::function<void()>> WithCancel(const Context& ctx) { return tarqo::WithCancel(ctx); }

void AfterDone(const Context& ctx, std::function<void()> f) {
  const Signal done = ctx.Done();
  // An empty signal belongs to a context that cannot end (see CanEnd), so `f` is dropped without
  // being called.
  if (!done) return;
  Signal::Clock::time_point when;
  if (done.HasDeadline(&when)) {
    // A deadline fires without closing: wait for it on a task of its own.
    std::thread([done, f = std::move(f)] {
      // The detached thread holds its own signal and `f`, since AfterDone returns before the wait
      // is over.
      done.Wait();
      f();
    }).detach();
    return;
  }
  done.OnClose(std::move(f));
}

Context Background() { return tarqo::Background(); }

}  // namespace glue

Context WithOverride(const Context& ctx, const std::string& name, json::Json value) {
  return glue::WithOverride(ctx, name, std::move(value));
}

}  // namespace tarqo::features
