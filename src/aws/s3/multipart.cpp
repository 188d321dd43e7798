// Multipart uploads. Each upload has a record, its row with PART_NUMBER 0
// and no bytes, made when the upload is created and removed by its
// completion or abort: part uploads and completions of an id without a
// record (never handed out, aborted, completed, of another key, or started
// before uploads had records) are refused; an abort also removes the parts
// of an id without a record. Parts are pending rows that carry the upload's id; a completion
// turns the parts it lists in place into the chunks of the key's object and
// removes the rest.
#include <charconv>
#include <map>

#include "aws/errors/errors.h"
#include "aws/s3/internal.h"
#include "aws/s3/s3.h"
#include "awssdk/awserr.h"

namespace tarqo::aws::s3 {

namespace {

// One stored part while an upload completes.
struct Part {
  int64_t number = 0;
  int64_t start = 0;
  int64_t length = 0;
};

Error NoSuchUpload() { return awssdk::NewError(sdk::ErrCodeNoSuchUpload, "upload not found"); }

constexpr int64_t kMaxPartNumber = 10000;

// The id the sequence handed out: a positive decimal that fits the column.
// Anything else names no upload, and id 0 would reach finished objects.
Result<int64_t> UploadID(const std::string& text) {
  int64_t id = 0;
  const char* end = text.data() + text.size();
  auto r = std::from_chars(text.data(), end, id);
  if (text.empty() || text[0] == '-' || text[0] == '+' || r.ec != std::errc() || r.ptr != end || id < 1 ||
      id > kMaxOffset)
    return NoSuchUpload();
  return id;
}

}  // namespace

Result<sdk::CreateMultipartUploadOutput> S3::CreateMultipartUpload(const sdk::CreateMultipartUploadInput& in) {
  return CreateMultipartUploadWithContext(Background(), in);
}

Result<sdk::CreateMultipartUploadOutput> S3::CreateMultipartUploadWithContext(
    const Context& ctx, const sdk::CreateMultipartUploadInput& in, const sdk::Options&) {
  TARQO_RETURN_IF_ERROR(in.Validate());
  TARQO_RETURN_IF_ERROR(CheckWrittenName(in.Bucket, in.Key));
  TARQO_ASSIGN_OR_RETURN(auto tx, db_->BeginAndReopenOnError(ctx));
  auto rows = exec(ctx, tx, "SELECT nextval('UPLOAD_ID_SEQ')", {});
  if (!rows.ok()) return rollback(ctx, tx, rows.error());
  if (rows->Size() != 1) return rollback(ctx, tx, Error::New("nextval: no row"));
  auto id = rows->Int(0, 0);
  if (!id.ok()) return rollback(ctx, tx, id.error());
  auto recorded = exec(ctx, tx,
                       "INSERT INTO BUCKETS(BUCKET, KEY, PART_NUMBER, UPLOAD_ID, LENGTH, START_OFFSET, END_OFFSET, "
                       "VALUE, LAST_MODIFIED) VALUES($1, $2, 0, $3, 0, -1, -1, NULL, $4)",
                       {in.Bucket, NormalizeKey(in.Key), *id, Time::Now().UnixNano()});
  if (!recorded.ok()) return rollback(ctx, tx, recorded.error());
  TARQO_RETURN_IF_ERROR(commit(tx));
  sdk::CreateMultipartUploadOutput out;
  out.Bucket = in.Bucket;
  out.Key = in.Key;
  out.UploadId = Sprintf("%d", *id);
  return out;
}

Result<bool> S3::lockUpload(const Context& ctx, const TxPtr& tx, const std::string& bucket, const std::string& key,
                            int64_t upload, bool exclusive) {
  std::string text =
      "SELECT UPLOAD_ID FROM BUCKETS WHERE BUCKET = $1 AND KEY = $2 AND PART_NUMBER = 0 AND UPLOAD_ID = $3";
  if (dialect_->HasRowLocks()) text += exclusive ? " FOR UPDATE" : " FOR SHARE";
  TARQO_ASSIGN_OR_RETURN(common::Rows rows, exec(ctx, tx, text, {bucket, key, upload}));
  return rows.Size() > 0;
}

Result<sdk::UploadPartOutput> S3::UploadPart(const sdk::UploadPartInput& in) {
  return UploadPartWithContext(Background(), in);
}

Result<sdk::UploadPartOutput> S3::UploadPartWithContext(const Context& ctx, const sdk::UploadPartInput& in,
                                                        const sdk::Options&) {
  TARQO_RETURN_IF_ERROR(in.Validate());
  TARQO_RETURN_IF_ERROR(CheckWrittenName(in.Bucket, in.Key));
  // Number 0 is the upload's record.
  if (*in.PartNumber < 1 || *in.PartNumber > kMaxPartNumber)
    return awssdk::NewError("InvalidArgument", Sprintf("Part number must be an integer between 1 and %d, inclusive",
                                                       kMaxPartNumber));
  TARQO_ASSIGN_OR_RETURN(int64_t upload, UploadID(in.UploadId));
  TARQO_ASSIGN_OR_RETURN(std::string body, ReadBody(in.Body));
  const std::string key = NormalizeKey(in.Key);
  const int64_t part = *in.PartNumber;
  const int64_t n = static_cast<int64_t>(body.size());
  common::Args args{in.Bucket, key, part, upload, n, -1, -1, common::Arg::Bytes(std::move(body)), int64_t(0)};
  std::lock_guard writer(keyStripe(in.Bucket, key, part, upload));
  for (int attempt = 0; attempt < kMaxWrites; attempt++) {
    TARQO_ASSIGN_OR_RETURN(auto tx, db_->BeginAndReopenOnError(ctx));
    // The record is held until the commit: a completion or abort of the
    // upload waits for this part, and one that came first leaves no record.
    auto exists = lockUpload(ctx, tx, in.Bucket, key, upload, false);
    if (!exists.ok()) return rollback(ctx, tx, exists.error());
    if (!*exists) {
      if (Error e = rollback(ctx, tx, {})) return e;
      return NoSuchUpload();
    }
    auto deleted = exec(ctx, tx,
                        "DELETE FROM BUCKETS WHERE BUCKET = $1 AND KEY = $2 AND PART_NUMBER = $3 AND UPLOAD_ID = $4",
                        {in.Bucket, key, part, upload});
    if (!deleted.ok()) return rollback(ctx, tx, deleted.error());
    args[8] = Time::Now().UnixNano();
    auto inserted = exec(ctx, tx,
                         "INSERT INTO BUCKETS(BUCKET, KEY, PART_NUMBER, UPLOAD_ID, LENGTH, START_OFFSET, END_OFFSET, "
                         "VALUE, LAST_MODIFIED) VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9) ON CONFLICT (BUCKET, KEY, "
                         "PART_NUMBER, UPLOAD_ID) DO NOTHING",
                         args);
    if (!inserted.ok()) return rollback(ctx, tx, inserted.error());
    if (inserted->RowsAffected() == 0) {
      // A concurrent upload of the part committed first: upload again.
      if (Error e = rollback(ctx, tx, {})) return e;
      continue;
    }
    TARQO_RETURN_IF_ERROR(commit(tx));
    return sdk::UploadPartOutput{};
  }
  return TooManyWrites(in.Key);
}

Result<sdk::CompleteMultipartUploadOutput> S3::CompleteMultipartUpload(const sdk::CompleteMultipartUploadInput& in) {
  return CompleteMultipartUploadWithContext(Background(), in);
}

Result<sdk::CompleteMultipartUploadOutput> S3::CompleteMultipartUploadWithContext(
    const Context& ctx, const sdk::CompleteMultipartUploadInput& in, const sdk::Options&) {
  TARQO_RETURN_IF_ERROR(in.Validate());
  TARQO_RETURN_IF_ERROR(CheckWrittenName(in.Bucket, in.Key));
  // Every refusal comes before the first write: a completion that fails
  // leaves the key's object and the upload as they were.
  if (!in.MultipartUpload || in.MultipartUpload->Parts.empty())
    return awssdk::NewError("MalformedXML",
                            "The XML you provided was not well-formed or did not validate against our published schema");
  TARQO_ASSIGN_OR_RETURN(int64_t upload, UploadID(in.UploadId));
  const std::string key = NormalizeKey(in.Key);

  std::lock_guard writer(keyStripe(in.Bucket, key));
  TARQO_ASSIGN_OR_RETURN(auto tx, db_->BeginAndReopenOnError(ctx));
  // The record is locked first: part uploads in flight commit before the
  // parts are read, and a second completion or an abort waits for this one
  // and then finds no record.
  auto exists = lockUpload(ctx, tx, in.Bucket, key, upload, true);
  if (!exists.ok()) return rollback(ctx, tx, exists.error());
  if (!*exists) {
    if (Error e = rollback(ctx, tx, {})) return e;
    return NoSuchUpload();
  }
  std::vector<int64_t> listed;
  for (const auto& p : in.MultipartUpload->Parts) {
    int64_t number = p.PartNumber.value_or(0);
    if (!listed.empty() && number <= listed.back())
      return rollback(ctx, tx,
                      awssdk::NewError("InvalidPartOrder",
                                       "The list of parts was not in ascending order. The parts list must be specified "
                                       "in order by part number."));
    listed.push_back(number);
  }
  auto rows = exec(ctx, tx,
                   "SELECT PART_NUMBER, LENGTH FROM BUCKETS WHERE BUCKET = $1 AND KEY = $2 AND UPLOAD_ID = $3 AND "
                   "PART_NUMBER > 0 ORDER BY PART_NUMBER",
                   {in.Bucket, key, upload});
  if (!rows.ok()) return rollback(ctx, tx, rows.error());
  std::map<int64_t, int64_t> stored;  // part number to length
  for (size_t i = 0; i < rows->Size(); i++) {
    auto number = rows->Int(i, 0);
    if (!number.ok()) return rollback(ctx, tx, number.error());
    auto length = rows->Int(i, 1);
    if (!length.ok()) return rollback(ctx, tx, length.error());
    stored[*number] = *length;
  }
  // The object is the listed parts, in order; a part never uploaded ends it.
  std::vector<Part> parts;
  int64_t offset = 0;
  for (int64_t number : listed) {
    auto it = stored.find(number);
    if (it == stored.end())
      return rollback(ctx, tx, awssdk::NewError("InvalidPart", Sprintf("part '%d' not found", number)));
    if (offset + it->second > kMaxOffset)
      return rollback(ctx, tx,
                      awssdk::NewError("EntityTooLarge", "Your proposed upload exceeds the maximum allowed size"));
    parts.push_back({number, offset, it->second});
    offset += it->second;
  }

  // The placeholder row of the finished object: a put of the key inserts the
  // same row, so the later of the two waits here for the other.
  auto [before, after] = dialect_->InsertDoNothingConflict({"BUCKET", "KEY", "PART_NUMBER", "UPLOAD_ID"});
  auto placeholder = exec(ctx, tx,
                          Sprintf("INSERT %sINTO BUCKETS(BUCKET, KEY, PART_NUMBER, UPLOAD_ID, TOTAL_LENGTH, LENGTH, "
                                  "START_OFFSET, END_OFFSET, VALUE) VALUES($1, $2, 0, 0, 0, 0, 0, 0, NULL)%s",
                                  before, after),
                          {in.Bucket, key});
  if (!placeholder.ok()) return rollback(ctx, tx, placeholder.error());
  auto deleted = exec(ctx, tx, kDeleteObject, {in.Bucket, key});
  if (!deleted.ok()) return rollback(ctx, tx, deleted.error());

  for (const Part& p : parts) {
    auto updated = exec(ctx, tx,
                        "UPDATE BUCKETS SET UPLOAD_ID = 0, START_OFFSET = $1, END_OFFSET = $2, TOTAL_LENGTH = $3 WHERE "
                        "BUCKET = $4 AND KEY = $5 AND UPLOAD_ID = $6 AND PART_NUMBER = $7",
                        {p.start, p.start + p.length, offset, in.Bucket, key, upload, p.number});
    if (!updated.ok()) return rollback(ctx, tx, updated.error());
    if (updated->RowsAffected() != 1)
      return rollback(ctx, tx, Errorf("Bucket corruption (%d)", updated->RowsAffected()));
  }
  // The parts the list left out go with the upload's record.
  auto rest = exec(ctx, tx, kDeleteUpload, {in.Bucket, key, upload});
  if (!rest.ok()) return rollback(ctx, tx, rest.error());
  TARQO_RETURN_IF_ERROR(commit(tx));
  return sdk::CompleteMultipartUploadOutput{};
}

Result<sdk::AbortMultipartUploadOutput> S3::AbortMultipartUpload(const sdk::AbortMultipartUploadInput& in) {
  return AbortMultipartUploadWithContext(Background(), in);
}

Result<sdk::AbortMultipartUploadOutput> S3::AbortMultipartUploadWithContext(const Context& ctx,
                                                                            const sdk::AbortMultipartUploadInput& in,
                                                                            const sdk::Options&) {
  TARQO_RETURN_IF_ERROR(in.Validate());
  TARQO_RETURN_IF_ERROR(CheckObjectName(in.Bucket, in.Key));
  TARQO_ASSIGN_OR_RETURN(int64_t upload, UploadID(in.UploadId));
  const std::string key = NormalizeKey(in.Key);
  TARQO_ASSIGN_OR_RETURN(auto tx, db_->BeginAndReopenOnError(ctx));
  // Locked first, so that the delete sees the parts that uploads in flight commit.
  auto exists = lockUpload(ctx, tx, in.Bucket, key, upload, true);
  if (!exists.ok()) return rollback(ctx, tx, exists.error());
  auto deleted = exec(ctx, tx, kDeleteUpload, {in.Bucket, key, upload});
  if (!deleted.ok()) return rollback(ctx, tx, deleted.error());
  // An upload started before uploads had records has parts and no record:
  // nothing else can reach its parts, so its abort removes them. No record
  // and no part is no upload.
  if (!*exists && deleted->RowsAffected() == 0) {
    if (Error e = rollback(ctx, tx, {})) return e;
    return NoSuchUpload();
  }
  TARQO_RETURN_IF_ERROR(commit(tx));
  return sdk::AbortMultipartUploadOutput{};
}

}  // namespace tarqo::aws::s3
