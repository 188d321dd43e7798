// `tarqo version`: the tool's version, build identity and release date.
#pragma once

#include <memory>

#include "cmdline/command.h"

namespace tarqo::version {

std::unique_ptr<cmdline::Command> Cmd();

}  // namespace tarqo::version
