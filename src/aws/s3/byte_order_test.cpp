// Object keys listed in byte order on any database, and a table made before
// that brought up to date when the service opens, by one process at a time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "aws/s3/s3_fixture.h"
#include "log/testing/capture.h"

namespace tarqo::aws::s3::testing {
namespace {

// The keys in byte order; an ICU collation sorts them _x, a, Ab, b, B.
const std::vector<std::string> kKeys{"Ab", "B", "_x", "a", "b"};

// The same on a database whose collation is byte order and on one whose
// collation is ICU's.
class S3ByteOrder : public S3Test, public ::testing::WithParamInterface<bool> {
 protected:
  S3ByteOrder() {
    if (GetParam()) databaseOptions_ = fakes::Postgres::kIcuDatabase;
  }

  void PutAll() {
    for (const auto& key : {"b", "B", "a", "Ab", "_x"}) ASSERT_FALSE(Put(key, key));
  }

  // The keys of a listing, page by page with MaxKeys keys a page (none: one page).
  std::vector<std::string> List(sdk::ListObjectsV2Input in, std::optional<int64_t> max) {
    in.Bucket = "b";
    in.MaxKeys = max;
    std::vector<std::string> out;
    for (int page = 0; page < 20; page++) {
      auto r = s3_->ListObjectsV2(in);
      if (!r.ok()) return {r.error().Message()};
      for (const auto& o : r->Contents) out.push_back(o.Key);
      if (!r->IsTruncated.value_or(false)) return out;
      in.ContinuationToken = r->NextContinuationToken;
    }
    out.push_back("endless");
    return out;
  }

  // "name|valid|collations" of the indexes of BUCKETS, and "column|collation"
  // of its name columns.
  std::vector<std::string> Layout() {
    auto out = Query(
        "SELECT c.relname, i.indisvalid, (SELECT string_agg(COALESCE(co.collname, '-'), ',' ORDER BY k.n) FROM "
        "unnest(i.indcollation::oid[]) WITH ORDINALITY AS k(coll, n) LEFT JOIN pg_collation co ON co.oid = k.coll) "
        "FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid WHERE i.indrelid = 'buckets'::regclass ORDER BY 1");
    for (auto& line : Query("SELECT a.attname, co.collname FROM pg_attribute a JOIN pg_collation co ON co.oid = "
                            "a.attcollation WHERE a.attrelid = 'buckets'::regclass ORDER BY a.attnum"))
      out.push_back(line);
    return out;
  }
  const std::vector<std::string> kCurrent{"bucket_bucket_key_index|t|C,C",
                                          "bucket_bucket_key_part_number_upload_id_index|t|C,C,-,-", "bucket|C",
                                          "key|C"};

