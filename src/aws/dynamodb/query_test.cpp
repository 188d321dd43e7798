#include <gtest/gtest.h>

#include <algorithm>

#include "aws/dynamodb/kv_fixture.h"

namespace tarqo::aws::dynamodb {
namespace {

using testing::AV;
using testing::Code;
using testing::KVTest;
using testing::N;
using testing::S;

class QueryTest : public KVTest {
 protected:
  void SetUp() override {
    KVTest::SetUp();
    sdk::CreateTableInput in;
    in.TableName = "events";
    in.KeySchema = {{"id", "HASH"}, {"seq", "RANGE"}};
    in.AttributeDefinitions = {{"id", "S"}, {"seq", "N"}, {"owner", "S"}, {"at", "N"}};
    in.GlobalSecondaryIndexes.push_back({"ByOwner", {{"owner", "HASH"}, {"at", "RANGE"}}, sdk::Projection{}, {}});
    ASSERT_TRUE(kv_->CreateTable(in).ok());
  }

  // Rows 1..n of partition id, written in one statement; odd rows have even=false.
  void Fill(const std::string& id, int n) {
    ASSERT_EQ(Exec("INSERT INTO T_events SELECT '" + id +
                   "', g, jsonb_build_object('even', jsonb_build_object('BOOL', g % 2 = 0), "
                   "'owner', jsonb_build_object('S', 'o' || (g % 3)), "
                   "'at', jsonb_build_object('N', (1000 - g)::text)) FROM generate_series(1, " +
                   std::to_string(n) + ") g"),
              "");
  }

  sdk::QueryInput Q(const std::string& id, std::optional<int64_t> limit = std::nullopt, std::string filter = "") {
    sdk::QueryInput in;
    in.TableName = "events";
    in.KeyConditionExpression = "#i = :i";
    in.ExpressionAttributeNames = {{"#i", "id"}};
    in.ExpressionAttributeValues = {{":i", S(id)}, {":t", AV::OfBOOL(true)}};
    if (!filter.empty()) {
      in.FilterExpression = std::move(filter);
      in.ExpressionAttributeNames["#e"] = "even";
    }
    in.Limit = limit;
    return in;
  }

