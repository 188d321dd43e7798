// `tarqo link`: binds a project directory to a system of the service. The
// group has its own pre-run, which replaces the root's for every command
// below it, and its own --debug.
#pragma once

#include <memory>

#include "cmdline/command.h"
#include "utils/ferrors/error.h"

namespace tarqo::link {

// The group: bundle, config, global-config, init, rules, test, validate, and
// build when TARQO_LINK_EXPERIMENTAL_YAML is "enable" as the tree is built.
std::unique_ptr<cmdline::Command> Cmd();

// The login of the link commands: the user configuration, a client with
// the user agent "tarqo-link/" and the build identity, the token or session
// login, and tracing when the group's --debug is given. It becomes the
// process-wide client; the shared REST builder is left alone.
Error Login(const cmdline::Command& cmd, bool debug);

// The group's pre-run: Login, then the project (LoadLinkConfig) for every
// command but `link init` and `link global-config read`.
Error PreRun(const cmdline::Command& cmd, bool debug);

}  // namespace tarqo::link
