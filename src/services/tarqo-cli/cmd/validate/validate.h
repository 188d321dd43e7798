// The `validate` command group: checks draft policies on the service and locally.
#pragma once

#include <memory>

#include "cmdline/command.h"

namespace tarqo::validate {

std::unique_ptr<cmdline::Command> Cmd();

}  // namespace tarqo::validate
