// Multipart uploads: an upload exists only through its pending parts, rows
// that carry its id; completion turns them in place into the chunks of the
// key's object.
#include <charconv>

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
  TARQO_ASSIGN_OR_RETURN(auto tx, db_->BeginAndReopenOnError(ctx));
  auto rows = exec(ctx, tx, "SELECT nextval('UPLOAD_ID_SEQ')", {});
  if (!rows.ok()) return rollback(ctx, tx, rows.error());
  if (rows->Size() != 1) return rollback(ctx, tx, Error::New("nextval: no row"));
  auto id = rows->Int(0, 0);
  if (!id.ok()) return rollback(ctx, tx, id.error());
  TARQO_RETURN_IF_ERROR(commit(tx));
  sdk::CreateMultipartUploadOutput out;
  out.Bucket = in.Bucket;
  out.Key = in.Key;
  out.UploadId = Sprintf("%d", *id);
  return out;
}

Result<sdk::UploadPartOutput> S3::UploadPart(const sdk::UploadPartInput& in) {
  return UploadPartWithContext(Background(), in);
}

Result<sdk::UploadPartOutput> S3::UploadPartWithContext(const Context& ctx, const sdk::UploadPartInput& in,
                                                        const sdk::Options&) {
  TARQO_RETURN_IF_ERROR(in.Validate());
  TARQO_ASSIGN_OR_RETURN(int64_t upload, UploadID(in.UploadId));
  TARQO_ASSIGN_OR_RETURN(std::string body, ReadBody(in.Body));
  const std::string key = NormalizeKey(in.Key);
  const int64_t part = *in.PartNumber;
  const int64_t n = static_cast<int64_t>(body.size());
  common::Args args{in.Bucket, key, part, upload, n, -1, -1, common::Arg::Bytes(std::move(body)), int64_t(0)};
  std::lock_guard writer(keyStripe(in.Bucket, key, part, upload));
  for (int attempt = 0; attempt < kMaxWrites; attempt++) {
    TARQO_ASSIGN_OR_RETURN(auto tx, db_->BeginAndReopenOnError(ctx));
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
  // Every refusal comes before the first write: a completion that fails
  // leaves the key's object as it was.
  if (!in.MultipartUpload || in.MultipartUpload->Parts.empty())
    return awssdk::NewError("MalformedXML",
                            "The XML you provided was not well-formed or did not validate against our published schema");
  TARQO_ASSIGN_OR_RETURN(int64_t upload, UploadID(in.UploadId));
  const std::string key = NormalizeKey(in.Key);
  const size_t listed = in.MultipartUpload->Parts.size();

  std::lock_guard writer(keyStripe(in.Bucket, key));
  TARQO_ASSIGN_OR_RETURN(auto tx, db_->BeginAndReopenOnError(ctx));
  // The parts are locked, so that a second completion of the upload waits
  // for this one and then finds no part.
  auto rows = exec(ctx, tx,
                   std::string("SELECT PART_NUMBER, LENGTH FROM BUCKETS WHERE BUCKET = $1 AND KEY = $2 AND UPLOAD_ID = $3 "
                               "ORDER BY PART_NUMBER") +
                       (dialect_->HasRowLocks() ? " FOR UPDATE" : ""),
                   {in.Bucket, key, upload});
  if (!rows.ok()) return rollback(ctx, tx, rows.error());
  std::vector<Part> parts;
  int64_t offset = 0;
  for (size_t i = 0; i < rows->Size(); i++) {
    auto number = rows->Int(i, 0);
    if (!number.ok()) return rollback(ctx, tx, number.error());
    auto length = rows->Int(i, 1);
    if (!length.ok()) return rollback(ctx, tx, length.error());
    int64_t expected = static_cast<int64_t>(parts.size()) + 1;
    if (*number != expected)
      return rollback(ctx, tx, awssdk::NewError("InvalidPart", Sprintf("part '%d' not found", expected)));
    parts.push_back({expected, offset, *length});
    offset += *length;
  }
  if (parts.empty()) {
    if (Error e = rollback(ctx, tx, {})) return e;
    return NoSuchUpload();
  }
  if (listed != parts.size())
    return rollback(ctx, tx, awssdk::NewError("InvalidPart", "incorrect number of parts"));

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
  TARQO_ASSIGN_OR_RETURN(int64_t upload, UploadID(in.UploadId));
  TARQO_ASSIGN_OR_RETURN(auto tx, db_->BeginAndReopenOnError(ctx));
  auto deleted = exec(ctx, tx, "DELETE FROM BUCKETS WHERE BUCKET = $1 AND KEY = $2 AND UPLOAD_ID = $3",
                      {in.Bucket, NormalizeKey(in.Key), upload});
  if (!deleted.ok()) return rollback(ctx, tx, deleted.error());
  if (deleted->RowsAffected() == 0) {
    if (Error e = rollback(ctx, tx, {})) return e;
    return NoSuchUpload();
  }
  TARQO_RETURN_IF_ERROR(commit(tx));
  return sdk::AbortMultipartUploadOutput{};
}

}  // namespace tarqo::aws::s3
