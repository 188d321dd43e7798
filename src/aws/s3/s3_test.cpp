/*
 * Exercises the S3 store against a PostgreSQL database: range parsing and LIKE patterns on their
 * own, then whole objects, multipart uploads, listings, deletes and refusals. The fixture opens a
 * new database per test, so upload ids start at 1 and row counts can be compared exactly. Tests
 * drive the store through its calls, read the BUCKETS table with Query, and use Exec to set up
 * states that the calls do not produce. Finished data lies under UPLOAD_ID 0, while an open upload
 * has a record row with PART_NUMBER 0 under its own id, plus its part rows.
 */
#include "aws/s3/s3.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "aws/s3/range.h"
#include "aws/s3/s3_fixture.h"

namespace tarqo::aws::s3::testing {
namespace {

using ::testing::ElementsAre;

// After "bytes=" a number may have blanks or a sign before it, and one dash directly after the
// first number separates the two. So "4--6" gives 4 and -6, while "-6" fails: its dash is taken as
// the sign of the first number and no second number follows.
TEST(ScanRange, ReadsTwoNumbersTheWayAFormattedScanDoes) {
  struct Case {
    const char* text;
    bool ok;
    int64_t first, last;
  };
  // The two long cases sit on either side of INT64_MAX: the largest value is read, one more is a
  // failed scan and not a wrapped number.
  const Case cases[] = {
      {"bytes=4-6", true, 4, 6},
      {"bytes=4-6,8-9", true, 4, 6},  // the rest is not looked at
      {"bytes= 4-\t6", true, 4, 6},
      {"bytes=+4-6", true, 4, 6},
      {"bytes=-4-6", true, -4, 6},
      {"bytes=4--6", true, 4, -6},
      {"bytes=0-9223372036854775807", true, 0, INT64_MAX},
      {"bytes=0-9223372036854775808", false, 0, 0},
      {"bytes=4-", false, 0, 0},
      {"bytes=-6", false, 0, 0},
      {"bytes=4 -6", false, 0, 0},
      {"bytes=\n4-6", false, 0, 0},
      {"Bytes=4-6", false, 0, 0},
      {"bytes=x-6", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    // No case expects -99, so a scan that reports success without filling both fields is caught.
    ByteRange r{-99, -99};
    EXPECT_EQ(ScanRange(c.text, &r), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(r.first, c.first) << c.text;
      EXPECT_EQ(r.last, c.last) << c.text;
    }
  }
}

// A stored key may contain "%", "_" or a backslash, and a prefix must match them literally. Each
// gets a backslash in front, and the "%" added at the end is the only wildcard, so an empty prefix
// becomes "%" and matches every key.
TEST(LikePrefix, EscapesTheWildcardsAndTheEscape) {
  EXPECT_EQ(LikePrefix(R"(a%b_c\d)"), R"(a\%b\_c\\d%)");
  EXPECT_EQ(LikePrefix(""), "%");
}

TEST_F(S3Test, SchemaIsMadeOnceAndAnOldTableGetsItsTimeColumn) {
  // A table from before the time column, with one row.
  ASSERT_EQ(Exec("DROP TABLE BUCKETS"), "");
  // The column list lacks LAST_MODIFIED, which the next Open has to add without losing the row
  // inserted below.
  ASSERT_EQ(Exec("CREATE TABLE BUCKETS(BUCKET VARCHAR(64), KEY VARCHAR(1024), PART_NUMBER INTEGER, UPLOAD_ID INTEGER, "
                 "TOTAL_LENGTH INTEGER, LENGTH INTEGER, START_OFFSET INTEGER, END_OFFSET INTEGER, VALUE BYTEA)"),
            "");
  // Part 0 under upload 0 with offsets 0 to 2 is the form in which a whole object of two bytes is
  // stored.
  ASSERT_EQ(Exec("INSERT INTO BUCKETS VALUES('b', 'old', 0, 0, 2, 2, 0, 2, 'hi')"), "");
  s3_ = Open();
  ASSERT_TRUE(s3_);
  // PostgreSQL folds unquoted names to lower case, which is why the catalog is asked for 'buckets'
  // although the table is created as BUCKETS. The new column comes last because it is added to the
  // existing table.
  EXPECT_THAT(Query("SELECT column_name, data_type FROM information_schema.columns WHERE table_name = 'buckets' "
                    "ORDER BY ordinal_position"),
              ElementsAre("bucket|character varying", "key|character varying", "part_number|integer",
                          "upload_id|integer", "total_length|integer", "length|integer", "start_offset|integer",
                          "end_offset|integer", "value|bytea", "last_modified|bigint"));
  // DROP TABLE took the old indexes with it, so finding both here shows that Open creates them for
  // a table that already exists too.
  EXPECT_THAT(Query("SELECT indexname FROM pg_indexes WHERE tablename = 'buckets' ORDER BY 1"),
              ElementsAre("bucket_bucket_key_index", "bucket_bucket_key_part_number_upload_id_index"));
  // Rows from before the column report the epoch.
  auto got = Get("old");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->body, "hi");
  EXPECT_EQ(got->out.LastModified->UnixNano(), 0);

  // Dropping keeps the sequence; without dropping a tenant's process leaves the schema alone.
  EXPECT_EQ(NewUpload("k"), "1");
  s3_ = Open(/*drop=*/true);
  ASSERT_TRUE(s3_);
  EXPECT_EQ(Body("old"), "error NoSuchKey: key 'old' not found");
  // With the sequence kept, an id handed out before the drop does not come to name a later upload.
  EXPECT_EQ(NewUpload("k"), "2");
  ASSERT_EQ(Exec("DROP TABLE BUCKETS"), "");
  {
    // The inner block limits the tenant setting to this one Open.
    tarqo::testing::ScopedEnv tenant{{"TARQO_TENANT", "acme"}};
    s3_ = Open();
    ASSERT_TRUE(s3_);
  }
  // The table dropped above is still missing, which shows that this Open did not create it. The
  // write then fails in the database and is reported as an internal error.
  EXPECT_EQ(Code(Put("k", "x")), "InternalError");
}

TEST_F(S3Test, PutAndGetWholeObjects) {
  ASSERT_FALSE(Put("/k", "first"));
  EXPECT_EQ(Body("k"), "first");
  ASSERT_FALSE(Put("k", "second"));
  EXPECT_EQ(Body("/k"), "second");
  // Only one slash goes, and "//k" would be stored as "/k": refused.
  EXPECT_EQ(Code(Put("//k", "slashed")), "InvalidArgument");
  EXPECT_EQ(Body("/k"), "second");
  // "second" has 6 bytes, so total and length are 6 and the offsets run from 0 to 6, the end being
  // exclusive. A single row also shows that the second put replaced the first and that the refused
  // "//k" stored nothing.
  EXPECT_THAT(Query("SELECT KEY, PART_NUMBER, UPLOAD_ID, TOTAL_LENGTH, LENGTH, START_OFFSET, END_OFFSET FROM BUCKETS "
                    "ORDER BY KEY"),
              ElementsAre("k|0|0|6|6|0|6"));

  // Taken before the write, this gives LastModified a lower bound without needing an exact time.
  Time before = Time::Now();
  ASSERT_FALSE(Put("k", "third", "other-bucket"));
  sdk::GetObjectInput in;
  in.Bucket = "other-bucket";
  in.Key = "k";
  auto got = s3_->GetObject(in);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got->ContentLength, 5);
  EXPECT_TRUE(got->ContentRange.empty());
  EXPECT_FALSE(got->LastModified->Before(before));
  EXPECT_TRUE(got->ETag.empty());

