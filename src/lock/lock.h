// The layout of the key-value table that holds locks: one string attribute
// "id" as the hash key, billed per request. Nothing reads it yet.
#pragma once

#include <string>
#include <vector>

namespace tarqo::lock {

struct AttributeDefinition {
  std::string AttributeName;
  std::string AttributeType;  // "S"
};

struct KeySchemaElement {
  std::string AttributeName;
  std::string KeyType;  // "HASH"
};

struct TableLayout {
  std::string BillingMode;
  std::vector<AttributeDefinition> AttributeDefinitions;
  std::vector<KeySchemaElement> KeySchema;
};

const TableLayout& LockTable();

}  // namespace tarqo::lock
