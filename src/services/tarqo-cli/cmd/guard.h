// The one guard of the program: whatever exception escapes the run, on the
// main thread or on any thread the tool starts (spinner, signal watcher,
// workers), ends the process with "Error: ..." on the standard error stream
// and exit status 1, never an abort; lack of memory reads "Error: out of memory".
// On every way out (that one, a return, exit) the working folders and
// half-written files registered with RemoveOnSignal are removed.
#pragma once

#include <functional>

namespace tarqo::cli {

// Runs the program's work and returns its exit status. An exception that
// escapes it is reported and gives 1. From the call on, an exception that
// escapes another thread (or a function that may not throw) ends the
// process at once in the same words, with status 1.
int Guarded(const std::function<int()>& run);

}  // namespace tarqo::cli
