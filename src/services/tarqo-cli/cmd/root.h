// The root command `tarqo` and the run of one command line.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmdline/command.h"
#include "utils/ferrors/error.h"

namespace tarqo::cli {

// The root command with its persistent flags (--config, --debug), its
// pre-run (configuration, then the login for every command but configure,
// env, version and vet) and its twelve children.
std::unique_ptr<cmdline::Command> cmdTarqo();

// Builds the root and runs the command line (the arguments after the
// program's name). An error has been printed as "Error: ..." already.
Error Execute(std::vector<std::string> args);

}  // namespace tarqo::cli