  // No body and an empty body both store an empty object.
  sdk::PutObjectInput none;
  none.Bucket = "b";
  none.Key = "empty";
  ASSERT_TRUE(s3_->PutObject(none).ok());
  auto empty = Get("empty");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->body, "");
  EXPECT_EQ(*empty->out.ContentLength, 0);
  // An empty object has no byte 0, so even the smallest range misses. The key exists, hence
  // InvalidRange and not NoSuchKey.
  EXPECT_EQ(Body("empty", "bytes=0-0"), "error InvalidRange: range 'bytes=0-0' not found");

  // The message quotes the key as the caller wrote it, with the slash that the lookup drops.
  EXPECT_EQ(Body("/missing"), "error NoSuchKey: key '/missing' not found");
  sdk::DeleteObjectInput del;
  del.Bucket = "b";
  del.Key = "/k";
  ASSERT_TRUE(s3_->DeleteObject(del).ok());
  ASSERT_TRUE(s3_->DeleteObject(del).ok());  // nothing there: still fine
  EXPECT_EQ(Code(Get("k").error()), "NoSuchKey");
}

TEST_F(S3Test, RangesOfAnObjectMadeFromParts) {
  std::string upload = NewUpload("k");
  EXPECT_EQ(upload, "1");
  ASSERT_FALSE(UploadPart("k", upload, 1, "abcde"));
  // The part is sent under "/k" but joins the upload of "k", because both spellings lead to the
  // same stored key.
  ASSERT_FALSE(UploadPart("/k", upload, 2, "FGH"));
  ASSERT_FALSE(UploadPart("k", upload, 3, "ijkl"));
  ASSERT_FALSE(Complete("k", upload, 3));
  // Completion lays the parts end to end: 0 to 5, 5 to 8, 8 to 12, each row carrying the total of
  // 12. The rows now have upload id 0, and the upload's record, part number 0, is gone.
  EXPECT_THAT(Query("SELECT PART_NUMBER, UPLOAD_ID, TOTAL_LENGTH, LENGTH, START_OFFSET, END_OFFSET FROM BUCKETS "
                    "ORDER BY PART_NUMBER"),
              ElementsAre("1|0|12|5|0|5", "2|0|12|3|5|8", "3|0|12|4|8|12"));

  struct Case {
    std::optional<std::string> range;
    std::string want;
    std::string contentRange;
  };
  // Both ends of a range are inclusive. "bytes=4-6" takes "e" from part 1 and "FG" from part 2;
  // "bytes=10-100" is cut to the last byte, 11. 2147483647, the largest value of an INTEGER
  // column, is still accepted as the last byte, and one more is refused before the object's length
  // matters.
  const Case cases[] = {
      {std::nullopt, "abcdeFGHijkl", ""},
      {"bytes=4-6", "eFG", "bytes 4-6/12"},
      {"bytes=0-0", "a", "bytes 0-0/12"},
      {"bytes=5-7", "FGH", "bytes 5-7/12"},
      {"bytes=10-100", "kl", "bytes 10-11/12"},
      {"bytes=0-2147483647", "abcdeFGHijkl", "bytes 0-11/12"},
      {"bytes=12-20", "error InvalidRange: range 'bytes=12-20' not found", ""},
      {"bytes=6-5", "error InvalidRange: range 'bytes=6-5' not found", ""},
      {"bytes=0-2147483648", "error InternalError: Range over 4G", ""},
      {"bytes=2147483648-2147483649", "error InternalError: Range over 4G", ""},
      {"bytes=4-", "error InternalError: Only n-m byte range supported", ""},
      {"bytes=-4", "error InternalError: Only n-m byte range supported", ""},
      {"bytes=-1-3", "error InternalError: Only n-m byte range supported", ""},
      {"4-6", "error InternalError: Only n-m byte range supported", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range.value_or("(none)"));
    EXPECT_EQ(Body("k", c.range), c.want);
    // Body folds the outcome into one string, so the read is repeated with Get to reach the status
    // code and the output fields.
    auto got = Get("k", c.range);
    if (!got.ok()) {
      if (Code(got.error()) == "InvalidRange") {
        EXPECT_EQ(awssdk::AsError(got.error())->statusCode, 416);
      }
      continue;
    }
    EXPECT_EQ(got->out.ContentRange, c.contentRange);
    // A whole read reports ContentLength and no ContentRange; a ranged read does the reverse.
    EXPECT_EQ(got->out.ContentLength.has_value(), !c.range.has_value());
  }

  sdk::GetObjectInput byPart;
  byPart.Bucket = "b";
  byPart.Key = "k";
  // Part 1 does exist in the table, so the refusal concerns the field itself and not a missing
  // part.
  byPart.PartNumber = 1;
  EXPECT_EQ(Message(s3_->GetObject(byPart).error()), "PartNumber not supported");

  // A put replaces every chunk with one row.
  ASSERT_FALSE(Put("k", "whole"));
  EXPECT_THAT(Query("SELECT PART_NUMBER, LENGTH FROM BUCKETS"), ElementsAre("0|5"));
}

