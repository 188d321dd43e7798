/*
 * Runs the request's own validation on the definition, then checks the index capacity.
 */
#include "services/agentstatus/service/tables/tables.h"

#include <gtest/gtest.h>

#include "awssdk/dynamodb/dynamodb.h"

namespace tarqo::agentstatus::tables {
namespace {

TEST(Tables, AgentStatusTableIsAValidDefinition) {
  // Takes a copy, so that setting the name leaves the shared definition unchanged.
  auto in = AgentStatusTable();
  in.TableName = "agent-status";
  EXPECT_FALSE(in.Validate()) << in.Validate().Message();
  ASSERT_EQ(in.GlobalSecondaryIndexes.size(), 1u);
  EXPECT_EQ(in.GlobalSecondaryIndexes[0].ProvisionedThroughput->ReadCapacityUnits, 200);
}

}  // namespace
}  // namespace tarqo::agentstatus::tables
