/*
 * Drives the item operations of a DynamoDB-style store that keeps its data in PostgreSQL, checking
 * both the service's answers and what the database holds afterwards. The fixture makes table
 * orders, keyed by a text id and a number seq, and the tests call the handle kv_ on it, one by
 * one, in batches and in transactions. Keys live in columns and the other attributes in one JSON
 * column, so results can be read through Get, through the raw column or from the recorded SQL.
 * Refusal tests walk tables of cases and read the data again to show that nothing was written. The
 * last tests add threads, a second handle and a statement observer that acts in the middle of an
 * operation; their threads are joined before shared results are read.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <thread>

#include "aws/dynamodb/kv_fixture.h"

namespace tarqo::aws::dynamodb {
namespace {

using testing::AV;
using testing::Code;
using testing::KVTest;
using testing::N;
using testing::S;

// The message of a cloud error, else the error's text.
std::string MessageOf(const Error& err) {
  // Gives null for an error that carries no service answer, so a plain error still yields a text
  // to compare and print.
  auto info = awssdk::AsError(err);
  return info ? info->message : err.Message();
}

// Compares whole statements, so the text must be the full SQL with its $n placeholders; a fragment
// does not match.
bool Has(const std::vector<std::string>& statements, const std::string& text) {
  return std::find(statements.begin(), statements.end(), text) != statements.end();
}

// Gives each test a fresh orders table with a two-part key, plus shorthands that fill in the table
// name and a fixed set of placeholders. Tests that need other placeholders or tables build their
// requests themselves.
class ItemTest : public KVTest {
 protected:
  void SetUp() override {
    KVTest::SetUp();
    MakeTable("orders", "id", "S", "seq", "N");
    // Reading the record also empties it. Dropping the statements of the table creation here lets
    // a test compare the SQL of its own first operation exactly.
    Statements();
  }

  // Builds a full primary key of orders. As the key attributes alone also make a valid item, the
  // tests use it as the smallest body for a put, too.
  static AttributeMap Key(const std::string& id, int64_t seq) { return {{"id", S(id)}, {"seq", N(seq)}}; }

  // Table "scores" keyed by a text id, with index ByPoints on a number.
  bool MakeScores() {
    // Returns whether the table was created, so callers assert on it before they use the indexes.
    // The table has no range key: an item is named by its id alone.
    sdk::CreateTableInput table;
    table.TableName = "scores";
    table.KeySchema = {{"id", "HASH"}};
    table.AttributeDefinitions = {{"id", "S"}, {"pts", "N"}, {"tag", "S"}, {"bin", "B"}};
    table.GlobalSecondaryIndexes.push_back({"ByPoints", {{"pts", "HASH"}}, sdk::Projection{}, {}});
    // A text and a bytes key in one index give the refusal tests a place for an empty text and for
    // empty bytes, which the numeric index cannot show.
    table.GlobalSecondaryIndexes.push_back({"ByTag", {{"tag", "HASH"}, {"bin", "RANGE"}}, sdk::Projection{}, {}});
    return kv_->CreateTable(table).ok();
  }

  // An empty condition makes this a plain put. The same names and value go along whatever the
  // condition uses, so these tests also rely on unused placeholders being accepted by PutItem.
  Result<sdk::PutItemOutput> PutIf(AttributeMap item, std::string condition, std::string returnValues = "") {
    sdk::PutItemInput in;
    in.TableName = "orders";
    in.Item = std::move(item);
    in.ConditionExpression = std::move(condition);
    in.ExpressionAttributeNames = {{"#i", "id"}, {"#a", "a"}};
    in.ExpressionAttributeValues = {{":one", N(1)}};
    in.ReturnValues = std::move(returnValues);
    return kv_->PutItem(in);
  }

  // The placeholders include both key attributes, #i and #s, so that a test can try to change the
  // key. As in PutIf, those an expression does not use are sent as well.
  Result<sdk::UpdateItemOutput> Update(AttributeMap key, std::string expr, std::string returnValues = "") {
    sdk::UpdateItemInput in;
    in.TableName = "orders";
    in.Key = std::move(key);
    in.UpdateExpression = std::move(expr);
    in.ExpressionAttributeNames = {{"#a", "a"}, {"#b", "b"}, {"#c", "c"}, {"#i", "id"}, {"#s", "seq"}};
    in.ExpressionAttributeValues = {{":one", N(1)}, {":x", S("x")}};
    in.ReturnValues = std::move(returnValues);
    return kv_->UpdateItem(in);
  }

  // The ATTRIBUTES column of every row, as the server prints it.
  std::vector<std::string> Columns() {
    // Goes to the table directly, past the item operations, so it shows what was really stored.
    // Sorting by both key columns makes the order of the rows fixed and the result comparable as a
    // list.
    auto rows = kv_->db()->SqlDb()->Exec(ctx_, "SELECT ATTRIBUTES::text FROM T_orders ORDER BY P_id, S_seq");
    EXPECT_TRUE(rows.ok()) << rows.error().Message();
    std::vector<std::string> out;
    // EXPECT_TRUE does not stop the test, so the loop tests rows.ok() itself; a failed query is
    // reported above and gives an empty list.
    for (size_t i = 0; rows.ok() && i < rows->Size(); i++) out.emplace_back(rows->Text(i, 0));
    return out;
  }
};

TEST_F(ItemTest, PutStatementsAndStoredForm) {
  Put("orders", {{"id", S("k")}, {"seq", N(1)}, {"l", AV::OfL({})}, {"m", AV::OfM({{"e", AV::OfB("")}})}});
  // Taken before Get or Columns is called, as a later read through the handle could add statements
  // of its own to the record.
  auto statements = Statements();
  // The order matters. The SELECT with FOR UPDATE locks a row that is already there; for a new key
  // there is none to lock, so ON CONFLICT DO NOTHING covers a rival writer that inserts in
  // between. The savepoint comes first so that such a lost insert can be undone and tried again,
  // as LostInsertIsRetried shows.
  std::vector<std::string> want{
      "SAVEPOINT SP1",
      "SELECT DESCRIPTION FROM SCHEMA WHERE NAME = $1",
      "SELECT P_id, S_seq, ATTRIBUTES FROM T_orders WHERE P_id = $1 AND S_seq = $2 FOR UPDATE",
      "INSERT INTO T_orders(P_id, S_seq, ATTRIBUTES) VALUES($1, $2, $3) ON CONFLICT (P_id, S_seq) DO NOTHING",
      "RELEASE SAVEPOINT SP1",
  };
  EXPECT_EQ(statements, want);
  // The keys live only in their columns; empty containers keep their type.
  EXPECT_EQ(Columns(), (std::vector<std::string>{R"({"l": {"L": []}, "m": {"M": {"e": {"B": ""}}}})"}));
  // Get has to put the item together from both places: l and m come from the JSON column, while
  // seq comes from its key column and must again be a number attribute.
  AttributeMap got = Get("orders", Key("k", 1));
  EXPECT_EQ(got["l"], AV::OfL({}));
  EXPECT_EQ(got["m"], AV::OfM({{"e", AV::OfB("")}}));
  EXPECT_EQ(got["seq"], N(1));

  // A second put replaces the row: a DELETE comes before the INSERT.
  Put("orders", {{"id", S("k")}, {"seq", N(1)}, {"a", N(2)}});
  EXPECT_TRUE(Has(Statements(), "DELETE FROM T_orders WHERE P_id = $1 AND S_seq = $2"));
  // Attributes l and m of the first put are gone: a put replaces the whole item and does not merge
  // into it.
  EXPECT_EQ(Columns(), (std::vector<std::string>{R"({"a": {"N": "2"}})"}));
}

// Runs one key through a create, a refused overwrite, a conditional replace and an unconditional
// put, and checks what each hands back.
TEST_F(ItemTest, PutConditionsAndOldValues) {
  AttributeMap item = Key("k", 1);
  item["a"] = N(1);
  auto first = PutIf(item, "attribute_not_exists(#i)", "ALL_OLD");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // ALL_OLD returns the item that was replaced, and the key was new, so there is nothing to
  // return.
  EXPECT_TRUE(first->Attributes.empty());

  AttributeMap other = Key("k", 1);
  other["a"] = N(2);
  auto refused = PutIf(other, "attribute_not_exists(#i)");
  EXPECT_EQ(Code(refused.error()), "ConditionalCheckFailedException");
  // A failed condition is told by its code alone; the message stays empty.
  EXPECT_EQ(awssdk::AsError(refused.error())->message, "");
  EXPECT_EQ(Get("orders", Key("k", 1))["a"], N(1));

  auto replaced = PutIf(other, "#a = :one", "ALL_OLD");
  ASSERT_TRUE(replaced.ok()) << replaced.error().Message();
  // The condition saw the stored a of 1, not the new value 2, and the old item comes back whole,
  // key attributes included.
  EXPECT_EQ(replaced->Attributes, item);
  EXPECT_EQ(Get("orders", Key("k", 1))["a"], N(2));
  EXPECT_TRUE(PutIf(other, "", "NONE")->Attributes.empty());
  // An expression that does not parse fails differently from a condition that is false: the
  // parser's text sits in the cause of the error, so the test looks there and not at the outer
  // message.
  EXPECT_EQ(PutIf(other, "#a = ", "").error().Cause().Message(), "invalid path");
}

TEST_F(ItemTest, KeyChecks) {
  // A value with none of its type members set, which is a different case from an explicit NULL and
  // from a missing attribute.
  AV noMember;
  struct Case {
    AttributeMap key;
    std::string want;
  } cases[] = {
      {{{"id", S("k")}}, "Invalid key (attribute missing)"},
      {{{"id", AV::OfNULL(false)}, {"seq", N(1)}}, "Invalid key (attribute has NULL value)"},
      {{{"id", noMember}, {"seq", N(1)}}, "Invalid key (attribute id has no value)"},
      {{{"id", N(1)}, {"seq", N(1)}}, "Invalid key (attribute id is not a string)"},
      {{{"id", S("k")}, {"seq", S("1")}}, "Invalid key (attribute seq is not a number)"},
      {{{"id", S("k")}, {"seq", N("1.5")}}, "non-integer key: 1.5"},
  };
  // These key faults are answered as InternalError, with the exact reason in the cause. The last
  // case is a valid number, 1.5, but the key column takes integers.
  for (const auto& c : cases) {
    sdk::GetItemInput get;
    get.TableName = "orders";
    get.Key = c.key;
    auto r = kv_->GetItem(get);
    EXPECT_EQ(Code(r.error()), "InternalError");
    EXPECT_EQ(r.error().Cause().Message(), c.want);
  }
  sdk::PutItemInput put;
  put.TableName = "orders";
  // A set must have members, so the empty one is refused although the key is sound. Columns at the
  // end of the test shows that this put stored nothing.
  put.Item = {{"id", S("k")}, {"seq", N(1)}, {"set", AV::OfSS({})}};
  EXPECT_EQ(Code(kv_->PutItem(put).error()), "ValidationException");
  sdk::GetItemInput get;
  get.TableName = "orders";
  get.Key = Key("k", 1);
  get.AttributesToGet = {"a"};
  EXPECT_EQ(awssdk::AsError(kv_->GetItem(get).error())->message, "AttributesToGet not supported");
  // Has to be cleared, or the next call would fail on the unsupported parameter and not on the
  // unknown table.
  get.AttributesToGet.clear();
  get.TableName = "nope";
  EXPECT_EQ(Code(kv_->GetItem(get).error()), "ResourceNotFoundException");
  // A one-letter name is already malformed as a parameter, so the answer differs from that for the
  // well-formed but unknown name above.
  get.TableName = "x";
  EXPECT_EQ(awssdk::AsError(kv_->GetItem(get).error())->message, "1 validation error(s) found.");
  EXPECT_TRUE(Columns().empty());
}

// An update of a key with no item creates the item. The cases show what each ReturnValues mode
// answers then: the old modes have nothing to give, ALL_NEW gives the key too, and UPDATED_NEW
// gives just the attribute that was set.
TEST_F(ItemTest, UpdateCreatesMissingItems) {
  struct Case {
    std::string returnValues;
    AttributeMap want;
  } cases[] = {
      {"ALL_OLD", {}},
      {"UPDATED_OLD", {}},
      {"ALL_NEW", {{"id", S("k")}, {"seq", N(1)}, {"a", N(1)}}},
      {"UPDATED_NEW", {{"a", N(1)}}},
  };
  // Each case takes the next seq, so that its key is still missing when the update runs; with one
  // shared key, the second case would find the item of the first.
  int64_t seq = 1;
  for (const auto& c : cases) {
    auto r = Update(Key("k", seq), "SET #a = :one", c.returnValues);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    AttributeMap want = c.want;
    // The table of cases writes seq as 1 for ALL_NEW, but that case runs third, on key 3, so the
    // expected value is replaced by N(3). The other cases expect no key attributes and stay as
    // they are.
    if (want.count("seq")) want["seq"] = N(seq);
    EXPECT_EQ(r->Attributes, want) << c.returnValues;
    // The item is id, seq and a, whichever return mode was asked for.
    EXPECT_EQ(Get("orders", Key("k", seq)).size(), 3u);
    seq++;
  }
}

TEST_F(ItemTest, UpdateReturnsOldValuesOfWhatItTouched) {
  Put("orders", {{"id", S("k")}, {"seq", N(1)}, {"a", N(5)}, {"c", S("c")}, {"d", S("d")}});
  auto r = Update(Key("k", 1), "SET #a = :one, #b = :x REMOVE #c", "UPDATED_OLD");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The old values of the touched attributes: a was 5 and c was "c". The update also touched b,
  // but it did not exist before and so is left out; d existed but was not touched.
  EXPECT_EQ(r->Attributes, (AttributeMap{{"a", N(5)}, {"c", S("c")}}));
  EXPECT_EQ(Get("orders", Key("k", 1)),
            (AttributeMap{{"id", S("k")}, {"seq", N(1)}, {"a", N(1)}, {"b", S("x")}, {"d", S("d")}}));
  // ADD works on the stored number: a was set to 1 above, ALL_OLD reports that 1, and the item
  // then holds 1 + 1 = 2.
  auto counted = Update(Key("k", 1), "ADD #a :one", "ALL_OLD");
  EXPECT_EQ(counted->Attributes["a"], N(1));
  EXPECT_EQ(Get("orders", Key("k", 1))["a"], N(2));
}

// Key attributes cannot be changed by any of SET, REMOVE and ADD, and the older request parameters
// are refused by name.
TEST_F(ItemTest, UpdateRefusals) {
  Put("orders", {{"id", S("k")}, {"seq", N(1)}, {"a", N(1)}});
  for (const char* expr : {"SET #i = :x", "REMOVE #s", "ADD #s :one", "SET #a = :one, #s = :one"}) {
    // Key 1 exists and key 2 does not. The refusal must be the same for both, and for key 2 it
    // must come before the update creates an item.
    for (int64_t seq : {1, 2}) {
      auto r = Update(Key("k", seq), expr);
      ASSERT_FALSE(r.ok()) << expr;
      EXPECT_EQ(Code(r.error()), "ValidationException") << expr;
      EXPECT_TRUE(awssdk::AsError(r.error())->message.starts_with("Cannot update attribute "));
    }
  }
  EXPECT_EQ(awssdk::AsError(Update(Key("k", 1), "SET #i = :x").error())->message,
            "Cannot update attribute id. This attribute is part of the key");
  EXPECT_EQ(Columns().size(), 1u);  // nothing created, nothing changed
  EXPECT_EQ(Get("orders", Key("k", 1))["a"], N(1));

  sdk::UpdateItemInput in;
  in.TableName = "orders";
  in.Key = Key("k", 1);
  in.ConditionalOperator = "AND";
  EXPECT_EQ(awssdk::AsError(kv_->UpdateItem(in).error())->message, "ConditionalOperator not supported");
  // Cleared so that the next request shows the refusal of Expected by itself.
  in.ConditionalOperator.clear();
  in.Expected["a"] = {};
  EXPECT_EQ(awssdk::AsError(kv_->UpdateItem(in).error())->message, "Expected not supported");
  // Expected is still set from the step before, so the answer also fixes an order:
  // AttributeUpdates is reported ahead of Expected.
  in.AttributeUpdates["a"] = {};
  EXPECT_EQ(awssdk::AsError(kv_->UpdateItem(in).error())->message, "AttributeUpdates not supported");
  // The expression is well formed, but a holds a number and :x a text, so it fails only when it is
  // evaluated against the item; the reason is again in the cause.
  EXPECT_EQ(Update(Key("k", 1), "SET #a = #a + :x").error().Cause().Message(),
            "plus/minus allowed only with numbers (Number, String)");
}

TEST_F(ItemTest, DeleteItem) {
  sdk::DeleteItemInput in;
  in.TableName = "orders";
  in.Key = Key("k", 1);
  in.ReturnValues = "ALL_OLD";
  // Deleting a key that has no item is a success, not an error, and ALL_OLD then has nothing to
  // return.
  auto missing = kv_->DeleteItem(in);
  ASSERT_TRUE(missing.ok()) << missing.error().Message();
  EXPECT_TRUE(missing->Attributes.empty());

  Put("orders", {{"id", S("k")}, {"seq", N(1)}, {"a", N(1)}});
  // False for the stored a of 1, as 1 is not greater than 1, so the item must still be there for
  // the delete below with an equal sign.
  in.ConditionExpression = "#a > :one";
  in.ExpressionAttributeNames = {{"#a", "a"}};
  in.ExpressionAttributeValues = {{":one", N(1)}};
  EXPECT_EQ(Code(kv_->DeleteItem(in).error()), "ConditionalCheckFailedException");
  in.ConditionExpression = "#a = :one";
  auto deleted = kv_->DeleteItem(in);
  ASSERT_TRUE(deleted.ok());
  // ALL_OLD gives the whole deleted item: id, seq and a.
  EXPECT_EQ(deleted->Attributes.size(), 3u);
  EXPECT_TRUE(Columns().empty());
}

TEST_F(ItemTest, BatchGets) {
  Put("orders", {{"id", S("a")}, {"seq", N(1)}});
  Put("orders", {{"id", S("b")}, {"seq", N(1)}});
  sdk::BatchGetItemInput get;
  // The key "zz" has no item. It gets no placeholder in the answer and no error, so three keys
  // give two items, and "b", third in the request, is at index 1.
  get.RequestItems["orders"].Keys = {Key("a", 1), Key("zz", 1), Key("b", 1)};
  auto got = kv_->BatchGetItem(get);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->Responses["orders"].size(), 2u);
  EXPECT_EQ(got->Responses["orders"][1]["id"], S("b"));
  // One key without its seq fails the whole call, although the other keys in the batch could be
  // read.
  get.RequestItems["orders"].Keys.push_back({{"id", S("c")}});
  EXPECT_FALSE(kv_->BatchGetItem(get).ok());
}

// A batch holding a request that can never succeed is refused whole, before
// anything is written; a client resending unprocessed items would otherwise
// loop forever.
TEST_F(ItemTest, BatchWritesAreCheckedBeforeAnyWrite) {
  // The stored item is the probe for deletes: each refused batch also asks to delete it, so it
  // would be gone if a write had slipped through before the check.
  Put("orders", {{"id", S("a")}, {"seq", N(1)}});
  // A WriteRequest holds its delete first and its put second, and each request here sets one of
  // the two.
  auto put = [](AttributeMap item) { return sdk::WriteRequest{std::nullopt, sdk::PutRequest{std::move(item)}}; };
  auto del = [](AttributeMap key) { return sdk::WriteRequest{sdk::DeleteRequest{std::move(key)}, std::nullopt}; };
  struct Case {
    const char* name;
    sdk::WriteRequest bad;
    std::string code, message;
  } cases[] = {
      {"missing key attribute", put({{"id", S("bad")}}), "ValidationException",
       "The provided key element does not match the schema"},
      {"key of the wrong type", del({{"id", S("x")}, {"seq", S("1")}}), "ValidationException",
       "The provided key element does not match the schema"},
      {"number key that is no integer", put({{"id", S("x")}, {"seq", N("1.5")}}), "ValidationException",
       "The provided key element does not match the schema"},
      {"a key twice", del(Key("c", 1)), "ValidationException", "Provided list of item keys contains duplicates"},
      {"value without a member", put({{"id", S("x")}, {"seq", N(9)}, {"v", AV()}}), "ValidationException",
       "Unsupported attribute value type (Unknown)"},
  };
  for (const auto& c : cases) {
    sdk::BatchWriteItemInput write;
    // The bad request stands between good ones. If the batch were checked while it is written, the
    // put of "c" and the delete of "a" would already have happened. In the case "a key twice", the
    // bad request is sound by itself and clashes with the put of "c".
    write.RequestItems["orders"] = {put(Key("c", 1)), del(Key("a", 1)), c.bad, put(Key("d", 1))};
    auto r = kv_->BatchWriteItem(write);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(Code(r.error()), c.code) << c.name;
    EXPECT_EQ(awssdk::AsError(r.error())->message, c.message) << c.name;
    EXPECT_TRUE(Get("orders", Key("c", 1)).empty()) << c.name;
    EXPECT_EQ(Get("orders", Key("a", 1)).size(), 2u) << c.name;
  }
  sdk::BatchWriteItemInput missing;
  missing.RequestItems["orders"] = {put(Key("c", 1))};
  // The unknown table refuses the part for orders too, although that part is sound; the Get below
  // shows that "c" was not written.
  missing.RequestItems["nowhere"] = {put(Key("c", 1))};
  EXPECT_EQ(Code(kv_->BatchWriteItem(missing).error()), "ResourceNotFoundException");
  EXPECT_TRUE(Get("orders", Key("c", 1)).empty());

  // A sound batch is written whole, with nothing unprocessed.
  sdk::BatchWriteItemInput write;
  // The two puts of "d" differ in seq and so are different keys, not duplicates.
  write.RequestItems["orders"] = {put(Key("c", 1)), del(Key("a", 1)), put(Key("d", 1)), put(Key("d", 2))};
  auto written = kv_->BatchWriteItem(write);
  ASSERT_TRUE(written.ok()) << written.error().Message();
  EXPECT_TRUE(written->UnprocessedItems.empty());
  EXPECT_EQ(Get("orders", Key("c", 1)).size(), 2u);
  EXPECT_TRUE(Get("orders", Key("a", 1)).empty());
  EXPECT_EQ(Get("orders", Key("d", 2)).size(), 2u);
}

// Keys are what they say: a NUL would be cut by the key columns (so "a\0"
// would name "a"), and a Key naming other attributes names no item. Every
// operation that takes a key refuses both and changes nothing.
TEST_F(ItemTest, KeysAreWhatTheySay) {
  const AttributeMap kept{{"id", S("a")}, {"seq", N(1)}, {"v", S("kept")}};
  Put("orders", kept);
  // Names the stored item and adds one attribute too many; the next one does the same for a key
  // that has no item, so that an update would have to create it.
  AttributeMap extra = Key("a", 1);
  extra["extra"] = S("x");
  AttributeMap missing = Key("b", 1);
  missing["extra"] = S("x");
  // The length is given because a string made from the literal alone would stop at the NUL and
  // name "a", the item stored above.
  const AttributeMap nul = Key(std::string("a\0", 2), 1);
  const std::string nulMessage =
      "One or more parameter values were invalid: the key attribute id holds a NUL character, which a stored "
      "text cannot hold";
  const std::string schema = "The provided key element does not match the schema";
  auto get = [&](AttributeMap key) {
    sdk::GetItemInput in;
    in.TableName = "orders";
    in.Key = std::move(key);
    return kv_->GetItem(in).error();
  };
  auto update = [&](AttributeMap key) {
    sdk::UpdateItemInput in;
    in.TableName = "orders";
    in.Key = std::move(key);
    // Writes a value other than "kept", so that an update that got through would show in the
    // comparison after each case.
    in.UpdateExpression = "SET #v = :x";
    in.ExpressionAttributeNames = {{"#v", "v"}};
    in.ExpressionAttributeValues = {{":x", S("changed")}};
    return kv_->UpdateItem(in).error();
  };
  auto del = [&](AttributeMap key) {
    sdk::DeleteItemInput in;
    in.TableName = "orders";
    in.Key = std::move(key);
    return kv_->DeleteItem(in).error();
  };
  auto transact = [&](sdk::TransactWriteItem t) {
    sdk::TransactWriteItemsInput in;
    in.TransactItems = {std::move(t)};
    return kv_->TransactWriteItems(in).error();
  };
  struct Case {
    const char* name;
    // The operation is stored and not run while the table is built. Each one thus runs inside the
    // loop, with the stored item compared right after it, and the case that changed something can
    // be named.
    std::function<Error()> op;
    std::string message;
  } cases[] = {
      {"put of a NUL key", [&] { return PutIf(nul, "").error(); }, nulMessage},
      {"get of a NUL key", [&] { return get(nul); }, nulMessage},
      {"delete of a NUL key", [&] { return del(nul); }, nulMessage},
      {"get with another attribute", [&] { return get(extra); }, schema},
      {"update with another attribute", [&] { return update(extra); }, schema},
      {"update creating with another attribute", [&] { return update(missing); }, schema},
      {"delete with another attribute", [&] { return del(extra); }, schema},
      {"batch get with another attribute",
       [&] {
         sdk::BatchGetItemInput in;
         // A good key stands before the bad one: one bad key refuses the whole batch read.
         in.RequestItems["orders"].Keys = {Key("a", 1), extra};
         return kv_->BatchGetItem(in).error();
       },
       schema},
      {"batch delete with another attribute",
       [&] {
         sdk::BatchWriteItemInput in;
         sdk::WriteRequest w;
         w.DeleteRequest = sdk::DeleteRequest{extra};
         in.RequestItems["orders"] = {w};
         return kv_->BatchWriteItem(in).error();
       },
       schema},
      {"batch put of a NUL key",
       [&] {
         sdk::BatchWriteItemInput in;
         sdk::WriteRequest w;
         w.PutRequest = sdk::PutRequest{nul};
         in.RequestItems["orders"] = {w};
         return kv_->BatchWriteItem(in).error();
       },
       nulMessage},
      {"transaction update with another attribute",
       [&] {
         sdk::TransactWriteItem t;
         // The members are filled by position: condition, names, values and key come first, then
         // the table name, and the update expression is last.
         t.Update = sdk::Update{"", {{"#v", "v"}}, {{":x", S("changed")}}, extra, "", "orders", "SET #v = :x"};
         return transact(t);
       },
       schema},
      {"transaction delete with another attribute",
       [&] {
         sdk::TransactWriteItem t;
         t.Delete = sdk::Delete{"", {}, {}, extra, "", "orders"};
         return transact(t);
       },
       schema},
      {"transaction check with another attribute",
       [&] {
         sdk::TransactWriteItem t;
         // The condition itself holds for the stored item, which has v, so a refusal can come only
         // from the extra attribute in the key.
         t.ConditionCheck = sdk::ConditionCheck{"attribute_exists(#v)", {{"#v", "v"}}, {}, extra, "", "orders"};
         return transact(t);
       },
       schema},
      {"query of a NUL key",
       [&] {
         sdk::QueryInput in;
         in.TableName = "orders";
         in.KeyConditionExpression = "#i = :i";
         in.ExpressionAttributeNames = {{"#i", "id"}};
         // In a query the text comes in through a placeholder, so the message names the value :i
         // and not the attribute id.
         in.ExpressionAttributeValues = {{":i", S(std::string("a\0", 2))}};
         return kv_->Query(in).error();
       },
       "One or more parameter values were invalid: the value :i holds a NUL character, which a stored text "
       "cannot hold"},
  };
  for (const auto& c : cases) {
    // An operation that succeeded would give an error with an empty code, so the next check also
    // fails when nothing was refused.
    Error err = c.op();
    EXPECT_EQ(Code(err), "ValidationException") << c.name << ": " << err.Message();
    EXPECT_EQ(MessageOf(err), c.message) << c.name;
    EXPECT_EQ(Get("orders", Key("a", 1)), kept) << c.name;
  }
  // One row in all: neither the key "b" of the creating update nor a key cut down to "a" has left
  // anything behind.
  EXPECT_EQ(Columns(), std::vector<std::string>{R"({"v": {"S": "kept"}})"});
}

// Two paths of one update that overlap are refused before anything is
// written, so an update applies fully or not at all; members of one map
// are set together.
TEST_F(ItemTest, OverlappingUpdatePathsChangeNothing) {
  // The stored text in m is "x" while :x below is "y", so a partly applied update would change the
  // item and be seen.
  const AttributeMap before{{"id", S("a")}, {"seq", N(1)}, {"a", N(1)}, {"m", AV::OfM({{"k", S("x")}})}};
  Put("orders", before);
  auto update = [&](const std::string& expr) {
    sdk::UpdateItemInput in;
    in.TableName = "orders";
    in.Key = Key("a", 1);
    in.UpdateExpression = expr;
    in.ExpressionAttributeNames = {{"#a", "a"}, {"#m", "m"}, {"#k", "k"}, {"#j", "j"}};
    in.ExpressionAttributeValues = {{":one", N(1)}, {":w", AV::OfM({})}, {":x", S("y")}};
    return kv_->UpdateItem(in);
  };
  struct Case {
    const char* expr;
    // Paths one and two in the order in which the expression writes them, with the steps of a path
    // parted by commas. SET #m.#k = :x REMOVE #m thus reports [m, k] first and [m] second.
    const char* one;
    const char* two;
  } cases[] = {
      {"SET #m = :w, #m.#k = :x", "m", "m, k"},
      {"SET #a = :one, #a = :x", "a", "a"},
      {"REMOVE #a SET #a = :one", "a", "a"},
      {"ADD #a :one REMOVE #a", "a", "a"},
      {"SET #m.#k = :x REMOVE #m", "m, k", "m"},
  };
  for (const auto& c : cases) {
    Error err = update(c.expr).error();
    EXPECT_EQ(Code(err), "ValidationException") << c.expr;
    EXPECT_EQ(MessageOf(err), Sprintf("Invalid UpdateExpression: Two document paths overlap with each other; must "
                                       "remove or rewrite one of these paths; path one: [%s], path two: [%s]",
                                       c.one, c.two))
          << c.expr;
    EXPECT_EQ(Get("orders", Key("a", 1)), before) << c.expr;
  }
  // The paths m.j and m.k share their parent, but neither contains the other, so both are allowed.
  // The map ends up with j = 1 and k changed from "x" to "y".
  ASSERT_TRUE(update("SET #m.#j = :one, #m.#k = :x").ok());
  EXPECT_EQ(Get("orders", Key("a", 1))["m"], AV::OfM({{"j", N(1)}, {"k", S("y")}}));
}

// Invalid requests are refused in the service's terms: no answer carries
// the database's own text, and nothing is written.
TEST_F(ItemTest, RefusalsInTheServicesTerms) {
  ASSERT_TRUE(MakeScores());
  // The length keeps the NUL and the byte after it in the text.
  const std::string nul("a\0b", 3);
  const std::string invalid = "One or more parameter values were invalid: ";
  const std::string notANumber = "A value provided cannot be converted into a number";
  struct Case {
    const char* name;
    std::string table;
    AttributeMap item;
    std::string message;
  } cases[] = {
      {"NUL in a text", "orders", {{"id", S("a")}, {"seq", N(1)}, {"note", S(nul)}},
       invalid + "the attribute note holds a NUL character, which a stored text cannot hold"},
      {"NUL in a set member", "orders", {{"id", S("a")}, {"seq", N(1)}, {"tags", AV::OfSS({"x", nul})}},
       invalid + "the attribute tags holds a NUL character, which a stored text cannot hold"},
      {"NUL in a member name", "orders", {{"id", S("a")}, {"seq", N(1)}, {"m", AV::OfM({{nul, N(1)}})}},
       invalid + "the attribute m holds a member name holding a NUL character, which a stored text cannot hold"},
      {"NUL in a nested text", "orders", {{"id", S("a")}, {"seq", N(1)}, {"l", AV::OfL({AV::OfM({{"k", S(nul)}})})}},
       invalid + "the attribute l holds a NUL character, which a stored text cannot hold"},
      {"NUL in an attribute name", "orders", {{"id", S("a")}, {"seq", N(1)}, {nul, N(1)}},
       invalid + "an attribute name holds a NUL character, which a stored text cannot hold"},
      {"text that is no UTF-8", "orders", {{"id", S("a")}, {"seq", N(1)}, {"note", S("\xc3")}},
       invalid + "the attribute note holds bytes that are not UTF-8"},
      {"key that is no UTF-8", "orders", {{"id", S("\xff")}, {"seq", N(1)}},
       invalid + "the key attribute id holds bytes that are not UTF-8"},
      {"partition key over 2048 bytes", "orders", {{"id", S(std::string(2049, 'k'))}, {"seq", N(1)}},
       invalid + "the partition key attribute id holds 2049 bytes, more than the limit of 2048 bytes"},
      {"decimal in a numeric index key", "scores", {{"id", S("a")}, {"pts", N("1.5")}},
       invalid + "the key attribute pts of index ByPoints holds the number 1.5, but the index holds only 64-bit "
                 "integers"},
      {"number beyond 64 bits in a numeric index key", "scores", {{"id", S("a")}, {"pts", N("1e30")}},
       invalid + "the key attribute pts of index ByPoints holds the number 1e30, but the index holds only 64-bit "
                 "integers"},
      // Stored, it would never be found through the index.
      {"text in a numeric index key", "scores", {{"id", S("a")}, {"pts", S("7")}},
       invalid + "Type mismatch for Index Key pts Expected: N Actual: S IndexName: ByPoints"},
      {"boolean in a numeric index key", "scores", {{"id", S("a")}, {"pts", AV::OfBOOL(true)}},
       invalid + "Type mismatch for Index Key pts Expected: N Actual: BOOL IndexName: ByPoints"},
      // Numbers are number texts; keys hold no empty text or bytes.
      {"no number", "orders", {{"id", S("a")}, {"seq", N(1)}, {"n", N("abc")}}, notANumber},
      {"no number in a number set", "orders", {{"id", S("a")}, {"seq", N(1)}, {"ns", AV::OfNS({"1", "1e"})}},
       notANumber},
      {"no number in a list", "orders", {{"id", S("a")}, {"seq", N(1)}, {"l", AV::OfL({AV::OfM({{"k", N("")}})})}},
       notANumber},
      {"no number in a key", "orders", {{"id", S("a")}, {"seq", N("one")}}, notANumber},
      {"no number in an index key", "scores", {{"id", S("a")}, {"pts", N("abc")}}, notANumber},
      {"empty text in a key", "orders", {{"id", S("")}, {"seq", N(1)}},
       "One or more parameter values are not valid. The AttributeValue for a key attribute cannot contain an empty "
       "string value. Key: id"},
      {"empty text in an index key", "scores", {{"id", S("a")}, {"tag", S("")}},
       "One or more parameter values are not valid. A value specified for a secondary index key is not supported. "
       "The AttributeValue for a key attribute cannot contain an empty string value. IndexName: ByTag, IndexKey: tag"},
      {"empty bytes in an index key", "scores", {{"id", S("a")}, {"bin", AV::OfB("")}},
       "One or more parameter values are not valid. A value specified for a secondary index key is not supported. "
       "The AttributeValue for a key attribute cannot contain an empty binary value. IndexName: ByTag, IndexKey: bin"},
  };
  for (const auto& c : cases) {
    // The same bad attribute goes in by three ways and must give the same code and message each
    // time, so a check that sits in just one of the operations is not enough.
    for (const char* via : {"put", "update", "batch"}) {
      Error err;
      if (std::string(via) == "put") {
        sdk::PutItemInput in;
        in.TableName = c.table;
        in.Item = c.item;
        err = kv_->PutItem(in).error();
      } else if (std::string(via) == "update") {
        // The same attributes set one by one on the key.
        sdk::UpdateItemInput in;
        in.TableName = c.table;
        std::string expr;
        int n = 0;
        for (const auto& [name, v] : c.item) {
          // The key goes into Key, since an update may not set key attributes. For scores the key
          // is id alone, and none of its cases has an attribute named seq.
          if (name == "id" || name == "seq") {
            in.Key[name] = v;
            continue;
          }
          // Numbered placeholders let any attribute name be sent, even one with a NUL, which could
          // not stand in the expression text. An item with one attribute besides its key gives
          // "SET #0 = :0"; a second one would add ", #1 = :1".
          std::string p = std::to_string(n++);
          expr += (expr.empty() ? "SET #" : ", #") + p + " = :" + p;
          in.ExpressionAttributeNames["#" + p] = name;
          in.ExpressionAttributeValues[":" + p] = v;
        }
        if (expr.empty()) continue;  // a bad key: the put shows it
        in.UpdateExpression = expr;
        err = kv_->UpdateItem(in).error();
      } else {
        sdk::BatchWriteItemInput in;
        sdk::WriteRequest ok, bad;
        // A sound put comes first in the batch, so that the empty tables checked at the end also
        // show that it was not written on its own. Its body follows the key of the table: id and
        // seq, or id alone.
        ok.PutRequest = sdk::PutRequest{c.table == "orders" ? Key("z", 9) : AttributeMap{{"id", S("z")}}};
        bad.PutRequest = sdk::PutRequest{c.item};
        in.RequestItems[c.table] = {ok, bad};
        err = kv_->BatchWriteItem(in).error();
      }
      SCOPED_TRACE(std::string(c.name) + " by " + via);
      EXPECT_EQ(Code(err), "ValidationException") << err.Message();
      EXPECT_EQ(MessageOf(err), c.message);
      // SQLSTATE is PostgreSQL's term for its error codes; its absence shows that no text of the
      // database was passed on.
      EXPECT_EQ(err.Message().find("SQLSTATE"), std::string::npos) << err.Message();
    }
  }
  // Counted once after all cases: any single request that was stored would make a table non-empty.
  for (const char* name : {"orders", "scores"}) {
    sdk::ScanInput all;
    all.TableName = name;
    EXPECT_EQ(*kv_->CountScan(all), 0) << name;
  }
  // Reads by such keys are refused alike; empty texts away from keys are values.
  sdk::GetItemInput get;
  get.TableName = "orders";
  get.Key = {{"id", S("")}, {"seq", N(1)}};
  EXPECT_EQ(Code(kv_->GetItem(get).error()), "ValidationException");
  get.Key = {{"id", S("a")}, {"seq", N("x")}};
  EXPECT_EQ(MessageOf(kv_->GetItem(get).error()), notANumber);
  // The counterpart to the refusals: an empty text outside a key is a value, and a number may have
  // a sign, an exponent or a leading point.
  Put("orders", {{"id", S("a")}, {"seq", N(1)}, {"note", S("")}, {"n", N("-1.5e3")}, {"ns", AV::OfNS({"+2", ".5"})}});
  get.Key = Key("a", 1);
  EXPECT_EQ(kv_->GetItem(get)->Item.at("note"), S(""));
}

// An item stored before index keys were checked, whose index key holds
// another type than declared, stays writable: an update checks only the
// index keys it sets, while a put sets, and checks, every attribute.
TEST_F(ItemTest, ItemsStoredBeforeTheIndexCheckStayWritable) {
  ASSERT_TRUE(MakeScores());
  // The item as the direct insert below stores it: pts is a text, although index ByPoints declares
  // it as a number.
  const AttributeMap old{{"id", S("old")}, {"pts", S("seven")}, {"note", S("n")}};
  struct Case {
    const char* name;
    const char* via;  // "update", "transaction" or "put"
    std::string expr;
    std::string code;
    std::string pts;  // the stored pts afterwards
  } cases[] = {
      {"set another attribute", "update", "SET #n = :x", "", "S:seven"},
      {"remove another attribute", "update", "REMOVE #n", "", "S:seven"},
      {"add to another attribute", "update", "ADD #c :one", "", "S:seven"},
      {"set another attribute in a transaction", "transaction", "SET #n = :x", "", "S:seven"},
      {"remove the index key", "update", "REMOVE #p", "", "-"},
      {"set the index key to a number", "update", "SET #p = :one", "", "N:1"},
      {"set the index key to a text", "update", "SET #p = :x", "ValidationException", "S:seven"},
      {"set the index key to a text in a transaction", "transaction", "SET #p = :x", "ValidationException", "S:seven"},
      {"put the item as it is", "put", "", "ValidationException", "S:seven"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes the row by SQL because the store itself would refuse this item, as the last case
    // shows. Deleting first gives each case the same start, whatever the case before it left. An
    // empty answer from Exec means success.
    ASSERT_EQ(Exec("DELETE FROM T_scores; INSERT INTO T_scores VALUES ('old', "
                   "'{\"pts\": {\"S\": \"seven\"}, \"note\": {\"S\": \"n\"}}')"),
              "");
    auto used =
        testing::Used(c.expr, {{"#n", "note"}, {"#c", "count"}, {"#p", "pts"}}, {{":x", S("x")}, {":one", N(1)}});
    Error err;
    if (std::string(c.via) == "put") {
      // Sends the stored item back unchanged. It is still refused, because a put sets pts again.
      sdk::PutItemInput in;
      in.TableName = "scores";
      in.Item = old;
      err = kv_->PutItem(in).error();
    } else if (std::string(c.via) == "update") {
      sdk::UpdateItemInput in;
      in.TableName = "scores";
      in.Key = {{"id", S("old")}};
      in.UpdateExpression = c.expr;
      in.ExpressionAttributeNames = used.names;
      in.ExpressionAttributeValues = used.values;
      err = kv_->UpdateItem(in).error();
    } else {
      sdk::TransactWriteItemsInput in;
      in.TransactItems.push_back({});
      in.TransactItems.back().Update =
          sdk::Update{"", used.names, used.values, {{"id", S("old")}}, "", "scores", c.expr};
      err = kv_->TransactWriteItems(in).error();
    }
    // An empty code stands for success, so one comparison serves both the accepted and the refused
    // cases.
    EXPECT_EQ(Code(err), c.code) << err.Message();
    AttributeMap item = Get("scores", {{"id", S("old")}});
    auto pts = item.find("pts");
    // Turns the stored pts into a type and a value, such as "S:seven" or "N:1", or "-" when it is
    // gone. A refused case must still read "S:seven".
    std::string stored = pts == item.end() ? "-"
                         : pts->second.S   ? "S:" + *pts->second.S
                                           : "N:" + pts->second.N.value_or("");
    EXPECT_EQ(stored, c.pts);
  }
}

// Members of map attributes: REMOVE takes one member, and a member of a
// missing or non-map attribute cannot be set, in an update or a transaction.
TEST_F(ItemTest, MapMembers) {
  // Used in place of the fixture's Update because the paths into maps need names for m, k and j.
  auto update = [&](AttributeMap key, std::string expr) {
    sdk::UpdateItemInput in;
    in.TableName = "orders";
    in.Key = std::move(key);
    in.UpdateExpression = std::move(expr);
    in.ExpressionAttributeNames = {{"#m", "m"}, {"#k", "k"}, {"#j", "j"}, {"#a", "a"}};
    in.ExpressionAttributeValues = {{":x", S("x")}};
    return kv_->UpdateItem(in);
  };
  Put("orders", {{"id", S("k")}, {"seq", N(1)}, {"a", N(1)}, {"m", AV::OfM({{"k", S("1")}, {"j", S("2")}})}});
  // Takes k out of the map and leaves j; the SET that follows can add k again because the map m
  // itself is still there.
  ASSERT_TRUE(update(Key("k", 1), "REMOVE #m.#k").ok());
  EXPECT_EQ(Get("orders", Key("k", 1))["m"], AV::OfM({{"j", S("2")}}));
  ASSERT_TRUE(update(Key("k", 1), "SET #m.#k = :x").ok());
  EXPECT_EQ(Get("orders", Key("k", 1))["m"], AV::OfM({{"j", S("2")}, {"k", S("x")}}));

  AttributeMap before = Get("orders", Key("k", 1));
  // Three ways for the parent to be no map: a is a number, j is missing from a stored item, and m
  // is missing because the item itself is. The last one must not leave a new item behind.
  for (auto [key, expr] : std::vector<std::pair<AttributeMap, std::string>>{
           {Key("k", 1), "SET #a.#k = :x"}, {Key("k", 1), "SET #j.#k = :x"}, {Key("new", 1), "SET #m.#k = :x"}}) {
    auto r = update(key, expr);
    ASSERT_FALSE(r.ok()) << expr;
    EXPECT_EQ(Code(r.error()), "ValidationException") << expr;
    EXPECT_EQ(awssdk::AsError(r.error())->message,
              "The document path provided in the update expression is invalid for update");
  }
  EXPECT_EQ(Get("orders", Key("k", 1)), before);
  EXPECT_TRUE(Get("orders", Key("new", 1)).empty());

  sdk::TransactWriteItemsInput in;
  in.TransactItems.resize(2);
  // Sound by itself and placed first. When the second element fails, this put must not remain,
  // which the Get for "x" checks.
  in.TransactItems[0].Put = sdk::Put{"", {}, {}, Key("x", 1), "", "orders"};
  in.TransactItems[1].Update = sdk::Update{"", {{"#j", "j"}, {"#k", "k"}}, {{":x", S("x")}}, Key("k", 1), "", "orders",
                                           "SET #j.#k = :x"};
  auto r = kv_->TransactWriteItems(in);
  ASSERT_FALSE(r.ok());
  // A bad path is a fault of the request, so the answer is a ValidationException and not a
  // cancelled transaction with reasons.
  EXPECT_EQ(Code(r.error()), "ValidationException");
  EXPECT_TRUE(Get("orders", Key("x", 1)).empty());
  EXPECT_EQ(Get("orders", Key("k", 1)), before);
}

TEST_F(ItemTest, TransactionsAllOrNothing) {
  // Conditions in this test look at this item. With a at 1, "#a > :one" and
  // attribute_not_exists(#a) are false, and "#a = :one" is true.
  Put("orders", {{"id", S("held")}, {"seq", N(1)}, {"a", N(1)}});
  auto put = [](AttributeMap item, std::string condition = "") {
    sdk::TransactWriteItem t;
    t.Put = sdk::Put{std::move(condition), {{"#a", "a"}}, {{":one", N(1)}}, std::move(item), "", "orders"};
    return t;
  };
  auto check = [](std::string condition) {
    sdk::TransactWriteItem t;
    t.ConditionCheck = sdk::ConditionCheck{std::move(condition), {{"#a", "a"}}, {{":one", N(1)}}, Key("held", 1), "",
                                           "orders"};
    return t;
  };
  sdk::TransactWriteItem update;
  // Changes the item on success, so the value of a tells whether a transaction was applied: 1
  // means it was not, 2 means once.
  update.Update = sdk::Update{"", {{"#a", "a"}}, {{":one", N(1)}}, Key("held", 1), "", "orders", "ADD #a :one"};
  sdk::TransactWriteItem del;
  // The key has no item; as with DeleteItem, that does not make the transaction fail.
  del.Delete = sdk::Delete{"", {}, {}, Key("gone", 1), "", "orders"};

  // A cancelled transaction gives one reason per element, in order, so
  // that a client reading them by position blames the right element.
  struct Case {
    std::vector<sdk::TransactWriteItem> items;
    std::string code;
    // One code for each element, with "None" for those that were fine. The third case has two
    // failing elements and expects both, so the checks must go on after the first failure. The
    // list stays empty for an error that is no cancellation.
    std::vector<std::string> reasons;
  } failures[] = {
      {{put(Key("x", 1)), put(Key("held", 1), "attribute_not_exists(#a)")},
       "TransactionCanceledException",
       {"None", "ConditionalCheckFailed"}},
      {{put(Key("x", 1)), check("#a > :one")}, "TransactionCanceledException", {"None", "ConditionalCheckFailed"}},
      {{check("#a > :one"), put(Key("x", 1)), put(Key("held", 1), "attribute_not_exists(#a)")},
       "TransactionCanceledException",
       {"ConditionalCheckFailed", "None", "ConditionalCheckFailed"}},
      {{put(Key("x", 1)), update, put({{"id", S("x")}})}, "InternalError", {}},
  };
  for (const auto& f : failures) {
    sdk::TransactWriteItemsInput in;
    in.TransactItems = f.items;
    auto r = kv_->TransactWriteItems(in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(Code(r.error()), f.code) << r.error().Message();
    if (f.code == "TransactionCanceledException") {
      const auto* reasons = sdk::CancellationReasons(r.error());
      ASSERT_NE(reasons, nullptr);
      std::vector<std::string> codes;
      for (const auto& reason : *reasons) codes.push_back(reason.Code);
      EXPECT_EQ(codes, f.reasons);
    }
    // Holds for the last case too, where a put and the ADD come before an element whose key lacks
    // seq: both must be undone when that element fails.
    EXPECT_TRUE(Get("orders", Key("x", 1)).empty());
    EXPECT_EQ(Get("orders", Key("held", 1))["a"], N(1));
  }

  sdk::TransactWriteItemsInput in;
  in.TransactItems = {check("#a = :one"), put(Key("x", 1)), update, del};
  auto r = kv_->TransactWriteItems(in);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Three entries for four elements: the condition check writes nothing and has no entry.
  EXPECT_EQ(r->ItemCollectionMetrics["orders"].size(), 3u);
  EXPECT_EQ(Get("orders", Key("x", 1)).size(), 2u);
  EXPECT_EQ(Get("orders", Key("held", 1))["a"], N(2));
}

// Writers of one new key: every put succeeds, and the item is one writer's
// whole body.
TEST_F(ItemTest, ConcurrentPutsOfOneNewKey) {
  std::atomic<int> failures{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 2; t++) {
    // t is captured by value because the loop changes it while the thread runs; the other captures
    // are shared on purpose.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; i++) {
        sdk::PutItemInput in;
        in.TableName = "orders";
        // copy ties the writer and its round together: writer 1 in round 499 stores 1 * 1000 + 499
        // = 1499. An item mixed from two puts would break that sum.
        in.Item = {{"id", S("one")}, {"seq", N(1)}, {"writer", N(t)}, {"n", N(i)}, {"copy", N(t * 1000 + i)}};
        auto r = kv_->PutItem(in);
        EXPECT_TRUE(r.ok()) << r.error().Message();
        if (!r.ok()) failures++;
      }
    });
  }
  // Destroying a jthread joins it, so after this line both writers are done and the reads below
  // see the final state.
  threads.clear();
  EXPECT_EQ(failures, 0);
  AttributeMap item = Get("orders", Key("one", 1));
  ASSERT_EQ(item.size(), 5u);
  // Each writer puts its rounds in order, so the last put overall, whoever made it, is some
  // writer's round 499.
  EXPECT_EQ(item["n"], N(499));
  EXPECT_EQ(std::stoll(*item["copy"].N), std::stoll(*item["writer"].N) * 1000 + 499);
  EXPECT_EQ(Columns().size(), 1u);
}

// Eight threads each add one a hundred times to the same attribute. Reading and writing must
// happen under one lock on the row, or two threads could read the same value and the total would
// fall short of 8 * 100 = 800.
TEST_F(ItemTest, ConcurrentCounter) {
  std::atomic<int> failures{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; i++) {
        sdk::UpdateItemInput in;
        in.TableName = "orders";
        in.Key = Key("counter", 1);
        // No counter item is put beforehand. The total can come to 800 only if the first update
        // creates the item and counts the missing c as zero.
        in.UpdateExpression = "SET #c = #c + :one";
        in.ExpressionAttributeNames = {{"#c", "c"}};
        in.ExpressionAttributeValues = {{":one", N(1)}};
        auto r = kv_->UpdateItem(in);
        EXPECT_TRUE(r.ok()) << r.error().Message();
        if (!r.ok()) failures++;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(Get("orders", Key("counter", 1))["c"], N(800));
}

// Two processes (two handles) insert one new key: the second one's insert
// waits for the first, inserts nothing, is undone to the savepoint, and the
// retry replaces the first one's row.
TEST_F(ItemTest, LostInsertIsRetried) {
  // A second handle on the same database stands in for another process, so the two writers can
  // meet only in the database.
  auto other = Open();
  ASSERT_TRUE(other);
  std::mutex mu;
  std::condition_variable cv;
  bool inserted = false, release = false;
  // Stops the first writer inside its open transaction: its insert is done but not committed, so a
  // rival insert of the same key has to wait. Later operations on this handle pass straight
  // through, as release stays true.
  kv_->db()->SetStatementObserver([&](const std::string& text) {
    if (text != "RELEASE SAVEPOINT SP1") return;
    std::unique_lock l(mu);
    inserted = true;
    cv.notify_all();
    // Waiting gives up the mutex, which lets the main thread see inserted and later set release.
    cv.wait(l, [&] { return release; });
  });
  // Filled by the thread of the second writer and read after it has been joined, so it needs no
  // lock.
  std::vector<std::string> seen;
  other->db()->SetStatementObserver([&](const std::string& text) { seen.push_back(text); });

  std::jthread first([&] { Put("orders", {{"id", S("new")}, {"seq", N(1)}, {"by", S("first")}}); });
  {
    std::unique_lock l(mu);
    // The second writer may start only after the first has inserted; otherwise it could win the
    // key and there would be no lost insert to retry.
    cv.wait(l, [&] { return inserted; });
  }
  std::jthread second([&] {
    sdk::PutItemInput in;
    in.TableName = "orders";
    in.Item = {{"id", S("new")}, {"seq", N(1)}, {"by", S("second")}, {"extra", N(1)}};
    auto r = other->PutItem(in);
    EXPECT_TRUE(r.ok()) << r.error().Message();
  });
  // Let the first commit once the second waits on its insert.
  for (int i = 0; i < 500; i++) {
    auto rows = kv_->db()->SqlDb()->Exec(
        ctx_, "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE 'INSERT%'");
    if (rows.ok() && *rows->Int(0, 0) == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  {
    std::lock_guard l(mu);
    release = true;
    cv.notify_all();
  }
  first.join();
  second.join();
  // One savepoint for each try: the first try loses the insert and is rolled back, the second
  // finds the committed row and replaces it.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "SAVEPOINT SP1"), 2);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "ROLLBACK TO SP1"), 1);
  // The whole body of the second writer, with no trace of "first": the retry replaces the row and
  // does not merge with it.
  EXPECT_EQ(Get("orders", Key("new", 1)),
            (AttributeMap{{"id", S("new")}, {"seq", N(1)}, {"by", S("second")}, {"extra", N(1)}}));
}

// The server ends the connection in the middle of a transaction: the
// operation fails as an internal error and none of its writes remain.
TEST_F(ItemTest, ConnectionKilledMidTransaction) {
  int inserts = 0;
  kv_->db()->SetStatementObserver([&](const std::string& text) {
    // The counter goes up for inserts into T_orders alone, as the first test keeps other
    // statements from reaching it. At the second insert the first one is already part of the open
    // transaction, so the kill hits a half-done piece of work.
    if (!text.starts_with("INSERT INTO T_orders") || ++inserts != 2) return;
    // Ends the sessions on this test's database, including the one in the transaction;
    // pg_backend_pid leaves out the session that runs the statement.
    EXPECT_EQ(Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + database_ +
                   "' AND pid <> pg_backend_pid()"),
              "");
  });
  sdk::TransactWriteItemsInput in;
  for (const char* id : {"first", "second"}) {
    sdk::TransactWriteItem t;
    // Two puts without conditions, so nothing but the lost connection can make the transaction
    // fail.
    t.Put = sdk::Put{"", {}, {}, Key(id, 1), "", "orders"};
    in.TransactItems.push_back(t);
  }
  auto r = kv_->TransactWriteItems(in);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Code(r.error()), "InternalError") << r.error().Message();
  // Removed before the reads below, which also need the handle to have a working connection again
  // after the kill.
  kv_->db()->SetStatementObserver(nullptr);
  EXPECT_TRUE(Get("orders", Key("first", 1)).empty());
  EXPECT_TRUE(Get("orders", Key("second", 1)).empty());
}

}  // namespace
}  // namespace tarqo::aws::dynamodb
