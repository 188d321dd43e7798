// Checks of state that a process fixes once (the build identity, once-only
// warnings) run in a new run of the test program, so that they hold however
// often and in whatever order the tests run.
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace tarqo::testing {

// Runs check, then exits: 0 when its assertions held, else 1 with their
// messages on standard error (a child's own reports are not shown).
[[noreturn]] inline void CheckAndExit(const std::function<void()>& check) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
    check();
  }
  bool failed = false;
  for (int i = 0; i < results.size(); i++) {
    const ::testing::TestPartResult& r = results.GetTestPartResult(i);
    if (!r.failed()) continue;
    failed = true;
    std::fprintf(stderr, "%s:%d: %s\n", r.file_name() ? r.file_name() : "?", r.line_number(), r.message());
  }
  std::exit(failed ? 1 : 0);
}

// Runs check (GoogleTest assertions) in a fresh run of this test program;
// the test fails when one of them fails there, with its messages.
inline void InFreshProcess(const std::function<void()>& check) {
  std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // starts the program anew, not a copy of this process
  EXPECT_EXIT(CheckAndExit(check), ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace tarqo::testing
