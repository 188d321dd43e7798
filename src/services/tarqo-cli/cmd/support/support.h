// The `support` command group: debug bundles for troubleshooting.
#pragma once

#include <memory>

#include "cmdline/command.h"

namespace tarqo::support {

std::unique_ptr<cmdline::Command> Cmd();

}  // namespace tarqo::support
