// The process start-up: every component's initialisation with effects outside
// itself, run once from main in a fixed order before the command line is read.
#pragma once

namespace tarqo::cli {

// Runs the start-up steps. A step that cannot complete prints its message on
// the standard error stream and ends the process with a status other than 0 and 1.
void Startup();

}  // namespace tarqo::cli
