/*
 * Checks the keys under a configured domain, which must be set before anything in the process
 * first asks for it.
 */
#include "aws/tags/tags.h"

#include <gtest/gtest.h>

#include "config/config.h"

namespace tarqo::aws::tags {
namespace {

TEST(Tags, KeysStandUnderTheConfiguredDomain) {
  // The domain is read once, on first use.
  config::SetValue("/settings/tag_domain", "acme.test");
  EXPECT_EQ(EnvironmentTagKey(), "acme.test/environment");
  EXPECT_EQ(TenantDataTags(), (std::vector<Tag>{{"acme.test/data/sensitivity", "restricted"},
                                                {"acme.test/data/collection/tenant", "true"}}));
  config::ResetForTest();
  // Key joins its string anew on each call, so this shows the cached domain outlasting the reset.
  EXPECT_EQ(Key("/x"), "acme.test/x");
}

}  // namespace
}  // namespace tarqo::aws::tags