  // The sizes of the pages handed over, and how the last call looked.
  std::vector<std::string> Pages(const sdk::QueryInput& in) {
    std::vector<std::string> calls;
    auto err = kv_->QueryPages(in, [&](const sdk::QueryOutput& page, bool last) {
      calls.push_back(std::to_string(page.Items.size()) + (last ? " last" : ""));
      return true;
    });
    EXPECT_FALSE(err) << err.Message();
    return calls;
  }
};

TEST_F(QueryTest, DefaultLimitAndLastEvaluatedKey) {
  Fill("big", 5000);
  Statements();
  auto r = kv_->Query(Q("big"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Items.size(), 4096u);
  EXPECT_EQ(*r->Count, 4096);
  EXPECT_EQ(*r->ScannedCount, 4096);
  EXPECT_EQ(r->LastEvaluatedKey, (AttributeMap{{"id", S("big")}, {"seq", N(4096)}}));
  auto statements = Statements();
  EXPECT_TRUE(std::count(statements.begin(), statements.end(),
                         "SELECT P_id, S_seq, ATTRIBUTES FROM T_events WHERE P_id COLLATE \"C\" = $1 ORDER BY S_seq "
                         "ASC LIMIT $2"));

  // Limit 10 with a filter matching every other row.
  auto filtered = kv_->Query(Q("big", 10, "#e = :t"));
  ASSERT_TRUE(filtered.ok());
  EXPECT_EQ(*filtered->Count, 5);
  EXPECT_EQ(*filtered->ScannedCount, 10);
  EXPECT_EQ(filtered->LastEvaluatedKey.at("seq"), N(10));

  // A huge limit reserves little up front and reads everything.
  auto all = kv_->Query(Q("big", std::numeric_limits<int64_t>::max()));
  ASSERT_TRUE(all.ok()) << all.error().Message();
  EXPECT_EQ(all->Items.size(), 5000u);
  EXPECT_TRUE(all->LastEvaluatedKey.empty());
}

TEST_F(QueryTest, StartKeysAndDirection) {
  Fill("p", 5);
  auto in = Q("p", 2);
  in.ScanIndexForward = false;
  in.ExclusiveStartKey = {{"id", S("p")}, {"seq", N(4)}};
  Statements();
  auto r = kv_->Query(in);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->Items.size(), 2u);
  EXPECT_EQ(r->Items[0]["seq"], N(3));
  EXPECT_EQ(r->Items[1]["seq"], N(2));
  auto statements = Statements();
  EXPECT_TRUE(std::count(statements.begin(), statements.end(),
                         "SELECT P_id, S_seq, ATTRIBUTES FROM T_events WHERE P_id COLLATE \"C\" = $1 AND S_seq < $2 "
                         "ORDER BY S_seq DESC LIMIT $3"));

  struct Case {
    AttributeMap start;
    std::string want;
  } cases[] = {
      {{{"id", S("p")}}, "incorrect ExclusiveStartKey"},
      {{{"id", S("p")}, {"seq", N(1)}, {"x", N(1)}}, "incorrect ExclusiveStartKey"},
      {{{"x", S("p")}, {"seq", N(1)}}, "ExclusiveStartKey is missing partition key"},
      {{{"id", S("p")}, {"x", N(1)}}, "ExclusiveStartKey is missing sort key"},
  };
  for (const auto& c : cases) {
    in.ExclusiveStartKey = c.start;
    auto bad = kv_->Query(in);
    EXPECT_EQ(Code(bad.error()), "InternalError");
    EXPECT_EQ(bad.error().Cause().Message(), c.want);
  }
}

TEST_F(QueryTest, TablesWithoutSortKey) {
  MakeTable("plain", "id", "S");
  Put("plain", {{"id", S("a")}, {"v", N(1)}});
  sdk::QueryInput in = Q("a", 1);
  in.TableName = "plain";
  auto r = kv_->Query(in);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Items.size(), 1u);
  EXPECT_EQ(r->LastEvaluatedKey, (AttributeMap{{"id", S("a")}}));
  // The key handed out is accepted: nothing follows the partition's one item.
  in.ExclusiveStartKey = r->LastEvaluatedKey;
  auto next = kv_->Query(in);
  ASSERT_TRUE(next.ok()) << next.error().Message();
  EXPECT_TRUE(next->Items.empty());
  EXPECT_TRUE(next->LastEvaluatedKey.empty());
  for (AttributeMap start : {AttributeMap{{"id", S("a")}, {"v", N(1)}}, AttributeMap{{"v", N(1)}}}) {
    in.ExclusiveStartKey = start;
    EXPECT_EQ(kv_->Query(in).error().Cause().Message(), "incorrect ExclusiveStartKey");
  }
}

// A key condition that does not fix the partition key by equality cannot be
// served by a query; it is refused instead of read as a filter.
TEST_F(QueryTest, KeyConditionsMustFixThePartitionKey) {
  Fill("p", 3);
  for (const char* condition : {"#s = :s", "#i > :i AND #s = :s", "#i = :i AND #i > :i", "#s = :s AND #i <> :i"}) {
    sdk::QueryInput in = Q("p");
    in.KeyConditionExpression = condition;
    in.ExpressionAttributeNames["#s"] = "seq";
    in.ExpressionAttributeValues[":s"] = N(1);
    auto r = kv_->Query(in);
    ASSERT_FALSE(r.ok()) << condition;
    EXPECT_EQ(Code(r.error()), "ValidationException") << condition;
    EXPECT_EQ(awssdk::AsError(r.error())->message, "Query condition missed key schema element: id") << condition;
    EXPECT_EQ(Code(kv_->CountQuery(in).error()), "ValidationException") << condition;
  }
  sdk::QueryInput in;
  in.TableName = "events";
  in.IndexName = "ByOwner";
  in.KeyConditionExpression = "#a = :a";
  in.ExpressionAttributeNames = {{"#a", "at"}};
  in.ExpressionAttributeValues = {{":a", N(999)}};
  EXPECT_EQ(awssdk::AsError(kv_->Query(in).error())->message, "Query condition missed key schema element: owner");
}

TEST_F(QueryTest, Refusals) {
  struct Case {
    std::function<void(sdk::QueryInput&)> change;
    std::string want;
  } cases[] = {
      {[](auto& in) { in.AttributesToGet = {"a"}; }, "AttributesToGet not supported"},
      {[](auto& in) { in.ConditionalOperator = "OR"; }, "ConditionalOperator not supported"},
      {[](auto& in) { in.KeyConditions["id"] = {{}, "EQ"}; }, "KeyConditions not supported"},
      {[](auto& in) { in.KeyConditionExpression.clear(); }, "KeyConditionExpression missing"},
      {[](auto& in) { in.QueryFilter["id"] = {{}, "EQ"}; }, "QueryFilter not supported"},
  };
  for (const auto& c : cases) {
    sdk::QueryInput in = Q("p");
    c.change(in);
    auto r = kv_->Query(in);
    EXPECT_EQ(Code(r.error()), "InternalError");
    EXPECT_EQ(awssdk::AsError(r.error())->message, c.want);
  }
  auto in = Q("p");
  in.IndexName = "Nope";
  EXPECT_EQ(kv_->Query(in).error().Cause().Message(), "unknown index");
  in = Q("p");
  in.KeyConditionExpression = "#i = :i AND (#i = :i OR #i = :i)";
  EXPECT_EQ(kv_->Query(in).error().Cause().Message(), "illegal expression, logical OR not allowed");
  in.TableName = "missing";
  EXPECT_EQ(Code(kv_->Query(in).error()), "ResourceNotFoundException");
  in = Q("p", 0);
  EXPECT_EQ(Code(kv_->Query(in).error()), "InvalidParameter");
}

TEST_F(QueryTest, Pages) {
  Fill("five", 5);
  Fill("four", 4);
  // Pages go on to the end of the partition, filter or not.
  EXPECT_EQ(Pages(Q("five", 2)), (std::vector<std::string>{"2", "2", "1 last"}));
  EXPECT_EQ(Pages(Q("four", 2)), (std::vector<std::string>{"2", "2", "0 last"}));
  EXPECT_EQ(Pages(Q("five", 2, "attribute_exists(#e)")), (std::vector<std::string>{"2", "2", "1 last"}));
  EXPECT_EQ(Pages(Q("four", 2, "attribute_exists(#e)")), (std::vector<std::string>{"2", "2", "0 last"}));
  EXPECT_EQ(Pages(Q("none", 2, "attribute_exists(#e)")), (std::vector<std::string>{}));
  EXPECT_EQ(Pages(Q("five")), (std::vector<std::string>{"1", "1", "1", "1", "1", "0 last"}));

  // Counts are totals so far; a page function that stops ends without a last call.
  std::vector<int64_t> scanned;
  ASSERT_FALSE(kv_->QueryPages(Q("five", 2, "#e = :t"), [&](const sdk::QueryOutput& page, bool) {
    scanned.push_back(*page.ScannedCount);
    return false;
  }));
  EXPECT_EQ(scanned, (std::vector<int64_t>{4}));
}

TEST_F(QueryTest, IndexQueries) {
  Fill("p", 6);  // owner o0 for seq 3 and 6, at = 1000 - seq
  sdk::QueryInput in;
  in.TableName = "events";
  in.IndexName = "ByOwner";
  in.KeyConditionExpression = "#o = :o AND #a > :a";
  in.ExpressionAttributeNames = {{"#o", "owner"}, {"#a", "at"}};
  in.ExpressionAttributeValues = {{":o", S("o0")}, {":a", N(0)}};
  in.Limit = 1;
  Statements();
  auto r = kv_->Query(in);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->Items.size(), 1u);
  EXPECT_EQ(r->Items[0]["seq"], N(6));  // at 994 sorts first
  // The page key holds the table's key too.
  EXPECT_EQ(r->LastEvaluatedKey, (AttributeMap{{"owner", S("o0")}, {"at", N(994)}, {"id", S("p")}, {"seq", N(6)}}));
  auto statements = Statements();
  std::string at = "(((ATTRIBUTES ->> 'at')::jsonb ->> 'N')::bigint)";
  EXPECT_TRUE(std::count(statements.begin(), statements.end(),
                         "SELECT P_id, S_seq, ATTRIBUTES FROM T_events WHERE "
                         "((((ATTRIBUTES ->> 'owner')::jsonb ->> 'S')::text) COLLATE \"C\") = $1 AND " + at +
                             " > $2 AND " + at + " IS NOT NULL ORDER BY " + at +
                             " ASC, P_id COLLATE \"C\" ASC, S_seq ASC LIMIT $3"))
      << ::testing::PrintToString(statements);
  in.ExclusiveStartKey = r->LastEvaluatedKey;
  auto next = kv_->Query(in);
  ASSERT_TRUE(next.ok()) << next.error().Message();
  ASSERT_EQ(next->Items.size(), 1u);
  EXPECT_EQ(next->Items[0]["seq"], N(3));
  in.ExclusiveStartKey = {{"owner", S("o0")}, {"at", N(994)}};  // the index's keys alone
  EXPECT_EQ(kv_->Query(in).error().Cause().Message(), "incorrect ExclusiveStartKey");
  in.ExclusiveStartKey = {{"owner", S("o0")}, {"at", N(994)}, {"id", S("p")}, {"x", N(6)}};
  EXPECT_EQ(kv_->Query(in).error().Cause().Message(), "ExclusiveStartKey is missing sort key");

