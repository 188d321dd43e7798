/*
 * Renders attribute values as display text, checks request records for absent or too-small
 * parameters, and builds and reads back the transaction-cancelled error. Each Validate creates one
 * ErrInvalidParams named after its record, hands it to the checks in turn and returns what its
 * Err() gives, so a failed check does not stop the later ones. The helpers report into that same
 * object and take the field's path as text, which is how a nested problem gets its full location.
 * Nothing here contacts the service or changes the record under check.
 */
#include "awssdk/dynamodb/dynamodb.h"

#include "awssdk/awserr.h"
#include "awssdk/validate.h"
#include "utils/ferrors/ferrors.h"
#include "utils/sprintf.h"

namespace awssdk::dynamodb {

namespace {

std::string Quote(const std::string& s) { return tarqo::Sprintf("%q", s); }

// Joins items as "[a, b]"; an empty vector gives "[]". Pass quote as false when the items are
// already rendered, as the elements of an L are, or they would be quoted a second time.
std::string List(const std::vector<std::string>& items, bool quote) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) out += (i ? ", " : "") + (quote ? Quote(items[i]) : items[i]);
  return out + "]";
}

// Builds the path of one element, counted from zero: At("Tags", 2) gives "Tags[2]".
std::string At(const std::string& field, size_t i) { return field + "[" + std::to_string(i) + "]"; }

// Here at is the path of the list itself, so a missing type in the first element is reported as
// "KeySchema[0].KeyType". An empty list passes, so callers that need one test for that themselves.
void CheckKeySchema(ErrInvalidParams& e, const std::string& at, const std::vector<KeySchemaElement>& ks) {
  for (size_t i = 0; i < ks.size(); i++) {
    e.Required(At(at, i) + ".AttributeName", !ks[i].AttributeName.empty());
    e.Required(At(at, i) + ".KeyType", !ks[i].KeyType.empty());
  }
}

// An absent record passes. A caller for which throughput is mandatory has to require it
// separately, as UpdateTableInput does for an index update.
void CheckThroughput(ErrInvalidParams& e, const std::string& at, const std::optional<ProvisionedThroughput>& t) {
  if (!t) return;
  e.Required(at + ".ReadCapacityUnits", t->ReadCapacityUnits.has_value());
  // The guard keeps the empty optional from being dereferenced; its absence was already reported
  // on the line before. A present 0 goes to the minimum check instead.
  if (t->ReadCapacityUnits) e.MinValue(at + ".ReadCapacityUnits", *t->ReadCapacityUnits, 1);
  e.Required(at + ".WriteCapacityUnits", t->WriteCapacityUnits.has_value());
  if (t->WriteCapacityUnits) e.MinValue(at + ".WriteCapacityUnits", *t->WriteCapacityUnits, 1);
}

// The path is fixed because both callers, table creation and table update, hold this list at the
// top level of their record.
void CheckAttributeDefinitions(ErrInvalidParams& e, const std::vector<AttributeDefinition>& defs) {
  for (size_t i = 0; i < defs.size(); i++) {
    e.Required(At("AttributeDefinitions", i) + ".AttributeName", !defs[i].AttributeName.empty());
    e.Required(At("AttributeDefinitions", i) + ".AttributeType", !defs[i].AttributeType.empty());
  }
}

// An index's name, key schema and projection.
void CheckIndex(ErrInvalidParams& e, const std::string& at, const std::string& name,
                const std::vector<KeySchemaElement>& ks, bool hasProjection) {
  // Table and index names are checked with a minimum length of 3 throughout, required or optional.
  e.RequiredText(at + ".IndexName", name, 3);
  e.Required(at + ".KeySchema", !ks.empty());
  // Projection comes in as a flag because the callers pass different index types; what the
  // projection contains is not examined.
  e.Required(at + ".Projection", hasProjection);
  CheckKeySchema(e, at + ".KeySchema", ks);
}

