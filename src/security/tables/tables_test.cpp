/*
 * Checks the definitions field by field against literal values, after a loop over what all four
 * share: the common tags and string-typed attributes. Any change of key, billing or capacity
 * checked here must be made in both places.
 */
#include "security/tables/tables.h"

#include <gtest/gtest.h>

namespace tarqo::tables {
namespace {

TEST(Tables, Definitions) {
  const CreateTableInput* all[] = {&SecretsTable(), &TokenIDsTable(), &KeysTable(), &TokensTable()};
  for (const auto* t : all) {
    EXPECT_EQ(t->Tags, CommonTags());
    for (const auto& a : t->AttributeDefinitions) EXPECT_EQ(a.AttributeType, "S");
  }
  EXPECT_EQ(CommonTags().at(0).Value, "restricted");
  EXPECT_EQ(CommonTags().at(1).Value, "true");
  // The arrow reads an optional, so it relies on the provisioned tables having throughput set; the
  // pay-per-request ones hold none.
  EXPECT_EQ(SecretsTable().ProvisionedThroughput->ReadCapacityUnits, 500);
  EXPECT_EQ(SecretsTable().ProvisionedThroughput->WriteCapacityUnits, 100);
  EXPECT_EQ(TokenIDsTable().KeySchema, (std::vector<KeySchemaElement>{{"id", "HASH"}}));
  EXPECT_FALSE(KeysTable().ProvisionedThroughput.has_value());
  EXPECT_EQ(KeysTable().BillingMode, "PAY_PER_REQUEST");
  // ASSERT rather than EXPECT, because the next line indexes the first element and must not run on
  // an empty list.
  ASSERT_EQ(TokensTable().GlobalSecondaryIndexes.size(), 1u);
  const auto& gsi = TokensTable().GlobalSecondaryIndexes[0];
  EXPECT_EQ(gsi.IndexName, "UsersIndex");
  EXPECT_EQ(gsi.KeySchema, (std::vector<KeySchemaElement>{{"id", "HASH"}, {"tenant", "RANGE"}}));
  EXPECT_EQ(gsi.Projection.ProjectionType, "ALL");
  EXPECT_EQ(gsi.ProvisionedThroughput->ReadCapacityUnits, 30);
  EXPECT_EQ(TokensTable().ProvisionedThroughput->ReadCapacityUnits, 1000);
}

}  // namespace
}  // namespace tarqo::tables
