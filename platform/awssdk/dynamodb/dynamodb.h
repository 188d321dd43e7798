// The key-value table service: attribute values, the request and answer
// records of its table, item, batch, transaction, query and scan operations
// with their parameter checks, the transaction-cancelled error, and the
// client interface.
//
// Members that the service tells apart when absent (an attribute value's
// members, limits, flags, nested records) are std::optional; texts, lists
// and maps are plain, empty meaning absent.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "awssdk/request.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"

namespace awssdk::dynamodb {

using tarqo::Context;
using tarqo::Error;
using tarqo::Result;

// One attribute value. A well-formed value has exactly one member; a member
// counts as present even when it is empty or false. B and BS hold bytes.
struct AttributeValue {
  // Held in a std::string, which keeps zero bytes; take the length from size() and do not treat it
  // as a C string.
  std::optional<std::string> B;
  std::optional<bool> BOOL;
  // Sets are kept as vectors, so neither order nor duplicates are normalised: two sets with the
  // same elements in different order compare unequal.
  std::optional<std::vector<std::string>> BS;
  // Elements are complete values, which lets values nest. std::vector accepts the still incomplete
  // AttributeValue at this point; holding one directly in a std::optional would not compile.
  std::optional<std::vector<AttributeValue>> L;
  // The same type as AttributeMap, written out because that alias can be declared only after this
  // struct. An M can therefore be passed wherever an AttributeMap is expected.
  std::optional<std::map<std::string, AttributeValue>> M;
  // Kept as text, so no digits are lost to a floating-point conversion. Comparison is textual as
  // well: "1" and "1.0" differ.
  std::optional<std::string> N;
  std::optional<std::vector<std::string>> NS;
  std::optional<bool> NULL_;  // the member NULL (a macro name in C++)
  std::optional<std::string> S;
  std::optional<std::vector<std::string>> SS;

