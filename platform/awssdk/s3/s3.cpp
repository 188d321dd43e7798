/*
 * Checks the required fields of the S3 inputs and supplies the failing answers for operations a
 * client leaves unanswered. The Validate methods mostly share one helper, and spell out their own
 * checks where an input requires another field. The second half is generated by macros: plain and
 * WithContext forms return the error of Fail at once, while Request forms wrap it in a local
 * request that yields it on Send. These failing forms neither validate the input nor look at the
 * caller's context.
 */
#include "awssdk/s3/s3.h"

#include "awssdk/awserr.h"
#include "awssdk/validate.h"

namespace awssdk::s3 {

// 416 is the HTTP status for a range that cannot be satisfied.
Error NewInvalidRangeError(std::string message) {
  return NewRequestFailure("InvalidRange", std::move(message), 416, "");
}

// ---- parameter checks ----

namespace {

// The bucket and, unless key is null, the key: required, at least one byte.
Error CheckBucketKey(const char* context, const std::string& bucket, const std::string* key,
                     const std::string* uploadId = nullptr, const std::optional<int64_t>* partNumber = nullptr) {
  // The checks below do not stop at the first gap; the outcome is read once, from Err.
  ErrInvalidParams e(context);
  e.RequiredText("Bucket", bucket, 1);
  if (key) e.RequiredText("Key", *key, 1);
  // A null partNumber or uploadId means that the input has no such field; a pointer to an unset or
  // empty value means that the caller left it out. Presence is the whole test for the part number.
  if (partNumber) e.Required("PartNumber", partNumber->has_value());
  if (uploadId) e.Required("UploadId", !uploadId->empty());
  return e.Err();
}

}  // namespace

Error PutObjectInput::Validate() const { return CheckBucketKey("PutObjectInput", Bucket, &Key); }
Error GetObjectInput::Validate() const { return CheckBucketKey("GetObjectInput", Bucket, &Key); }
Error DeleteObjectInput::Validate() const { return CheckBucketKey("DeleteObjectInput", Bucket, &Key); }
Error ListObjectsV2Input::Validate() const { return CheckBucketKey("ListObjectsV2Input", Bucket, nullptr); }
Error ListObjectsInput::Validate() const { return CheckBucketKey("ListObjectsInput", Bucket, nullptr); }
Error CreateBucketInput::Validate() const { return CheckBucketKey("CreateBucketInput", Bucket, nullptr); }
Error HeadBucketInput::Validate() const { return CheckBucketKey("HeadBucketInput", Bucket, nullptr); }
Error DeleteBucketInput::Validate() const { return CheckBucketKey("DeleteBucketInput", Bucket, nullptr); }
Error CreateMultipartUploadInput::Validate() const {
  return CheckBucketKey("CreateMultipartUploadInput", Bucket, &Key);
}
Error UploadPartInput::Validate() const {
  return CheckBucketKey("UploadPartInput", Bucket, &Key, &UploadId, &PartNumber);
}
Error CompleteMultipartUploadInput::Validate() const {
  return CheckBucketKey("CompleteMultipartUploadInput", Bucket, &Key, &UploadId);
}
Error AbortMultipartUploadInput::Validate() const {
  return CheckBucketKey("AbortMultipartUploadInput", Bucket, &Key, &UploadId);
}
Error CopyObjectInput::Validate() const {
  ErrInvalidParams e("CopyObjectInput");
  e.RequiredText("Bucket", Bucket, 1);
  // CopySource is checked between the other two, an order the shared helper cannot give.
  e.Required("CopySource", !CopySource.empty());
  e.RequiredText("Key", Key, 1);
  return e.Err();
}
Error HeadObjectInput::Validate() const { return CheckBucketKey("HeadObjectInput", Bucket, &Key); }
Error ListPartsInput::Validate() const { return CheckBucketKey("ListPartsInput", Bucket, &Key, &UploadId); }
Error ListMultipartUploadsInput::Validate() const {
  return CheckBucketKey("ListMultipartUploadsInput", Bucket, nullptr);
}
Error GetObjectTaggingInput::Validate() const { return CheckBucketKey("GetObjectTaggingInput", Bucket, &Key); }
Error PutObjectTaggingInput::Validate() const {
  ErrInvalidParams e("PutObjectTaggingInput");
  e.RequiredText("Bucket", Bucket, 1);
  e.RequiredText("Key", Key, 1);
  // A Tagging with an empty TagSet counts as present; an unset one does not.
  e.Required("Tagging", Tagging.has_value());
  return e.Err();
}

// ---- operations not answered ----

template <class Out>
RequestPair<Out> Unanswered::FailingRequest(const char* op) const {
  // Fail runs when the request is made, not when it is sent. The handler captures a copy of the
  // error and not this client. The answer record is default-made and the handler leaves it so.
  Error err = Fail(op);
  return {request::NewLocalRequest(op, [err](const Context&) { return err; }), std::make_shared<Out>()};
}

// #Op passes the bare operation name to Fail: for HeadObject, both HeadObject and
// HeadObjectWithContext call Fail("HeadObject").
#define TARQO_S3_UNANSWERED(Op)                                                                           \
  Result<Op##Output> Unanswered::Op(const Op##Input&) { return Fail(#Op); }                              \
  Result<Op##Output> Unanswered::Op##WithContext(const Context&, const Op##Input&, const Options&) { \
    return Fail(#Op);                                                                                     \
  }
// Expands the macro above as well, so PutObject gets three forms: PutObject, PutObjectWithContext
// and PutObjectRequest.
#define TARQO_S3_UNANSWERED_REQUEST(Op)                                             \
  TARQO_S3_UNANSWERED(Op)                                                           \
  RequestPair<Op##Output> Unanswered::Op##Request(const Op##Input&) { return FailingRequest<Op##Output>(#Op); }
#define TARQO_S3_UNANSWERED_PLAIN(Op) \
  Result<Op##Output> Unanswered::Op(const Op##Input&) { return Fail(#Op); }

// The macro used for an operation must match the forms that the header declares: an extra form
// does not compile, and a missing one leaves a declared override without a body.
TARQO_S3_UNANSWERED_REQUEST(PutObject)
TARQO_S3_UNANSWERED_REQUEST(GetObject)
TARQO_S3_UNANSWERED_REQUEST(DeleteObject)
TARQO_S3_UNANSWERED_REQUEST(DeleteObjects)
TARQO_S3_UNANSWERED_REQUEST(ListObjectsV2)
TARQO_S3_UNANSWERED_REQUEST(ListObjects)
TARQO_S3_UNANSWERED(CreateBucket)
TARQO_S3_UNANSWERED(HeadBucket)
TARQO_S3_UNANSWERED(DeleteBucket)
TARQO_S3_UNANSWERED(GetBucketVersioning)
TARQO_S3_UNANSWERED_PLAIN(PutBucketVersioning)
TARQO_S3_UNANSWERED_PLAIN(GetBucketEncryption)
TARQO_S3_UNANSWERED_PLAIN(PutBucketEncryption)
TARQO_S3_UNANSWERED_PLAIN(DeleteBucketEncryption)
TARQO_S3_UNANSWERED_PLAIN(GetPublicAccessBlock)
TARQO_S3_UNANSWERED_PLAIN(PutPublicAccessBlock)
TARQO_S3_UNANSWERED_PLAIN(GetBucketLifecycleConfiguration)
TARQO_S3_UNANSWERED_PLAIN(PutBucketLifecycleConfiguration)
TARQO_S3_UNANSWERED_PLAIN(GetBucketTagging)
TARQO_S3_UNANSWERED_PLAIN(PutBucketTagging)
TARQO_S3_UNANSWERED(CreateMultipartUpload)
TARQO_S3_UNANSWERED(UploadPart)
TARQO_S3_UNANSWERED(CompleteMultipartUpload)
TARQO_S3_UNANSWERED(AbortMultipartUpload)
TARQO_S3_UNANSWERED(CopyObject)
TARQO_S3_UNANSWERED(HeadObject)
TARQO_S3_UNANSWERED_PLAIN(ListParts)
TARQO_S3_UNANSWERED_PLAIN(ListMultipartUploads)
TARQO_S3_UNANSWERED_PLAIN(GetObjectTagging)
TARQO_S3_UNANSWERED_PLAIN(PutObjectTagging)

#undef TARQO_S3_UNANSWERED_PLAIN
#undef TARQO_S3_UNANSWERED_REQUEST
#undef TARQO_S3_UNANSWERED

}  // namespace awssdk::s3
