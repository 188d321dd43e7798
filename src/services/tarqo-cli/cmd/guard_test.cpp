#include "services/tarqo-cli/cmd/guard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <stdexcept>
#include <thread>

#include "utils/remove_on_signal.h"

namespace tarqo::cli {
namespace {

[[noreturn]] void Throw(const char* what) { throw std::runtime_error(what); }

// The exit status and the standard error stream of a run, whether the
// exception escapes the run itself, a thread it starts, or a function that
// may not throw.
TEST(GuardTest, AnEscapingExceptionIsAnErrorLineAndStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<int()> run;
    const char* err;
  };
  const Case cases[] = {
      {"runtime error", [] () -> int { throw std::runtime_error("boom"); }, "^Error: boom\n$"},
      {"no memory", [] () -> int { throw std::bad_alloc(); }, "^Error: out of memory\n$"},
      {"filesystem", [] () -> int { return static_cast<int>(std::filesystem::file_size("/nonexistent/x")); },
       "^Error: filesystem error: .*/nonexistent/x.*\n$"},
      {"not an exception", [] () -> int { throw 7; }, "^Error: unexpected failure\n$"},
      // A path with controls in it reaches the terminal escaped.
      {"controls", [] () -> int { throw std::runtime_error("no /a\x1b[2J\xc2\x9b"); },
       "^Error: no /a\\\\x1b\\[2J\\\\u009b\n$"},
      {"thread",
       [] {
         std::thread([] { throw std::bad_alloc(); }).join();
         return 0;
       },
       "^Error: out of memory\n$"},
      {"noexcept",
       [] {
         [] () noexcept { Throw("inside noexcept"); }();
         return 0;
       },
       "^Error: inside noexcept\n$"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(std::exit(Guarded(c.run)), ::testing::ExitedWithCode(1), c.err) << c.name;
  }
}

// Whatever way the run ends (an exception unwinding past the holders, one
// escaping a thread, exit, a plain return), the paths still registered for
// removal go with it; a released one, or one whose holder finished, stays.
TEST(GuardTest, RegisteredPathsGoOnEveryWayOut) {
  namespace fs = std::filesystem;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each death test runs the program anew: it finds the folder by the environment.
  if (!std::getenv("TARQO_TEST_GUARD_DIR")) {
    setenv("TARQO_TEST_GUARD_DIR", (fs::temp_directory_path() / ("tarqo-guard-" + std::to_string(getpid()))).c_str(),
           1);
  }
  const fs::path tmp = std::getenv("TARQO_TEST_GUARD_DIR");
  // Registers the working folder and file, a released path and a finished one.
  auto hold = [tmp] {
    auto held = std::make_unique<std::pair<RemoveOnSignal, RemoveOnSignal>>(
        RemoveOnSignal((tmp / "staging").string()), RemoveOnSignal((tmp / "partial.tmp").string()));
    RemoveOnSignal((tmp / "released").string()).Release();
    { RemoveOnSignal finished((tmp / "finished").string()); }
    return held;
  };
  struct Case {
    const char* name;
    std::function<int()> run;
    int status;
    const char* err;
  };
  const Case cases[] = {
      {"exception",
       [&]() -> int {
         auto held = hold();
         throw std::runtime_error("boom");
       },
       1, "^Error: boom\n$"},
      {"thread",
       [&] {
         auto held = hold();
         std::thread([] { throw std::bad_alloc(); }).join();
         return 0;
       },
       1, "^Error: out of memory\n$"},
      {"exit",
       [&] {
         auto held = hold();
         std::exit(3);
         return 0;
       },
       3, "^$"},
      {"return",
       [&] {
         // Held to the end of the process, as the process-wide objects are.
         static auto* held = hold().release();
         return held ? 0 : 2;
       },
       0, "^$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp);
    fs::create_directories(tmp / "staging/a");
    for (const char* name : {"staging/a/f", "partial.tmp", "released", "finished"}) std::ofstream(tmp / name) << "x";
    EXPECT_EXIT(std::exit(Guarded(c.run)), ::testing::ExitedWithCode(c.status), c.err);
    EXPECT_FALSE(fs::exists(tmp / "staging"));
    EXPECT_FALSE(fs::exists(tmp / "partial.tmp"));
    EXPECT_TRUE(fs::exists(tmp / "released"));
    EXPECT_TRUE(fs::exists(tmp / "finished"));
  }
  fs::remove_all(tmp);
  unsetenv("TARQO_TEST_GUARD_DIR");
}

TEST(GuardTest, TheRunsOwnStatusPassesThrough) {
  EXPECT_EQ(Guarded([] { return 0; }), 0);
  EXPECT_EQ(Guarded([] { return 1; }), 1);
}

}  // namespace
}  // namespace tarqo::cli
