// The hidden `test` command group: end-to-end tests of system types.
#pragma once

#include <memory>

#include "cmdline/command.h"

namespace tarqo::test {

std::unique_ptr<cmdline::Command> Cmd();

}  // namespace tarqo::test
