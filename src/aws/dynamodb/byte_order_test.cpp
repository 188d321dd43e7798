// Text keys in byte order on any database, and tables made before that
// brought up to date when the service opens, by one process at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "aws/common/schema.h"
#include "aws/dynamodb/kv_fixture.h"
#include "log/testing/capture.h"

namespace tarqo::aws::dynamodb {
namespace {

using testing::Code;
using testing::KVTest;
using testing::S;

// The names in byte order; an ICU collation sorts them _x, a, Ab, b, B.
const std::vector<std::string> kNames{"Ab", "B", "_x", "a", "b"};

// A table "names" whose partition key p and sort key s are texts, with the
// index ByG over the texts g and h; every item of partition "p" has g "G"
// and h equal to its sort key.
class ByteOrderTest : public KVTest {
 protected:
  void SetUp() override {
    KVTest::SetUp();
    sdk::CreateTableInput in;
    in.TableName = "names";
    in.KeySchema = {{"p", "HASH"}, {"s", "RANGE"}};
    in.AttributeDefinitions = {{"p", "S"}, {"s", "S"}, {"g", "S"}, {"h", "S"}};
    in.GlobalSecondaryIndexes.push_back({"ByG", {{"g", "HASH"}, {"h", "RANGE"}}, sdk::Projection{}, {}});
    ASSERT_TRUE(kv_->CreateTable(in).ok());
    for (const auto& name : {"b", "B", "a", "Ab", "_x"}) {
      Put("names", {{"p", S("p")}, {"s", S(name)}, {"g", S("G")}, {"h", S(name)}});
      Put("names", {{"p", S(name)}, {"s", S("only")}});
    }
  }

  // The sort keys a query gives, page by page with pages of `limit` items.
  std::vector<std::string> Walk(sdk::QueryInput in, int64_t limit) {
    in.TableName = "names";
    in.Limit = limit;
    std::vector<std::string> out;
    for (int page = 0; page < 20; page++) {
      auto r = kv_->Query(in);
      if (!r.ok()) return {r.error().Message()};
      for (auto& item : r->Items) out.push_back(*item["s"].S);
      if (r->LastEvaluatedKey.empty()) return out;
      in.ExclusiveStartKey = r->LastEvaluatedKey;
    }
    out.push_back("endless");
    return out;
  }

  // The partition keys of a scan of the items whose sort key is "only".
  std::vector<std::string> Scan(std::optional<int64_t> limit) {
    sdk::ScanInput in;
    in.TableName = "names";
    in.Limit = limit;
    in.FilterExpression = "#s = :only";
    in.ExpressionAttributeNames = {{"#s", "s"}};
    in.ExpressionAttributeValues = {{":only", S("only")}};
    std::vector<std::string> out;
    for (int page = 0; page < 20; page++) {
      auto r = kv_->Scan(in);
      if (!r.ok()) return {r.error().Message()};
      for (auto& item : r->Items) out.push_back(*item["p"].S);
      if (r->LastEvaluatedKey.empty()) return out;
      in.ExclusiveStartKey = r->LastEvaluatedKey;
    }
    out.push_back("endless");
    return out;
  }

  // Rows of a query as "a|b" lines.
  std::vector<std::string> Query(const std::string& sql) {
    auto rows = kv_->db()->SqlDb()->Exec(ctx_, sql);
    EXPECT_TRUE(rows.ok()) << rows.error().Message();
    std::vector<std::string> out;
    if (!rows.ok()) return out;
    for (size_t i = 0; i < rows->Size(); i++) {
      std::string line;
      for (int c = 0; c < rows->Columns(); c++) line += (c ? "|" : "") + std::string(rows->Text(i, c));
      out.push_back(line);
    }
    return out;
  }

  // "name|valid|collations" of the indexes of T_names.
  std::vector<std::string> Indexes() {
    return Query(
        "SELECT c.relname, i.indisvalid, (SELECT string_agg(COALESCE(co.collname, '-'), ',' ORDER BY k.n) FROM "
        "unnest(i.indcollation::oid[]) WITH ORDINALITY AS k(coll, n) LEFT JOIN pg_collation co ON co.oid = k.coll) "
        "FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid WHERE i.indrelid = 't_names'::regclass ORDER BY 1");
  }
  // "column|collation" of the text key columns of T_names.
  std::vector<std::string> Columns() {
    return Query(
        "SELECT a.attname, co.collname FROM pg_attribute a JOIN pg_collation co ON co.oid = a.attcollation WHERE "
        "a.attrelid = 't_names'::regclass AND a.attname IN ('p_p', 's_s') ORDER BY 1");
  }