  // The index's sort key must be an integral number in every item: others
  // are refused in the service's terms, naming the attribute.
  Put("events", {{"id", S("q")}, {"seq", N(1)}, {"at", N(5)}});
  sdk::PutItemInput bad;
  bad.TableName = "events";
  bad.Item = {{"id", S("q")}, {"seq", N(2)}, {"at", N("1.5")}};
  Error refused = kv_->PutItem(bad).error();
  EXPECT_EQ(Code(refused), "ValidationException");
  EXPECT_EQ(awssdk::AsError(refused)->message,
            "One or more parameter values were invalid: the key attribute at of index ByOwner holds the number 1.5, "
            "but the index holds only 64-bit integers");
}

// Rows whose index keys are equal keep one order across pages, so paging
// through them neither skips nor repeats one; items without the index's key
// are not in the index.
TEST_F(QueryTest, IndexPagesOverEqualKeys) {
  for (const char* id : {"b", "a", "c"})
    for (int64_t seq : {2, 1}) Put("events", {{"id", S(id)}, {"seq", N(seq)}, {"owner", S("tie")}, {"at", N(5)}});
  Put("events", {{"id", S("a")}, {"seq", N(0)}, {"owner", S("tie")}, {"at", N(4)}});
  Put("events", {{"id", S("z")}, {"seq", N(1)}, {"owner", S("tie")}});  // no sort key: not indexed
  Put("events", {{"id", S("z")}, {"seq", N(2)}, {"at", N(5)}});         // no partition key: not indexed
  const std::vector<std::string> forward{"a0", "a1", "a2", "b1", "b2", "c1", "c2"};
  for (bool up : {true, false}) {
    for (int64_t limit : {1, 2, 3, 7}) {
      SCOPED_TRACE(std::to_string(limit) + (up ? " forward" : " backward"));
      sdk::QueryInput in;
      in.TableName = "events";
      in.IndexName = "ByOwner";
      in.KeyConditionExpression = "#o = :o";
      in.ExpressionAttributeNames = {{"#o", "owner"}};
      in.ExpressionAttributeValues = {{":o", S("tie")}};
      in.Limit = limit;
      in.ScanIndexForward = up;
      std::vector<std::string> seen;
      for (int page = 0; page < 20; page++) {
        auto r = kv_->Query(in);
        ASSERT_TRUE(r.ok()) << r.error().Message();
        for (auto& item : r->Items) seen.push_back(*item["id"].S + *item["seq"].N);
        if (r->LastEvaluatedKey.empty()) break;
        in.ExclusiveStartKey = r->LastEvaluatedKey;
      }
      std::vector<std::string> want = forward;
      if (!up) std::reverse(want.begin(), want.end());
      EXPECT_EQ(seen, want);
    }
  }
}

