// Object storage on SQL: the object storage client interface answered from
// the one table BUCKETS. A finished object is the rows of its bucket and key
// with UPLOAD_ID 0, one row for an object put whole and one row per part
// for an object completed from a multipart upload; pending parts carry
// their upload id. Every operation runs in its own transaction and every
// failure is a cloud service error. Operations the interface has but the
// emulation does not provide fail with "NotImplemented".
//
// Sizes and offsets are 32-bit columns; bodies are held whole in memory.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "aws/common/db.h"
#include "awssdk/s3/s3.h"

namespace tarqo::aws::s3 {

namespace sdk = awssdk::s3;

class S3 final : public sdk::Unanswered, public std::enable_shared_from_this<S3> {
 public:
  Result<sdk::PutObjectOutput> PutObject(const sdk::PutObjectInput& in) override;
  Result<sdk::PutObjectOutput> PutObjectWithContext(const Context& ctx, const sdk::PutObjectInput& in,
                                                    const sdk::Options& opts = {}) override;
  sdk::RequestPair<sdk::PutObjectOutput> PutObjectRequest(const sdk::PutObjectInput& in) override;
  Result<sdk::GetObjectOutput> GetObject(const sdk::GetObjectInput& in) override;
  Result<sdk::GetObjectOutput> GetObjectWithContext(const Context& ctx, const sdk::GetObjectInput& in,
                                                    const sdk::Options& opts = {}) override;
  sdk::RequestPair<sdk::GetObjectOutput> GetObjectRequest(const sdk::GetObjectInput& in) override;
  Result<sdk::DeleteObjectOutput> DeleteObject(const sdk::DeleteObjectInput& in) override;
  Result<sdk::DeleteObjectOutput> DeleteObjectWithContext(const Context& ctx, const sdk::DeleteObjectInput& in,
                                                          const sdk::Options& opts = {}) override;
  sdk::RequestPair<sdk::DeleteObjectOutput> DeleteObjectRequest(const sdk::DeleteObjectInput& in) override;
  Result<sdk::DeleteObjectsOutput> DeleteObjects(const sdk::DeleteObjectsInput& in) override;
  Result<sdk::DeleteObjectsOutput> DeleteObjectsWithContext(const Context& ctx, const sdk::DeleteObjectsInput& in,
                                                            const sdk::Options& opts = {}) override;
  sdk::RequestPair<sdk::DeleteObjectsOutput> DeleteObjectsRequest(const sdk::DeleteObjectsInput& in) override;
  Result<sdk::ListObjectsV2Output> ListObjectsV2(const sdk::ListObjectsV2Input& in) override;
  Result<sdk::ListObjectsV2Output> ListObjectsV2WithContext(const Context& ctx, const sdk::ListObjectsV2Input& in,
                                                            const sdk::Options& opts = {}) override;
  sdk::RequestPair<sdk::ListObjectsV2Output> ListObjectsV2Request(const sdk::ListObjectsV2Input& in) override;
  Result<sdk::ListObjectsOutput> ListObjects(const sdk::ListObjectsInput& in) override;
  Result<sdk::ListObjectsOutput> ListObjectsWithContext(const Context& ctx, const sdk::ListObjectsInput& in,
                                                        const sdk::Options& opts = {}) override;
  sdk::RequestPair<sdk::ListObjectsOutput> ListObjectsRequest(const sdk::ListObjectsInput& in) override;
  // The distinct keys of a bucket, under Prefix when it is set (not an
  // operation of the interface). Delimiter is refused as in a listing.
  Result<int64_t> CountObjects(const sdk::ListObjectsInput& in);
  Result<int64_t> CountObjectsWithContext(const Context& ctx, const sdk::ListObjectsInput& in);

  // Buckets have no rows: these check their input and touch nothing.
  Result<sdk::CreateBucketOutput> CreateBucket(const sdk::CreateBucketInput& in) override;
  Result<sdk::CreateBucketOutput> CreateBucketWithContext(const Context& ctx, const sdk::CreateBucketInput& in,
                                                          const sdk::Options& opts = {}) override;
  Result<sdk::HeadBucketOutput> HeadBucket(const sdk::HeadBucketInput& in) override;
  Result<sdk::HeadBucketOutput> HeadBucketWithContext(const Context& ctx, const sdk::HeadBucketInput& in,
                                                      const sdk::Options& opts = {}) override;
  Result<sdk::DeleteBucketOutput> DeleteBucket(const sdk::DeleteBucketInput& in) override;
  Result<sdk::DeleteBucketOutput> DeleteBucketWithContext(const Context& ctx, const sdk::DeleteBucketInput& in,
                                                          const sdk::Options& opts = {}) override;
  // Fixed answers; the input is not looked at.
  Result<sdk::GetBucketVersioningOutput> GetBucketVersioning(const sdk::GetBucketVersioningInput& in) override;
  Result<sdk::PutBucketVersioningOutput> PutBucketVersioning(const sdk::PutBucketVersioningInput& in) override;
  Result<sdk::GetBucketEncryptionOutput> GetBucketEncryption(const sdk::GetBucketEncryptionInput& in) override;
  Result<sdk::PutBucketEncryptionOutput> PutBucketEncryption(const sdk::PutBucketEncryptionInput& in) override;
  Result<sdk::DeleteBucketEncryptionOutput> DeleteBucketEncryption(
      const sdk::DeleteBucketEncryptionInput& in) override;
  Result<sdk::GetPublicAccessBlockOutput> GetPublicAccessBlock(const sdk::GetPublicAccessBlockInput& in) override;
  Result<sdk::PutPublicAccessBlockOutput> PutPublicAccessBlock(const sdk::PutPublicAccessBlockInput& in) override;
  Result<sdk::GetBucketLifecycleConfigurationOutput> GetBucketLifecycleConfiguration(
      const sdk::GetBucketLifecycleConfigurationInput& in) override;
  Result<sdk::PutBucketLifecycleConfigurationOutput> PutBucketLifecycleConfiguration(
      const sdk::PutBucketLifecycleConfigurationInput& in) override;
  Result<sdk::GetBucketTaggingOutput> GetBucketTagging(const sdk::GetBucketTaggingInput& in) override;
  Result<sdk::PutBucketTaggingOutput> PutBucketTagging(const sdk::PutBucketTaggingInput& in) override;