  // The table as it was made before names compared in byte order, with
  // the keys' objects in it.
  void MakeOld() {
    std::string rows;
    for (const auto& key : kKeys)
      rows += (rows.empty() ? "" : ", ") + Sprintf("('b', '%s', 0, 0, 1, 1, 0, 1, 'x', 0)", key);
    ASSERT_EQ(Exec("DROP TABLE BUCKETS; CREATE TABLE BUCKETS(BUCKET VARCHAR(64), KEY VARCHAR(1024), PART_NUMBER "
                   "INTEGER, UPLOAD_ID INTEGER, TOTAL_LENGTH INTEGER, LENGTH INTEGER, START_OFFSET INTEGER, "
                   "END_OFFSET INTEGER, VALUE BYTEA, LAST_MODIFIED BIGINT); CREATE INDEX BUCKET_BUCKET_KEY_INDEX ON "
                   "BUCKETS(BUCKET, KEY); CREATE UNIQUE INDEX BUCKET_BUCKET_KEY_PART_NUMBER_UPLOAD_ID_INDEX ON "
                   "BUCKETS(BUCKET, KEY, PART_NUMBER, UPLOAD_ID); INSERT INTO BUCKETS VALUES " +
                   rows),
              "");
  }
};

INSTANTIATE_TEST_SUITE_P(Databases, S3ByteOrder, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Icu" : "C"; });

// Listings, their start keys and their pages follow byte order.
TEST_P(S3ByteOrder, ListingsFollowByteOrder) {
  EXPECT_EQ(Query("SELECT 'a' < 'B'"), std::vector<std::string>{GetParam() ? "t" : "f"});
  PutAll();
  struct Case {
    std::optional<std::string> startAfter, prefix;
    std::vector<std::string> want;
  } cases[] = {
      {std::nullopt, std::nullopt, kKeys},
      {"a", std::nullopt, {"b"}},
      {"B", std::nullopt, {"_x", "a", "b"}},
      {"A", std::nullopt, kKeys},
      {"_", std::nullopt, {"_x", "a", "b"}},
      {std::nullopt, "A", {"Ab"}},
      {"Ab", "A", {}},
  };
  for (const auto& c : cases) {
    sdk::ListObjectsV2Input in;
    in.StartAfter = c.startAfter;
    in.Prefix = c.prefix;
    for (std::optional<int64_t> max : {std::optional<int64_t>(), std::optional<int64_t>(1), std::optional<int64_t>(2)})
      EXPECT_EQ(List(in, max), c.want) << c.startAfter.value_or("-") << " " << c.prefix.value_or("-") << " "
                                       << max.value_or(0);
  }
  // The older listing pages by marker the same way.
  sdk::ListObjectsInput old;
  old.Bucket = "b";
  old.MaxKeys = 2;
  std::vector<std::string> seen;
  for (int page = 0; page < 10; page++) {
    auto r = s3_->ListObjects(old);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    for (const auto& o : r->Contents) seen.push_back(o.Key);
    if (!r->IsTruncated.value_or(false)) break;
    old.Marker = r->NextMarker;
  }
  EXPECT_EQ(seen, kKeys);
}

// A table made before names compared in byte order is brought up to date
// by the next open, objects and all.
TEST_P(S3ByteOrder, AnOldTableIsBroughtUpToDate) {
  EXPECT_EQ(Layout(), kCurrent);
  MakeOld();
  s3_ = Open();
  ASSERT_TRUE(s3_);
  EXPECT_EQ(Layout(), kCurrent);
  EXPECT_EQ(List({}, 2), kKeys);
  EXPECT_EQ(Body("a"), "x");
  ASSERT_FALSE(Put("a", "again"));
  EXPECT_EQ(Body("a"), "again");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM BUCKETS"), std::vector<std::string>{"5"});
}

// Two processes that open the service at once over an old table: both
// open, each index is rebuilt once, and no lock is left behind.
TEST_F(S3Test, TwoOpensAtOnce) {
  ASSERT_FALSE(Put("k", "v"));
  ASSERT_EQ(Exec("DROP INDEX BUCKET_BUCKET_KEY_INDEX; DROP INDEX BUCKET_BUCKET_KEY_PART_NUMBER_UPLOAD_ID_INDEX; "
                 "ALTER TABLE BUCKETS ALTER COLUMN BUCKET TYPE VARCHAR(64) COLLATE \"default\", ALTER COLUMN KEY "
                 "TYPE VARCHAR(1024) COLLATE \"default\"; CREATE INDEX BUCKET_BUCKET_KEY_INDEX ON BUCKETS(BUCKET, "
                 "KEY); CREATE UNIQUE INDEX BUCKET_BUCKET_KEY_PART_NUMBER_UPLOAD_ID_INDEX ON BUCKETS(BUCKET, KEY, "
                 "PART_NUMBER, UPLOAD_ID)"),
            "");
  log::ScopedCapture capture;
  std::vector<Result<std::shared_ptr<S3>>> opened(2, Error::New("not run"));
  {
    std::vector<std::jthread> threads;
    for (auto* slot : {&opened[0], &opened[1]})
      threads.emplace_back([this, slot] { *slot = NewImpl(ctx_, common::PostgresDialect(), url_, false, urls_); });
  }
  for (const auto& r : opened) EXPECT_TRUE(r.ok()) << r.error().Message();
  for (const char* index : {"BUCKET_BUCKET_KEY_INDEX", "BUCKET_BUCKET_KEY_PART_NUMBER_UPLOAD_ID_INDEX"})
    EXPECT_EQ(capture->Matching(Sprintf("rebuilding index %s of", index)).size(), 1u) << index;
  EXPECT_EQ(Query("SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory'"), std::vector<std::string>{"0"});
  s3_ = *opened[0];
  EXPECT_EQ(Body("k"), "v");
}

}  // namespace
}  // namespace tarqo::aws::s3::testing