  // Turns T_names back into the layout made before keys compared in byte
  // order: columns and indexes in the database's collation.
  void MakeOld() {
    ASSERT_EQ(Exec("DROP INDEX PI_T_names; DROP INDEX GSI_T_names_byg; "
                   "ALTER TABLE T_names ALTER COLUMN P_p TYPE VARCHAR(2048) COLLATE \"default\", "
                   "ALTER COLUMN S_s TYPE VARCHAR(1024) COLLATE \"default\"; "
                   "CREATE UNIQUE INDEX PI_T_names ON T_names(P_p, S_s); " +
                   kOldIndex),
              "");
  }
  const std::string kOldIndex =
      "CREATE INDEX GSI_T_names_byg ON T_names((((ATTRIBUTES ->> 'g')::jsonb ->> 'S')::text), "
      "(((ATTRIBUTES ->> 'h')::jsonb ->> 'S')::text))";
  const std::vector<std::string> kCurrent{"gsi_t_names_byg|t|C,C", "pi_t_names|t|C,C"};
};

// The same on a database whose collation is byte order and on one whose
// collation is ICU's.
class ByteOrderOnAnyDatabase : public ByteOrderTest, public ::testing::WithParamInterface<bool> {
 protected:
  ByteOrderOnAnyDatabase() {
    if (GetParam()) databaseOptions_ = fakes::Postgres::kIcuDatabase;
  }
};

INSTANTIATE_TEST_SUITE_P(Databases, ByteOrderOnAnyDatabase, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Icu" : "C"; });

// Key conditions, orderings and pages of tables and indexes follow byte
// order, and so do scans and counts.
TEST_P(ByteOrderOnAnyDatabase, KeysCompareByBytes) {
  // The database's own order is ICU's or byte order.
  EXPECT_EQ(Query("SELECT 'a' < 'B'"), std::vector<std::string>{GetParam() ? "t" : "f"});
  const NameMap names{{"#p", "p"}, {"#s", "s"}, {"#g", "g"}, {"#h", "h"}};
  const AttributeMap values{{":p", S("p")}, {":a", S("a")}, {":B", S("B")}, {":A", S("A")}, {":G", S("G")}};
  struct Case {
    const char* index;
    const char* condition;
    bool forward;
    std::vector<std::string> want;
  } cases[] = {
      {"", "#p = :p", true, kNames},
      {"", "#p = :p", false, {"b", "a", "_x", "B", "Ab"}},
      {"", "#p = :p AND #s > :a", true, {"b"}},
      {"", "#p = :p AND #s < :a", true, {"Ab", "B", "_x"}},
      {"", "#p = :p AND #s <= :B", false, {"B", "Ab"}},
      {"", "#p = :p AND #s BETWEEN :B AND :a", true, {"B", "_x", "a"}},
      {"", "#p = :p AND begins_with(#s, :A)", true, {"Ab"}},
      {"ByG", "#g = :G", true, kNames},
      {"ByG", "#g = :G", false, {"b", "a", "_x", "B", "Ab"}},
      {"ByG", "#g = :G AND #h > :a", true, {"b"}},
      {"ByG", "#g = :G AND #h BETWEEN :B AND :a", false, {"a", "_x", "B"}},
  };
  for (const auto& c : cases) {
    sdk::QueryInput in;
    in.TableName = "names";
    in.IndexName = c.index;
    in.KeyConditionExpression = c.condition;
    in.ScanIndexForward = c.forward;
    auto used = testing::Used(c.condition, names, values);
    in.ExpressionAttributeNames = used.names;
    in.ExpressionAttributeValues = used.values;
    for (int64_t limit : {1, 2, 100})
      EXPECT_EQ(Walk(in, limit), c.want) << c.index << " " << c.condition << " " << limit;
    if (!*c.index) {
      auto n = kv_->CountQuery(in);
      ASSERT_TRUE(n.ok()) << n.error().Message();
      EXPECT_EQ(*n, static_cast<int64_t>(c.want.size())) << c.condition;
    }
  }
  for (std::optional<int64_t> limit : {std::optional<int64_t>(1), std::optional<int64_t>(3), std::optional<int64_t>()})
    EXPECT_EQ(Scan(limit), kNames) << limit.value_or(0);
}

// A table made before keys compared in byte order is brought up to date by
// the next open: its key columns and indexes turn to byte order and nothing
// of its items changes.
TEST_P(ByteOrderOnAnyDatabase, OldTablesAreBroughtUpToDate) {
  EXPECT_EQ(Indexes(), kCurrent);
  EXPECT_EQ(Columns(), (std::vector<std::string>{"p_p|C", "s_s|C"}));
  MakeOld();
  EXPECT_EQ(Indexes(), (std::vector<std::string>{"gsi_t_names_byg|t|default,default",
                                                 "pi_t_names|t|default,default"}));
  kv_ = Open();
  ASSERT_TRUE(kv_);
  EXPECT_EQ(Indexes(), kCurrent);
  EXPECT_EQ(Columns(), (std::vector<std::string>{"p_p|C", "s_s|C"}));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM T_names"), std::vector<std::string>{"10"});
  sdk::QueryInput in;
  in.IndexName = "ByG";
  in.KeyConditionExpression = "#g = :G";
  in.ExpressionAttributeNames = {{"#g", "g"}};
  in.ExpressionAttributeValues = {{":G", S("G")}};
  EXPECT_EQ(Walk(in, 2), kNames);
  // Writes find the unique index under its new form.
  Put("names", {{"p", S("p")}, {"s", S("a")}, {"g", S("G")}, {"h", S("a")}, {"v", S("again")}});
  EXPECT_EQ(Query("SELECT COUNT(*) FROM T_names"), std::vector<std::string>{"10"});
  EXPECT_EQ(Query("SELECT COUNT(*) FROM pg_class WHERE relname LIKE 'tarqo_new_%'"), std::vector<std::string>{"0"});
}

// What an open finds decides what it rebuilds: an index in another
// collation, an index left invalid by a failed concurrent build, or a
// missing one, but not a current one nor another schema's index of the same
// name; a finished build whose swap was interrupted is swapped in as it is,
// an unfinished one is built again.
TEST_F(ByteOrderTest, WhatAnOpenRebuilds) {
  const std::string fresh = common::NewIndexName("GSI_T_names_byg");
  // An index in the current form, of a name on a table.
  const std::string current =
      "CREATE INDEX %s ON %s(((((ATTRIBUTES ->> 'g')::jsonb ->> 'S')::text) COLLATE \"C\"), "
      "((((ATTRIBUTES ->> 'h')::jsonb ->> 'S')::text) COLLATE \"C\"))";
  struct Case {
    std::string name;
    std::string state;  // SQL run on the current layout
    bool built;         // whether the open builds the index
  } cases[] = {
      {"current", "", false},
      {"another collation", "DROP INDEX GSI_T_names_byg; " + kOldIndex, true},
      {"invalid", "UPDATE pg_index SET indisvalid = false WHERE indexrelid = 'gsi_t_names_byg'::regclass", true},
      {"missing", "DROP INDEX GSI_T_names_byg", true},
      {"current in another schema only",
       "CREATE SCHEMA other; CREATE TABLE other.T_names(ATTRIBUTES JSONB); " +
           Sprintf(current, "GSI_T_names_byg", "other.T_names") + "; DROP INDEX GSI_T_names_byg; " + kOldIndex,
       true},
      {"finished build, no swap", Sprintf(current, fresh, "T_names") + "; DROP INDEX GSI_T_names_byg; " + kOldIndex,
       false},
      {"unfinished build",
       Sprintf(current, fresh, "T_names") + "; UPDATE pg_index SET indisvalid = false WHERE indexrelid = '" + fresh +
           "'::regclass; DROP INDEX GSI_T_names_byg; " + kOldIndex,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Exec("SET client_min_messages = warning; DROP SCHEMA IF EXISTS other CASCADE"), "");
    if (!c.state.empty()) {
      ASSERT_EQ(Exec(c.state), "");
    }
    auto leftover = Query("SELECT oid FROM pg_class WHERE relname = '" + fresh + "'");
    log::ScopedCapture capture;
    kv_ = Open();
    ASSERT_TRUE(kv_);
    EXPECT_EQ(capture->Matching("rebuilding index GSI_T_names_byg of table T_names").size(), c.built ? 1u : 0u);
    EXPECT_EQ(Indexes(), kCurrent);
    if (!c.built && !leftover.empty()) {
      EXPECT_EQ(Query("SELECT oid FROM pg_class WHERE relname = 'gsi_t_names_byg'"), leftover);
    }
    EXPECT_EQ(Query("SELECT COUNT(*) FROM pg_class WHERE relname LIKE 'tarqo_new_%'"), std::vector<std::string>{"0"});
  }
}

// Two processes that open the service at once over old tables: both open,
// each index is rebuilt once, and no lock is left behind.
TEST_F(ByteOrderTest, TwoOpensAtOnce) {
  MakeOld();
  MakeTable("other", "id", "S");
  ASSERT_EQ(Exec("DROP INDEX PI_T_other; ALTER TABLE T_other ALTER COLUMN P_id TYPE VARCHAR(2048) COLLATE "
                 "\"default\"; CREATE UNIQUE INDEX PI_T_other ON T_other(P_id)"),
            "");
  log::ScopedCapture capture;
  std::vector<Result<std::shared_ptr<DynamoDB>>> opened(2, Error::New("not run"));
  {
    std::vector<std::jthread> threads;
    for (auto* slot : {&opened[0], &opened[1]})
      threads.emplace_back([this, slot] { *slot = NewImpl(ctx_, common::PostgresDialect(), url_, {}, urls_); });
  }
  for (const auto& r : opened) EXPECT_TRUE(r.ok()) << r.error().Message();
  for (const char* index : {"PI_T_names", "GSI_T_names_byg", "PI_T_other"})
    EXPECT_EQ(capture->Matching(Sprintf("rebuilding index %s of", index)).size(), 1u) << index;
  EXPECT_EQ(Indexes(), kCurrent);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory'"), std::vector<std::string>{"0"});
  sdk::QueryInput in;
  in.KeyConditionExpression = "#p = :p";
  in.ExpressionAttributeNames = {{"#p", "p"}};
  in.ExpressionAttributeValues = {{":p", S("p")}};
  kv_ = *opened[1];
  EXPECT_EQ(Walk(in, 3), kNames);
}

// The set-up lock is released on every path: an open that fails leaves it
// free, and one that waits for it gives up when its context ends.
TEST_F(ByteOrderTest, TheSetUpLockIsReleasedOnEveryPath) {
  MakeOld();
  // A table holding the name the index would be built under fails the build.
  const std::string fresh = common::NewIndexName("PI_T_names");
  ASSERT_EQ(Exec("CREATE TABLE " + fresh + "(x INTEGER)"), "");
  auto failed = NewImpl(ctx_, common::PostgresDialect(), url_, {}, urls_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(Code(failed.error()), "InternalError");
  EXPECT_NE(failed.error().Cause().Message().find("rebuilding index PI_T_names of table T_names"), std::string::npos)
      << failed.error().Cause().Message();
  EXPECT_EQ(Query("SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory'"), std::vector<std::string>{"0"});
  ASSERT_EQ(Exec("DROP TABLE " + fresh), "");

  // Another process holds the lock.
  auto pool = common::Pool::Open("postgres", url_);
  ASSERT_TRUE(pool.ok());
  auto holder = (*pool)->Hold(ctx_);
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE((*holder)->Exec(ctx_, "SELECT pg_advisory_lock($1)", {kSetUpLock}).ok());
  auto [ctx, cancel] = WithDeadline(ctx_, Time::Now() + 300 * Millisecond);
  auto waited = NewImpl(ctx, common::PostgresDialect(), url_, {}, urls_);
  cancel();
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().Cause().Message(), "waiting to set up the key-value tables: context deadline exceeded");
  // Once it lets go, an open goes on.
  std::jthread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (void)(*holder)->Exec(ctx_, "SELECT pg_advisory_unlock_all()");
  });
  kv_ = Open();
  ASSERT_TRUE(kv_);
  EXPECT_EQ(Indexes(), kCurrent);
}

}  // namespace
}  // namespace tarqo::aws::dynamodb
