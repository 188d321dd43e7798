// The document-table definitions of the security stores: four table-creation
// requests of the key-value table service, made once and only read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "aws/tags/tags.h"

namespace tarqo::tables {

struct AttributeDefinition {
  std::string AttributeName;
  std::string AttributeType;
  bool operator==(const AttributeDefinition&) const = default;
};

struct KeySchemaElement {
  std::string AttributeName;
  std::string KeyType;
  bool operator==(const KeySchemaElement&) const = default;
};

struct ProvisionedThroughput {
  int64_t ReadCapacityUnits = 0;
  int64_t WriteCapacityUnits = 0;
  bool operator==(const ProvisionedThroughput&) const = default;
};

struct Projection {
  std::string ProjectionType;
  bool operator==(const Projection&) const = default;
};

struct GlobalSecondaryIndex {
  std::string IndexName;
  std::vector<KeySchemaElement> KeySchema;
  tables::Projection Projection;
  std::optional<tables::ProvisionedThroughput> ProvisionedThroughput;
};

using Tag = aws::tags::Tag;

// A table-creation request; no table name: the stores name their tables.
struct CreateTableInput {
  std::vector<AttributeDefinition> AttributeDefinitions;
  std::string BillingMode;
  std::vector<KeySchemaElement> KeySchema;
  std::optional<tables::ProvisionedThroughput> ProvisionedThroughput;
  std::vector<GlobalSecondaryIndex> GlobalSecondaryIndexes;
  std::vector<Tag> Tags;
};

// The common resource tags of the cloud layer (aws::tags::TenantDataTags), in
// order: data sensitivity "restricted", per-tenant data collection "true".
const std::vector<Tag>& CommonTags();

// The four definitions, in order: by tenant and id (500/100 provisioned),
// by id, by tenant (both paid per request), and by tenant and id with the
// global index "UsersIndex" (1000/500 provisioned, index 30/30).
const CreateTableInput& SecretsTable();
const CreateTableInput& TokenIDsTable();
const CreateTableInput& KeysTable();
const CreateTableInput& TokensTable();

// Builds the four definitions (start-up).
void Init();

}  // namespace tarqo::tables
