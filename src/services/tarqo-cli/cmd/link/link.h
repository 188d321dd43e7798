// `tarqo link`: binds a project directory to a system of the service. The
// group has its own pre-run, which replaces the root's for every command
// below it, and its own --debug.
#pragma once

#include <memory>

#include "cmdline/command.h"
#include "utils/ferrors/error.h"

namespace tarqo::link {

std::unique_ptr<cmdline::Command> Cmd();

// The login of the link commands: the user configuration, a client with
// the user agent "tarqo-link/" and the build identity, the token or session
// login, and tracing when the group's --debug is given. It becomes the
// process-wide client; the shared REST builder is left alone.
Error Login(const cmdline::Command& cmd, bool debug);

}  // namespace tarqo::link