  // Like the other Of functions, starts from a value with nothing set and fills one member, which
  // keeps the result well formed. The argument is taken by value and moved, so passing a temporary
  // avoids a copy.
  static AttributeValue OfS(std::string s) {
    AttributeValue v;
    v.S = std::move(s);
    return v;
  }
  // Takes the number already written out, as in OfN("42"); the text is not checked for being
  // numeric.
  static AttributeValue OfN(std::string n) {
    AttributeValue v;
    v.N = std::move(n);
    return v;
  }
  // Stores the bytes as given; no encoding happens here.
  static AttributeValue OfB(std::string b) {
    AttributeValue v;
    v.B = std::move(b);
    return v;
  }
  static AttributeValue OfBOOL(bool b) {
    AttributeValue v;
    v.BOOL = b;
    return v;
  }
  // The default suits the usual case, as the service marks a null with true. Passing false still
  // produces a value whose NULL_ member is present.
  static AttributeValue OfNULL(bool b = true) {
    AttributeValue v;
    v.NULL_ = b;
    return v;
  }
  // An empty vector gives a present, empty list, displayed as "{ L: [] }", which is not the same
  // as a value with nothing set.
  static AttributeValue OfL(std::vector<AttributeValue> l) {
    AttributeValue v;
    v.L = std::move(l);
    return v;
  }
  // An empty map likewise remains a present member and is displayed as "{ M: {} }".
  static AttributeValue OfM(std::map<std::string, AttributeValue> m) {
    AttributeValue v;
    v.M = std::move(m);
    return v;
  }
  // Does not look at the elements: duplicates and an empty vector are stored as they come.
  static AttributeValue OfSS(std::vector<std::string> ss) {
    AttributeValue v;
    v.SS = std::move(ss);
    return v;
  }
  static AttributeValue OfNS(std::vector<std::string> ns) {
    AttributeValue v;
    v.NS = std::move(ns);
    return v;
  }
  static AttributeValue OfBS(std::vector<std::string> bs) {
    AttributeValue v;
    v.BS = std::move(bs);
    return v;
  }
  // Compares member by member, presence included, and descends into lists and maps. OfS("1") and
  // OfN("1") are unequal because different members are set.
  bool operator==(const AttributeValue&) const = default;
};

// An item or a key: attribute name to value.
using AttributeMap = std::map<std::string, AttributeValue>;
using ExpressionAttributeNameMap = std::map<std::string, std::string>;

// "{ S: \"x\" }"-like display for messages and test failures.
std::string String(const AttributeValue& v);
// Shows a map as {"id": { S: "x" }}, with the names in sorted order.
std::string String(const AttributeMap& m);

// ---- tables ----

struct AttributeDefinition {
  // Validation asks for both texts to be non-empty. Whether the names used in a key schema are
  // defined here is not compared.
  std::string AttributeName;
  std::string AttributeType;  // "S", "N", "B"
};

// Shared by tables and both kinds of index. HASH marks the partition key and RANGE the sort key;
// validation tests KeyType for presence, not for one of these words.
struct KeySchemaElement {
  std::string AttributeName;
  std::string KeyType;  // "HASH", "RANGE"
};

// States which attributes an index carries besides the keys. NonKeyAttributes belongs with
// "INCLUDE"; validation requires that an index has a projection but does not check this pairing.
struct Projection {
  std::vector<std::string> NonKeyAttributes;
  std::string ProjectionType;  // "ALL", "KEYS_ONLY", "INCLUDE"
};

// Optional numbers let validation tell a forgotten one, reported as missing, from a 0, reported as
// below the minimum of 1.
struct ProvisionedThroughput {
  std::optional<int64_t> ReadCapacityUnits;
  std::optional<int64_t> WriteCapacityUnits;
};

// The form found in answers; it adds a counter that a request cannot set, hence a type apart from
// ProvisionedThroughput.
struct ProvisionedThroughputDescription {
  std::optional<int64_t> NumberOfDecreasesToday;
  std::optional<int64_t> ReadCapacityUnits;
  std::optional<int64_t> WriteCapacityUnits;
};

struct GlobalSecondaryIndex {
  std::string IndexName;
  std::vector<KeySchemaElement> KeySchema;
  // The type is qualified because the member has the same name. Unqualified, the name would change
  // its meaning inside the struct, which compilers may reject; the same pattern recurs throughout
  // this header.
  std::optional<dynamodb::Projection> Projection;
  std::optional<dynamodb::ProvisionedThroughput> ProvisionedThroughput;
};

// Has no throughput member, as a local index draws on the capacity of its table.
struct LocalSecondaryIndex {
  std::string IndexName;
  std::vector<KeySchemaElement> KeySchema;
  std::optional<dynamodb::Projection> Projection;
};

// The answer's view of a global index. ItemCount is optional so that a count of 0 differs from one
// that was not given.
struct GlobalSecondaryIndexDescription {
  std::string IndexArn;
  std::string IndexName;
  // Statuses are plain text and not an enum, so a word unknown to this code is still kept.
  std::string IndexStatus;
  std::optional<int64_t> ItemCount;
  std::vector<KeySchemaElement> KeySchema;
  std::optional<dynamodb::Projection> Projection;
  std::optional<ProvisionedThroughputDescription> ProvisionedThroughput;
};

struct LocalSecondaryIndexDescription {
  std::string IndexArn;
  std::string IndexName;
  std::vector<KeySchemaElement> KeySchema;
  std::optional<dynamodb::Projection> Projection;
};

struct BillingModeSummary {
  std::string BillingMode;  // "PROVISIONED", "PAY_PER_REQUEST"
};

// StreamEnabled is optional so that an explicit false, switching the stream off, can be told from
// no statement. The table Validate methods do not look inside this record.
struct StreamSpecification {
  std::optional<bool> StreamEnabled;
  std::string StreamViewType;
};

// Passed along without checks by Validate, for both creating and updating a table.
struct SSESpecification {
  std::optional<bool> Enabled;
  std::string KMSMasterKeyId;
  std::string SSEType;
};

// Key must be non-empty wherever tags are validated; Value may be empty.
struct Tag {
  std::string Key;
  std::string Value;
};

// The common answer record of creating, describing, updating and deleting a table. Strings and
// lists that the service left out are simply empty.
struct TableDescription {
  std::vector<dynamodb::AttributeDefinition> AttributeDefinitions;
  std::optional<dynamodb::BillingModeSummary> BillingModeSummary;
  std::vector<GlobalSecondaryIndexDescription> GlobalSecondaryIndexes;
  // The service refreshes this figure and TableSizeBytes from time to time, so they are no basis
  // for an exact count.
  std::optional<int64_t> ItemCount;
  std::vector<KeySchemaElement> KeySchema;
  std::vector<LocalSecondaryIndexDescription> LocalSecondaryIndexes;
  std::optional<ProvisionedThroughputDescription> ProvisionedThroughput;
  std::string TableArn;
  std::string TableName;
  std::optional<int64_t> TableSizeBytes;
  std::string TableStatus;
};

// Needs AttributeDefinitions, KeySchema and TableName. The other members are optional, though
// indexes, throughput and tags are checked in detail once given.
struct CreateTableInput {
  std::vector<dynamodb::AttributeDefinition> AttributeDefinitions;
  std::string BillingMode;
  std::vector<GlobalSecondaryIndex> GlobalSecondaryIndexes;
  std::vector<KeySchemaElement> KeySchema;
  std::vector<LocalSecondaryIndex> LocalSecondaryIndexes;
  std::optional<dynamodb::ProvisionedThroughput> ProvisionedThroughput;
  std::optional<dynamodb::SSESpecification> SSESpecification;
  std::optional<dynamodb::StreamSpecification> StreamSpecification;
  std::string TableClass;
  std::string TableName;
  std::vector<Tag> Tags;
  Error Validate() const;
};
// The description is optional, so test it before dereferencing even after a successful call.
struct CreateTableOutput {
  std::optional<dynamodb::TableDescription> TableDescription;
};

struct DescribeTableInput {
  std::string TableName;
  Error Validate() const;
};
struct DescribeTableOutput {
  // The type needs no qualifier here because the member is called Table and does not hide it.
  std::optional<TableDescription> Table;
};

// Has the same members as GlobalSecondaryIndex but is a separate type; a rule added to CheckIndex
// applies to both.
struct CreateGlobalSecondaryIndexAction {
  std::string IndexName;
  std::vector<KeySchemaElement> KeySchema;
  std::optional<dynamodb::Projection> Projection;
  std::optional<dynamodb::ProvisionedThroughput> ProvisionedThroughput;
};
struct DeleteGlobalSecondaryIndexAction {
  std::string IndexName;
};
struct UpdateGlobalSecondaryIndexAction {
  std::string IndexName;
  // Optional in type so that its absence can be detected, yet UpdateTableInput::Validate demands
  // it.
  std::optional<dynamodb::ProvisionedThroughput> ProvisionedThroughput;
};
// One change to one index, with the chosen action as the member that is set. Validation neither
// insists on exactly one nor rejects an element with none.
struct GlobalSecondaryIndexUpdate {
  std::optional<CreateGlobalSecondaryIndexAction> Create;
  std::optional<DeleteGlobalSecondaryIndexAction> Delete;
  std::optional<UpdateGlobalSecondaryIndexAction> Update;
};

// TableName is the sole required member; whatever is left empty or absent states no change.
struct UpdateTableInput {
  std::vector<dynamodb::AttributeDefinition> AttributeDefinitions;
  std::string BillingMode;
  std::vector<GlobalSecondaryIndexUpdate> GlobalSecondaryIndexUpdates;
  std::optional<dynamodb::ProvisionedThroughput> ProvisionedThroughput;
  std::optional<dynamodb::SSESpecification> SSESpecification;
  std::optional<dynamodb::StreamSpecification> StreamSpecification;
  std::string TableClass;
  std::string TableName;
  Error Validate() const;
};
struct UpdateTableOutput {
  std::optional<dynamodb::TableDescription> TableDescription;
};

struct DeleteTableInput {
  std::string TableName;
  Error Validate() const;
};
struct DeleteTableOutput {
  std::optional<dynamodb::TableDescription> TableDescription;
};

// To continue a listing, set ExclusiveStartTableName to the LastEvaluatedTableName of the previous
// answer. Empty starts from the beginning.
struct ListTablesInput {
  std::string ExclusiveStartTableName;
  std::optional<int64_t> Limit;
  Error Validate() const;
};
struct ListTablesOutput {
  // Empty when the listing is complete.
  std::string LastEvaluatedTableName;
  std::vector<std::string> TableNames;
};

struct ListTagsOfResourceInput {
  std::string NextToken;
  std::string ResourceArn;
  Error Validate() const;
};
struct ListTagsOfResourceOutput {
  std::string NextToken;
  // An exception to the plain lists elsewhere: the optional separates an answer without the list
  // from one with an empty list, so check it before use.
  std::optional<std::vector<Tag>> Tags;
};

// Unlike at table creation, an empty Tags fails validation, since the call would have nothing to
// do.
struct TagResourceInput {
  std::string ResourceArn;
  std::vector<Tag> Tags;
  Error Validate() const;
};
// Carries no data, but gives the call a Result of the same shape as the other operations.
struct TagResourceOutput {};

// Removes tags by key, so TagKeys holds plain texts and not Tag records. Validation wants the list
// non-empty and does not inspect its entries.
struct UntagResourceInput {
  std::string ResourceArn;
  std::vector<std::string> TagKeys;
  Error Validate() const;
};
struct UntagResourceOutput {};

struct TimeToLiveSpecification {
  std::string AttributeName;
  // False switches expiry off and counts as given; leaving the flag unset fails validation.
  std::optional<bool> Enabled;
};
// Reports a status text where the request has a flag, because switching takes time and passes
// through intermediate states.
struct TimeToLiveDescription {
  std::string AttributeName;
  std::string TimeToLiveStatus;
};
struct DescribeTimeToLiveInput {
  std::string TableName;
  Error Validate() const;
};
struct DescribeTimeToLiveOutput {
  std::optional<dynamodb::TimeToLiveDescription> TimeToLiveDescription;
};
struct UpdateTimeToLiveInput {
  std::string TableName;
  std::optional<dynamodb::TimeToLiveSpecification> TimeToLiveSpecification;
  Error Validate() const;
};
// Returns the specification in the request's own form, not the status that describing gives.
struct UpdateTimeToLiveOutput {
  std::optional<dynamodb::TimeToLiveSpecification> TimeToLiveSpecification;
};

// ---- items ----

struct ExpectedAttributeValue {
  // Part of the older way to state a condition, used through Expected and ConditionalOperator;
  // ConditionExpression is the newer way.
  std::vector<AttributeValue> AttributeValueList;
  std::string ComparisonOperator;
  // Must stay optional: false demands that the attribute does not exist, which differs from not
  // saying anything about it.
  std::optional<bool> Exists;
  std::optional<AttributeValue> Value;
};

// Belongs to the older AttributeUpdates form. Value is optional because a "DELETE" can remove a
// whole attribute without naming a value.
struct AttributeValueUpdate {
  std::string Action;  // "ADD", "PUT", "DELETE"
  std::optional<AttributeValue> Value;
};

struct ConsumedCapacity {
  // Fractional because the service charges in parts of a unit, such as 0.5 for a small eventually
  // consistent read.
  std::optional<double> CapacityUnits;
  std::string TableName;
};

struct ItemCollectionMetrics {
  AttributeMap ItemCollectionKey;
  // A lower and an upper bound of the estimate; the type does not guarantee two elements, so check
  // the size before indexing.
  std::vector<double> SizeEstimateRangeGB;
};

struct GetItemInput {
  std::vector<std::string> AttributesToGet;
  // Absent leaves the choice to the service, which then reads with eventual consistency.
  std::optional<bool> ConsistentRead;
  // Maps placeholders such as "#n" to real attribute names, so that expressions can refer to names
  // that are reserved words.
  ExpressionAttributeNameMap ExpressionAttributeNames;
  AttributeMap Key;
  std::string ProjectionExpression;
  std::string ReturnConsumedCapacity;
  std::string TableName;
  Error Validate() const;
};
struct GetItemOutput {
  std::optional<dynamodb::ConsumedCapacity> ConsumedCapacity;
  AttributeMap Item;  // empty when there is none
};

// Writes a whole item, replacing one that has the same key, so attributes not listed in Item do
// not survive.
struct PutItemInput {
  std::string ConditionExpression;
  std::string ConditionalOperator;
  std::map<std::string, ExpectedAttributeValue> Expected;
  ExpressionAttributeNameMap ExpressionAttributeNames;
  // Maps placeholders such as ":v" to values used in the expressions.
  AttributeMap ExpressionAttributeValues;
  // Validation wants at least one attribute; it cannot tell whether the table's key attributes are
  // among them.
  AttributeMap Item;
  std::string ReturnConsumedCapacity;
  std::string ReturnItemCollectionMetrics;
  std::string ReturnValues;
  std::string TableName;
  Error Validate() const;
};
struct PutItemOutput {
  // What appears here depends on the request's ReturnValues, so empty does not mean that the write
  // failed.
  AttributeMap Attributes;
  std::optional<dynamodb::ConsumedCapacity> ConsumedCapacity;
  std::optional<dynamodb::ItemCollectionMetrics> ItemCollectionMetrics;
};

struct UpdateItemInput {
  std::map<std::string, AttributeValueUpdate> AttributeUpdates;
  std::string ConditionExpression;
  std::string ConditionalOperator;
  std::map<std::string, ExpectedAttributeValue> Expected;
  ExpressionAttributeNameMap ExpressionAttributeNames;
  AttributeMap ExpressionAttributeValues;
  AttributeMap Key;
  std::string ReturnConsumedCapacity;
  std::string ReturnItemCollectionMetrics;
  std::string ReturnValues;
  std::string TableName;
  // Optional, unlike the other texts, so present but empty differs from absent. Validation ignores
  // it, as AttributeUpdates is the alternative way to state the changes.
  std::optional<std::string> UpdateExpression;
  Error Validate() const;
};
struct UpdateItemOutput {
  AttributeMap Attributes;
  std::optional<dynamodb::ConsumedCapacity> ConsumedCapacity;
  std::optional<dynamodb::ItemCollectionMetrics> ItemCollectionMetrics;
};

// Key and TableName are required; a condition may be given in either the expression or the older
// Expected form.
struct DeleteItemInput {
  std::string ConditionExpression;
  std::string ConditionalOperator;
  std::map<std::string, ExpectedAttributeValue> Expected;
  ExpressionAttributeNameMap ExpressionAttributeNames;
  AttributeMap ExpressionAttributeValues;
  AttributeMap Key;
  std::string ReturnConsumedCapacity;
  std::string ReturnItemCollectionMetrics;
  std::string ReturnValues;
  std::string TableName;
  Error Validate() const;
};
struct DeleteItemOutput {
  AttributeMap Attributes;
  std::optional<dynamodb::ConsumedCapacity> ConsumedCapacity;
  std::optional<dynamodb::ItemCollectionMetrics> ItemCollectionMetrics;
};

// ---- batches ----

struct KeysAndAttributes {
  std::vector<std::string> AttributesToGet;
  std::optional<bool> ConsistentRead;
  ExpressionAttributeNameMap ExpressionAttributeNames;
  // Each map is the full key of one item. A table listed with no keys fails validation.
  std::vector<AttributeMap> Keys;
  std::string ProjectionExpression;
};

// Keyed by table name, so a table can appear once, with its options shared by all its keys.
struct BatchGetItemInput {
  std::map<std::string, KeysAndAttributes> RequestItems;
  std::string ReturnConsumedCapacity;
  Error Validate() const;
};
struct BatchGetItemOutput {
  std::vector<dynamodb::ConsumedCapacity> ConsumedCapacity;
  std::map<std::string, std::vector<AttributeMap>> Responses;
  // Has the type of the request's RequestItems, so leftovers can be assigned to a new input and
  // sent again. A call can succeed and still leave some here, so check it.
  std::map<std::string, KeysAndAttributes> UnprocessedKeys;
};

struct PutRequest {
  AttributeMap Item;
};
struct DeleteRequest {
  AttributeMap Key;
};
// One write, expressed by setting one of the two members. Validation checks whichever is set and
// does not enforce the choice.
struct WriteRequest {
  std::optional<dynamodb::DeleteRequest> DeleteRequest;
  std::optional<dynamodb::PutRequest> PutRequest;
};

struct BatchWriteItemInput {
  std::map<std::string, std::vector<WriteRequest>> RequestItems;
  std::string ReturnConsumedCapacity;
  std::string ReturnItemCollectionMetrics;
  Error Validate() const;
};
struct BatchWriteItemOutput {
  std::vector<dynamodb::ConsumedCapacity> ConsumedCapacity;
  std::map<std::string, std::vector<dynamodb::ItemCollectionMetrics>> ItemCollectionMetrics;
  // Has the same type as RequestItems in the input, so what was not written can be resubmitted
  // directly.
  std::map<std::string, std::vector<WriteRequest>> UnprocessedItems;
};

// ---- transactions ----

struct ConditionCheck {
  // Mandatory, since checking a condition without writing is this record's whole purpose; in the
  // other three actions it may be empty.
  std::string ConditionExpression;
  ExpressionAttributeNameMap ExpressionAttributeNames;
  AttributeMap ExpressionAttributeValues;
  AttributeMap Key;
  std::string ReturnValuesOnConditionCheckFailure;
  std::string TableName;
};
struct Put {
  std::string ConditionExpression;
  ExpressionAttributeNameMap ExpressionAttributeNames;
  AttributeMap ExpressionAttributeValues;
  AttributeMap Item;
  std::string ReturnValuesOnConditionCheckFailure;
  std::string TableName;
};
struct Update {
  std::string ConditionExpression;
  ExpressionAttributeNameMap ExpressionAttributeNames;
  AttributeMap ExpressionAttributeValues;
  AttributeMap Key;
  std::string ReturnValuesOnConditionCheckFailure;
  std::string TableName;
  // A plain, required text here, in contrast to the optional one in UpdateItemInput; transactions
  // have no AttributeUpdates form to fall back on.
  std::string UpdateExpression;
};
struct Delete {
  std::string ConditionExpression;
  ExpressionAttributeNameMap ExpressionAttributeNames;
  AttributeMap ExpressionAttributeValues;
  AttributeMap Key;
  std::string ReturnValuesOnConditionCheckFailure;
  std::string TableName;
};
// One step of a write transaction, its kind given by the member that is set.
struct TransactWriteItem {
  std::optional<dynamodb::ConditionCheck> ConditionCheck;
  std::optional<dynamodb::Delete> Delete;
  std::optional<dynamodb::Put> Put;
  std::optional<dynamodb::Update> Update;
};

struct TransactWriteItemsInput {
  // Makes a retry idempotent: the service recognises a repeated request by the same token and does
  // not apply it twice.
  std::string ClientRequestToken;
  std::string ReturnConsumedCapacity;
  std::string ReturnItemCollectionMetrics;
  std::vector<TransactWriteItem> TransactItems;
  Error Validate() const;
};
struct TransactWriteItemsOutput {
  std::vector<dynamodb::ConsumedCapacity> ConsumedCapacity;
  std::map<std::string, std::vector<dynamodb::ItemCollectionMetrics>> ItemCollectionMetrics;
};

struct Get {
  ExpressionAttributeNameMap ExpressionAttributeNames;
  AttributeMap Key;
  std::string ProjectionExpression;
  std::string TableName;
};
// Wraps a single optional so that a missing Get can be reported by its index.
struct TransactGetItem {
  std::optional<dynamodb::Get> Get;
};
struct TransactGetItemsInput {
  std::string ReturnConsumedCapacity;
  std::vector<TransactGetItem> TransactItems;
  Error Validate() const;
};
struct ItemResponse {
  AttributeMap Item;
};
struct TransactGetItemsOutput {
  // Answers stand in the order of the request's TransactItems, so match them by position; an item
  // that was not found leaves its Item empty.
  std::vector<ItemResponse> Responses;
};

// One reason of a cancelled transaction, per element of the request.
struct CancellationReason {
  // An element that did not cause the cancellation still has an entry, with the code "None", which
  // keeps positions aligned with the request.
  std::string Code;
  AttributeMap Item;
  std::string Message;
};

// The payload of the transaction-cancelled error; also a ServiceError
// (code "TransactionCanceledException") for AsError.
struct TransactionCanceledException;

// The transaction-cancelled error: code "TransactionCanceledException".
Error NewTransactionCanceledException(std::string message, std::vector<CancellationReason> reasons);
// Its reasons, when err is (or wraps) one.
const std::vector<CancellationReason>* CancellationReasons(const Error& err);

// ---- query and scan ----

struct Condition {
  // The operands, whose number depends on the operator: BETWEEN takes two, for example. Validation
  // requires the operator but does not count these.
  std::vector<AttributeValue> AttributeValueList;
  std::string ComparisonOperator;
};

struct QueryInput {
  std::vector<std::string> AttributesToGet;
  std::string ConditionalOperator;
  std::optional<bool> ConsistentRead;
  // Copy LastEvaluatedKey of the previous answer here to get the next page; empty starts at the
  // beginning.
  AttributeMap ExclusiveStartKey;
  ExpressionAttributeNameMap ExpressionAttributeNames;
  AttributeMap ExpressionAttributeValues;
  std::string FilterExpression;
  std::string IndexName;
  std::string KeyConditionExpression;
  // The older counterpart of KeyConditionExpression. Validation requires neither, but each entry
  // given must have an operator.
  std::map<std::string, Condition> KeyConditions;
  // Bounds the items examined, not those returned, so a filter can leave a page with fewer items
  // than this.
  std::optional<int64_t> Limit;
  std::string ProjectionExpression;
  std::map<std::string, Condition> QueryFilter;
  std::string ReturnConsumedCapacity;
  // Absent means ascending order; false has to be distinguishable, as it asks for descending.
  std::optional<bool> ScanIndexForward;
  std::string Select;
  std::string TableName;
  Error Validate() const;
};
struct QueryOutput {
  std::optional<dynamodb::ConsumedCapacity> ConsumedCapacity;
  // Counts items after filtering, whereas ScannedCount counts them before. With 10 examined and 3
  // kept, they are 3 and 10.
  std::optional<int64_t> Count;
  std::vector<AttributeMap> Items;
  // The end of the results is marked by this being empty, not by Items being empty: a filter may
  // drop a whole page while more remain.
  AttributeMap LastEvaluatedKey;
  std::optional<int64_t> ScannedCount;
};

struct ScanInput {
  std::vector<std::string> AttributesToGet;
  std::string ConditionalOperator;
  std::optional<bool> ConsistentRead;
  AttributeMap ExclusiveStartKey;
  ExpressionAttributeNameMap ExpressionAttributeNames;
  AttributeMap ExpressionAttributeValues;
  std::string FilterExpression;
  std::string IndexName;
  std::optional<int64_t> Limit;
  std::string ProjectionExpression;
  std::string ReturnConsumedCapacity;
  std::map<std::string, Condition> ScanFilter;
  // Counted from zero, so 0 is a real segment and must differ from absent. Four parallel workers
  // use 0 to 3, each with TotalSegments 4.
  std::optional<int64_t> Segment;
  std::string Select;
  std::string TableName;
  std::optional<int64_t> TotalSegments;
  Error Validate() const;
};
struct ScanOutput {
  std::optional<dynamodb::ConsumedCapacity> ConsumedCapacity;
  std::optional<int64_t> Count;
  std::vector<AttributeMap> Items;
  // In a parallel scan this belongs to one segment, so each worker continues with its own key.
  AttributeMap LastEvaluatedKey;
  std::optional<int64_t> ScannedCount;
};

// ---- the client interface ----

// A page function: the answer, whether it is the last page; returns whether to go on.
using ListTablesPageFn = std::function<bool(const ListTablesOutput&, bool lastPage)>;
using QueryPageFn = std::function<bool(const QueryOutput&, bool lastPage)>;
using ScanPageFn = std::function<bool(const ScanOutput&, bool lastPage)>;

// Purely abstract, so code written against it can run on any implementation, including a test
// double. Single calls return a Result with the answer or an Error; page calls return just an
// Error, as the answers go to the callback. Many operations come with and without a Context,
// though some exist in one form alone.
class DynamoDBAPI {
 public:
  // Virtual so that deleting an implementation through a DynamoDBAPI pointer runs its own
  // destructor.
  virtual ~DynamoDBAPI() = default;