TEST_F(S3Test, PartsTimesAndTheTimeAReadReports) {
  std::string upload = NewUpload("k");
  ASSERT_FALSE(UploadPart("k", upload, 1, "ab"));
  ASSERT_FALSE(UploadPart("k", upload, 2, "cd"));
  ASSERT_FALSE(Complete("k", upload, 2));
  // Fixed times are written straight into the table, because uploads would give both parts times
  // that the test cannot predict.
  ASSERT_EQ(Exec("UPDATE BUCKETS SET LAST_MODIFIED = 1000 WHERE PART_NUMBER = 1"), "");
  ASSERT_EQ(Exec("UPDATE BUCKETS SET LAST_MODIFIED = 2000 WHERE PART_NUMBER = 2"), "");
  // The whole read spans both rows and reports 1000. Bytes 2 and 3 belong to part 2, so the range
  // 3-3 touches that row alone and reports 2000.
  EXPECT_EQ(Get("k")->out.LastModified->UnixNano(), 1000);
  EXPECT_EQ(Get("k", "bytes=3-3")->out.LastModified->UnixNano(), 2000);
  ASSERT_EQ(Exec("UPDATE BUCKETS SET LAST_MODIFIED = NULL WHERE PART_NUMBER = 1"), "");
  // A row without a time is passed over as long as another row in the read has one. The epoch is
  // reported when no row has a time, as for the old table's object in the schema test.
  EXPECT_EQ(Get("k")->out.LastModified->UnixNano(), 2000);
}

TEST_F(S3Test, CompletionsThatAreRefusedChangeNothing) {
  ASSERT_FALSE(Put("k", "previous"));
  struct Case {
    std::vector<int64_t> parts;  // stored
    std::vector<int64_t> listed;
    std::string code, message;
  };
  const std::string order =
      "The list of parts was not in ascending order. The parts list must be specified in order by part number.";
  // The first two cases store as many parts as they list, so comparing counts would let them
  // through; the numbers themselves must match. The message names the listed part that is not
  // stored. A repeated number, as in {1, 1}, counts as out of order.
  const Case cases[] = {
      {{1, 3}, {1, 2}, "InvalidPart", "part '2' not found"},
      {{2, 3}, {1, 2}, "InvalidPart", "part '1' not found"},
      {{1, 2}, {1, 2, 3}, "InvalidPart", "part '3' not found"},
      {{1, 2}, {1, 5}, "InvalidPart", "part '5' not found"},
      {{1, 2}, {2, 1}, "InvalidPartOrder", order},
      {{1, 2}, {1, 1}, "InvalidPartOrder", order},
  };
  for (const auto& c : cases) {
    // Each case takes an id of its own, since a refused upload stays open and its rows would
    // otherwise be counted in the next case.
    std::string upload = NewUpload("k");
    for (int64_t p : c.parts) ASSERT_FALSE(UploadPart("k", upload, p, "part" + std::to_string(p)));
    Error err = CompleteWith("k", upload, c.listed);
    EXPECT_EQ(Code(err), c.code);
    EXPECT_EQ(Message(err), c.message);
    EXPECT_EQ(Body("k"), "previous");
    // The parts and the upload's record stay.
    EXPECT_EQ(Query("SELECT COUNT(*) FROM BUCKETS WHERE UPLOAD_ID = " + upload),
              std::vector<std::string>{std::to_string(c.parts.size() + 1)});
  }
  // After a refusal the same upload can still complete.
  std::string upload = NewUpload("k");
  ASSERT_FALSE(UploadPart("k", upload, 1, "one"));
  ASSERT_FALSE(UploadPart("k", upload, 1, "ONE"));  // the second upload of a part wins
  // Complete lists parts 1 to 2 here, and part 2 was never stored.
  EXPECT_EQ(Code(Complete("k", upload, 2)), "InvalidPart");
  ASSERT_FALSE(Complete("k", upload, 1));
  EXPECT_EQ(Body("k"), "ONE");
  // A missing or empty list of parts is malformed, and an upload without a
  // stored part has none to list: both refused before anything is written.
  std::string nothing = NewUpload("k");
  sdk::CompleteMultipartUploadInput bare;
  bare.Bucket = "b";
  bare.Key = "k";
  bare.UploadId = nothing;
  // MultipartUpload is not set at all here; after the emplace below it is set but holds no parts.
  // Both get the same answer.
  EXPECT_EQ(Code(s3_->CompleteMultipartUpload(bare).error()), "MalformedXML");
  bare.MultipartUpload.emplace();
  EXPECT_EQ(Code(s3_->CompleteMultipartUpload(bare).error()), "MalformedXML");
  // This upload no longer exists, so MalformedXML instead of NoSuchUpload shows that the list is
  // checked before the upload is looked up.
  EXPECT_EQ(Code(Complete("k", upload, 0)), "MalformedXML");  // completed before: still refused as malformed
  // The upload's record exists, which makes the missing part the error and not the upload.
  Error none = Complete("k", nothing, 1);
  EXPECT_EQ(Code(none), "InvalidPart");
  EXPECT_EQ(Message(none), "part '1' not found");
  EXPECT_EQ(Body("k"), "ONE");
}

TEST_F(S3Test, UploadIdsAndAborts) {
  std::string first = NewUpload("k");
  std::string second = NewUpload("k");
  EXPECT_EQ(first, "1");
  EXPECT_EQ(second, "2");
  ASSERT_FALSE(Put("k", "object"));

  sdk::AbortMultipartUploadInput abort;
  abort.Bucket = "b";
  abort.Key = "k";
  abort.UploadId = first;
  ASSERT_TRUE(s3_->AbortMultipartUpload(abort).ok());  // no part yet: the record goes
  EXPECT_EQ(Code(s3_->AbortMultipartUpload(abort).error()), "NoSuchUpload");
  ASSERT_FALSE(UploadPart("k", second, 1, "p"));
  ASSERT_FALSE(Complete("k", second, 1));
  abort.UploadId = second;
  EXPECT_EQ(Code(s3_->AbortMultipartUpload(abort).error()), "NoSuchUpload");  // completed

  // Ids that the sequence never hands out name no upload, and never reach finished rows.
  for (std::string id : {"0", "x", "-1", "+1", " 1", "1 ", "2147483648", "99999999999999999999"}) {
    // "0" is the id under which finished rows are stored. "+1", " 1" and "1 " are texts that a
    // lenient number parser would take for upload 1, and 2147483648 is one more than an INTEGER
    // column holds. All must fail as unknown uploads, not as database errors.
    SCOPED_TRACE(id);
    EXPECT_EQ(Message(UploadPart("k", id, 1, "p")), "upload not found");
    EXPECT_EQ(Message(Complete("k", id, 1)), "upload not found");
    abort.UploadId = id;
    EXPECT_EQ(Code(s3_->AbortMultipartUpload(abort).error()), "NoSuchUpload");
  }
  // The finished object lies under upload id 0, so an abort of "0" that reached the table would
  // have deleted it.
  EXPECT_EQ(Body("k"), "p");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM BUCKETS WHERE UPLOAD_ID <> 0"), std::vector<std::string>{"0"});
}

