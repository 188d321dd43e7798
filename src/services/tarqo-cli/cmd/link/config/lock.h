// The lock of a project: the link commands that write below the project take
// it before their first step and keep it until the process ends, so that two
// runs on one project (two `link init` in one folder, an update during a
// build) follow one another instead of mixing their steps.
#pragma once

#include <string>

#include "utils/ferrors/error.h"

namespace tarqo::link::config {

// Takes the exclusive lock of the folder dir itself (the project root, or
// the folder `link init` makes one of; ".tarqo" may not exist yet), waiting
// for the run that holds it, with a line on the standard error stream
// saying so. Once per process: later calls do nothing. A file system that
// has no locks lets the run go on without one.
Error LockProject(const std::string& dir);

}  // namespace tarqo::link::config
