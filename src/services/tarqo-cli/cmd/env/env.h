// `tarqo env`: shows the configuration the commands would use.
#pragma once

#include <memory>

#include "cmdline/command.h"

namespace tarqo::env {

std::unique_ptr<cmdline::Command> Cmd();

}  // namespace tarqo::env
