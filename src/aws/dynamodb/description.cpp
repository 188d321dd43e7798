/*
 * Turns a table description into what SQL storage needs: names, index definitions and key
 * conditions, along with checks of names and items, rows read back as items, and the SDK's form of
 * the table. The HASH and RANGE elements of the key schema pick the key attributes, which live in
 * columns named P_ and S_ plus the attribute name; other indexed attributes go through an
 * expression from the dialect. Queries and indexes take their column text from the same helpers.
 * EncodeDescription and DecodeDescription carry the description as JSON under the field names
 * listed first.
 */
#include "aws/dynamodb/description.h"

#include "awssdk/awserr.h"
#include "json/record.h"
#include "utils/sprintf.h"

namespace tarqo::aws::dynamodb {

// These strings are the serialized names. A description already encoded is decoded by them, so
// changing one loses that field in existing data.
TARQO_JSON_DEFINE_FIELDS(KeySchemaElement, {"attribute_name", &T::AttributeName}, {"key_type", &T::KeyType});
TARQO_JSON_DEFINE_FIELDS(AttributeDefinition, {"attribute_name", &T::AttributeName},
                         {"attribute_type", &T::AttributeType});
TARQO_JSON_DEFINE_FIELDS(Projection, {"nonkey_attributes", &T::NonKeyAttributes, json::OmitEmpty},
                         {"projection_type", &T::ProjectionType, json::OmitEmpty});
TARQO_JSON_DEFINE_FIELDS(ProvisionedThroughput, {"read_capacity_units", &T::ReadCapacityUnits},
                         {"write_capacity_units", &T::WriteCapacityUnits});
TARQO_JSON_DEFINE_FIELDS(GlobalSecondaryIndexDescription, {"name", &T::Name}, {"key_schema", &T::KeySchema},
                         {"projection", &T::Projection},
                         {"provisioned_throughput", &T::ProvisionedThroughput, json::OmitEmpty});
TARQO_JSON_DEFINE_FIELDS(TableDescription, {"name", &T::Name}, {"key_schema", &T::KeySchema},
                         {"attribute_definitions", &T::AttributeDefinitions},
                         {"global_secondary_indexes", &T::GlobalSecondaryIndexes},
                         {"provisioned_throughput", &T::ProvisionedThroughput, json::OmitEmpty},
                         {"billing_mode", &T::BillingMode, json::OmitEmpty});

// The first HASH element wins; a schema without one gives an empty name.
std::string PartitionKeyOf(const std::vector<KeySchemaElement>& keys) {
  for (const auto& k : keys)
    if (k.KeyType == "HASH") return k.AttributeName;
  return "";
}

// An empty result means the table or index has no sort key, and callers test for exactly that
// before they build an S_ column.
std::string SortKeyOf(const std::vector<KeySchemaElement>& keys) {
  for (const auto& k : keys)
    if (k.KeyType == "RANGE") return k.AttributeName;
  return "";
}

// Only the scalar types S, N and B can be key columns; nullopt lets ColumnSQL report an
// unsupported type.
std::optional<common::ColumnKind> KindOfType(const std::string& type) {
  if (type == "S") return common::ColumnKind::String;
  if (type == "N") return common::ColumnKind::Number;
  if (type == "B") return common::ColumnKind::Bytes;
  return std::nullopt;
}

namespace {

constexpr size_t kMaxSQLName = 63;

// Compares against ASCII ranges, so the result doesn't depend on the locale and bytes of multibyte
// characters are refused. Both length bounds are inclusive.
bool NameChars(const std::string& name) {
  if (name.size() < 3 || name.size() > 255) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

Error Invalid(std::string message) { return awssdk::NewError("ValidationException", std::move(message)); }

}  // namespace

Error CheckTableName(const std::string& table) {
  if (!NameChars(table))
    return Invalid(Sprintf("Invalid table name '%s': 3 to 255 letters, digits, '_' or '-' are allowed", table));
  // Measures the primary index name, which is the table's SQL name plus three bytes, so a table
  // name that passes fits as well. Exactly 63 bytes is accepted.
  if (("PI_" + sqlTable(table)).size() > kMaxSQLName)
    return Invalid(Sprintf("Table name '%s' is too long: its SQL names would exceed %d bytes", table, kMaxSQLName));
  return {};
}

Error CheckIndexName(const std::string& table, const std::string& index) {
  if (!NameChars(index))
    return Invalid(Sprintf("Invalid index name '%s': 3 to 255 letters, digits, '_' or '-' are allowed", index));
  // The SQL name joins table and index, so the room left for an index name shrinks as the table
  // name grows.
  if (IndexSQLName(table, index).size() > kMaxSQLName)
    return Invalid(Sprintf("Index name '%s' is too long: its SQL name would exceed %d bytes", index, kMaxSQLName));
  return {};
}

// Stricter than table and index names because the attribute name is written unquoted into column
// names such as P_id, where a '-' would be read as a minus sign.
Error CheckKeyAttributeName(const std::string& name) {
  bool ok = !name.empty() && !(name[0] >= '0' && name[0] <= '9');
  for (char c : name)
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
  if (!ok)
    return Invalid(Sprintf(
        "Invalid key attribute name '%s': letters, digits and '_' are allowed, and no digit first", name));
  return {};
}

std::string IndexSQLName(const std::string& table, const std::string& index) {
  // sqlTable puts a two-character prefix on its result, and substr(2) drops it from the index
  // part: table x with index y gives GSI_T_x_y.
  return "GSI_" + sqlTable(table) + "_" + sqlTable(index).substr(2);
}

std::string GlobalSecondaryIndexDescription::PartitionKey() const { return PartitionKeyOf(KeySchema); }
std::string GlobalSecondaryIndexDescription::SortKey() const { return SortKeyOf(KeySchema); }
std::string TableDescription::PartitionKey() const { return PartitionKeyOf(KeySchema); }
std::string TableDescription::SortKey() const { return SortKeyOf(KeySchema); }

// Partition column first, then the sort column if there is one; Row reads its key columns in this
// same order.
std::vector<std::string> TableDescription::PrimaryKeySQLColumns() const {
  std::vector<std::string> cols{"P_" + PartitionKey()};
  if (std::string sk = SortKey(); !sk.empty()) cols.push_back("S_" + sk);
  return cols;
}

namespace {

// A key column as queries and indexes write it: texts in byte order.
std::string KeyColumnSQL(const TableDescription& d, const std::string& column, const std::string& attribute) {
  auto def = d.AttributeDefinitions.find(attribute);
  // Only a key defined as S gets the byte-order suffix. Numbers, binary values and attributes
  // without a definition keep the bare column name.
  if (def == d.AttributeDefinitions.end() || def->second.AttributeType != "S") return column;
  return column + std::string(common::kByteOrder);
}

}  // namespace

// Names the bare columns, without the byte-order suffix, of those table keys whose type is S; the
// result can be empty.
std::vector<std::string> TableDescription::TextKeyColumns() const {
  std::vector<std::string> out;
  for (const auto& [prefix, name] : {std::pair<const char*, std::string>{"P_", PartitionKey()}, {"S_", SortKey()}}) {
    auto def = AttributeDefinitions.find(name);
    // The empty name stands for an absent sort key and must not yield a column called just "S_".
    if (!name.empty() && def != AttributeDefinitions.end() && def->second.AttributeType == "S")
      out.push_back(prefix + name);
  }
  return out;
}

// Table keys are tried first because they have columns of their own, so an index that reuses the
// table's partition key refers to the P_ column. Any other attribute needs a definition, whose
// type selects the dialect's expression.
Result<std::string> TableDescription::ColumnSQL(const std::string& attribute, const common::Dialect& dialect) const {
  if (attribute == PartitionKey()) return KeyColumnSQL(*this, "P_" + attribute, attribute);
  if (std::string sk = SortKey(); !sk.empty() && attribute == sk)
    return KeyColumnSQL(*this, "S_" + attribute, attribute);
  auto def = AttributeDefinitions.find(attribute);
  if (def == AttributeDefinitions.end()) return Errorf("Invalid key (attribute %s doesn't exist)", attribute);
  auto kind = KindOfType(def->second.AttributeType);
  if (!kind) return Errorf("Invalid key (attribute %s has unsupported type)", attribute);
  return dialect.IndexAttribute(attribute, *kind);
}

// Walks the key schema and returns the first failure. Attributes outside the table's key are
// ignored, so a whole item can be passed as well as a bare key.
Error TableDescription::CheckKey(const AttributeMap& item) const {
  for (const auto& k : KeySchema) {
    const std::string& name = k.AttributeName;
    auto it = item.find(name);
    if (it == item.end()) return Error::New("Invalid key (attribute missing)");
    const AttributeValue& v = it->second;
    // Tested before the typed checks, so a value with no type set gets its own message instead of
    // "is not a string".
    if (attributeTypeName(v) == "Unknown") return Errorf("Invalid key (attribute %s has no value)", name);
    if (v.NULL_) return Error::New("Invalid key (attribute has NULL value)");
    auto def = AttributeDefinitions.find(name);
    if (def == AttributeDefinitions.end()) return Errorf("Invalid key (attribute %s doesn't exist)", name);
    const std::string& type = def->second.AttributeType;
    if (type == "S") {
      if (!v.S) return Errorf("Invalid key (attribute %s is not a string)", name);
    } else if (type == "N") {
      if (!v.N) return Errorf("Invalid key (attribute %s is not a number)", name);
    } else if (type == "B") {
      if (!v.B) return Errorf("Invalid key (attribute %s is not a blob)", name);
    } else {
      return Errorf("Invalid key (attribute %s has unsupported type)", name);
    }
  }
  return {};
}

Error TableDescription::CheckExactKey(const AttributeMap& key) const {
  TARQO_RETURN_IF_ERROR(CheckKey(key));
  // CheckKey has already found every schema attribute, so a differing count means extra
  // attributes. With keys id and ts, a key holding id, ts and x has 3 entries against 2 and fails.
  if (key.size() != KeySchema.size())
    return awssdk::NewError("ValidationException", "The provided key element does not match the schema");
  return CheckKeyValues(key);
}

Error TableDescription::CheckKeyValues(const AttributeMap& item) const {
  std::string sk = SortKey();
  for (const auto& k : KeySchema) {
    auto it = item.find(k.AttributeName);
    // Absent attributes are skipped, since presence is CheckKey's concern. The last argument tells
    // CheckKeyValue whether this is the sort key.
    if (it != item.end()) TARQO_RETURN_IF_ERROR(CheckKeyValue(k.AttributeName, it->second, k.AttributeName == sk));
  }
  return {};
}

// Checks the attributes that serve as index keys. With only set, just the attributes named in it
// are looked at; a null pointer means all of them.
Error TableDescription::CheckIndexKeys(const AttributeMap& item, const AttributeMap* only) const {
  std::string pk = PartitionKey(), sk = SortKey();
  for (const auto& [name, gsi] : GlobalSecondaryIndexes) {
    std::string indexSortKey = gsi.SortKey();
    for (const auto& k : gsi.KeySchema) {
      const std::string& attr = k.AttributeName;
      // The table's own keys are left to CheckKey and CheckKeyValues.
      if (attr == pk || attr == sk) continue;
      if (only && !only->count(attr)) continue;
      auto it = item.find(attr);
      auto def = AttributeDefinitions.find(attr);
      // An item may lack an index key, so absence is no error here, unlike for the table's key.
      if (it == item.end() || def == AttributeDefinitions.end()) continue;
      const AttributeValue& v = it->second;
      // A value of another type would be stored but never found through
      // the index, whose column reads the declared type only.
      std::string_view type = attributeTypeCode(v);
      if (type != def->second.AttributeType) {
        return awssdk::NewError(
            "ValidationException",
            Sprintf("One or more parameter values were invalid: Type mismatch for Index Key %s Expected: %s Actual: %s "
                    "IndexName: %s",
                    attr, def->second.AttributeType, type, name));
      }
      // Runs after the type test, so the value is known to be of the declared type. Whether the
      // attribute is a sort key is decided per index: one attribute can be the partition key of
      // one index and the sort key of another.
      TARQO_RETURN_IF_ERROR(CheckKeyValue(attr, v, attr == indexSortKey, &name));
      // A number that integerValue can't convert is refused here, before it reaches an index that
      // holds integers only.
      if (def->second.AttributeType == "N" && v.N && !integerValue(v).ok())
        return awssdk::NewError(
            "ValidationException",
            Sprintf("One or more parameter values were invalid: the key attribute %s of index %s holds the number %s, "
                    "but the index holds only 64-bit integers",
                    attr, name, *v.N));
    }
  }
  return {};
}

namespace {

// What follows ON in the CREATE INDEX statement of an index: "T_x(a, b)".
Result<std::string> IndexOn(const TableDescription& d, const GlobalSecondaryIndexDescription& gsi,
                            const common::Dialect& dialect) {
  // An index key that is undefined or of an unsupported type fails here, and the error passes on
  // through IndexStatement and WantedIndexes.
  TARQO_ASSIGN_OR_RETURN(std::string pk, d.ColumnSQL(gsi.PartitionKey(), dialect));
  std::string table = sqlTable(d.Name);
  std::string sk = gsi.SortKey();
  if (sk.empty()) return Sprintf("%s(%s)", table, pk);
  TARQO_ASSIGN_OR_RETURN(std::string skColumn, d.ColumnSQL(sk, dialect));
  return Sprintf("%s(%s, %s)", table, pk, skColumn);
}

// Goes to KeyColumnSQL directly, so unlike IndexOn it can't fail: a key without a definition just
// gives the bare column.
std::string PrimaryIndexOn(const TableDescription& d) {
  std::string on = sqlTable(d.Name) + "(" + KeyColumnSQL(d, "P_" + d.PartitionKey(), d.PartitionKey());
  if (std::string sk = d.SortKey(); !sk.empty()) on += ", " + KeyColumnSQL(d, "S_" + sk, sk);
  return on + ")";
}

}  // namespace

Result<std::string> TableDescription::IndexStatement(const GlobalSecondaryIndexDescription& gsi,
                                                     const common::Dialect& dialect) const {
  TARQO_ASSIGN_OR_RETURN(std::string on, IndexOn(*this, gsi, dialect));
  return Sprintf("CREATE INDEX %s ON %s", IndexSQLName(Name, gsi.Name), on);
}

// The index is unique over the key columns, so the database itself refuses a second row with the
// same key.
std::string TableDescription::PrimaryIndexStatement() const {
  return Sprintf("CREATE UNIQUE INDEX %s ON %s", "PI_" + sqlTable(Name), PrimaryIndexOn(*this));
}

// Lists the primary index first, then one entry per secondary index. The ON text comes from the
// same helpers as the CREATE INDEX statements, so the two forms agree. One index that can't be
// expressed fails the whole list.
Result<std::vector<common::WantedIndex>> TableDescription::WantedIndexes(const common::Dialect& dialect) const {
  std::vector<common::WantedIndex> out{{"PI_" + sqlTable(Name), true, PrimaryIndexOn(*this), {}}};
  std::string pk = PartitionKey(), sk = SortKey();
  for (const auto& [name, gsi] : GlobalSecondaryIndexes) {
    common::WantedIndex want{IndexSQLName(Name, name), false, "", {}};
    TARQO_ASSIGN_OR_RETURN(want.on, IndexOn(*this, gsi, dialect));
    // Binary keys made before the index held their bytes held the base64 text.
    for (const auto& k : gsi.KeySchema) {
      auto def = AttributeDefinitions.find(k.AttributeName);
      // Table keys are excluded because they are plain columns rather than dialect expressions.
      // The empty test keeps a single mark even when both keys of the index are binary.
      if (k.AttributeName != pk && k.AttributeName != sk && def != AttributeDefinitions.end() &&
          def->second.AttributeType == "B" && want.marks.empty())
        want.marks.push_back("decode(");
    }
    out.push_back(std::move(want));
  }
  return out;
}

// Builds the equality condition for one row. For keys id and ts the text is "P_id = $1 AND S_ts =
// $2", and args must hold the partition value before the sort value to match those numbers. Other
// attributes in key are ignored.
Result<KeyWhere> TableDescription::Where(const AttributeMap& key) const {
  KeyWhere w;
  std::string pk = PartitionKey();
  std::string sk = SortKey();
  auto p = key.find(pk);
  if (p == key.end()) return Error::New("Invalid key (attribute missing)");
  TARQO_ASSIGN_OR_RETURN(Arg pv, sqlValue(p->second));
  w.args.push_back(std::move(pv));
  if (sk.empty()) {
    w.text = "P_" + pk + " = $1";
    return w;
  }
  auto s = key.find(sk);
  if (s == key.end()) return Error::New("Invalid key (attribute missing)");
  TARQO_ASSIGN_OR_RETURN(Arg sv, sqlValue(s->second));
  w.args.push_back(std::move(sv));
  w.text = "P_" + pk + " = $1 AND S_" + sk + " = $2";
  return w;
}

// Expects the selected columns in a fixed order: partition key, sort key if the table has one,
// then the column with the remaining attributes. A query that selects them otherwise would be
// misread.
Result<AttributeMap> TableDescription::Row(const common::Rows& rows, size_t row) const {
  std::vector<std::string> keys{PartitionKey()};
  if (std::string sk = SortKey(); !sk.empty()) keys.push_back(sk);
  AttributeMap item;
  for (size_t c = 0; c < keys.size(); c++) {
    int col = static_cast<int>(c);
    // A NULL key column leaves its attribute out of the item but still takes up its position, so
    // the later columns don't shift.
    if (rows.IsNull(row, col)) continue;
    auto def = AttributeDefinitions.find(keys[c]);
    // A key without a definition is read as text.
    std::string type = def == AttributeDefinitions.end() ? "S" : def->second.AttributeType;
    Arg v;
    if (type == "N") {
      TARQO_ASSIGN_OR_RETURN(int64_t n, rows.Int(row, col));
      v = Arg(n);
    } else if (type == "B") {
      v = Arg::Bytes(rows.Bytes(row, col));
    } else {
      v = Arg(rows.Text(row, col));
    }
    item.emplace(keys[c], dynamoDBValue(v));
  }
  // The attributes column follows the keys, so its index is 1 without a sort key and 2 with one.
  int attrCol = static_cast<int>(keys.size());
  std::optional<std::string_view> column;
  // A NULL column stays nullopt, which scanItem can tell apart from an empty text.
  if (!rows.IsNull(row, attrCol)) column = rows.Text(row, attrCol);
  TARQO_RETURN_IF_ERROR(scanItem(column, item));
  return item;
}

sdk::TableDescription TableDescription::DynamoDB() const {
  auto keySchema = [](const std::vector<KeySchemaElement>& ks) {
    std::vector<sdk::KeySchemaElement> out;
    for (const auto& k : ks) out.push_back({k.AttributeName, k.KeyType});
    return out;
  };
  // The parameter type is qualified because inside this class the plain name means the data
  // member.
  auto throughput = [](const dynamodb::ProvisionedThroughput& t) {
    sdk::ProvisionedThroughputDescription d;
    d.ReadCapacityUnits = t.ReadCapacityUnits;
    d.WriteCapacityUnits = t.WriteCapacityUnits;
    return d;
  };
  sdk::TableDescription d;
  d.TableName = Name;
  d.KeySchema = keySchema(KeySchema);
  for (const auto& [name, def] : AttributeDefinitions)
    d.AttributeDefinitions.push_back({def.AttributeName, def.AttributeType});
  for (const auto& [name, gsi] : GlobalSecondaryIndexes) {
    sdk::GlobalSecondaryIndexDescription g;
    g.IndexName = gsi.Name;
    g.KeySchema = keySchema(gsi.KeySchema);
    g.Projection = sdk::Projection{gsi.Projection.NonKeyAttributes, gsi.Projection.ProjectionType};
    // Throughput is optional for the table and for each index, and is copied only when present.
    if (gsi.ProvisionedThroughput) g.ProvisionedThroughput = throughput(*gsi.ProvisionedThroughput);
    d.GlobalSecondaryIndexes.push_back(std::move(g));
  }
  if (ProvisionedThroughput) d.ProvisionedThroughput = throughput(*ProvisionedThroughput);
  // A description without a billing mode is reported as PROVISIONED, so the summary is always
  // filled in.
  d.BillingModeSummary = sdk::BillingModeSummary{BillingMode.empty() ? "PROVISIONED" : BillingMode};
  return d;
}

Result<std::string> EncodeDescription(const TableDescription& d) { return json::Encode(d); }

Result<TableDescription> DecodeDescription(std::optional<std::string_view> column) {
  // A missing column is an error of its own; text that isn't valid JSON fails in Unmarshal
  // instead.
  if (!column) return Error::New("illegal serialized schema");
  TableDescription d;
  TARQO_RETURN_IF_ERROR(json::Unmarshal(*column, &d));
  return d;
}

}  // namespace tarqo::aws::dynamodb
