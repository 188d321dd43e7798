// What the registry takes from the request context and where it logs; kept
// in one place so that the rest of the registry reads plain values.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "features/flag.h"

namespace tarqo::features::glue {

std::optional<json::Json> Override(const Context& ctx, const std::string& name);
Context WithOverride(const Context& ctx, const std::string& name, json::Json value);
std::string Tenant(const Context& ctx);

// The registry's log lines, through the process logger (src/log) with the
// context's verbosity.
bool TraceEnabled(const Context& ctx);
void Trace(const Context& ctx, const std::string& message);
void Warn(const Context& ctx, const std::string& message);
// "restarting due to init feature flag change" with the field "flag".
void InfoFlag(const Context& ctx, const std::string& message, const std::string& flag);

bool CanEnd(const Context& ctx);
std::pair<Context, std::function<void()>> WithCancel(const Context& ctx);
// Runs `f` once `ctx` has ended (at once when it already has).
void AfterDone(const Context& ctx, std::function<void()> f);
Context Background();

}  // namespace tarqo::features::glue