// Absent passes, while a present 0 or negative number falls below the minimum of 1. It also serves
// for the scan's TotalSegments.
void CheckLimit(ErrInvalidParams& e, const std::string& field, const std::optional<int64_t>& v) {
  if (v) e.MinValue(field, *v, 1);
}

// Empty stands for absent in these records, so it must be skipped here; otherwise an unset name
// would be measured as length 0 against 3.
void CheckOptionalName(ErrInvalidParams& e, const std::string& field, const std::string& v) {
  if (!v.empty()) e.MinLen(field, v.size(), 3);
}

}  // namespace

// Collects a "NAME: value" part for each member that is set, in a fixed order, then joins them. A
// value with N "1" and S "x" both set shows as { N: "1", S: "x" }, so a malformed value stays
// visible.
std::string String(const AttributeValue& v) {
  std::vector<std::string> parts;
  if (v.B) parts.push_back("B: " + Quote(*v.B));
  // The condition tests presence and the dereference reads the flag, so a stored false prints as
  // "BOOL: false" and is not dropped.
  if (v.BOOL) parts.push_back(std::string("BOOL: ") + (*v.BOOL ? "true" : "false"));
  if (v.BS) parts.push_back("BS: " + List(*v.BS, true));
  if (v.L) {
    std::vector<std::string> els;
    // Recurses for each element; the results are finished text, hence the unquoted List call
    // below.
    for (const auto& e : *v.L) els.push_back(String(e));
    parts.push_back("L: " + List(els, false));
  }
  // Picks the map overload, which calls back into this function for its values, so nesting of
  // lists and maps is followed to its full depth.
  if (v.M) parts.push_back("M: " + String(*v.M));
  if (v.N) parts.push_back("N: " + Quote(*v.N));
  if (v.NS) parts.push_back("NS: " + List(*v.NS, true));
  if (v.NULL_) parts.push_back(std::string("NULL: ") + (*v.NULL_ ? "true" : "false"));
  if (v.S) parts.push_back("S: " + Quote(*v.S));
  if (v.SS) parts.push_back("SS: " + List(*v.SS, true));
  std::string out = "{";
  // The first part brings the space after the brace and the closing " }" is added when there are
  // parts, so a value with no member set prints as "{}".
  for (size_t i = 0; i < parts.size(); i++) out += (i ? ", " : " ") + parts[i];
  return out + (parts.empty() ? "}" : " }");
}

// Walks the map in key order, so equal maps give equal text. Unlike a single value, the braces
// have no inner padding.
std::string String(const AttributeMap& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    out += (first ? "" : ", ") + Quote(k) + ": " + String(v);
    first = false;
  }
  return out + "}";
}

// List presence is checked before the elements, so an empty KeySchema yields its one report and
// the element loop adds none. BillingMode is not weighed against the throughput settings.
Error CreateTableInput::Validate() const {
  ErrInvalidParams e("CreateTableInput");
  e.Required("AttributeDefinitions", !AttributeDefinitions.empty());
  e.Required("KeySchema", !KeySchema.empty());
  e.RequiredText("TableName", TableName, 3);
  CheckAttributeDefinitions(e, AttributeDefinitions);
  for (size_t i = 0; i < GlobalSecondaryIndexes.size(); i++) {
    const auto& g = GlobalSecondaryIndexes[i];
    std::string at = At("GlobalSecondaryIndexes", i);
    CheckIndex(e, at, g.IndexName, g.KeySchema, g.Projection.has_value());
    // For the second index with ReadCapacityUnits 0, the path becomes
    // "GlobalSecondaryIndexes[1].ProvisionedThroughput.ReadCapacityUnits", checked against 1.
    CheckThroughput(e, at + ".ProvisionedThroughput", g.ProvisionedThroughput);
  }
  CheckKeySchema(e, "KeySchema", KeySchema);
  for (size_t i = 0; i < LocalSecondaryIndexes.size(); i++) {
    const auto& l = LocalSecondaryIndexes[i];
    // No throughput check follows, as the local index record has no such member.
    CheckIndex(e, At("LocalSecondaryIndexes", i), l.IndexName, l.KeySchema, l.Projection.has_value());
  }
  CheckThroughput(e, "ProvisionedThroughput", ProvisionedThroughput);
  // A tag needs a key, but an empty value passes.
  for (size_t i = 0; i < Tags.size(); i++) e.Required(At("Tags", i) + ".Key", !Tags[i].Key.empty());
  return e.Err();
}

