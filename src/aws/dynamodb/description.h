// The stored description of a key-value table (the DESCRIPTION column of
// the SCHEMA catalogue): its keys, attribute types, indexes, throughput and
// billing mode, with the key checks, the key condition of a key and the
// conversion of a result row into an item.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "aws/common/db.h"
#include "aws/common/schema.h"
#include "aws/dynamodb/attributes.h"
#include "json/record_decl.h"

namespace tarqo::aws::dynamodb {

namespace sdk = awssdk::dynamodb;

struct KeySchemaElement {
  std::string AttributeName;
  std::string KeyType;  // "HASH" or "RANGE"
};
TARQO_JSON_DECLARE_FIELDS(KeySchemaElement);

struct AttributeDefinition {
  std::string AttributeName;
  std::string AttributeType;  // "S", "N" or "B"
};
TARQO_JSON_DECLARE_FIELDS(AttributeDefinition);

struct Projection {
  std::vector<std::string> NonKeyAttributes;
  std::string ProjectionType;
};
TARQO_JSON_DECLARE_FIELDS(Projection);

struct ProvisionedThroughput {
  int64_t ReadCapacityUnits = 0;
  int64_t WriteCapacityUnits = 0;
};
TARQO_JSON_DECLARE_FIELDS(ProvisionedThroughput);

struct GlobalSecondaryIndexDescription {
  std::string Name;
  std::vector<KeySchemaElement> KeySchema;
  dynamodb::Projection Projection;
  std::optional<dynamodb::ProvisionedThroughput> ProvisionedThroughput;

  std::string PartitionKey() const;
  std::string SortKey() const;  // "" without one
};
TARQO_JSON_DECLARE_FIELDS(GlobalSecondaryIndexDescription);

// A key condition over the primary key columns and its values.
struct KeyWhere {
  std::string text;  // "P_id = $1 AND S_seq = $2"
  common::Args args;
};

struct TableDescription {
  std::string Name;
  std::vector<KeySchemaElement> KeySchema;
  std::map<std::string, AttributeDefinition> AttributeDefinitions;
  std::map<std::string, GlobalSecondaryIndexDescription> GlobalSecondaryIndexes;
  std::optional<dynamodb::ProvisionedThroughput> ProvisionedThroughput;
  std::string BillingMode;

  std::string PartitionKey() const;
  std::string SortKey() const;  // "" without one
  // The key columns, partition first: "P_id", "S_seq".
  std::vector<std::string> PrimaryKeySQLColumns() const;
  // The column text of an attribute: its key column for the table's keys,
  // else the dialect's expression over ATTRIBUTES for its declared type.
  // Texts compare in byte order.
  Result<std::string> ColumnSQL(const std::string& attribute, const common::Dialect& dialect) const;
  // The key columns that hold texts: "P_id", "S_name".
  std::vector<std::string> TextKeyColumns() const;

  // Whether item holds a valid primary key (plain errors naming the attribute).
  Error CheckKey(const AttributeMap& item) const;
  // CheckKey of a Key, which must hold the key attributes and nothing else
  // ("ValidationException", "The provided key element does not match the
  // schema"), with CheckKeyValues.
  Error CheckExactKey(const AttributeMap& key) const;
  // Refuses key values the key columns cannot hold (CheckKeyValue).
  Error CheckKeyValues(const AttributeMap& item) const;
  // Refuses with "ValidationException" index key attributes of the item
  // that the indexes cannot hold: a value of another type than declared, a
  // number that is no 64-bit integer in a numeric index key, a text or bytes
  // over the key size limits. With `only`, just the attributes it holds are
  // looked at (those a write sets).
  Error CheckIndexKeys(const AttributeMap& item, const AttributeMap* only = nullptr) const;
  // The CREATE INDEX statement of an index of this table.
  Result<std::string> IndexStatement(const GlobalSecondaryIndexDescription& gsi, const common::Dialect& dialect) const;
  // The CREATE UNIQUE INDEX statement of the primary index.
  std::string PrimaryIndexStatement() const;
  // The primary index and every index of the table as they are made today.
  Result<std::vector<common::WantedIndex>> WantedIndexes(const common::Dialect& dialect) const;
  Result<KeyWhere> Where(const AttributeMap& key) const;
  // The item of a result row whose columns are the key columns and ATTRIBUTES.
  Result<AttributeMap> Row(const common::Rows& rows, size_t row) const;
  // The SDK's description for answers.
  sdk::TableDescription DynamoDB() const;
};
TARQO_JSON_DECLARE_FIELDS(TableDescription);

// The partition key (first "HASH") and sort key (first "RANGE") of a key schema.
std::string PartitionKeyOf(const std::vector<KeySchemaElement>& keys);
std::string SortKeyOf(const std::vector<KeySchemaElement>& keys);

// The stored JSON of a description, and the reading of a DESCRIPTION column
// (a NULL column: "illegal serialized schema").
Result<std::string> EncodeDescription(const TableDescription& d);
Result<TableDescription> DecodeDescription(std::optional<std::string_view> column);

// Names printed into SQL: a table or index name is 3 to 255 of letters,
// digits, "_" and "-", and the SQL names made from it ("T_...", "PI_T_...",
// "GSI_T_..._...") have at most 63 bytes (Postgres cuts longer names, so two
// tables could meet); a key attribute name is letters, digits and "_", not
// starting with a digit. Others fail with "ValidationException".
Error CheckTableName(const std::string& table);
Error CheckIndexName(const std::string& table, const std::string& index);
Error CheckKeyAttributeName(const std::string& name);
// "GSI_" + the SQL table + "_" + the index name in lower case, "-" as "_".
std::string IndexSQLName(const std::string& table, const std::string& index);

// The column kind of an attribute type "S", "N", "B".
std::optional<common::ColumnKind> KindOfType(const std::string& type);

}  // namespace tarqo::aws::dynamodb
