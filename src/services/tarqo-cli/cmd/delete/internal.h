// Helpers shared by the delete commands.
#pragma once

#include <string>
#include <string_view>

#include "cmdline/command.h"

namespace tarqo::del {

// An argument check: a first argument that holds more than white space,
// else the message.
cmdline::RunFunc RequireId(std::string message);

}  // namespace tarqo::del
