#include "services/tarqo-cli/cmd/guard.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <string_view>

#include "utils/ferrors/error.h"
#include "utils/remove_on_signal.h"
#include "utils/terminal.h"

namespace tarqo::cli {

namespace {

// Straight to the descriptor: no stream lock another thread may hold, and
// nothing to allocate when memory has run out.
void WriteErr(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(2, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// "Error: " and the message, shown as every error is (ShownText: a file
// system error names paths, a failed request its URL); nothing but the
// fixed words when even that fails, so that no password shows.
void WriteMessage(std::string_view message) {
  WriteErr("Error: ");
  try {
    WriteErr(ShownText(message));
  } catch (...) {
    WriteErr("unexpected failure");
  }
  WriteErr("\n");
}

void Report(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::bad_alloc&) {
    WriteErr("Error: out of memory\n");
  } catch (const std::exception& e) {
    WriteMessage(e.what());
  } catch (const Error& e) {
    WriteMessage(e.Message());
  } catch (...) {
    WriteErr("Error: unexpected failure\n");
  }
}

// Reached when an exception leaves a thread's function or a function that
// may not throw. Other threads still run, so the process ends at once,
// without exit handlers or destructors; the working folders go first.
[[noreturn]] void OnTerminate() {
  std::exception_ptr fault = std::current_exception();
  if (fault) Report(fault);
  RemoveRegisteredPaths();
  if (fault) ::_exit(1);
  // std::terminate called with no exception: a fault of the program itself.
  std::abort();
}

}  // namespace

int Guarded(const std::function<int()>& run) {
  std::set_terminate(OnTerminate);
  // A run that returns or calls exit leaves no working folder behind either.
  static std::once_flag atExit;
  std::call_once(atExit, [] { std::atexit([] { RemoveRegisteredPaths(); }); });
  try {
    return run();
  } catch (...) {
    Report(std::current_exception());
    // What the unwinding left registered goes now, before anything else runs.
    RemoveRegisteredPaths();
    return 1;
  }
}

}  // namespace tarqo::cli