Error DescribeTableInput::Validate() const {
  ErrInvalidParams e("DescribeTableInput");
  e.RequiredText("TableName", TableName, 3);
  return e.Err();
}

// Apart from TableName, parts are checked when present and may all be left out.
Error UpdateTableInput::Validate() const {
  ErrInvalidParams e("UpdateTableInput");
  e.RequiredText("TableName", TableName, 3);
  CheckAttributeDefinitions(e, AttributeDefinitions);
  for (size_t i = 0; i < GlobalSecondaryIndexUpdates.size(); i++) {
    const auto& u = GlobalSecondaryIndexUpdates[i];
    std::string at = At("GlobalSecondaryIndexUpdates", i);
    // The three members are tested independently: an element with several set has each checked
    // under its own path, such as "GlobalSecondaryIndexUpdates[0].Create.IndexName".
    if (u.Create) {
      CheckIndex(e, at + ".Create", u.Create->IndexName, u.Create->KeySchema, u.Create->Projection.has_value());
      CheckThroughput(e, at + ".Create.ProvisionedThroughput", u.Create->ProvisionedThroughput);
    }
    if (u.Delete) e.RequiredText(at + ".Delete.IndexName", u.Delete->IndexName, 3);
    if (u.Update) {
      e.RequiredText(at + ".Update.IndexName", u.Update->IndexName, 3);
      // Needed because CheckThroughput accepts an absent record, and changing throughput is all
      // that this action can carry.
      e.Required(at + ".Update.ProvisionedThroughput", u.Update->ProvisionedThroughput.has_value());
      CheckThroughput(e, at + ".Update.ProvisionedThroughput", u.Update->ProvisionedThroughput);
    }
  }
  CheckThroughput(e, "ProvisionedThroughput", ProvisionedThroughput);
  return e.Err();
}

Error DeleteTableInput::Validate() const {
  ErrInvalidParams e("DeleteTableInput");
  e.RequiredText("TableName", TableName, 3);
  return e.Err();
}

// Both parameters are optional, so a default-constructed record triggers no check at all.
Error ListTablesInput::Validate() const {
  ErrInvalidParams e("ListTablesInput");
  CheckOptionalName(e, "ExclusiveStartTableName", ExclusiveStartTableName);
  CheckLimit(e, "Limit", Limit);
  return e.Err();
}

Error ListTagsOfResourceInput::Validate() const {
  ErrInvalidParams e("ListTagsOfResourceInput");
  e.Required("ResourceArn", !ResourceArn.empty());
  return e.Err();
}

// The list must be non-empty here, whereas table creation lets Tags be empty.
Error TagResourceInput::Validate() const {
  ErrInvalidParams e("TagResourceInput");
  e.Required("ResourceArn", !ResourceArn.empty());
  e.Required("Tags", !Tags.empty());
  for (size_t i = 0; i < Tags.size(); i++) e.Required(At("Tags", i) + ".Key", !Tags[i].Key.empty());
  return e.Err();
}

Error UntagResourceInput::Validate() const {
  ErrInvalidParams e("UntagResourceInput");
  e.Required("ResourceArn", !ResourceArn.empty());
  e.Required("TagKeys", !TagKeys.empty());
  return e.Err();
}