// Multipart uploads are checked against their records: an upload id that
// was aborted, completed, never handed out or belongs to another key is no
// upload; part numbers run from 1 to 10,000; a completion uses exactly the
// parts it lists, and a refused one writes nothing.
TEST_F(S3Test, MultipartUploadsAreChecked) {
  // This body is compared after each refused call below, so a refusal that still wrote to the
  // object shows up at once.
  ASSERT_FALSE(Put("k", "previous"));
  std::string aborted = NewUpload("k");
  ASSERT_FALSE(UploadPart("k", aborted, 1, "lost"));
  sdk::AbortMultipartUploadInput abort;
  abort.Bucket = "b";
  abort.Key = "k";
  abort.UploadId = aborted;
  ASSERT_TRUE(s3_->AbortMultipartUpload(abort).ok());
  std::string open = NewUpload("k");
  ASSERT_FALSE(UploadPart("k", open, 1, "one"));
  ASSERT_FALSE(UploadPart("k", open, 2, "two"));
  ASSERT_FALSE(UploadPart("k", open, 3, "three"));
  std::string other = NewUpload("other");
  // An upload started before uploads had records: parts without one.
  std::string old = NewUpload("k");
  // The part must be stored before the record is deleted, because a part sent to an upload without
  // a record is refused.
  ASSERT_FALSE(UploadPart("k", old, 1, "old"));
  ASSERT_EQ(Exec("DELETE FROM BUCKETS WHERE PART_NUMBER = 0 AND UPLOAD_ID = " + old), "");

  const std::string range = "Part number must be an integer between 1 and 10000, inclusive";
  struct Case {
    const char* name;
    // The calls capture the ids by reference and run one after another in the loop below. Several
    // share the upload "open", which therefore has to survive each refusal with its parts intact
    // for the completion at the end.
    std::function<Error()> op;
    std::string code, message;
  } cases[] = {
      {"part of an aborted upload", [&] { return UploadPart("k", aborted, 2, "x"); }, "NoSuchUpload",
       "upload not found"},
      {"completion of an aborted upload", [&] { return Complete("k", aborted, 1); }, "NoSuchUpload",
       "upload not found"},
      {"part of an id never handed out", [&] { return UploadPart("k", "999999", 1, "x"); }, "NoSuchUpload",
       "upload not found"},
      {"completion of an id never handed out", [&] { return Complete("k", "999999", 1); }, "NoSuchUpload",
       "upload not found"},
      {"part of another key's upload", [&] { return UploadPart("k", other, 1, "x"); }, "NoSuchUpload",
       "upload not found"},
      {"part under another key", [&] { return UploadPart("other", open, 1, "x"); }, "NoSuchUpload",
       "upload not found"},
      {"completion under another key", [&] { return Complete("other", open, 1); }, "NoSuchUpload",
       "upload not found"},
      {"part of an upload started before records", [&] { return UploadPart("k", old, 2, "x"); }, "NoSuchUpload",
       "upload not found"},
      {"completion of an upload started before records", [&] { return Complete("k", old, 1); }, "NoSuchUpload",
       "upload not found"},
      {"part number 0", [&] { return UploadPart("k", open, 0, "x"); }, "InvalidArgument", range},
      {"part number 10001", [&] { return UploadPart("k", open, 10001, "x"); }, "InvalidArgument", range},
      {"part number -1", [&] { return UploadPart("k", open, -1, "x"); }, "InvalidArgument", range},
      {"completion listing a part never uploaded", [&] { return CompleteWith("k", open, {1, 5}); }, "InvalidPart",
       "part '5' not found"},
      {"completion out of order", [&] { return CompleteWith("k", open, {2, 1}); }, "InvalidPartOrder",
       "The list of parts was not in ascending order. The parts list must be specified in order by part number."},
  };
  for (const auto& c : cases) {
    Error err = c.op();
    EXPECT_EQ(Code(err), c.code) << c.name;
    EXPECT_EQ(Message(err), c.message) << c.name;
    EXPECT_EQ(Body("k"), "previous") << c.name;
  }
  // Its abort removes the parts that nothing else can reach.
  abort.UploadId = old;
  // The id was refused for parts and completion above, yet it can be aborted once. The second
  // abort finds no rows and reports NoSuchUpload.
  EXPECT_TRUE(s3_->AbortMultipartUpload(abort).ok());
  EXPECT_EQ(Query("SELECT COUNT(*) FROM BUCKETS WHERE UPLOAD_ID = " + old), std::vector<std::string>{"0"});
  EXPECT_EQ(Code(s3_->AbortMultipartUpload(abort).error()), "NoSuchUpload");

  // Parts 1 and 3 listed: the object is those two; part 2 goes with the upload.
  ASSERT_FALSE(UploadPart("k", open, 10000, "last"));
  ASSERT_FALSE(CompleteWith("k", open, {1, 3}));
  EXPECT_EQ(Body("k"), "onethree");
  // Offsets are counted over the listed parts only: "three" starts at 3, not at 6 behind "two".
  // Bytes 2 to 4 are therefore "e" from part 1 and "th" from part 3.
  EXPECT_EQ(Body("k", "bytes=2-4"), "eth");
  // The record and the unlisted parts 2 and 10000 are deleted by the completion, not left behind
  // under the old id.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM BUCKETS WHERE UPLOAD_ID = " + open), std::vector<std::string>{"0"});
  EXPECT_EQ(Code(UploadPart("k", open, 4, "x")), "NoSuchUpload");
  EXPECT_EQ(Code(Complete("k", open, 1)), "NoSuchUpload");
}

