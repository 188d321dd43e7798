// What the registry takes from the request context and where it logs; kept
// in one place so that the rest of the registry reads plain values.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "features/flag.h"

namespace tarqo::features::glue {

std::optional<Value> Override(const Context& ctx, const std::string& name);
Context WithOverride(const Context& ctx, const std::string& name, Value value);
std::string Tenant(const Context& ctx);
bool TraceEnabled(const Context& ctx);
void Log(const Context& ctx, LogLevel level, const std::string& message, const LogFields& fields = {});

bool CanEnd(const Context& ctx);
std::pair<Context, std::function<void()>> WithCancel(const Context& ctx);
// Runs `f` once `ctx` has ended (at once when it already has).
void AfterDone(const Context& ctx, std::function<void()> f);
Context Background();

}  // namespace tarqo::features::glue
