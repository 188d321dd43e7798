/*
 * Checks that the configured prefix is put before a table's logical name, and that without
 * settings the name comes back unchanged.
 */
#include "aws/mapping/mapping.h"

#include <gtest/gtest.h>

#include "config/config.h"

namespace tarqo::aws::mapping {
namespace {

TEST(TableName, PrefixSettingBeforeTheLogicalName) {
  // Settings are shared state, so they are cleared before the first check and again after the
  // last.
  config::ResetForTest();
  EXPECT_TRUE(TableNames().empty());
  EXPECT_TRUE(ResourceNames().empty());
  EXPECT_EQ(TableName("workflows"), "workflows");
  // The dash belongs to the setting: TableName joins "dev-" and "workflows" without adding a
  // separator.
  config::SetValue("/settings/table-name-prefix", "dev-");
  EXPECT_EQ(TableName("workflows"), "dev-workflows");
  config::ResetForTest();
}

}  // namespace
}  // namespace tarqo::aws::mapping
