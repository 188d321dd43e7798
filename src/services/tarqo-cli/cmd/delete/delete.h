// The `delete` command group: removes the service's resources.
#pragma once

#include <memory>

#include "cmdline/command.h"

namespace tarqo::del {

std::unique_ptr<cmdline::Command> Cmd();

}  // namespace tarqo::del
