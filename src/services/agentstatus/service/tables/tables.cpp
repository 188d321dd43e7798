/*
 * Builds the table request once, on the first call, and returns the same never-freed object
 * afterwards. It carries no table name, so a caller copies it and sets one.
 */
#include "services/agentstatus/service/tables/tables.h"

#include "awssdk/dynamodb/dynamodb.h"

namespace tarqo::agentstatus::tables {

const awssdk::dynamodb::CreateTableInput& AgentStatusTable() {
  static const auto* t = [] {
    namespace db = awssdk::dynamodb;
    const db::ProvisionedThroughput throughput{200, 200};
    auto* in = new db::CreateTableInput();
    in->BillingMode = "PROVISIONED";
    in->ProvisionedThroughput = throughput;
    // DynamoDB wants exactly the attributes used in keys declared here; "system" is listed only
    // because the index is keyed by it.
    in->AttributeDefinitions = {{"partition", "S"}, {"timestamp", "N"}, {"system", "S"}};
    in->KeySchema = {{"partition", "HASH"}, {"timestamp", "RANGE"}};
    db::GlobalSecondaryIndex gsi;
    gsi.IndexName = "SystemsIndex";
    gsi.KeySchema = {{"system", "HASH"}, {"timestamp", "RANGE"}};
    gsi.Projection = db::Projection{{}, "ALL"};
    gsi.ProvisionedThroughput = throughput;
    in->GlobalSecondaryIndexes = {gsi};
    return in;
  }();
  return *t;
}

}  // namespace tarqo::agentstatus::tables