// An abort removes what an upload left: its record and parts, or the parts
// of an upload started before uploads had records, which nothing else can
// reach; an id with neither is no upload. Other uploads, other keys' parts
// and the key's object stay.
TEST_F(S3Test, AbortsRemoveWhatAnUploadLeft) {
  ASSERT_FALSE(Put("k", "object"));
  std::string kept = NewUpload("k");
  ASSERT_FALSE(UploadPart("k", kept, 1, "kept"));
  struct Case {
    const char* name;
    // False deletes the record row after the parts are stored, which leaves the state of an upload
    // from before records.
    bool record;
    int parts;
    const char* key;  // where the upload lives; the abort names "k"
    std::string code;
  } cases[] = {
      {"record, no part", true, 0, "k", ""},
      {"record and parts", true, 2, "k", ""},
      {"parts without a record", false, 2, "k", ""},
      {"nothing", false, 0, "k", "NoSuchUpload"},
      {"parts without a record under another key", false, 2, "other", "NoSuchUpload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = NewUpload(c.key);
    for (int p = 1; p <= c.parts; p++) ASSERT_FALSE(UploadPart(c.key, id, p, "part"));
    // This has to follow the uploads above, which need the record to be accepted.
    if (!c.record) {
      ASSERT_EQ(Exec("DELETE FROM BUCKETS WHERE PART_NUMBER = 0 AND UPLOAD_ID = " + id), "");
    }
    // Counts all rows of this id under one key, the record included, so that the rows of an upload
    // under another key can be checked as well.
    auto count = [&](const std::string& key) {
      return Query("SELECT COUNT(*) FROM BUCKETS WHERE KEY = '" + key + "' AND UPLOAD_ID = " + id);
    };
    auto before = count(c.key);
    sdk::AbortMultipartUploadInput abort;
    abort.Bucket = "b";
    abort.Key = "k";
    abort.UploadId = id;
    EXPECT_EQ(Code(s3_->AbortMultipartUpload(abort).error()), c.code);
    // A successful abort leaves no row. A refused one leaves what was there: for the upload under
    // "other", its two parts are still counted.
    EXPECT_EQ(count(c.key), c.code.empty() ? std::vector<std::string>{"0"} : before);
    // Once aborted, the id is no upload; its parts cannot come back.
    EXPECT_EQ(Code(s3_->AbortMultipartUpload(abort).error()), "NoSuchUpload");
    EXPECT_EQ(Code(UploadPart("k", id, 1, "x")), "NoSuchUpload");
    EXPECT_EQ(Code(Complete("k", id, 1)), "NoSuchUpload");
  }
  EXPECT_EQ(Body("k"), "object");
  // The two rows are the record and the one part of the upload that no abort named.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM BUCKETS WHERE UPLOAD_ID = " + kept), std::vector<std::string>{"2"});
}

// Bucket names and keys are what they say: a NUL would end the stored text
// ("n\0x" would name "n"), so such names, bytes that are no UTF-8 and names
// too long for the table are refused before anything is read or written.
TEST_F(S3Test, KeysAreWhatTheySay) {
  ASSERT_FALSE(Put("n", "kept"));
  // The length is given because a string built from the bare literal would stop at the NUL and
  // hold just "n".
  const std::string nul("n\0x", 3);
  // Gives back only the error, so a listing fits the same table of cases as the writes.
  auto list = [&](std::optional<std::string> prefix, std::optional<std::string> after) {
    sdk::ListObjectsV2Input in;
    in.Bucket = "b";
    in.Prefix = std::move(prefix);
    in.StartAfter = std::move(after);
    return s3_->ListObjectsV2(in).error();
  };
  struct Case {
    const char* name;
    std::function<Error()> op;
    std::string code;
  } cases[] = {
      {"put", [&] { return Put(nul, "lost"); }, "InvalidArgument"},
      {"get", [&] { return Get(nul).error(); }, "InvalidArgument"},
      {"delete",
       [&] {
         sdk::DeleteObjectInput in;
         in.Bucket = "b";
         in.Key = nul;
         return s3_->DeleteObject(in).error();
       },
       "InvalidArgument"},
      {"upload",
       [&] {
         sdk::CreateMultipartUploadInput in;
         in.Bucket = "b";
         in.Key = nul;
         return s3_->CreateMultipartUpload(in).error();
       },
       "InvalidArgument"},
      {"bucket", [&] { return Put("n", "lost", std::string("b\0x", 3)); }, "InvalidArgument"},
      {"key that is no UTF-8", [&] { return Put("n\xff", "lost"); }, "InvalidArgument"},
      {"listing prefix", [&] { return list(nul, std::nullopt); }, "InvalidArgument"},
      {"listing start key", [&] { return list(std::nullopt, nul); }, "InvalidArgument"},
      {"key over 1024 bytes", [&] { return Put(std::string(1025, 'k'), "lost"); }, "KeyTooLongError"},
      {"bucket over 63 bytes", [&] { return Put("n", "lost", std::string(64, 'b')); }, "InvalidBucketName"},
  };
  for (const auto& c : cases) {
    Error err = c.op();
    EXPECT_EQ(Code(err), c.code) << c.name << ": " << err.Message();
    // If a key were cut at its NUL, the put would have replaced "n" and the delete removed it.
    EXPECT_EQ(Body("n"), "kept") << c.name;
  }
  // A single row means that no refused call left anything, neither an object nor the record of an
  // upload.
  EXPECT_EQ(Query("SELECT KEY FROM BUCKETS"), std::vector<std::string>{"n"});
  // Exactly 1024 bytes is still accepted; the refused key above is one byte longer.
  ASSERT_FALSE(Put(std::string(1024, 'k'), "longest"));
}

// A key loses one leading "/"; a write whose key would still begin with one
// is refused, so that every key a listing gives reads and deletes the object
// listed, and no other.
TEST_F(S3Test, SlashPrefixedKeys) {
  struct Case {
    std::string key;
    const char* stored;  // null: refused
  } cases[] = {
      {"a", "a"},       {"/b", "b"},         {"//a", nullptr}, {"///c", nullptr},
      {"d//e", "d//e"}, {"/f//g", "f//g"},   {"/h/", "h/"},    {"//", nullptr},
  };
  // The map keeps its keys in byte order, which is the order a listing returns, so both can be
  // compared directly below.
  std::map<std::string, std::string> want;  // stored key: body
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string body = "body of " + c.key;
    // The result is kept and judged later because the multipart upload has to be tried as well,
    // whichever way the put went.
    Error put = Put(c.key, body);
    // A multipart upload stores under the same name or is refused alike.
    sdk::CreateMultipartUploadInput up;
    up.Bucket = "b";
    up.Key = c.key;
    auto created = s3_->CreateMultipartUpload(up);
    if (!c.stored) {
      EXPECT_EQ(Code(put), "InvalidArgument");
      EXPECT_EQ(Code(created.error()), "InvalidArgument");
      EXPECT_EQ(Message(put), "The object key '" + c.key + "' begins with more than one \"/\"");
      continue;
    }
    ASSERT_FALSE(put) << put.Message();
    ASSERT_TRUE(created.ok()) << created.error().Message();
    want[c.stored] = body;
  }
  // Upload 1 is open, created for "a" in the first round. InvalidArgument instead of NoSuchUpload
  // shows that the key is checked before the upload is looked up.
  for (const char* key : {"//u", "///u"}) {
    EXPECT_EQ(Code(UploadPart(key, "1", 1, "x")), "InvalidArgument") << key;
    EXPECT_EQ(Code(Complete(key, "1", 1)), "InvalidArgument") << key;
  }

  sdk::ListObjectsV2Input list;
  list.Bucket = "b";
  auto listed = s3_->ListObjectsV2(list);
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  std::vector<std::string> keys;
  for (const auto& o : listed->Contents) keys.push_back(o.Key);
  std::vector<std::string> stored;
  for (const auto& [key, body] : want) stored.push_back(key);
  // The uploads begun in the loop are still open under the same keys; the equality also shows that
  // they add nothing to the listing.
  EXPECT_EQ(keys, stored);
  for (const auto& [key, body] : want) EXPECT_EQ(Body(key), body) << key;

  // Deleting what was listed, one key at a time and in one call, removes
  // just that object.
  sdk::DeleteObjectInput one;
  one.Bucket = "b";
  one.Key = keys.front();
  ASSERT_TRUE(s3_->DeleteObject(one).ok());
  EXPECT_EQ(Code(Get(keys.front()).error()), "NoSuchKey");
  // Starts at 1 because the first key has just been deleted.
  for (size_t i = 1; i < keys.size(); i++) EXPECT_EQ(Body(keys[i]), want[keys[i]]) << keys[i];
  sdk::DeleteObjectsInput many;
  many.Bucket = "b";
  many.Delete.emplace();
  for (size_t i = 1; i < keys.size(); i++) many.Delete->Objects.push_back({keys[i], ""});
  ASSERT_TRUE(s3_->DeleteObjects(many).ok());
  // Only finished rows are counted, since the records of the uploads begun above are still in the
  // table.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM BUCKETS WHERE UPLOAD_ID = 0"), std::vector<std::string>{"0"});
}

