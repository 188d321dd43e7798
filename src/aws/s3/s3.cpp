// Opening the emulation, the transaction frame, objects, listings and the
// bucket answers.
#include "aws/s3/s3.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "aws/common/schema.h"
#include "aws/errors/errors.h"
#include "aws/s3/internal.h"
#include "aws/s3/range.h"
#include "awssdk/awserr.h"
#include "log/log.h"
#include "utils/sprintf.h"

namespace tarqo::aws::s3 {

using errors::WrapAsInternal;

// A single "/" becomes the empty key, and "//a" would become "/a", which is why CheckWrittenName
// refuses the latter. Reads, writes and deletes go through here, so "/a/b" and "a/b" name the same
// object.
std::string NormalizeKey(const std::string& key) {
  return !key.empty() && key[0] == '/' ? key.substr(1) : key;
}

// The prefix "a_b%" gives the pattern "a\_b\%%". The escapes count only if the statement says
// ESCAPE '\', as both users of this do. An empty prefix gives "%", which matches every key.
std::string LikePrefix(const std::string& prefix) {
  std::string out;
  out.reserve(prefix.size() + 1);
  for (char c : prefix) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out + "%";
}

using common::TextFault;

// Lengths are in bytes and are those of the key as given, before NormalizeKey, so a leading "/"
// counts towards the 1024. An empty key passes: listings and counts pass "" to have the bucket
// alone checked.
Error CheckObjectName(const std::string& bucket, const std::string& key) {
  if (std::string fault = TextFault(bucket); !fault.empty())
    return awssdk::NewError("InvalidArgument", Sprintf("The bucket name holds %s", fault));
  if (bucket.size() > 63) return awssdk::NewError("InvalidBucketName", "The specified bucket is not valid.");
  if (std::string fault = TextFault(key); !fault.empty())
    return awssdk::NewError("InvalidArgument", Sprintf("The object key holds %s", fault));
  if (key.size() > 1024) return awssdk::NewError("KeyTooLongError", "Your key is too long");
  return {};
}

// Stricter than CheckObjectName, for writes. "//a" would be stored as "/a"; a listing would then
// return "/a", and a read of that name would be normalized to "a" and miss the object.
Error CheckWrittenName(const std::string& bucket, const std::string& key) {
  TARQO_RETURN_IF_ERROR(CheckObjectName(bucket, key));
  if (key.size() > 1 && key[0] == '/' && key[1] == '/')
    return awssdk::NewError("InvalidArgument", Sprintf("The object key '%s' begins with more than one \"/\"", key));
  return {};
}

// An unset text passes. The word in what goes into the message, so the caller can tell which input
// was refused.
Error CheckListingText(const char* what, const std::optional<std::string>& text) {
  if (!text) return {};
  if (std::string fault = TextFault(*text); !fault.empty())
    return awssdk::NewError("InvalidArgument", Sprintf("The %s holds %s", what, fault));
  return {};
}

// No body counts as an empty one. Bytes read before a failure are dropped with it, so a partial
// body is never stored.
Result<std::string> ReadBody(const std::shared_ptr<nethttp::Reader>& body) {
  if (!body) return std::string();
  nethttp::ReadAllResult r = nethttp::ReadAll(*body);
  if (r.err) return WrapAsInternal(r.err);
  return std::move(r.data);
}

// A NULL or unreadable time becomes the epoch rather than an error, so one such row does not make
// a whole listing fail.
Time FromUnixNano(const common::Rows& rows, size_t row, int col) {
  if (rows.IsNull(row, col)) return Time::Unix(0, 0);
  auto ns = rows.Int(row, col);
  return Time::Unix(0, ns.ok() ? *ns : 0);
}

namespace {

// An object's bytes read from the query result that holds its chunks; the
// reader keeps the result, so nothing is copied before it is read.
class ChunkReader final : public nethttp::ReadCloser {
 public:
  // The pieces are views into bytes that rows holds, so the two must come from the same result and
  // move in together.
  ChunkReader(common::Rows rows, std::vector<std::string_view> pieces)
      : rows_(std::move(rows)), pieces_(std::move(pieces)) {}
  // Fills buf across piece borders. Pieces of 3 and 5 bytes read with size 4 give 3+1 bytes, then
  // 4, then the end. A short count without an error means the pieces ran out during this call.
  nethttp::ReadResult Read(char* buf, size_t size) override {
    size_t n = 0;
    while (n < size && piece_ < pieces_.size()) {
      std::string_view p = pieces_[piece_].substr(offset_);
      size_t take = std::min(size - n, p.size());
      std::memcpy(buf + n, p.data(), take);
      n += take;
      offset_ += take;
      // Stepping on as soon as a piece is used up lets the end test below see that nothing is
      // left. It also passes over an empty piece, which would otherwise loop forever.
      if (offset_ == pieces_[piece_].size()) {
        piece_++;
        offset_ = 0;
      }
    }
    // The end is reported only by a call that delivers no bytes, so the last bytes never arrive
    // together with ErrEOF.
    if (n == 0 && piece_ == pieces_.size()) return {0, nethttp::ErrEOF()};
    return {n, {}};
  }
  // Nothing to release here: the query result goes when the reader is destroyed.
  Error Close() override { return {}; }

