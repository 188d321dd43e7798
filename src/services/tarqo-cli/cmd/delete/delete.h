// The `delete` command group: removes the service's resources.
#pragma once

#include <memory>

#include "cmdline/command.h"

namespace tarqo::del {

// The group with its children in help order.
std::unique_ptr<cmdline::Command> Cmd();

// The children, one file each.
std::unique_ptr<cmdline::Command> SystemCmd();
std::unique_ptr<cmdline::Command> TokenCmd();
std::unique_ptr<cmdline::Command> UserCmd();
std::unique_ptr<cmdline::Command> SystemTypeCmd();

}  // namespace tarqo::del