// A scan stopped by Limit hands out the key of its last row, and a scan from
// that key goes on after it in key order.
TEST_F(QueryTest, ScanPagesWithStartKeys) {
  Fill("a", 3);
  Fill("b", 4);
  MakeTable("plain", "id", "N");
  for (int64_t id : {3, 1, 2}) Put("plain", {{"id", N(id)}});
  struct Case {
    std::string table;
    int64_t limit;
    size_t rows;
  } cases[] = {{"events", 1, 7}, {"events", 3, 7}, {"events", 7, 7}, {"plain", 2, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table + " " + std::to_string(c.limit));
    sdk::ScanInput in;
    in.TableName = c.table;
    in.Limit = c.limit;
    std::vector<AttributeMap> seen;
    for (int page = 0; page < 20; page++) {
      auto r = kv_->Scan(in);
      ASSERT_TRUE(r.ok()) << r.error().Message();
      seen.insert(seen.end(), r->Items.begin(), r->Items.end());
      if (r->LastEvaluatedKey.empty()) break;
      in.ExclusiveStartKey = r->LastEvaluatedKey;
    }
    ASSERT_EQ(seen.size(), c.rows);
    for (size_t i = 1; i < seen.size(); i++) {
      const std::string& key = c.table == "plain" ? "id" : "seq";
      if (c.table == "events" && seen[i]["id"] != seen[i - 1]["id"]) continue;
      EXPECT_LT(std::stoll(*seen[i - 1][key].N), std::stoll(*seen[i][key].N));
    }
  }
  sdk::ScanInput in;
  in.TableName = "events";
  in.ExclusiveStartKey = {{"id", S("a")}, {"seq", N(3)}};
  auto rest = kv_->Scan(in);
  ASSERT_TRUE(rest.ok()) << rest.error().Message();
  ASSERT_EQ(rest->Items.size(), 4u);
  EXPECT_EQ(rest->Items[0]["id"], S("b"));
  EXPECT_TRUE(rest->LastEvaluatedKey.empty());
  in.ExclusiveStartKey = {{"id", S("a")}};
  EXPECT_EQ(kv_->Scan(in).error().Cause().Message(), "incorrect ExclusiveStartKey");
}

