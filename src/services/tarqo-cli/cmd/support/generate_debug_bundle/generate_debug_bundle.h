// `support generate-debug-bundle`: collects cluster objects, events,
// container logs and the service's version and features of an installation
// into one tar.gz for the support team.
#pragma once

#include <memory>

#include "cmdline/command.h"

namespace tarqo::support::generate_debug_bundle {

std::unique_ptr<cmdline::Command> Cmd();

}  // namespace tarqo::support::generate_debug_bundle