Error DescribeTimeToLiveInput::Validate() const {
  ErrInvalidParams e("DescribeTimeToLiveInput");
  e.RequiredText("TableName", TableName, 3);
  return e.Err();
}

Error UpdateTimeToLiveInput::Validate() const {
  ErrInvalidParams e("UpdateTimeToLiveInput");
  e.RequiredText("TableName", TableName, 3);
  e.Required("TimeToLiveSpecification", TimeToLiveSpecification.has_value());
  if (TimeToLiveSpecification) {
    e.Required("TimeToLiveSpecification.AttributeName", !TimeToLiveSpecification->AttributeName.empty());
    // Tests whether the flag was given, not its value, so an explicit false is accepted.
    e.Required("TimeToLiveSpecification.Enabled", TimeToLiveSpecification->Enabled.has_value());
  }
  return e.Err();
}

Error GetItemInput::Validate() const {
  ErrInvalidParams e("GetItemInput");
  e.Required("Key", !Key.empty());
  e.RequiredText("TableName", TableName, 3);
  return e.Err();
}

Error PutItemInput::Validate() const {
  ErrInvalidParams e("PutItemInput");
  e.Required("Item", !Item.empty());
  e.RequiredText("TableName", TableName, 3);
  return e.Err();
}

// UpdateExpression may be absent here, unlike in the Update of a write transaction.
Error UpdateItemInput::Validate() const {
  ErrInvalidParams e("UpdateItemInput");
  e.Required("Key", !Key.empty());
  e.RequiredText("TableName", TableName, 3);
  return e.Err();
}

Error DeleteItemInput::Validate() const {
  ErrInvalidParams e("DeleteItemInput");
  e.Required("Key", !Key.empty());
  e.RequiredText("TableName", TableName, 3);
  return e.Err();
}

Error BatchGetItemInput::Validate() const {
  ErrInvalidParams e("BatchGetItemInput");
  e.Required("RequestItems", !RequestItems.empty());
  // The table name stands in the path where lists have an index: "RequestItems[Music].Keys".
  for (const auto& [table, ka] : RequestItems)
    e.Required("RequestItems[" + table + "].Keys", !ka.Keys.empty());
  return e.Err();
}

Error BatchWriteItemInput::Validate() const {
  ErrInvalidParams e("BatchWriteItemInput");
  e.Required("RequestItems", !RequestItems.empty());
  for (const auto& [table, reqs] : RequestItems) {
    for (size_t i = 0; i < reqs.size(); i++) {
      // Combines the map key and the list index, giving for example
      // "RequestItems[Music][0].PutRequest.Item".
      std::string at = At("RequestItems[" + table + "]", i);
      if (reqs[i].DeleteRequest) e.Required(at + ".DeleteRequest.Key", !reqs[i].DeleteRequest->Key.empty());
      if (reqs[i].PutRequest) e.Required(at + ".PutRequest.Item", !reqs[i].PutRequest->Item.empty());
    }
  }
  return e.Err();
}

// Each member that is set is checked by its own rules. A ConditionCheck must have a condition
// expression, while the conditions of Delete, Put and Update are optional.
Error TransactWriteItemsInput::Validate() const {
  ErrInvalidParams e("TransactWriteItemsInput");
  e.Required("TransactItems", !TransactItems.empty());
  for (size_t i = 0; i < TransactItems.size(); i++) {
    const auto& t = TransactItems[i];
    std::string at = At("TransactItems", i);
    if (t.ConditionCheck) {
      e.Required(at + ".ConditionCheck.ConditionExpression", !t.ConditionCheck->ConditionExpression.empty());
      e.Required(at + ".ConditionCheck.Key", !t.ConditionCheck->Key.empty());
      e.RequiredText(at + ".ConditionCheck.TableName", t.ConditionCheck->TableName, 3);
    }
    if (t.Delete) {
      e.Required(at + ".Delete.Key", !t.Delete->Key.empty());
      e.RequiredText(at + ".Delete.TableName", t.Delete->TableName, 3);
    }
    if (t.Put) {
      e.Required(at + ".Put.Item", !t.Put->Item.empty());
      e.RequiredText(at + ".Put.TableName", t.Put->TableName, 3);
    }
    if (t.Update) {
      e.Required(at + ".Update.Key", !t.Update->Key.empty());
      e.RequiredText(at + ".Update.TableName", t.Update->TableName, 3);
      e.Required(at + ".Update.UpdateExpression", !t.Update->UpdateExpression.empty());
    }
  }
  return e.Err();
}