TEST_F(QueryTest, ScansAndCounts) {
  Fill("a", 3);
  Fill("b", 3);
  sdk::ScanInput in;
  in.TableName = "events";
  in.Limit = 3;
  in.FilterExpression = "#e = :t";
  in.ExpressionAttributeNames = {{"#e", "even"}};
  in.ExpressionAttributeValues = {{":t", AV::OfBOOL(true)}};
  Statements();
  auto r = kv_->Scan(in);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->Items.size(), 1u);  // rows a1, a2, a3 read; a2 matches
  EXPECT_EQ(r->Items[0]["seq"], N(2));
  EXPECT_EQ(r->LastEvaluatedKey, (AttributeMap{{"id", S("a")}, {"seq", N(3)}}));
  // Counts as a query gives them: items returned, rows read.
  EXPECT_EQ(r->Count, 1);
  EXPECT_EQ(r->ScannedCount, 3);
  auto statements = Statements();
  EXPECT_TRUE(std::count(statements.begin(), statements.end(),
                         "SELECT P_id, S_seq, ATTRIBUTES FROM T_events ORDER BY P_id COLLATE \"C\" ASC, S_seq ASC "
                         "LIMIT $1"));

  // Pages go on to the end whatever the Limit: six calls of one item, then
  // an empty last one.
  std::vector<std::string> calls;
  in.FilterExpression.clear();
  ASSERT_FALSE(kv_->ScanPages(in, [&](const sdk::ScanOutput& page, bool last) {
    calls.push_back(std::to_string(*page.Count) + (last ? " last" : ""));
    return true;
  }));
  EXPECT_EQ(calls, (std::vector<std::string>{"1", "1", "1", "1", "1", "1", "0 last"}));

  auto [request, out] = kv_->ScanRequest(in);
  ASSERT_EQ(request->Handlers.Send.Len(), 1u);
  EXPECT_EQ(request->Handlers.Send.Handlers()[0].Name, "__anonymous");
  EXPECT_EQ(request->Retryer.NumMaxRetries, 3);
  EXPECT_TRUE(out->Items.empty());
  ASSERT_FALSE(request->Send());
  EXPECT_EQ(out->Items.size(), 6u);
  in.ExclusiveStartKey = {{"id", S("a")}};
  auto [failing, nothing] = kv_->ScanRequest(in);
  EXPECT_EQ(failing->Send().Cause().Message(), "incorrect ExclusiveStartKey");

  sdk::QueryInput q;
  q.TableName = "events";
  q.KeyConditionExpression = "#i = :i AND #s BETWEEN :lo AND :hi";
  q.ExpressionAttributeNames = {{"#i", "id"}, {"#s", "seq"}};
  q.ExpressionAttributeValues = {{":i", S("a")}, {":lo", N(2)}, {":hi", N(9)}};
  EXPECT_EQ(*kv_->CountQuery(q), 2);
  q.FilterExpression = "#s > :lo";
  EXPECT_EQ(awssdk::AsError(kv_->CountQuery(q).error())->message, "FilterExpression not supported");

  sdk::ScanInput all;
  all.TableName = "events";
  EXPECT_EQ(*kv_->CountScan(all), 6);
  all.TableName = "missing";
  EXPECT_EQ(Code(kv_->CountScan(all).error()), "InternalError");
  all.FilterExpression = "x";
  EXPECT_EQ(awssdk::AsError(kv_->CountScan(all).error())->message, "FilterExpression not supported");
}


