// The hidden `diff` command group: template renderings against what the service holds.
#pragma once

#include <memory>

#include "cmdline/command.h"

namespace tarqo::diff {

std::unique_ptr<cmdline::Command> Cmd();

}  // namespace tarqo::diff
