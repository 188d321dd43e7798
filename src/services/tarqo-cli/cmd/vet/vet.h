// `tarqo vet`: configuration files checked against a system's policies in a
// local agent runtime. It runs without a login.
#pragma once

#include <memory>

#include "cmdline/command.h"

namespace tarqo::vet {

std::unique_ptr<cmdline::Command> Cmd();

}  // namespace tarqo::vet