// A parallel scan: the segments of one TotalSegments together return every
// item exactly once, also page by page; a Segment outside 0..TotalSegments-1
// is refused as the service refuses it.
TEST_F(QueryTest, ParallelScanSegments) {
  for (int p = 0; p < 12; p++) Fill("p" + std::to_string(p), 2);
  auto keyOf = [](const AttributeMap& item) { return *item.at("id").S + "/" + *item.at("seq").N; };
  sdk::ScanInput everything;
  everything.TableName = "events";
  auto scanned = kv_->Scan(everything);
  ASSERT_TRUE(scanned.ok()) << scanned.error().Message();
  std::vector<std::string> all;
  for (const auto& item : scanned->Items) all.push_back(keyOf(item));
  ASSERT_EQ(all.size(), 24u);
  constexpr int64_t kTotal = 3;
  std::vector<std::string> whole, paged;
  for (int64_t segment = 0; segment < kTotal; segment++) {
    sdk::ScanInput in;
    in.TableName = "events";
    in.Segment = segment;
    in.TotalSegments = kTotal;
    auto r = kv_->Scan(in);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_LT(r->Items.size(), all.size()) << "segment " << segment;
    for (const auto& item : r->Items) whole.push_back(keyOf(item));
    // Pages of 2 rows within the segment, each from the last one's key.
    in.Limit = 2;
    for (int page = 0; page < 30; page++) {
      auto part = kv_->Scan(in);
      ASSERT_TRUE(part.ok()) << part.error().Message();
      EXPECT_LE(part->Items.size(), 2u);
      for (const auto& item : part->Items) paged.push_back(keyOf(item));
      if (part->LastEvaluatedKey.empty()) break;
      in.ExclusiveStartKey = part->LastEvaluatedKey;
    }
    std::vector<std::string> pages;
    in.Limit.reset();
    in.ExclusiveStartKey.clear();
    ASSERT_FALSE(kv_->ScanPages(in, [&](const sdk::ScanOutput& page, bool) {
      for (const auto& item : page.Items) pages.push_back(keyOf(item));
      return true;
    }));
    EXPECT_EQ(pages.size(), r->Items.size()) << "segment " << segment;
  }
  for (auto* got : {&whole, &paged}) {
    std::sort(got->begin(), got->end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(*got, all);
  }

  struct Refused {
    std::optional<int64_t> segment, total;
    std::string message;
  } refused[] = {
      {2, 2, "The Segment parameter is zero-based and must be less than parameter TotalSegments: Segment: 2 is not "
             "less than TotalSegments: 2"},
      {-1, 2, "1 validation error detected: Value '-1' at 'segment' failed to satisfy constraint: Member must have "
              "value greater than or equal to 0"},
      {0, 1000001, "1 validation error detected: Value '1000001' at 'totalSegments' failed to satisfy constraint: "
                   "Member must have value between 1 and 1000000"},
      {0, std::nullopt, "The TotalSegments parameter is required but was not present in the request when Segment "
                        "parameter is present"},
      {std::nullopt, 2, "The Segment parameter is required but was not present in the request when parameter "
                        "TotalSegments is present"},
  };
  for (const auto& c : refused) {
    sdk::ScanInput in;
    in.TableName = "events";
    in.Segment = c.segment;
    in.TotalSegments = c.total;
    Error err = kv_->Scan(in).error();
    EXPECT_EQ(Code(err), "ValidationException") << c.message;
    EXPECT_EQ(awssdk::AsError(err)->message, c.message);
  }
  // A count of one segment is not offered: it would count the whole table.
  sdk::ScanInput count;
  count.TableName = "events";
  count.Segment = 0;
  count.TotalSegments = 2;
  EXPECT_EQ(awssdk::AsError(kv_->CountScan(count).error())->message, "Segment not supported");
}

// An index holds only the items that have its keys: a count through it
// counts what a query through it returns.
TEST_F(QueryTest, IndexCountsFollowTheSparseIndex) {
  Put("events", {{"id", S("x")}, {"seq", N(1)}, {"owner", S("o9")}, {"at", N(5)}});
  Put("events", {{"id", S("x")}, {"seq", N(2)}, {"owner", S("o9")}});  // no "at": not in ByOwner
  sdk::QueryInput in;
  in.TableName = "events";
  in.IndexName = "ByOwner";
  in.KeyConditionExpression = "#o = :o";
  in.ExpressionAttributeNames = {{"#o", "owner"}};
  in.ExpressionAttributeValues = {{":o", S("o9")}};
  auto r = kv_->Query(in);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Items.size(), 1u);
  EXPECT_EQ(*kv_->CountQuery(in), 1);
}

