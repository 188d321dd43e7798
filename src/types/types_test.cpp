#include "types/types.h"

#include <gtest/gtest.h>

namespace tarqo::types {
namespace {

const ContextKey kOtherTenant{"tenant"};

TEST(Types, RequestIdAndTenant) {
  Context ctx = Background();
  EXPECT_EQ(GetTenant(ctx), "");
  EXPECT_EQ(GetRequestId(ctx), "");
  ctx = WithTenant(WithRequestId(ctx, "req-1"), "acme");
  EXPECT_EQ(GetTenant(ctx), "acme");
  EXPECT_EQ(GetRequestId(ctx), "req-1");
  // Another component's key of the same name is another key.
  EXPECT_EQ(GetTenant(WithValue(Background(), kOtherTenant, std::string("x"))), "");
  // Values survive derived and merged contexts.
  auto [child, cancel] = WithCancel(ctx);
  cancel();
  EXPECT_EQ(GetTenant(WrapBackgroundContext(child)), "acme");
}

TEST(Types, EnvironmentLabels) {
  const auto& labels = EnvironmentLabels();
  ASSERT_EQ(labels.size(), 6u);
  EXPECT_EQ(labels[3].first, "environment");
  EXPECT_EQ(labels[3].second, "ENVIRONMENT_NAME");
  EXPECT_EQ(labels[4].second, "AWS_REGION");
}

}  // namespace
}  // namespace tarqo::types
