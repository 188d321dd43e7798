#include "dynload/dynload.h"

#include <gtest/gtest.h>

namespace dynload {
namespace {

// A missing library or function is an error for the loader, and a forwarder
// that reaches one throws it: nothing ends the process.
TEST(Dynload, MissingLibrariesAndFunctionsAreErrors) {
  auto missing = Open("libtarqo-no-such-library.so.9", "the test library");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message().rfind("cannot load the test library: libtarqo-no-such-library.so.9: ", 0), 0u)
      << missing.error().Message();
  try {
    Require(missing, "anything", "the test library");
    ADD_FAILURE() << "no exception";
  } catch (const LoadError& e) {
    EXPECT_EQ(e.what(), missing.error().Message());
  }

  auto libc = Open("libc.so.6", "libc");
  ASSERT_TRUE(libc.ok()) << libc.error().Message();
  EXPECT_NE(Require(libc, "strlen", "libc"), nullptr);
  auto none = Symbol(*libc, "tarqo_no_such_function", "libc");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "libc lacks tarqo_no_such_function");
  EXPECT_THROW(Require(libc, "tarqo_no_such_function", "libc"), LoadError);
}

}  // namespace
}  // namespace dynload