// A table whose keys and index keys are bytes: a sort key b, an index
// ByBlob over g and the bytes v, an index ByKey over the bytes k.
class BinaryKeyTest : public KVTest {
 protected:
  void SetUp() override {
    KVTest::SetUp();
    sdk::CreateTableInput in;
    in.TableName = "blobs";
    in.KeySchema = {{"id", "HASH"}, {"b", "RANGE"}};
    in.AttributeDefinitions = {{"id", "S"}, {"b", "B"}, {"g", "S"}, {"v", "B"}, {"k", "B"}};
    in.GlobalSecondaryIndexes.push_back({"ByBlob", {{"g", "HASH"}, {"v", "RANGE"}}, sdk::Projection{}, {}});
    in.GlobalSecondaryIndexes.push_back({"ByKey", {{"k", "HASH"}}, sdk::Projection{}, {}});
    ASSERT_TRUE(kv_->CreateTable(in).ok());
  }

  // Stores the bytes ff, 00 and 80 (base64 /w==, AA== and gA==, whose
  // texts sort the other way) as b, v and k of three items.
  void Store() {
    for (const char* bytes : {"\xff", "\x80"}) Put("blobs", Item(std::string(bytes, 1)));
    Put("blobs", Item(std::string("\0", 1)));
  }
  static AttributeMap Item(const std::string& bytes) {
    return {{"id", S("p")}, {"b", AV::OfB(bytes)}, {"g", S("x")}, {"v", AV::OfB(bytes)}, {"k", AV::OfB(bytes)}};
  }

  // The bytes v of the items, page by page with Limit 1 from each page's
  // last evaluated key; "!" marks a page that repeats an item.
  std::vector<std::string> Walk(sdk::QueryInput in) {
    in.TableName = "blobs";
    in.Limit = 1;
    std::vector<std::string> out;
    for (int page = 0; page < 10; page++) {
      auto r = kv_->Query(in);
      if (!r.ok()) return {r.error().Message()};
      for (const auto& item : r->Items) {
        std::string hex = Sprintf("%x", *item.at("v").B);
        if (std::find(out.begin(), out.end(), hex) != out.end()) hex += "!";
        out.push_back(hex);
      }
      if (r->LastEvaluatedKey.empty()) return out;
      in.ExclusiveStartKey = r->LastEvaluatedKey;
    }
    out.push_back("endless");
    return out;
  }
};

// Binary index keys hold the bytes: an index finds its items by bytes,
// orders them by bytes, and pages through them neither repeating nor losing
// one; begins_with takes a prefix of bytes.
TEST_F(BinaryKeyTest, IndexesHoldAndOrderBytes) {
  Store();
  const AttributeMap values{{":x", S("x")}, {":p", S("p")}, {":80", AV::OfB("\x80")}, {":ff", AV::OfB("\xff")},
                            {":00", AV::OfB(std::string("\0", 1))}};
  const NameMap names{{"#g", "g"}, {"#v", "v"}, {"#k", "k"}, {"#i", "id"}, {"#b", "b"}};
  struct Case {
    const char* name;
    const char* index;
    const char* condition;
    bool forward;
    std::vector<std::string> want;
  } cases[] = {
      {"index sort key", "ByBlob", "#g = :x", true, {"00", "80", "ff"}},
      {"index sort key backwards", "ByBlob", "#g = :x", false, {"ff", "80", "00"}},
      {"index sort key above", "ByBlob", "#g = :x AND #v > :00", true, {"80", "ff"}},
      {"index sort key prefix", "ByBlob", "#g = :x AND begins_with(#v, :80)", true, {"80"}},
      {"index partition key", "ByKey", "#k = :80", true, {"80"}},
      {"table sort key", "", "#i = :p", true, {"00", "80", "ff"}},
      {"table sort key prefix", "", "#i = :p AND begins_with(#b, :ff)", true, {"ff"}},
  };
  for (const auto& c : cases) {
    sdk::QueryInput in;
    in.IndexName = c.index;
    in.KeyConditionExpression = c.condition;
    auto used = testing::Used(c.condition, names, values);
    in.ExpressionAttributeNames = used.names;
    in.ExpressionAttributeValues = used.values;
    in.ScanIndexForward = c.forward;
    EXPECT_EQ(Walk(in), c.want) << c.name;
  }
}

