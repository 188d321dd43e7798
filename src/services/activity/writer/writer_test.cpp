#include "services/activity/writer/writer.h"

#include <gtest/gtest.h>

namespace tarqo::activity::writer {
namespace {

TEST(Writer, RedactedFieldsByExactPrefix) {
  using V = std::vector<std::string>;
  EXPECT_EQ(RedactedFieldsOf("/v1/users/"), (V{"old_password", "password"}));
  EXPECT_EQ(RedactedFieldsOf("/v1/secrets/"), V{"secret"});
  // Only the prefixes of the table: no trailing-slash variant, no longer path.
  EXPECT_EQ(RedactedFieldsOf("/v1/secrets"), V{});
  EXPECT_EQ(RedactedFieldsOf("/v1/systems/"), V{});
}

}  // namespace
}  // namespace tarqo::activity::writer