  virtual Result<CreateTableOutput> CreateTable(const CreateTableInput& in) = 0;
  virtual Result<CreateTableOutput> CreateTableWithContext(const Context& ctx, const CreateTableInput& in) = 0;
  virtual Result<DescribeTableOutput> DescribeTable(const DescribeTableInput& in) = 0;
  virtual Result<DescribeTableOutput> DescribeTableWithContext(const Context& ctx, const DescribeTableInput& in) = 0;
  virtual Result<UpdateTableOutput> UpdateTable(const UpdateTableInput& in) = 0;
  virtual Result<UpdateTableOutput> UpdateTableWithContext(const Context& ctx, const UpdateTableInput& in) = 0;
  virtual Result<DeleteTableOutput> DeleteTable(const DeleteTableInput& in) = 0;
  virtual Result<DeleteTableOutput> DeleteTableWithContext(const Context& ctx, const DeleteTableInput& in) = 0;
  virtual Result<ListTablesOutput> ListTables(const ListTablesInput& in) = 0;
  // The callback returns false to stop early; the returned Error is the place to learn of failure,
  // since the callback receives answers alone.
  virtual Error ListTablesPages(const ListTablesInput& in, const ListTablesPageFn& fn) = 0;
  virtual Error ListTablesPagesWithContext(const Context& ctx, const ListTablesInput& in,
                                           const ListTablesPageFn& fn) = 0;
  virtual Result<ListTagsOfResourceOutput> ListTagsOfResource(const ListTagsOfResourceInput& in) = 0;
  virtual Result<TagResourceOutput> TagResource(const TagResourceInput& in) = 0;
  virtual Result<UntagResourceOutput> UntagResource(const UntagResourceInput& in) = 0;
  virtual Result<DescribeTimeToLiveOutput> DescribeTimeToLiveWithContext(const Context& ctx,
                                                                         const DescribeTimeToLiveInput& in) = 0;
  virtual Result<UpdateTimeToLiveOutput> UpdateTimeToLiveWithContext(const Context& ctx,
                                                                     const UpdateTimeToLiveInput& in) = 0;