// An index over bytes made before its column held the bytes (it held the
// base64 text) is made again when the table service is opened.
TEST_F(BinaryKeyTest, OldIndexIsRebuiltWhenOpened) {
  const std::string kDef = "SELECT indexdef FROM pg_indexes WHERE indexname = 'gsi_t_blobs_byblob'";
  ASSERT_EQ(Exec("DROP INDEX GSI_T_blobs_byblob"), "");
  ASSERT_EQ(Exec("CREATE INDEX GSI_T_blobs_byblob ON T_blobs((((ATTRIBUTES ->> 'g')::jsonb ->> 'S')::text), "
                 "(((ATTRIBUTES ->> 'v')::jsonb ->> 'B')::bytea))"),
            "");
  Store();
  auto definition = [&] {
    auto rows = kv_->db()->SqlDb()->Exec(ctx_, kDef);
    EXPECT_TRUE(rows.ok() && rows->Size() == 1);
    return rows.ok() && rows->Size() == 1 ? std::string(rows->Text(0, 0)) : std::string();
  };
  EXPECT_EQ(definition().find("decode("), std::string::npos);
  kv_ = Open();
  ASSERT_TRUE(kv_);
  std::string rebuilt = definition();
  EXPECT_NE(rebuilt.find("decode((((attributes ->> 'v'::text))::jsonb ->> 'B'::text), 'base64'::text)"),
            std::string::npos)
      << rebuilt;
  // An index made the current way stays as it is.
  kv_ = Open();
  ASSERT_TRUE(kv_);
  EXPECT_EQ(definition(), rebuilt);
  sdk::QueryInput in;
  in.IndexName = "ByBlob";
  in.KeyConditionExpression = "#g = :x";
  in.ExpressionAttributeNames = {{"#g", "g"}};
  in.ExpressionAttributeValues = {{":x", S("x")}};
  EXPECT_EQ(Walk(in), (std::vector<std::string>{"00", "80", "ff"}));
}

// Answers carry what the API promises: scans count as queries do, Select
// COUNT answers with the counts and no items, and a number set contains a
// number whatever its text.
// A key holds no empty bytes.
TEST_F(BinaryKeyTest, EmptyBytesKeyRefused) {
  sdk::PutItemInput in;
  in.TableName = "blobs";
  in.Item = {{"id", S("p")}, {"b", AV::OfB("")}};
  Error err = kv_->PutItem(in).error();
  EXPECT_EQ(Code(err), "ValidationException");
  EXPECT_EQ(awssdk::AsError(err)->message,
            "One or more parameter values are not valid. The AttributeValue for a key attribute cannot contain an "
            "empty binary value. Key: b");
}

TEST_F(QueryTest, CountsAndSelectCount) {
  Fill("a", 5);  // even rows 2 and 4
  Put("events", {{"id", S("n")}, {"seq", N(1)}, {"ns", AV::OfNS({"1.0", "2"})}});
  struct Case {
    const char* name;
    bool scan;
    std::string select;
    std::optional<int64_t> limit;
    std::string filter;
    int64_t count, scanned;
    size_t items;
  } cases[] = {
      {"query", false, "", std::nullopt, "#e = :t", 2, 5, 2},
      {"query counted", false, "COUNT", std::nullopt, "#e = :t", 2, 5, 0},
      {"query counted with a limit", false, "COUNT", 3, "#e = :t", 1, 3, 0},
      {"query of all attributes", false, "ALL_ATTRIBUTES", std::nullopt, "", 5, 5, 5},
      {"scan", true, "", std::nullopt, "#e = :t", 2, 6, 2},
      {"scan counted", true, "COUNT", std::nullopt, "#e = :t", 2, 6, 0},
      {"scan counted with a limit", true, "COUNT", 4, "", 4, 4, 0},
      {"scan of a number set", true, "", std::nullopt, "contains(#ns, :one)", 1, 6, 1},
  };
  for (const auto& c : cases) {
    std::optional<int64_t> count, scanned;
    size_t items = 0;
    if (c.scan) {
      sdk::ScanInput in;
      in.TableName = "events";
      in.Select = c.select;
      in.Limit = c.limit;
      in.FilterExpression = c.filter;
      in.ExpressionAttributeNames = {{"#e", "even"}, {"#ns", "ns"}};
      in.ExpressionAttributeValues = {{":t", AV::OfBOOL(true)}, {":one", N(1)}};
      auto r = kv_->Scan(in);
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
      count = r->Count, scanned = r->ScannedCount, items = r->Items.size();
    } else {
      sdk::QueryInput in = Q("a", c.limit, c.filter);
      in.Select = c.select;
      auto r = kv_->Query(in);
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
      count = r->Count, scanned = r->ScannedCount, items = r->Items.size();
    }
    EXPECT_EQ(count, c.count) << c.name;
    EXPECT_EQ(scanned, c.scanned) << c.name;
    EXPECT_EQ(items, c.items) << c.name;
  }
}

}  // namespace
}  // namespace tarqo::aws::dynamodb