TEST_F(S3Test, ListingsAndCounts) {
  // Each body is its own key, so a listed size equals the key's length: "a/1" is listed as 3.
  for (std::string key : {"a/1", "a/2", "a%b", "axb", "a_b", R"(a\b)", "b/1"}) ASSERT_FALSE(Put(key, key));
  std::string upload = NewUpload("a/3");
  ASSERT_FALSE(UploadPart("a/3", upload, 1, "x"));
  ASSERT_FALSE(UploadPart("a/3", upload, 2, "y"));
  ASSERT_FALSE(Complete("a/3", upload, 2));
  // An upload that is never completed; "a/4" must appear in neither the listings nor the counts.
  ASSERT_FALSE(UploadPart("a/4", NewUpload("a/4"), 1, "pending"));

  // The input is taken by value, so setting the bucket here leaves the caller's object unchanged
  // between calls.
  auto keys = [&](sdk::ListObjectsV2Input in) {
    in.Bucket = "b";
    auto r = s3_->ListObjectsV2(in);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    std::vector<std::string> out;
    if (r.ok())
      for (const auto& o : r->Contents) out.push_back(o.Key + ":" + std::to_string(*o.Size));
    return out;
  };
  sdk::ListObjectsV2Input in;
  // Keys come in byte order: "%", "/", backslash, "_", then letters. A language-aware collation
  // could order them differently and break paging by last key. "a/3" has size 2, the sum of its
  // two one-byte parts.
  EXPECT_THAT(keys(in), ElementsAre("a%b:3", "a/1:3", "a/2:3", "a/3:2", R"(a\b:3)", "a_b:3", "axb:3", "b/1:3"));
  in.Prefix = "a/";
  EXPECT_THAT(keys(in), ElementsAre("a/1:3", "a/2:3", "a/3:2"));
  in.MaxKeys = 2;
  EXPECT_THAT(keys(in), ElementsAre("a/1:3", "a/2:3"));
  in.StartAfter = "a/2";
  // StartAfter is exclusive: "a/2" itself is not repeated.
  EXPECT_THAT(keys(in), ElementsAre("a/3:2"));
  in.MaxKeys = 0;
  EXPECT_THAT(keys(in), ElementsAre());
  // Were the prefix used as a pattern, "a%" and "a_" would match every key beginning with "a"
  // here. Each must find just the one key that has the character itself.
  for (auto [prefix, want] : std::vector<std::pair<std::string, std::string>>{
           {"a%", "a%b:3"}, {"a_", "a_b:3"}, {R"(a\)", R"(a\b:3)"}}) {
    sdk::ListObjectsV2Input literal;
    literal.Prefix = prefix;
    EXPECT_THAT(keys(literal), ElementsAre(want)) << prefix;
  }
  sdk::ListObjectsV2Input slash;
  slash.Prefix = "/a";
  // A prefix, unlike a key, keeps its leading slash. Stored keys do not begin with one, so nothing
  // matches.
  EXPECT_THAT(keys(slash), ElementsAre());

  sdk::ListObjectsInput old;
  old.Bucket = "b";
  old.Prefix = "a/";
  old.MaxKeys = 10;
  auto listed = s3_->ListObjects(old);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->Contents.size(), 3u);
  EXPECT_EQ(*listed->Prefix, "a/");
  EXPECT_EQ(*listed->MaxKeys, 10);
  EXPECT_EQ(listed->IsTruncated, false);
  EXPECT_FALSE(listed->Name || listed->NextMarker);

  sdk::ListObjectsInput count;
  count.Bucket = "b";
  // Seven puts plus the completed "a/3"; its two rows count as one object.
  EXPECT_EQ(*s3_->CountObjects(count), 8);
  count.Prefix = "a/";
  EXPECT_EQ(*s3_->CountObjects(count), 3);
  count.Bucket = "never-created";
  EXPECT_EQ(*s3_->CountObjects(count), 0);

  // A delimiter, even an empty one, is refused everywhere.
  in.Delimiter = "";
  old.Delimiter = "";
  count.Delimiter = "/";
  in.Bucket = "b";
  EXPECT_EQ(Message(s3_->ListObjectsV2(in).error()), "Delimiter not supported");
  EXPECT_EQ(Message(s3_->ListObjects(old).error()), "Delimiter not supported");
  EXPECT_EQ(Message(s3_->CountObjects(count).error()), "Delimiter not supported");
}