Error TransactGetItemsInput::Validate() const {
  ErrInvalidParams e("TransactGetItemsInput");
  e.Required("TransactItems", !TransactItems.empty());
  for (size_t i = 0; i < TransactItems.size(); i++) {
    const auto& t = TransactItems[i];
    // Get is mandatory in each element, and the test below keeps an absent one from being
    // dereferenced.
    e.Required(At("TransactItems", i) + ".Get", t.Get.has_value());
    if (t.Get) {
      e.Required(At("TransactItems", i) + ".Get.Key", !t.Get->Key.empty());
      e.RequiredText(At("TransactItems", i) + ".Get.TableName", t.Get->TableName, 3);
    }
  }
  return e.Err();
}

namespace {

// Reports a missing operator under the attribute's name, as in
// "KeyConditions[id].ComparisonOperator". An empty map passes, and the operands are not compared
// with the operator.
void CheckConditions(ErrInvalidParams& e, const std::string& field, const std::map<std::string, Condition>& m) {
  for (const auto& [name, c] : m)
    e.Required(field + "[" + name + "].ComparisonOperator", !c.ComparisonOperator.empty());
}

}  // namespace

Error QueryInput::Validate() const {
  ErrInvalidParams e("QueryInput");
  CheckOptionalName(e, "IndexName", IndexName);
  CheckLimit(e, "Limit", Limit);
  e.RequiredText("TableName", TableName, 3);
  CheckConditions(e, "KeyConditions", KeyConditions);
  CheckConditions(e, "QueryFilter", QueryFilter);
  return e.Err();
}

// TotalSegments goes through CheckLimit because it follows the same rule: optional, but at least 1
// when given.
Error ScanInput::Validate() const {
  ErrInvalidParams e("ScanInput");
  CheckOptionalName(e, "IndexName", IndexName);
  CheckLimit(e, "Limit", Limit);
  e.RequiredText("TableName", TableName, 3);
  CheckLimit(e, "TotalSegments", TotalSegments);
  CheckConditions(e, "ScanFilter", ScanFilter);
  return e.Err();
}

// Defined in this source and merely declared in the header, so callers elsewhere create and
// inspect it through the two functions below. AsTypes names ServiceError as a further type this
// payload can be taken for.
struct TransactionCanceledException : ServiceError {
  std::vector<CancellationReason> CancellationReasons;
  using AsTypes = std::tuple<ServiceError>;
};

Error NewTransactionCanceledException(std::string message, std::vector<CancellationReason> reasons) {
  TransactionCanceledException payload;
  payload.code = "TransactionCanceledException";
  payload.message = std::move(message);
  payload.CancellationReasons = std::move(reasons);
  // Reads from payload, since message has been moved into it, and must run before payload itself
  // is moved away in the return.
  std::string text = payload.code + ": " + payload.message;
  return Error::WithPayload(std::move(text), std::move(payload));
}

// Searches err for the payload and points at its list without copying, so keep err alive while
// using the result. Null means another kind of error; a cancellation without reasons gives a
// pointer to an empty list.
const std::vector<CancellationReason>* CancellationReasons(const Error& err) {
  const auto* p = tarqo::ferrors::As<TransactionCanceledException>(err);
  return p ? &p->CancellationReasons : nullptr;
}

}  // namespace awssdk::dynamodb
