// The `create` command group: makes the service's resources.
#pragma once

#include <memory>
#include <string>

#include "cmdline/command.h"
#include "utils/ferrors/result.h"

namespace tarqo::create {

// The group with its children in help order.
std::unique_ptr<cmdline::Command> Cmd();

// The children, one file each.
std::unique_ptr<cmdline::Command> SystemCmd();
std::unique_ptr<cmdline::Command> TokenCmd();
std::unique_ptr<cmdline::Command> UserCmd();
std::unique_ptr<cmdline::Command> SystemTypeCmd();

// The package of a system type built from a directory, in memory: a gzip
// stream of a tar archive holding the directory itself as ".", every
// directory below it (0755) and every other file (0644) under its path
// relative to root, depth first in lexical order, all with the time the
// packing began. Symbolic links are read through, but only when they lead
// to a file inside root; directories behind links are not entered.
Result<std::string> PackDirectory(const std::string& root);

}  // namespace tarqo::create
