// The `get` command group: lists and shows the service's resources.
#pragma once

#include <memory>

#include "cmdline/command.h"

namespace tarqo::get {

std::unique_ptr<cmdline::Command> Cmd();

}  // namespace tarqo::get