// Pages of MaxKeys keys walk the whole bucket, in both listing forms, with
// neither a key dropped nor one listed twice.
TEST_F(S3Test, ListingsPage) {
  std::vector<std::string> all;
  // Starting at 100 keeps the numbers equally wide, so the order of creation is also the order of
  // the listing.
  for (int i = 0; i < 12; i++) {
    all.push_back("k" + std::to_string(100 + i));
    ASSERT_FALSE(Put(all.back(), "x"));
  }
  // An object whose first parts are empty has several rows at offset 0.
  std::string upload = NewUpload("k105x");
  ASSERT_FALSE(UploadPart("k105x", upload, 1, ""));
  ASSERT_FALSE(UploadPart("k105x", upload, 2, ""));
  ASSERT_FALSE(UploadPart("k105x", upload, 3, "data"));
  ASSERT_FALSE(Complete("k105x", upload, 3));
  // "k105x" sorts directly after "k105" at index 5, so it belongs at index 6. That makes 13 keys.
  all.insert(all.begin() + 6, "k105x");

  // With 13 keys, 5 gives pages of 5, 5 and 3; 13 fills one page exactly and must not announce
  // another; 20 is more than there are.
  for (int64_t max : {1, 5, 13, 20}) {
    SCOPED_TRACE(max);
    std::vector<std::string> seen;
    sdk::ListObjectsV2Input in;
    in.Bucket = "b";
    in.MaxKeys = max;
    // The longest walk needs 13 pages. The bound ends the loop if a listing keeps announcing more,
    // and the comparison with all then fails.
    for (int page = 0; page < 20; page++) {
      auto r = s3_->ListObjectsV2(in);
      ASSERT_TRUE(r.ok()) << r.error().Message();
      ASSERT_TRUE(r->IsTruncated.has_value());
      EXPECT_EQ(*r->KeyCount, static_cast<int64_t>(r->Contents.size()));
      EXPECT_LE(*r->KeyCount, max);
      for (const auto& o : r->Contents) seen.push_back(o.Key);
      if (!*r->IsTruncated) {
        EXPECT_FALSE(r->NextContinuationToken);
        break;
      }
      ASSERT_TRUE(r->NextContinuationToken);
      in.ContinuationToken = r->NextContinuationToken;
    }
    EXPECT_EQ(seen, all);

    seen.clear();
    sdk::ListObjectsInput old;
    old.Bucket = "b";
    old.MaxKeys = max;
    for (int page = 0; page < 20; page++) {
      auto r = s3_->ListObjects(old);
      ASSERT_TRUE(r.ok()) << r.error().Message();
      for (const auto& o : r->Contents) seen.push_back(o.Key);
      if (!r->IsTruncated.value_or(false)) {
        EXPECT_FALSE(r->NextMarker);
        break;
      }
      ASSERT_TRUE(r->NextMarker);
      // The marker is the last key of the page, and the next page begins after it.
      EXPECT_EQ(*r->NextMarker, r->Contents.back().Key);
      old.Marker = r->NextMarker;
    }
    EXPECT_EQ(seen, all);
  }

  // A token goes on after StartAfter's first page and takes its place.
  sdk::ListObjectsV2Input in;
  in.Bucket = "b";
  in.MaxKeys = 2;
  in.StartAfter = "k109";
  auto first = s3_->ListObjectsV2(in);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->Contents.size(), 2u);
  EXPECT_EQ(first->Contents[1].Key, "k111");
  // Only "k110" and "k111" follow "k109". The page is full but complete, so a full page alone does
  // not mean truncated.
  EXPECT_EQ(first->IsTruncated, false);
  in.StartAfter = "k100";
  in.ContinuationToken = "zz";
  // A token that no listing gave out is refused; the valid StartAfter beside it is not used
  // instead.
  EXPECT_EQ(Code(s3_->ListObjectsV2(in).error()), "InvalidArgument");
  // Without MaxKeys every key comes, as before, and no paging field is set.
  in = {};
  in.Bucket = "b";
  auto everything = s3_->ListObjectsV2(in);
  ASSERT_TRUE(everything.ok());
  EXPECT_EQ(everything->Contents.size(), all.size());
  EXPECT_FALSE(everything->IsTruncated || everything->KeyCount || everything->NextContinuationToken);
}

TEST_F(S3Test, ObjectsWithEmptyLeadingPartsAreListedOnce) {
  std::string upload = NewUpload("k");
  ASSERT_FALSE(UploadPart("k", upload, 1, ""));
  ASSERT_FALSE(UploadPart("k", upload, 2, "data"));
  ASSERT_FALSE(Complete("k", upload, 2));
  sdk::ListObjectsV2Input in;
  in.Bucket = "b";
  auto r = s3_->ListObjectsV2(in);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->Contents.size(), 1u);
  // Both rows start at offset 0, and the first has length 0. The size must be the object's total,
  // not the length of whichever row is read first.
  EXPECT_EQ(*r->Contents[0].Size, 4);
  EXPECT_EQ(Body("k"), "data");
}