  // Multipart uploads: ids from the sequence UPLOAD_ID_SEQ, each upload's
  // record a row with PART_NUMBER 0 and no bytes (from its creation to its
  // completion or abort), parts as pending rows numbered 1 to 10,000, a
  // completion turning the parts it lists into the key's object in one
  // transaction.
  Result<sdk::CreateMultipartUploadOutput> CreateMultipartUpload(const sdk::CreateMultipartUploadInput& in) override;
  Result<sdk::CreateMultipartUploadOutput> CreateMultipartUploadWithContext(
      const Context& ctx, const sdk::CreateMultipartUploadInput& in, const sdk::Options& opts = {}) override;
  Result<sdk::UploadPartOutput> UploadPart(const sdk::UploadPartInput& in) override;
  Result<sdk::UploadPartOutput> UploadPartWithContext(const Context& ctx, const sdk::UploadPartInput& in,
                                                      const sdk::Options& opts = {}) override;
  Result<sdk::CompleteMultipartUploadOutput> CompleteMultipartUpload(
      const sdk::CompleteMultipartUploadInput& in) override;
  Result<sdk::CompleteMultipartUploadOutput> CompleteMultipartUploadWithContext(
      const Context& ctx, const sdk::CompleteMultipartUploadInput& in, const sdk::Options& opts = {}) override;
  Result<sdk::AbortMultipartUploadOutput> AbortMultipartUpload(const sdk::AbortMultipartUploadInput& in) override;
  Result<sdk::AbortMultipartUploadOutput> AbortMultipartUploadWithContext(
      const Context& ctx, const sdk::AbortMultipartUploadInput& in, const sdk::Options& opts = {}) override;

  const std::shared_ptr<common::DB>& db() const { return db_; }

 protected:
  Error Fail(const char* op) const override;

 private:
  friend Result<std::shared_ptr<S3>> NewImpl(const Context&, std::shared_ptr<const common::Dialect>,
                                             const std::string&, bool, std::shared_ptr<common::URLChannel>);
  S3(std::shared_ptr<common::DB> db, std::shared_ptr<const common::Dialect> dialect)
      : db_(std::move(db)), dialect_(std::move(dialect)) {}

  using TxPtr = std::shared_ptr<common::Tx>;

  // One statement of the transaction, prepared through the handle's cache.
  Result<common::Rows> exec(const Context& ctx, const TxPtr& tx, const std::string& text, const common::Args& args,
                            common::ResultFormat format = common::ResultFormat::Text);
  // Rolls back after err; the rollback's failure, else err, as cloud errors.
  Error rollback(const Context& ctx, const TxPtr& tx, const Error& err);
  Error commit(const TxPtr& tx);
  // A request object running op with the request's context into its output.
  template <class In, class Out, class Op>
  sdk::RequestPair<Out> request(const char* name, const In& in, Op op);

  // Deletes, then inserts the one row of the key unless a concurrent
  // writer's row is there; writes again until a row is stored.
  Result<sdk::PutObjectOutput> putObject(const Context& ctx, const sdk::PutObjectInput& in);
  Result<sdk::GetObjectOutput> getObject(const Context& ctx, const sdk::GetObjectInput& in);
  // Locks the record of an upload of the key (exclusive for a completion or
  // an abort, shared for a part upload); whether there is one.
  Result<bool> lockUpload(const Context& ctx, const TxPtr& tx, const std::string& bucket, const std::string& key,
                          int64_t upload, bool exclusive);

  // Writers of one key in this process go one at a time, so that they do
  // not keep undoing each other's inserts until one gives up; writers in
  // other processes still meet at the unique index.
  std::mutex& keyStripe(const std::string& bucket, const std::string& key, int64_t part = 0, int64_t upload = 0);

  std::shared_ptr<common::DB> db_;
  std::shared_ptr<const common::Dialect> dialect_;
  std::array<std::mutex, 64> keyStripes_;
};

// Opens the handle and, when drop is set or TARQO_TENANT is empty, sets up
// the schema (dropping the table first when drop is set) and brings a table
// made before names compared in byte order up to date. Processes do that
// one at a time, under the advisory lock kSetUpLock of the database. A
// reopen takes its URLs from `urls`, by default the process's channel.
Result<std::shared_ptr<S3>> NewImpl(const Context& ctx, std::shared_ptr<const common::Dialect> dialect,
                                    const std::string& url, bool drop,
                                    std::shared_ptr<common::URLChannel> urls = nullptr);

inline constexpr int64_t kSetUpLock = 0x74617271'6f733331;

// The key as stored: one leading "/" removed.
std::string NormalizeKey(const std::string& key);

// A listing prefix as a LIKE pattern: "%", "_" and "\" escaped with "\",
// then "%" appended.
std::string LikePrefix(const std::string& prefix);

}  // namespace tarqo::aws::s3