  virtual Result<GetItemOutput> GetItem(const GetItemInput& in) = 0;
  virtual Result<GetItemOutput> GetItemWithContext(const Context& ctx, const GetItemInput& in) = 0;
  virtual Result<PutItemOutput> PutItem(const PutItemInput& in) = 0;
  virtual Result<PutItemOutput> PutItemWithContext(const Context& ctx, const PutItemInput& in) = 0;
  virtual Result<UpdateItemOutput> UpdateItem(const UpdateItemInput& in) = 0;
  virtual Result<UpdateItemOutput> UpdateItemWithContext(const Context& ctx, const UpdateItemInput& in) = 0;
  virtual Result<DeleteItemOutput> DeleteItem(const DeleteItemInput& in) = 0;
  virtual Result<DeleteItemOutput> DeleteItemWithContext(const Context& ctx, const DeleteItemInput& in) = 0;
  virtual Result<BatchGetItemOutput> BatchGetItem(const BatchGetItemInput& in) = 0;
  virtual Result<BatchGetItemOutput> BatchGetItemWithContext(const Context& ctx, const BatchGetItemInput& in) = 0;
  virtual Result<BatchWriteItemOutput> BatchWriteItem(const BatchWriteItemInput& in) = 0;
  virtual Result<BatchWriteItemOutput> BatchWriteItemWithContext(const Context& ctx,
                                                                 const BatchWriteItemInput& in) = 0;
  // When such a call fails, pass its error to CancellationReasons to learn which elements were at
  // fault; null there means another kind of failure.
  virtual Result<TransactWriteItemsOutput> TransactWriteItems(const TransactWriteItemsInput& in) = 0;
  virtual Result<TransactWriteItemsOutput> TransactWriteItemsWithContext(const Context& ctx,
                                                                         const TransactWriteItemsInput& in) = 0;
  virtual Result<TransactGetItemsOutput> TransactGetItemsWithContext(const Context& ctx,
                                                                     const TransactGetItemsInput& in) = 0;

  virtual Result<QueryOutput> Query(const QueryInput& in) = 0;
  virtual Result<QueryOutput> QueryWithContext(const Context& ctx, const QueryInput& in) = 0;
  // Unlike Query, which hands back one page with its LastEvaluatedKey, this delivers pages to fn.
  virtual Error QueryPages(const QueryInput& in, const QueryPageFn& fn) = 0;
  virtual Error QueryPagesWithContext(const Context& ctx, const QueryInput& in, const QueryPageFn& fn) = 0;
  virtual Result<ScanOutput> Scan(const ScanInput& in) = 0;
  virtual Result<ScanOutput> ScanWithContext(const Context& ctx, const ScanInput& in) = 0;
  virtual Error ScanPages(const ScanInput& in, const ScanPageFn& fn) = 0;
  virtual Error ScanPagesWithContext(const Context& ctx, const ScanInput& in, const ScanPageFn& fn) = 0;
  // A request that, once sent, fills the answer record.
  virtual std::pair<std::shared_ptr<request::Request>, std::shared_ptr<ScanOutput>> ScanRequest(
      const ScanInput& in) = 0;
};

}  // namespace awssdk::dynamodb
