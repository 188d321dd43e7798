// Helpers shared by the create commands.
#pragma once

#include <string>
#include <string_view>

#include "cmd/cmd.h"
#include "utils/ferrors/result.h"
#include "utils/osfile.h"

namespace tarqo::create {

using cmd::TrimSpace;

using ::tarqo::ErrnoText;
using ::tarqo::ReadFile;

}  // namespace tarqo::create