TEST_F(S3Test, RequestFormsRunWhenSent) {
  ASSERT_FALSE(Put("k", "body"));
  sdk::GetObjectInput in;
  in.Bucket = "b";
  in.Key = "k";
  // The call only prepares the request. The output object is handed over now and filled by Send,
  // so it must not be read before.
  auto [req, out] = s3_->GetObjectRequest(in);
  EXPECT_EQ(req->Retryer.NumMaxRetries, 0);
  EXPECT_EQ(req->Handlers.Send.Handlers().at(0).Name, "__anonymous");
  EXPECT_FALSE(out->Body);  // nothing ran yet
  ASSERT_FALSE(req->Send());
  EXPECT_EQ(nethttp::ReadAll(*out->Body).data, "body");

  in.Key = "missing";
  auto [failing, nothing] = s3_->GetObjectRequest(in);
  EXPECT_EQ(Code(failing->Send()), "NoSuchKey");
  // The failure is returned by Send and also kept on the request.
  EXPECT_EQ(Code(failing->Error), "NoSuchKey");

  sdk::ListObjectsV2Input list;
  list.Bucket = "b";
  auto [listReq, listed] = s3_->ListObjectsV2Request(list);
  ASSERT_FALSE(listReq->Send());
  EXPECT_EQ(listed->Contents.size(), 1u);
}

TEST_F(S3Test, DeleteObjectsStopsAtTheFirstFailure) {
  for (std::string key : {"a", "b", "c"}) ASSERT_FALSE(Put(key, key));
  sdk::DeleteObjectsInput in;
  in.Bucket = "b";
  // The empty key in the middle is invalid. "a" was deleted before it was reached and stays
  // deleted, while "c" is never tried: the call is not undone as a whole.
  in.Delete = sdk::Delete{{{"a", ""}, {"", ""}, {"c", ""}}, std::nullopt};
  auto r = s3_->DeleteObjects(in);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Code(r.error()), "InvalidParameter");
  EXPECT_EQ(Code(Get("a").error()), "NoSuchKey");
  EXPECT_EQ(Body("c"), "c");
  in.Delete->Objects = {{"b", ""}, {"c", ""}};
  ASSERT_TRUE(s3_->DeleteObjects(in).ok());
  EXPECT_EQ(Query("SELECT COUNT(*) FROM BUCKETS"), std::vector<std::string>{"0"});
  in.Delete.reset();
  // Without a list there is nothing to delete, and the call succeeds.
  EXPECT_TRUE(s3_->DeleteObjects(in).ok());
}

TEST_F(S3Test, BucketsAndOperationsNotProvided) {
  sdk::HeadBucketInput head;
  head.Bucket = "any-name";
  // Buckets are not recorded, so any name is found; only a missing name is an error.
  EXPECT_TRUE(s3_->HeadBucket(head).ok());
  EXPECT_EQ(Code(s3_->HeadBucket({}).error()), "InvalidParameter");
  EXPECT_EQ(Code(s3_->CreateBucket({}).error()), "InvalidParameter");
  EXPECT_TRUE(s3_->DeleteBucket({"gone"}).ok());

  // These settings are fixed answers that do not depend on the bucket, which is why empty inputs
  // are enough.
  EXPECT_EQ(s3_->GetBucketVersioning({})->Status, "Enabled");
  auto enc = s3_->GetBucketEncryption({});
  ASSERT_EQ(enc->ServerSideEncryptionConfiguration->Rules.size(), 1u);
  EXPECT_EQ(enc->ServerSideEncryptionConfiguration->Rules[0].ApplyServerSideEncryptionByDefault->SSEAlgorithm,
            "AES256");
  auto block = *s3_->GetPublicAccessBlock({})->PublicAccessBlockConfiguration;
  EXPECT_TRUE(*block.BlockPublicAcls && *block.BlockPublicPolicy && *block.IgnorePublicAcls &&
              *block.RestrictPublicBuckets);
  EXPECT_TRUE(s3_->GetBucketLifecycleConfiguration({})->Rules.empty());
  auto tags = s3_->GetBucketTagging({});
  // The tag set is present but empty, which callers can tell apart from one that is not set.
  ASSERT_TRUE(tags->TagSet.has_value());
  EXPECT_TRUE(tags->TagSet->empty());
  EXPECT_TRUE(s3_->PutBucketTagging({}).ok());

  sdk::CopyObjectInput copy;
  copy.Bucket = "b";
  copy.Key = "k";
  copy.CopySource = "b/j";
  EXPECT_EQ(Code(s3_->CopyObject(copy).error()), "NotImplemented");
  EXPECT_EQ(Code(s3_->HeadObject({}).error()), "NotImplemented");
  // The plain GetBucketVersioning answers above, but its form with a context is not provided.
  EXPECT_EQ(Code(s3_->GetBucketVersioningWithContext(ctx_, {}).error()), "NotImplemented");
}

// Requests the table cannot serve are refused in the service's terms
// rather than with the database's text; failures of the database itself
// are internal errors.
TEST_F(S3Test, RefusalsAndDatabaseFailures) {
  ASSERT_FALSE(Put("k", "x"));
  Error err = Put(std::string(1025, 'k'), "x");
  EXPECT_EQ(Code(err), "KeyTooLongError");
  // "value too long" is PostgreSQL's wording for text that exceeds its column; its absence shows
  // that the database's message is not passed on.
  EXPECT_EQ(err.Message().find("value too long"), std::string::npos) << err.Message();
  EXPECT_EQ(Code(Put("k", "x", std::string(65, 'b'))), "InvalidBucketName");
  sdk::ListObjectsV2Input in;
  in.Bucket = "b";
  in.MaxKeys = -1;
  EXPECT_EQ(Code(s3_->ListObjectsV2(in).error()), "InvalidArgument");
  EXPECT_EQ(Body("k"), "x");
  // Renaming the table makes the next statement fail inside the database while the connection
  // itself keeps working.
  ASSERT_EQ(Exec("ALTER TABLE BUCKETS RENAME TO GONE"), "");
  err = Put("k", "y");
  EXPECT_EQ(Code(err), "InternalError");
  // The caller gets this bare text, without the name of the missing table.
  EXPECT_EQ(Message(err), "Error");
}

}  // namespace
}  // namespace tarqo::aws::s3::testing
