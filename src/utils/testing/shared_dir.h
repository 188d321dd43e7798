// Tests that read the shared folder beside the checkout (TARQO_SHARED_DIR).
// A lone clone has none: such tests skip with one line naming the missing
// folder, and fail instead when the environment variable CI is set, so that
// CI never skips them silently.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace tarqo::testing {

// Empty when `dir` is a folder; otherwise the line that names it.
inline std::string MissingSharedDir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return "";
  return "shared folder " + dir.lexically_normal().string() + " is absent";
}

// True when CI is set: an absent shared folder then fails the test.
inline bool InCI() { return std::getenv("CI") != nullptr; }

}  // namespace tarqo::testing

// In a GoogleTest body: skips the test when `dir` is absent, or fails it when CI is set.
#define TARQO_REQUIRE_SHARED_DIR(dir)                                            \
  do {                                                                           \
    std::string tarqoMissing_ = ::tarqo::testing::MissingSharedDir(dir);         \
    if (!tarqoMissing_.empty()) {                                                \
      if (::tarqo::testing::InCI()) FAIL() << tarqoMissing_ << " (CI is set)";   \
      GTEST_SKIP() << tarqoMissing_;                                             \
    }                                                                            \
  } while (0)