 private:
  common::Rows rows_;
  std::vector<std::string_view> pieces_;
  // The piece being read and the bytes already taken from it; offset_ goes back to 0 whenever
  // piece_ moves on.
  size_t piece_ = 0, offset_ = 0;
};

}  // namespace

Result<std::shared_ptr<S3>> NewImpl(const Context& ctx, std::shared_ptr<const common::Dialect> dialect,
                                    const std::string& url, bool drop, std::shared_ptr<common::URLChannel> urls) {
  auto db = common::DB::NewDB(ctx, dialect, url, std::move(urls));
  if (!db.ok()) return WrapAsInternal(db.error());
  // Plain new, because the constructor is private and open to this friend but not to make_shared.
  // The shared_ptr must own the object before request() can call shared_from_this().
  std::shared_ptr<S3> impl(new S3(*db, dialect));
  const char* tenant = std::getenv("TARQO_TENANT");
  // An unset variable counts as an empty one. On this early return no statement has been run, so
  // the table, its indexes and the sequence are expected to be there already.
  if (!drop && tenant && *tenant) return impl;

  // Processes set the table up one at a time; released on every path, as
  // the lock ends with its connection.
  auto lock = common::SchemaLock::Take(ctx, *(*db)->SqlDb(), kSetUpLock, "the object storage table");
  if (!lock.ok()) return WrapAsInternal(lock.error());
  // Statements run through the lock object rather than through the handle, so that set-up work
  // stays tied to the lock.
  auto run = [&](const std::string& text) { return (*lock)->Exec(text); };
  std::vector<std::string> steps;
  // Must be the first step: after the CREATE it would remove the new table.
  if (drop) steps.push_back("DROP TABLE IF EXISTS BUCKETS");
  steps.push_back(Sprintf(kCreateBuckets, dialect->ColumnType(common::ColumnKind::Bytes)));
  for (const auto& text : steps) {
    if (auto r = run(text); !r.ok()) return WrapAsInternal(r.error());
  }
  // Tables made before the column existed get it now; so does a new one.
  if (!run("SELECT LAST_MODIFIED FROM BUCKETS LIMIT 1").ok()) {
    // Rows already in the table get NULL here, which is why getObject and FromUnixNano both accept
    // a missing time.
    if (auto r = run("ALTER TABLE BUCKETS ADD LAST_MODIFIED BIGINT"); !r.ok()) return WrapAsInternal(r.error());
  }
  // The parenthesis is left open on purpose; each index below closes it after its own columns.
  const std::string keys = Sprintf("BUCKETS(BUCKET%s, KEY%s", common::kByteOrder, common::kByteOrder);
  // The second index covers the same four columns that putObject names as its conflict target. The
  // two lists must stay equal, or the insert would have no unique index to meet a concurrent
  // writer at.
  const std::vector<common::WantedIndex> indexes{
      {"BUCKET_BUCKET_KEY_INDEX", false, keys + ")", {}},
      {"BUCKET_BUCKET_KEY_PART_NUMBER_UPLOAD_ID_INDEX", true, keys + ", PART_NUMBER, UPLOAD_ID)", {}}};
  steps.clear();
  for (const auto& want : indexes) steps.push_back(want.Statement("IF NOT EXISTS ", want.name));
  steps.push_back(dialect->CreateSequence("UPLOAD_ID_SEQ"));
  for (const auto& text : steps) {
    if (auto r = run(text); !r.ok()) return WrapAsInternal(r.error());
  }
  // A table made before names compared in byte order: its indexes are
  // rebuilt without blocking its users, then its name columns turned.
  if (Error e = common::UpgradeTable(ctx, **lock, "BUCKETS", indexes, {"BUCKET", "KEY"},
                                     [](common::SchemaLock&) -> Result<bool> { return true; }))
    return WrapAsInternal(e);
  return impl;
}

Error S3::Fail(const char* op) const {
  return awssdk::NewError("NotImplemented", Sprintf("%s is not provided by the SQL object storage", op));
}

// ---- the transaction frame ----

Result<common::Rows> S3::exec(const Context& ctx, const TxPtr& tx, const std::string& text,
                              const common::Args& args, common::ResultFormat format) {
  // A failure here leaves the transaction open: the caller has to pass the error to rollback. The
  // first of args is $1 in the text.
  TARQO_ASSIGN_OR_RETURN(auto stmt, db_->PrepareText(ctx, tx, text));
  return stmt->Exec(ctx, args, format);
}

// An empty err means a rollback that is wanted, not caused by a failure; the result is then empty
// as well if the rollback succeeds, and callers rely on that to go on.
Error S3::rollback(const Context& ctx, const TxPtr& tx, const Error& err) {
  if (Error e = tx->Rollback()) {
    // The rollback's failure is what the caller gets, so the error that led to it would be lost if
    // it were not logged.
    if (err) log::Warningf(ctx, "Rollback failed for: %v", err);
    return WrapAsInternal(e);
  }
  return WrapAsInternal(err);
}

Error S3::commit(const TxPtr& tx) { return WrapAsInternal(tx->Commit()); }

// The zero bytes keep bucket "ab" with key "c" apart from bucket "a" with key "bc". Unrelated keys
// can fall on the same stripe and then merely wait for each other, but code holding one stripe
// must not take a second: it could be the same mutex.
std::mutex& S3::keyStripe(const std::string& bucket, const std::string& key, int64_t part, int64_t upload) {
  std::string id = bucket + '\0' + key + '\0' + std::to_string(part) + '\0' + std::to_string(upload);
  return keyStripes_[std::hash<std::string>()(id) % keyStripes_.size()];
}

// The closure keeps its own copy of the input and a share of this object, so the request may run
// after the caller has let go of both. The output is shared between the request and the caller and
// is filled only when op succeeds; until then it holds default values.
template <class In, class Out, class Op>
sdk::RequestPair<Out> S3::request(const char* name, const In& in, Op op) {
  auto out = std::make_shared<Out>();
  auto req = awssdk::request::NewLocalRequest(name, [self = shared_from_this(), in, out, op](const Context& ctx) -> Error {
    // The options are passed explicitly because default arguments do not apply to a call through a
    // member pointer.
    auto r = ((*self).*op)(ctx, in, sdk::Options{});
    if (!r.ok()) return r.error();
    *out = std::move(*r);
    return {};
  });
  return {req, out};
}

// ---- objects ----

Result<sdk::PutObjectOutput> S3::PutObject(const sdk::PutObjectInput& in) {
  return PutObjectWithContext(Background(), in);
}

Result<sdk::PutObjectOutput> S3::PutObjectWithContext(const Context& ctx, const sdk::PutObjectInput& in,
                                                      const sdk::Options&) {
  TARQO_RETURN_IF_ERROR(in.Validate());
  return putObject(ctx, in);
}

sdk::RequestPair<sdk::PutObjectOutput> S3::PutObjectRequest(const sdk::PutObjectInput& in) {
  // The output type appears in no parameter of request, so it cannot be deduced and has to be
  // spelled out.
  return request<sdk::PutObjectInput, sdk::PutObjectOutput>("PutObject", in, &S3::PutObjectWithContext);
}

Result<sdk::PutObjectOutput> S3::putObject(const Context& ctx, const sdk::PutObjectInput& in) {
  TARQO_RETURN_IF_ERROR(CheckWrittenName(in.Bucket, in.Key));
  // The whole body is read before the stripe is locked and the transaction begins, so a slow
  // source holds up neither other writers nor the database.
  TARQO_ASSIGN_OR_RETURN(std::string body, ReadBody(in.Body));
  const std::string key = NormalizeKey(in.Key);
  // The dialect gives two pieces of text, one to go after INSERT and one for the end of the
  // statement, so that its conflict clause can stand in either place.
  auto [before, after] =
      dialect_->InsertDoNothingConflict({"BUCKET", "KEY", "PART_NUMBER", "UPLOAD_ID"});
  const std::string insert = Sprintf(
      "INSERT %sINTO BUCKETS(BUCKET, KEY, PART_NUMBER, UPLOAD_ID, TOTAL_LENGTH, LENGTH, START_OFFSET, END_OFFSET, "
      "VALUE, LAST_MODIFIED) VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)%s",
      before, after);
  // Taken before the body is moved into the arguments below.
  const int64_t n = static_cast<int64_t>(body.size());
  // Part 0 of upload 0 is the whole object. A body of 5 bytes is stored with total and length 5,
  // start 0 and end 5, so the end is one past the last byte. The last slot holds a placeholder for
  // the time that each attempt fills in.
  common::Args args{in.Bucket, key, 0, 0, n, n, 0, n, common::Arg::Bytes(std::move(body)), int64_t(0)};
  // Held over all attempts, not just one, so another writer of this key in the process cannot slip
  // in between them.
  std::lock_guard writer(keyStripe(in.Bucket, key));
  for (int attempt = 0; attempt < kMaxWrites; attempt++) {
    TARQO_ASSIGN_OR_RETURN(auto tx, db_->BeginAndReopenOnError(ctx));
    auto deleted = exec(ctx, tx, kDeleteObject, {in.Bucket, key});
    if (!deleted.ok()) return rollback(ctx, tx, deleted.error());
    // Taken anew in each attempt and after the delete, so time spent waiting or retrying is not
    // hidden in the stored value.
    args[9] = Time::Now().UnixNano();
    auto inserted = exec(ctx, tx, insert, args);
    if (!inserted.ok()) return rollback(ctx, tx, inserted.error());
    if (inserted->RowsAffected() == 0) {
      // A concurrent writer of the key committed its row first: write again.
      if (Error e = rollback(ctx, tx, {})) return e;
      // The rollback also undid this attempt's delete. The next attempt begins a new transaction,
      // whose delete can see the row the other writer committed.
      continue;
    }
    // A completion of the key that committed while this insert waited left
    // its chunks behind the delete above: they go too.
    auto stale = exec(ctx, tx, kDeleteOtherChunks, {in.Bucket, key});
    if (!stale.ok()) return rollback(ctx, tx, stale.error());
    TARQO_RETURN_IF_ERROR(commit(tx));
    return sdk::PutObjectOutput{};
  }
  // Reached only when every attempt found another writer's row in the way. Nothing of this write
  // is stored then.
  return TooManyWrites(in.Key);
}

Result<sdk::GetObjectOutput> S3::GetObject(const sdk::GetObjectInput& in) {
  return GetObjectWithContext(Background(), in);
}

Result<sdk::GetObjectOutput> S3::GetObjectWithContext(const Context& ctx, const sdk::GetObjectInput& in,
                                                      const sdk::Options&) {
  TARQO_RETURN_IF_ERROR(in.Validate());
  return getObject(ctx, in);
}

sdk::RequestPair<sdk::GetObjectOutput> S3::GetObjectRequest(const sdk::GetObjectInput& in) {
  return request<sdk::GetObjectInput, sdk::GetObjectOutput>("GetObject", in, &S3::GetObjectWithContext);
}

// Input is checked before a transaction is opened. The chunks touching the range are then fetched,
// cut at both ends to the range and handed to a ChunkReader without copying their bytes.
Result<sdk::GetObjectOutput> S3::getObject(const Context& ctx, const sdk::GetObjectInput& in) {
  TARQO_RETURN_IF_ERROR(CheckObjectName(in.Bucket, in.Key));
  if (in.PartNumber) return awssdk::NewError("InternalError", "PartNumber not supported");
  // Both ends are inclusive. Without a Range header this takes in the whole object.
  ByteRange range{0, kMaxOffset};
  if (in.Range) {
    // Both numbers are required, so the open form "bytes=5-" is refused. "bytes=-5-9" scans, but
    // with -5 as its first number, and is refused for that.
    if (!ScanRange(*in.Range, &range) || range.first < 0)
      return awssdk::NewError("InternalError", "Only n-m byte range supported");
    // This bound also keeps the length computed from the range further down from overflowing.
    if (range.first > kMaxOffset || range.last > kMaxOffset) return awssdk::NewError("InternalError", "Range over 4G");
    if (range.last < range.first) return sdk::NewInvalidRangeError(Sprintf("range '%s' not found", *in.Range));
  }
  const std::string key = NormalizeKey(in.Key);

  TARQO_ASSIGN_OR_RETURN(auto tx, db_->BeginAndReopenOnError(ctx));
  // The two reads go to the server together: one exchange instead of two.
  auto exists = db_->PrepareText(ctx, tx, "SELECT START_OFFSET FROM BUCKETS WHERE BUCKET = $1 AND KEY = $2 AND UPLOAD_ID = 0");
  if (!exists.ok()) return rollback(ctx, tx, exists.error());
  // Picks a chunk that begins before the range and reaches it, or one that begins inside it. With
  // chunks at 0-5, 5-10 and 10-15 (ends exclusive) and the range 5-11, all three match: the first
  // because its end equals $3, though it has no byte to give. Part order puts the bytes in
  // sequence.
  auto chunks = db_->PrepareText(
      ctx, tx,
      "SELECT START_OFFSET, VALUE, TOTAL_LENGTH, LAST_MODIFIED FROM BUCKETS WHERE BUCKET = $1 AND KEY = $2 AND "
      "UPLOAD_ID = 0 AND ((START_OFFSET < $3 AND END_OFFSET >= $3) OR (START_OFFSET >= $3 AND START_OFFSET <= $4)) "
      "ORDER BY PART_NUMBER");
  if (!chunks.ok()) return rollback(ctx, tx, chunks.error());
  auto results = common::ExecPipelined(ctx, {{*exists, {in.Bucket, key}},
                                             {*chunks,
                                              {in.Bucket, key, range.first, range.last},
                                              common::ResultFormat::Binary}});
  if (!results.ok()) return rollback(ctx, tx, results.error());
  // The first query tells a missing object from a range past its end; the chunk query can come
  // back empty for both.
  if ((*results)[0].Size() == 0) {
    if (Error e = rollback(ctx, tx, {})) return e;
    return awssdk::NewError(sdk::ErrCodeNoSuchKey, Sprintf("key '%s' not found", in.Key));
  }
  // Points into results, which must stay alive and unmoved until the reader takes the rows over at
  // the end.
  common::Rows* rows = &(*results)[1];

  // Binary results: each chunk's bytes as they are, read where they lie.
  std::vector<std::string_view> pieces;
  size_t size = 0;
  int64_t total = 0;
  std::optional<Time> modified;
  for (size_t i = 0; i < rows->Size(); i++) {
    auto start = rows->Int(i, 0);
    if (!start.ok()) return rollback(ctx, tx, start.error());
    std::string_view value = rows->Text(i, 1);
    // A chunk starting at 5 for a range from 7 skips 2 bytes. A chunk starting inside the range is
    // used from its beginning.
    size_t skip = *start < range.first ? static_cast<size_t>(range.first - *start) : 0;
    // False for an empty chunk and for one that ends just where the range begins; neither adds a
    // piece.
    if (skip < value.size()) {
      pieces.push_back(value.substr(skip));
      size += pieces.back().size();
    }
    if (!rows->IsNull(i, 2)) {
      auto t = rows->Int(i, 2);
      if (!t.ok()) return rollback(ctx, tx, t.error());
      total = *t;
    }
    // The first usable time in part order wins. NULL, zero and unreadable values are passed over,
    // and the epoch is answered if no row has one.
    if (!modified && !rows->IsNull(i, 3)) {
      auto ns = rows->Int(i, 3);
      if (ns.ok() && *ns != 0) modified = Time::Unix(0, *ns);
    }
  }
  // The result already holds the bytes, so the body can be read after the transaction has ended.
  TARQO_RETURN_IF_ERROR(commit(tx));

  // An empty object read without a range is a valid empty answer. With one, such as "bytes=5-9" on
  // an object of 5 bytes, there is nothing to return and the range is refused.
  if (in.Range && size == 0) return sdk::NewInvalidRangeError(Sprintf("range '%s' not found", *in.Range));
  // Inclusive ends: the range 5-11 wants 7 bytes.
  const size_t want = static_cast<size_t>(range.last - range.first) + 1;
  // Cuts the tail. Two pieces of 5 bytes with 7 wanted keep the first whole and 2 bytes of the
  // second. When the object ends before the range does, no cut is made and size stays the number
  // of bytes found.
  for (size_t kept = 0, i = 0; i < pieces.size(); i++) {
    if (kept + pieces[i].size() >= want) {
      pieces[i] = pieces[i].substr(0, want - kept);
      pieces.resize(i + 1);
      size = want;
      break;
    }
    kept += pieces[i].size();
  }

  sdk::GetObjectOutput out;
  out.LastModified = modified.value_or(Time::Unix(0, 0));
  // The range reported is the one delivered, not the one asked for: "bytes=8-20" on an object of
  // 10 bytes answers "bytes 8-9/10".
  if (in.Range) {
    out.ContentRange =
        Sprintf("bytes %d-%d/%d", range.first, range.first + static_cast<int64_t>(size) - 1, total);
  } else {
    out.ContentLength = static_cast<int64_t>(size);
  }
  // Last use of rows: the reader takes the result along with the views into it.
  out.Body = std::make_shared<ChunkReader>(std::move(*rows), std::move(pieces));
  return out;
}

Result<sdk::DeleteObjectOutput> S3::DeleteObject(const sdk::DeleteObjectInput& in) {
  return DeleteObjectWithContext(Background(), in);
}

// The number of rows deleted is not looked at, so deleting a key that does not exist succeeds.
Result<sdk::DeleteObjectOutput> S3::DeleteObjectWithContext(const Context& ctx, const sdk::DeleteObjectInput& in,
                                                            const sdk::Options&) {
  TARQO_RETURN_IF_ERROR(in.Validate());
  TARQO_RETURN_IF_ERROR(CheckObjectName(in.Bucket, in.Key));
  TARQO_ASSIGN_OR_RETURN(auto tx, db_->BeginAndReopenOnError(ctx));
  auto deleted = exec(ctx, tx, kDeleteObject, {in.Bucket, NormalizeKey(in.Key)});
  if (!deleted.ok()) return rollback(ctx, tx, deleted.error());
  TARQO_RETURN_IF_ERROR(commit(tx));
  return sdk::DeleteObjectOutput{};
}

sdk::RequestPair<sdk::DeleteObjectOutput> S3::DeleteObjectRequest(const sdk::DeleteObjectInput& in) {
  return request<sdk::DeleteObjectInput, sdk::DeleteObjectOutput>("DeleteObject", in, &S3::DeleteObjectWithContext);
}

Result<sdk::DeleteObjectsOutput> S3::DeleteObjects(const sdk::DeleteObjectsInput& in) {
  return DeleteObjectsWithContext(Background(), in);
}

// Each key is deleted in its own transaction, in the order given. The first failure ends the call,
// and the keys deleted before it stay deleted. The output lists nothing, even on success.
Result<sdk::DeleteObjectsOutput> S3::DeleteObjectsWithContext(const Context& ctx, const sdk::DeleteObjectsInput& in,
                                                              const sdk::Options&) {
  if (in.Delete) {
    for (const auto& object : in.Delete->Objects) {
      sdk::DeleteObjectInput one;
      one.Bucket = in.Bucket;
      one.Key = object.Key;
      auto r = DeleteObjectWithContext(ctx, one);
      if (!r.ok()) return r.error();
    }
  }
  return sdk::DeleteObjectsOutput{};
}

sdk::RequestPair<sdk::DeleteObjectsOutput> S3::DeleteObjectsRequest(const sdk::DeleteObjectsInput& in) {
  return request<sdk::DeleteObjectsInput, sdk::DeleteObjectsOutput>("DeleteObjects", in,
                                                                    &S3::DeleteObjectsWithContext);
}

// ---- listings ----

Result<sdk::ListObjectsV2Output> S3::ListObjectsV2(const sdk::ListObjectsV2Input& in) {
  return ListObjectsV2WithContext(Background(), in);
}

// Two hex digits per byte, so any key becomes plain ASCII: "a/" gives "612f". The unsigned loop
// variable matters, since a negative char would index outside kDigits.
std::string ContinuationToken(std::string_view key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(key.size() * 2);
  for (unsigned char c : key) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Reverses ContinuationToken and takes upper-case digits as well. An odd length or a foreign
// character is refused, while an empty token gives an empty key. The decoded text can be anything,
// so the listing checks it like a start key.
Result<std::string> KeyOfToken(std::string_view token) {
  auto digit = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  Error bad = awssdk::NewError("InvalidArgument", "The continuation token provided is incorrect");
  if (token.size() % 2) return bad;
  std::string key;
  key.reserve(token.size() / 2);
  for (size_t i = 0; i < token.size(); i += 2) {
    int hi = digit(token[i]), lo = digit(token[i + 1]);
    if (hi < 0 || lo < 0) return bad;
    key += static_cast<char>(hi * 16 + lo);
  }
  return key;
}

Result<sdk::ListObjectsV2Output> S3::ListObjectsV2WithContext(const Context& ctx, const sdk::ListObjectsV2Input& in,
                                                              const sdk::Options&) {
  TARQO_RETURN_IF_ERROR(in.Validate());
  if (in.Delimiter) return DelimiterNotSupported();
  // A continuation token goes on where the page before ended; it takes the
  // place of StartAfter, which only the first page uses.
  std::optional<std::string> after = in.StartAfter;
  if (in.ContinuationToken) {
    TARQO_ASSIGN_OR_RETURN(after, KeyOfToken(*in.ContinuationToken));
  }
  TARQO_RETURN_IF_ERROR(CheckObjectName(in.Bucket, ""));
  TARQO_RETURN_IF_ERROR(CheckListingText("prefix", in.Prefix));
  TARQO_RETURN_IF_ERROR(CheckListingText(in.ContinuationToken ? "continuation token's key" : "start key", after));
  if (in.MaxKeys && *in.MaxKeys < 0)
    return awssdk::NewError("InvalidArgument", "Argument maxKeys must be an integer between 0 and 2147483647");
  TARQO_ASSIGN_OR_RETURN(auto tx, db_->BeginAndReopenOnError(ctx));
  // Asking for the chunk at offset 0 gives one row per object in the usual case, however many
  // parts it has; TOTAL_LENGTH supplies the size of the whole.
  std::string text =
      "SELECT KEY, TOTAL_LENGTH, LAST_MODIFIED FROM BUCKETS WHERE BUCKET = $1 AND UPLOAD_ID = 0 AND START_OFFSET = 0";
  common::Args args{in.Bucket};
  if (in.Prefix) {
    // The prefix is the first optional argument, so its number is $2 whenever it is present.
    args.emplace_back(LikePrefix(*in.Prefix));
    text += " AND KEY LIKE $2 ESCAPE '\\'";
  }
  if (after) {
    args.emplace_back(*after);
    // The argument was just appended, so the count is its number: $2 without a prefix, $3 with
    // one. The comparison must use the same order as ORDER BY, or pages would skip or repeat keys.
    text += Sprintf(" AND KEY%s > $%d", common::kByteOrder, args.size());
  }
  text += Sprintf(" ORDER BY KEY%s ASC", common::kByteOrder);
  // One row more than the page tells whether keys are left.
  if (in.MaxKeys) {
    int64_t max = *in.MaxKeys;
    // 1000 keys give LIMIT 1001. Zero stays zero, and the largest 64-bit value is left as it is
    // because adding one would overflow.
    text += Sprintf(" LIMIT %d", max > 0 && max < std::numeric_limits<int64_t>::max() ? max + 1 : max);
  }
  auto rows = exec(ctx, tx, text, args);
  if (!rows.ok()) return rollback(ctx, tx, rows.error());

  sdk::ListObjectsV2Output out;
  // With MaxKeys 2 the limit is 3 rows. Rows a, b, c stop at c and set this in the loop. Rows a,
  // a, b fill the page with a and b without meeting a third key, so the row count after the loop
  // sets it, and the next page may turn out empty.
  bool truncated = false;
  for (size_t i = 0; i < rows->Size(); i++) {
    std::string key(rows->Text(i, 0));
    // An object whose first parts are empty has several chunks at offset 0.
    if (!out.Contents.empty() && out.Contents.back().Key == key) continue;
    // Tested after repeated rows are skipped, so a further row of the last key on the page does
    // not count as a key left over.
    if (in.MaxKeys && static_cast<int64_t>(out.Contents.size()) >= *in.MaxKeys) {
      truncated = true;
      break;
    }
    sdk::Object o;
    o.Key = std::move(key);
    auto size = rows->Int(i, 1);
    if (!size.ok()) return rollback(ctx, tx, size.error());
    o.Size = *size;
    o.LastModified = FromUnixNano(*rows, i, 2);
    out.Contents.push_back(std::move(o));
  }
  // Rows of one object counted against the limit can leave the page short
  // of its last row; then keys may be left, and the next page tells.
  if (in.MaxKeys && *in.MaxKeys > 0 && static_cast<int64_t>(rows->Size()) > *in.MaxKeys) truncated = true;
  TARQO_RETURN_IF_ERROR(commit(tx));
  out.Prefix = in.Prefix;
  out.MaxKeys = in.MaxKeys;
  // Without MaxKeys the whole listing is returned and the paging fields stay unset, which
  // ListObjectsWithContext reads as not truncated.
  if (in.MaxKeys) {
    out.ContinuationToken = in.ContinuationToken;
    out.KeyCount = static_cast<int64_t>(out.Contents.size());
    // True only with at least one key on the page, so that this function and
    // ListObjectsWithContext can take the last one.
    out.IsTruncated = truncated && !out.Contents.empty();
    // Made from the last key returned, not from the extra row: the next page asks for keys
    // strictly greater, so the extra row opens it.
    if (*out.IsTruncated) out.NextContinuationToken = ContinuationToken(out.Contents.back().Key);
  }
  return out;
}

sdk::RequestPair<sdk::ListObjectsV2Output> S3::ListObjectsV2Request(const sdk::ListObjectsV2Input& in) {
  return request<sdk::ListObjectsV2Input, sdk::ListObjectsV2Output>("ListObjectsV2", in,
                                                                    &S3::ListObjectsV2WithContext);
}

Result<sdk::ListObjectsOutput> S3::ListObjects(const sdk::ListObjectsInput& in) {
  return ListObjectsWithContext(Background(), in);
}

// The older listing is the newer one with Marker as StartAfter, so checks, order and limits are
// the same.
Result<sdk::ListObjectsOutput> S3::ListObjectsWithContext(const Context& ctx, const sdk::ListObjectsInput& in,
                                                          const sdk::Options&) {
  sdk::ListObjectsV2Input v2;
  v2.Bucket = in.Bucket;
  v2.Delimiter = in.Delimiter;
  v2.EncodingType = in.EncodingType;
  v2.MaxKeys = in.MaxKeys;
  v2.Prefix = in.Prefix;
  v2.RequestPayer = in.RequestPayer;
  v2.StartAfter = in.Marker;
  TARQO_ASSIGN_OR_RETURN(sdk::ListObjectsV2Output listed, ListObjectsV2WithContext(ctx, v2));
  sdk::ListObjectsOutput out;
  out.Contents = std::move(listed.Contents);
  out.Prefix = std::move(listed.Prefix);
  out.MaxKeys = listed.MaxKeys;
  out.Marker = in.Marker;
  out.IsTruncated = listed.IsTruncated;
  // Read from out, since the contents were moved out of listed above. The marker is the plain key,
  // not a hex token, because it comes back as Marker.
  if (listed.IsTruncated.value_or(false)) out.NextMarker = out.Contents.back().Key;
  return out;
}

sdk::RequestPair<sdk::ListObjectsOutput> S3::ListObjectsRequest(const sdk::ListObjectsInput& in) {
  return request<sdk::ListObjectsInput, sdk::ListObjectsOutput>("ListObjects", in, &S3::ListObjectsWithContext);
}

Result<int64_t> S3::CountObjects(const sdk::ListObjectsInput& in) { return CountObjectsWithContext(Background(), in); }

// An object of several parts counts once because of DISTINCT. MaxKeys and Marker have no effect on
// the count.
Result<int64_t> S3::CountObjectsWithContext(const Context& ctx, const sdk::ListObjectsInput& in) {
  TARQO_RETURN_IF_ERROR(in.Validate());
  if (in.Delimiter) return DelimiterNotSupported();
  TARQO_RETURN_IF_ERROR(CheckObjectName(in.Bucket, ""));
  TARQO_RETURN_IF_ERROR(CheckListingText("prefix", in.Prefix));
  auto tx = db_->BeginAndReopenOnError(ctx);
  if (!tx.ok()) return WrapAsInternal(tx.error());
  std::string text = "SELECT COUNT(DISTINCT(KEY)) FROM BUCKETS WHERE BUCKET = $1 AND UPLOAD_ID = 0";
  common::Args args{in.Bucket};
  if (in.Prefix) {
    args.emplace_back(LikePrefix(*in.Prefix));
    text += " AND KEY LIKE $2 ESCAPE '\\'";
  }
  auto rows = exec(ctx, *tx, text, args);
  if (!rows.ok()) return rollback(ctx, *tx, rows.error());
  // COUNT without GROUP BY gives exactly one row, even for an empty bucket, so anything else is
  // treated as a failure.
  if (rows->Size() != 1) return rollback(ctx, *tx, Error::New("count: no row"));
  auto n = rows->Int(0, 0);
  if (!n.ok()) return rollback(ctx, *tx, n.error());
  TARQO_RETURN_IF_ERROR(commit(*tx));
  return *n;
}

// ---- buckets ----

Result<sdk::CreateBucketOutput> S3::CreateBucket(const sdk::CreateBucketInput& in) {
  return CreateBucketWithContext(Background(), in);
}
Result<sdk::CreateBucketOutput> S3::CreateBucketWithContext(const Context&, const sdk::CreateBucketInput& in,
                                                            const sdk::Options&) {
  TARQO_RETURN_IF_ERROR(in.Validate());
  // Nothing is recorded, so objects can be put in a bucket that was never created, and creating
  // one twice succeeds.
  return sdk::CreateBucketOutput{};
}
Result<sdk::HeadBucketOutput> S3::HeadBucket(const sdk::HeadBucketInput& in) {
  return HeadBucketWithContext(Background(), in);
}
Result<sdk::HeadBucketOutput> S3::HeadBucketWithContext(const Context&, const sdk::HeadBucketInput& in,
                                                        const sdk::Options&) {
  TARQO_RETURN_IF_ERROR(in.Validate());
  // Success does not show that the bucket was created or holds anything, only that the input is
  // valid.
  return sdk::HeadBucketOutput{};
}
Result<sdk::DeleteBucketOutput> S3::DeleteBucket(const sdk::DeleteBucketInput& in) {
  return DeleteBucketWithContext(Background(), in);
}
Result<sdk::DeleteBucketOutput> S3::DeleteBucketWithContext(const Context&, const sdk::DeleteBucketInput& in,
                                                            const sdk::Options&) {
  TARQO_RETURN_IF_ERROR(in.Validate());
  // The bucket's objects are neither checked for nor removed; they can still be read afterwards.
  return sdk::DeleteBucketOutput{};
}

Result<sdk::GetBucketVersioningOutput> S3::GetBucketVersioning(const sdk::GetBucketVersioningInput&) {
  sdk::GetBucketVersioningOutput out;
  // The same answer whatever was sent to PutBucketVersioning, which stores nothing.
  out.Status = "Enabled";
  return out;
}
Result<sdk::GetBucketEncryptionOutput> S3::GetBucketEncryption(const sdk::GetBucketEncryptionInput&) {
  sdk::ServerSideEncryptionRule rule;
  rule.ApplyServerSideEncryptionByDefault = sdk::ServerSideEncryptionByDefault{"", "AES256"};
  sdk::GetBucketEncryptionOutput out;
  out.ServerSideEncryptionConfiguration = sdk::ServerSideEncryptionConfiguration{{rule}};
  return out;
}
Result<sdk::GetPublicAccessBlockOutput> S3::GetPublicAccessBlock(const sdk::GetPublicAccessBlockInput&) {
  sdk::GetPublicAccessBlockOutput out;
  // The values are positional, so they depend on the order of the struct's fields.
  out.PublicAccessBlockConfiguration = sdk::PublicAccessBlockConfiguration{true, true, true, true};
  return out;
}
Result<sdk::GetBucketLifecycleConfigurationOutput> S3::GetBucketLifecycleConfiguration(
    const sdk::GetBucketLifecycleConfigurationInput&) {
  return sdk::GetBucketLifecycleConfigurationOutput{};
}
Result<sdk::GetBucketTaggingOutput> S3::GetBucketTagging(const sdk::GetBucketTaggingInput&) {
  sdk::GetBucketTaggingOutput out;
  // Makes the set present but empty, so a caller sees a bucket without tags rather than a field
  // left unset.
  out.TagSet.emplace();
  return out;
}
// This and the setters below accept a request and discard it; the getters above go on giving their
// fixed answers.
Result<sdk::PutBucketVersioningOutput> S3::PutBucketVersioning(const sdk::PutBucketVersioningInput&) {
  return sdk::PutBucketVersioningOutput{};
}
Result<sdk::PutBucketEncryptionOutput> S3::PutBucketEncryption(const sdk::PutBucketEncryptionInput&) {
  return sdk::PutBucketEncryptionOutput{};
}
Result<sdk::DeleteBucketEncryptionOutput> S3::DeleteBucketEncryption(const sdk::DeleteBucketEncryptionInput&) {
  return sdk::DeleteBucketEncryptionOutput{};
}
Result<sdk::PutPublicAccessBlockOutput> S3::PutPublicAccessBlock(const sdk::PutPublicAccessBlockInput&) {
  return sdk::PutPublicAccessBlockOutput{};
}
Result<sdk::PutBucketLifecycleConfigurationOutput> S3::PutBucketLifecycleConfiguration(
    const sdk::PutBucketLifecycleConfigurationInput&) {
  return sdk::PutBucketLifecycleConfigurationOutput{};
}
Result<sdk::PutBucketTaggingOutput> S3::PutBucketTagging(const sdk::PutBucketTaggingInput&) {
  return sdk::PutBucketTaggingOutput{};
}

}  // namespace tarqo::aws::s3
