#include "services/tarqo-cli/cmd/guard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <new>
#include <stdexcept>
#include <thread>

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

TEST(GuardTest, TheRunsOwnStatusPassesThrough) {
  EXPECT_EQ(Guarded([] { return 0; }), 0);
  EXPECT_EQ(Guarded([] { return 1; }), 1);
}

}  // namespace
}  // namespace tarqo::cli
