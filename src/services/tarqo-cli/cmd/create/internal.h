// Helpers shared by the create commands.
#pragma once

#include <string>
#include <string_view>

#include "cmd/cmd.h"
#include "utils/ferrors/result.h"

namespace tarqo::create {

using cmd::TrimSpace;

// The system's text for an errno value, as Go prints it ("no such file or directory").
std::string ErrnoText(int e);

// The whole content of a file ("open %s: %s" and "read %s: %s" on failure).
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace tarqo::create
