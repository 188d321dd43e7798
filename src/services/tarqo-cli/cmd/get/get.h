// The `get` command group: lists and shows the service's resources.
#pragma once

#include <memory>

#include "cmdline/command.h"

namespace tarqo::get {

// The group with its children in help order.
std::unique_ptr<cmdline::Command> Cmd();

// The children, one file each.
std::unique_ptr<cmdline::Command> DecisionsCmd();
std::unique_ptr<cmdline::Command> SystemCmd();
std::unique_ptr<cmdline::Command> TimeseriesCmd();
std::unique_ptr<cmdline::Command> TokensCmd();
std::unique_ptr<cmdline::Command> UserCmd();
std::unique_ptr<cmdline::Command> SystemTypeCmd();

}  // namespace tarqo::get
