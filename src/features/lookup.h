// Reading any flag of the table by its name.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "features/flag.h"

namespace tarqo::features {

// The value of a flag read by name, in its reader's type.
struct FlagReading {
  std::variant<bool, std::string, int64_t, double, Duration, json::Json> value;

  // The text an index path puts in place of a flag name: texts unchanged,
  // booleans as "true" or "false", integers in decimal.
  std::string Text() const;
};

// Reads the flag of the table named exactly `name` with the context and
// index arguments; nothing when no flag has that name.
std::optional<FlagReading> GetFeatureFlagValue(const Context& ctx, const std::string& name,
                                               const IndexArgs& args);

// Creates the registry's stores and subscription register.
void InitRegistry();

}  // namespace tarqo::features
