// The `create` command group: makes the service's resources.
#pragma once

#include <memory>

#include "cmdline/command.h"

namespace tarqo::create {

std::unique_ptr<cmdline::Command> Cmd();

}  // namespace tarqo::create
