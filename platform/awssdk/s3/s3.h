// Object storage: the request and answer records of the operations the back
// end uses, their parameter checks, the client interface, and the cloud
// client, which carries its configuration and session and calls nothing.
//
// Members that the service tells apart when absent (a range, a delimiter, a
// prefix, limits, flags, nested records) are std::optional; bucket names,
// keys and upload ids are plain texts, empty meaning absent.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "awssdk/client.h"
#include "awssdk/request.h"
#include "nethttp/io.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"
#include "utils/time.h"

namespace awssdk::s3 {

using tarqo::Context;
using tarqo::Error;
using tarqo::Result;
using tarqo::Time;
using Options = std::vector<request::Option>;

// These are plain C strings, so an error's code has to be compared with them by content, not by
// pointer.
inline constexpr const char* ErrCodeNoSuchKey = "NoSuchKey";
inline constexpr const char* ErrCodeNoSuchUpload = "NoSuchUpload";
inline constexpr const char* ErrCodeNoSuchBucket = "NoSuchBucket";

// "InvalidRange": a request failure with HTTP status 416.
Error NewInvalidRangeError(std::string message);

// ---- objects ----

struct PutObjectInput {
  std::string ACL;
  // Copying the record copies the pointer, not the reader, so copies of one input share a single
  // Body.
  std::shared_ptr<nethttp::Reader> Body;  // none: an empty body
  std::string Bucket;
  std::string CacheControl;
  // Unset means that no length was stated, while 0 states an empty body. Validate does not compare
  // it with Body.
  std::optional<int64_t> ContentLength;
  std::string ContentType;
  std::string Key;
  // A map holds one value per name: assigning a name again replaces its value, and iteration runs
  // in name order.
  std::map<std::string, std::string> Metadata;
  std::string ServerSideEncryption;
  std::string SSEKMSKeyId;
  std::string StorageClass;
  // The tags in one text, in the form of a URL query such as "a=1&b=2"; PutObjectTaggingInput
  // carries them as records instead.
  std::string Tagging;
  // Asks for Bucket and Key alone; the remaining fields pass unchecked.
  Error Validate() const;
};
// The ETag given here is what a later GetObjectInput can name in IfMatch or IfNoneMatch.
struct PutObjectOutput {
  std::string ETag;
  std::string VersionId;
};

struct GetObjectInput {
  std::string Bucket;
  // IfMatch and IfNoneMatch hold ETags and make the read conditional: the first wants the object
  // to still have that ETag, the second wants it to have another.
  std::string IfMatch;
  std::optional<Time> IfModifiedSince;
  std::string IfNoneMatch;
  std::string Key;
  std::optional<int64_t> PartNumber;
  // Both ends are inclusive and count from 0, so "bytes=0-9" asks for ten bytes. The text is not
  // parsed by Validate; NewInvalidRangeError is the error for a range that cannot be satisfied.
  std::optional<std::string> Range;  // "bytes=first-last"
  std::string ResponseContentType;
  std::string SSECustomerKey;
  std::string VersionId;
  Error Validate() const;
};
struct GetObjectOutput {
  // Null in a default-made record, such as the one paired with a failing request, so test the
  // call's error before reading. The receiver reads the stream and closes it.
  std::shared_ptr<nethttp::ReadCloser> Body;
  // For a ranged read this is the length of the part sent, not of the object: the first ten bytes
  // of a 100-byte object give 10 here and "bytes 0-9/100" in ContentRange.
  std::optional<int64_t> ContentLength;
  std::string ContentRange;
  std::string ContentType;
  std::string ETag;
  std::optional<Time> LastModified;
  std::map<std::string, std::string> Metadata;
  std::string VersionId;
};

// Naming a VersionId aims the delete at that one version; Validate does not ask for it.
struct DeleteObjectInput {
  std::string Bucket;
  std::string Key;
  std::string MFA;
  std::string VersionId;
  Error Validate() const;
};
struct DeleteObjectOutput {
  // Has three states: unset, false and true. Testing the optional itself tells only whether a
  // value is there, so read the value too.
  std::optional<bool> DeleteMarker;
  std::string VersionId;
};

// One entry of a batch delete. VersionId is left empty when no particular version is meant.
struct ObjectIdentifier {
  std::string Key;
  std::string VersionId;
};
struct Delete {
  std::vector<ObjectIdentifier> Objects;
  // In quiet mode the service lists the keys that failed and leaves out those it deleted, so an
  // empty Deleted list is then no sign of failure.
  std::optional<bool> Quiet;
};
struct DeleteObjectsInput {
  std::string Bucket;
  // The type is written with s3:: because the member has the same name; unqualified, Delete would
  // change its meaning inside this struct. The same holds for the other members named after their
  // type. This input has no Validate, so test the optional before use.
  std::optional<s3::Delete> Delete;
  std::string MFA;
};
struct DeletedObject {
  std::string Key;
  std::string VersionId;
};
// The failure of one key within a batch, with Code and Message saying why that key was not
// deleted.
struct DeleteError {
  std::string Code;
  std::string Key;
  std::string Message;
};
// A batch can succeed as a call and still fail for single keys, so a caller has to look at Errors
// even when the Result holds no error.
struct DeleteObjectsOutput {
  std::vector<DeletedObject> Deleted;
  std::vector<DeleteError> Errors;
};

// ---- listings ----

struct Object {
  std::string ETag;
  std::string Key;
  std::optional<Time> LastModified;
  // An unset Size means that the size is not known from this record; 0 is a real, empty object.
  std::optional<int64_t> Size;
  std::string StorageClass;
};
// Stands for a group of keys rolled up by the delimiter. With delimiter "/" and keys "a/1", "a/2"
// and "b", the listing gives the prefix "a/" once and just "b" in Contents.
struct CommonPrefix {
  std::string Prefix;
};

struct ListObjectsV2Input {
  std::string Bucket;
  // Unset for the first page; for a following page, the NextContinuationToken of the answer
  // before. It is opaque and is passed back unchanged.
  std::optional<std::string> ContinuationToken;
  std::optional<std::string> Delimiter;
  std::string EncodingType;
  std::optional<bool> FetchOwner;
  // An upper limit for one page, not for the whole listing. Unset leaves the limit to the
  // answering side, which is not the same as 0.
  std::optional<int64_t> MaxKeys;
  std::optional<std::string> Prefix;
  std::string RequestPayer;
  // Listing begins after this key, so the key itself is not returned. It serves to pick a starting
  // point, while the token above serves to go on from page to page.
  std::optional<std::string> StartAfter;
  Error Validate() const;
};
// One page of a listing. Keys and rolled-up prefixes come in separate lists, so a page with empty
// Contents may still carry CommonPrefixes.
struct ListObjectsV2Output {
  std::vector<CommonPrefix> CommonPrefixes;
  std::vector<Object> Contents;
  // Repeats the token of the request; the one to send for the next page is NextContinuationToken.
  std::optional<std::string> ContinuationToken;
  std::optional<std::string> Delimiter;
  std::string EncodingType;
  // Compare the value and not just the optional: an optional that holds false still tests as true
  // in a condition, and a paging loop written that way would not end on the last page.
  std::optional<bool> IsTruncated;
  std::optional<int64_t> KeyCount;
  std::optional<int64_t> MaxKeys;
  std::optional<std::string> Name;
  std::optional<std::string> NextContinuationToken;
  std::optional<std::string> Prefix;
  std::optional<std::string> StartAfter;
};

// The older listing form, which pages by key name through Marker instead of by an opaque token,
// and has no separate StartAfter.
struct ListObjectsInput {
  std::string Bucket;
  std::optional<std::string> Delimiter;
  std::string EncodingType;
  // Keys after this one are listed, the marker itself excluded: with keys "a", "b" and "c", the
  // marker "a" gives "b" and "c".
  std::optional<std::string> Marker;
  std::optional<int64_t> MaxKeys;
  std::optional<std::string> Prefix;
  std::string RequestPayer;
  Error Validate() const;
};
struct ListObjectsOutput {
  std::vector<CommonPrefix> CommonPrefixes;
  std::vector<Object> Contents;
  std::optional<std::string> Delimiter;
  std::string EncodingType;
  std::optional<bool> IsTruncated;
  std::optional<std::string> Marker;
  std::optional<int64_t> MaxKeys;
  std::optional<std::string> Name;
  // The service sends this when a delimiter was given. Without it, the last key of a truncated
  // page serves as the next Marker.
  std::optional<std::string> NextMarker;
  std::optional<std::string> Prefix;
};

// ---- buckets ----

struct CreateBucketConfiguration {
  // The region in which the bucket is to be made; empty when none is named.
  std::string LocationConstraint;
};
struct CreateBucketInput {
  std::string ACL;
  std::string Bucket;
  // Unset and present with an empty LocationConstraint are two distinct states, and Validate
  // accepts both, since it asks for Bucket alone.
  std::optional<s3::CreateBucketConfiguration> CreateBucketConfiguration;
  Error Validate() const;
};
struct CreateBucketOutput {
  std::string Location;
};

// Asks whether a bucket exists and can be reached, without listing what it holds.
struct HeadBucketInput {
  std::string Bucket;
  std::string ExpectedBucketOwner;
  Error Validate() const;
};
// Carries no fields because success is the whole answer. The type still has to exist: the methods
// return Result of the operation's own output record, and the macros form that type's name from
// the operation's name.
struct HeadBucketOutput {};

struct DeleteBucketInput {
  std::string Bucket;
  Error Validate() const;
};
struct DeleteBucketOutput {};

struct VersioningConfiguration {
  std::string MFADelete;
  // A bucket's versioning can be suspended but not returned to the state before it was first
  // enabled.
  std::string Status;  // "Enabled", "Suspended"
};
struct GetBucketVersioningInput {
  std::string Bucket;
};
// The answer has the two settings directly, while PutBucketVersioningInput nests them in a
// VersioningConfiguration. An empty Status means that versioning was not set on the bucket.
struct GetBucketVersioningOutput {
  std::string MFADelete;
  std::string Status;
};
struct PutBucketVersioningInput {
  std::string Bucket;
  // Unset is not the same as a configuration whose Status is empty. With no Validate on this
  // input, the code that answers has to tell them apart.
  std::optional<s3::VersioningConfiguration> VersioningConfiguration;
};
struct PutBucketVersioningOutput {};

struct ServerSideEncryptionByDefault {
  // Has a meaning with "aws:kms" alone; "AES256" takes no key id.
  std::string KMSMasterKeyID;
  std::string SSEAlgorithm;  // "AES256", "aws:kms"
};
struct ServerSideEncryptionRule {
  // The second optional on the way to the algorithm: code coming from a configuration record has
  // to test that record, then find a rule, then test this member before reading SSEAlgorithm.
  std::optional<ServerSideEncryptionByDefault> ApplyServerSideEncryptionByDefault;
  std::optional<bool> BucketKeyEnabled;
};
// The same record goes into PutBucketEncryptionInput and comes out of GetBucketEncryptionOutput,
// so an answer can be changed and put back.
struct ServerSideEncryptionConfiguration {
  std::vector<ServerSideEncryptionRule> Rules;
};
struct GetBucketEncryptionInput {
  std::string Bucket;
};
struct GetBucketEncryptionOutput {
  std::optional<s3::ServerSideEncryptionConfiguration> ServerSideEncryptionConfiguration;
};
struct PutBucketEncryptionInput {
  std::string Bucket;
  // Replaces the bucket's encryption settings as a whole, so rules to be kept have to be sent
  // again.
  std::optional<s3::ServerSideEncryptionConfiguration> ServerSideEncryptionConfiguration;
};
struct PutBucketEncryptionOutput {};
struct DeleteBucketEncryptionInput {
  std::string Bucket;
};
struct DeleteBucketEncryptionOutput {};

struct PublicAccessBlockConfiguration {
  // Four independent switches, each optional so that a switch left out can be told from one turned
  // off. The first two refuse new public grants, the last two limit the effect of grants already
  // there.
  std::optional<bool> BlockPublicAcls;
  std::optional<bool> BlockPublicPolicy;
  std::optional<bool> IgnorePublicAcls;
  std::optional<bool> RestrictPublicBuckets;
};
struct GetPublicAccessBlockInput {
  std::string Bucket;
};
struct GetPublicAccessBlockOutput {
  // Shares its type with the put input below, so a caller can read the switches, alter one and
  // send the whole set back.
  std::optional<s3::PublicAccessBlockConfiguration> PublicAccessBlockConfiguration;
};
struct PutPublicAccessBlockInput {
  std::string Bucket;
  std::optional<s3::PublicAccessBlockConfiguration> PublicAccessBlockConfiguration;
};
struct PutPublicAccessBlockOutput {};

struct LifecycleExpiration {
  // The age in days, counted from an object's creation, at which it expires.
  std::optional<int64_t> Days;
};
struct LifecycleRule {
  // Unset for a rule without an expiry. Since Days is optional too, both levels need a test before
  // the number is read.
  std::optional<LifecycleExpiration> Expiration;
  std::string ID;
  // Limits the rule to keys that begin with this text; an empty prefix matches the keys of the
  // whole bucket.
  std::string Prefix;
  // A disabled rule stays in the configuration but is not applied.
  std::string Status;  // "Enabled", "Disabled"
};
struct BucketLifecycleConfiguration {
  std::vector<LifecycleRule> Rules;
};
struct GetBucketLifecycleConfigurationInput {
  std::string Bucket;
};
// Gives the rules directly, while the put input wraps them in BucketLifecycleConfiguration; code
// that reads, edits and writes back has to move the list across.
struct GetBucketLifecycleConfigurationOutput {
  std::vector<LifecycleRule> Rules;
};
struct PutBucketLifecycleConfigurationInput {
  std::string Bucket;
  // Needs no s3:: before the type, since here the member and its type have different names.
  std::optional<BucketLifecycleConfiguration> LifecycleConfiguration;
};
struct PutBucketLifecycleConfigurationOutput {};

// Serves both buckets and objects. The vectors holding tags do not themselves rule out two entries
// with one Key.
struct Tag {
  std::string Key;
  std::string Value;
};
struct Tagging {
  std::vector<Tag> TagSet;
};
struct GetBucketTaggingInput {
  std::string Bucket;
};
struct GetBucketTaggingOutput {
  // An optional list, so that no tag set at all can be told from an empty one. The object form,
  // GetObjectTaggingOutput, has a plain vector and cannot make that difference.
  std::optional<std::vector<Tag>> TagSet;
};
struct PutBucketTaggingInput {
  std::string Bucket;
  // The given set replaces the tags already on the bucket, so tags to be kept have to be sent as
  // well.
  std::optional<s3::Tagging> Tagging;
};
struct PutBucketTaggingOutput {};

// ---- multipart uploads ----

struct CreateMultipartUploadInput {
  std::string ACL;
  std::string Bucket;
  std::string ContentType;
  std::string Key;
  // Metadata and content type are stated here, at the start of the upload, because neither
  // UploadPartInput nor CompleteMultipartUploadInput has a field for them.
  std::map<std::string, std::string> Metadata;
  std::string ServerSideEncryption;
  std::string StorageClass;
  Error Validate() const;
};
// UploadId ties the steps together: the part, completion, abort and part listing inputs each
// require it beside Bucket and Key, so the caller has to keep all three.
struct CreateMultipartUploadOutput {
  std::string Bucket;
  std::string Key;
  std::string UploadId;
};

struct UploadPartInput {
  std::shared_ptr<nethttp::Reader> Body;  // none: an empty part
  std::string Bucket;
  std::optional<int64_t> ContentLength;
  // The MD5 digest of the part's bytes in base64 and not in hex, which lets the receiver detect a
  // damaged transfer.
  std::string ContentMD5;
  std::string Key;
  // Required by Validate, which asks just that it is set. The number fixes the part's place in the
  // finished object, whatever the order of arrival; sending a number again replaces that part.
  std::optional<int64_t> PartNumber;
  std::string UploadId;
  Error Validate() const;
};
// The caller has to keep this ETag together with the part number it sent, since CompletedPart
// wants both.
struct UploadPartOutput {
  std::string ETag;
};

// Names one uploaded part by its number and the ETag that UploadPart gave for it.
struct CompletedPart {
  std::string ETag;
  std::optional<int64_t> PartNumber;
};
struct CompletedMultipartUpload {
  // The service wants the parts in ascending order of PartNumber, so parts uploaded in parallel
  // have to be sorted first.
  std::vector<CompletedPart> Parts;
};
struct CompleteMultipartUploadInput {
  std::string Bucket;
  std::string Key;
  // Not covered by Validate, which asks for Bucket, Key and UploadId, so code that reads the parts
  // has to test it.
  std::optional<CompletedMultipartUpload> MultipartUpload;
  std::string UploadId;
  Error Validate() const;
};
// Describes the assembled object; its ETag is not that of a single part.
struct CompleteMultipartUploadOutput {
  std::string Bucket;
  std::string ETag;
  std::string Key;
  std::string Location;
  std::string VersionId;
};

// Gives up an unfinished upload so that its stored parts can be released. Once aborted, the
// UploadId can no longer be used.
struct AbortMultipartUploadInput {
  std::string Bucket;
  std::string Key;
  std::string UploadId;
  Error Validate() const;
};
struct AbortMultipartUploadOutput {
  std::string RequestCharged;
};

// ---- operations the emulation does not answer ----

struct CopyObjectInput {
  std::string Bucket;
  // The source as one text, bucket and key joined by a slash, such as "src/a.txt"; Bucket and Key
  // of this record name the destination.
  std::string CopySource;
  std::string Key;
  Error Validate() const;
};
struct CopyObjectOutput {
  std::string VersionId;
};

struct HeadObjectInput {
  std::string Bucket;
  std::string Key;
  std::optional<std::string> Range;
  Error Validate() const;
};
// Describes an object without its content, hence no Body. ContentLength is optional, so an unknown
// length does not pass for an empty object.
struct HeadObjectOutput {
  std::optional<int64_t> ContentLength;
  std::string ETag;
  std::optional<Time> LastModified;
};

struct ListPartsInput {
  std::string Bucket;
  std::string Key;
  std::string UploadId;
  Error Validate() const;
};
// One part already stored for an unfinished upload. Number and ETag are what CompletedPart needs,
// so a listing lets a caller resume and complete an upload.
struct Part {
  std::string ETag;
  std::optional<int64_t> PartNumber;
  std::optional<int64_t> Size;
};
struct ListPartsOutput {
  std::vector<Part> Parts;
};

// Lists the unfinished uploads of a bucket, not its objects. Validate asks for Bucket alone, and
// an unset Prefix leaves the listing unrestricted.
struct ListMultipartUploadsInput {
  std::string Bucket;
  std::optional<std::string> Prefix;
  Error Validate() const;
};
// Key and UploadId together identify an upload, since one key may have several unfinished uploads
// at a time.
struct MultipartUpload {
  std::string Key;
  std::string UploadId;
};
struct ListMultipartUploadsOutput {
  std::vector<MultipartUpload> Uploads;
};

struct GetObjectTaggingInput {
  std::string Bucket;
  std::string Key;
  Error Validate() const;
};
struct GetObjectTaggingOutput {
  std::vector<Tag> TagSet;
};

struct PutObjectTaggingInput {
  std::string Bucket;
  std::string Key;
  // Checked for presence: an unset member fails Validate, while a Tagging with an empty TagSet
  // passes.
  std::optional<s3::Tagging> Tagging;
  Error Validate() const;
};
struct PutObjectTaggingOutput {};

// A request object that, once sent, fills the answer record.
template <class Out>
using RequestPair = std::pair<std::shared_ptr<request::Request>, std::shared_ptr<Out>>;

// The client interface. Plain forms run with a background context; the
// WithContext forms take the caller's context and trailing request options;
// the Request forms give a request object to send later.
class S3API {
 public:
  // Virtual so that a client deleted through an S3API pointer runs its own destructor.
  virtual ~S3API() = default;

  virtual Result<PutObjectOutput> PutObject(const PutObjectInput& in) = 0;
  // Defaults of virtual methods are taken from the static type of the call, so an override that
  // repeats opts has to keep the same default; otherwise the result would depend on the pointer's
  // type.
  virtual Result<PutObjectOutput> PutObjectWithContext(const Context& ctx, const PutObjectInput& in,
                                                       const Options& opts = {}) = 0;
  // Making the request does not run it. Call Send on the first member, check its error, and read
  // the second member after that.
  virtual RequestPair<PutObjectOutput> PutObjectRequest(const PutObjectInput& in) = 0;
  virtual Result<GetObjectOutput> GetObject(const GetObjectInput& in) = 0;
  virtual Result<GetObjectOutput> GetObjectWithContext(const Context& ctx, const GetObjectInput& in,
                                                       const Options& opts = {}) = 0;
  virtual RequestPair<GetObjectOutput> GetObjectRequest(const GetObjectInput& in) = 0;
  virtual Result<DeleteObjectOutput> DeleteObject(const DeleteObjectInput& in) = 0;
  virtual Result<DeleteObjectOutput> DeleteObjectWithContext(const Context& ctx, const DeleteObjectInput& in,
                                                             const Options& opts = {}) = 0;
  virtual RequestPair<DeleteObjectOutput> DeleteObjectRequest(const DeleteObjectInput& in) = 0;
  virtual Result<DeleteObjectsOutput> DeleteObjects(const DeleteObjectsInput& in) = 0;
  virtual Result<DeleteObjectsOutput> DeleteObjectsWithContext(const Context& ctx, const DeleteObjectsInput& in,
                                                               const Options& opts = {}) = 0;
  virtual RequestPair<DeleteObjectsOutput> DeleteObjectsRequest(const DeleteObjectsInput& in) = 0;
  virtual Result<ListObjectsV2Output> ListObjectsV2(const ListObjectsV2Input& in) = 0;
  virtual Result<ListObjectsV2Output> ListObjectsV2WithContext(const Context& ctx, const ListObjectsV2Input& in,
                                                               const Options& opts = {}) = 0;
  virtual RequestPair<ListObjectsV2Output> ListObjectsV2Request(const ListObjectsV2Input& in) = 0;
  virtual Result<ListObjectsOutput> ListObjects(const ListObjectsInput& in) = 0;
  virtual Result<ListObjectsOutput> ListObjectsWithContext(const Context& ctx, const ListObjectsInput& in,
                                                           const Options& opts = {}) = 0;
  virtual RequestPair<ListObjectsOutput> ListObjectsRequest(const ListObjectsInput& in) = 0;

  // From here on the operations have no Request form, so they cannot be prepared now and sent
  // later.
  virtual Result<CreateBucketOutput> CreateBucket(const CreateBucketInput& in) = 0;
  virtual Result<CreateBucketOutput> CreateBucketWithContext(const Context& ctx, const CreateBucketInput& in,
                                                             const Options& opts = {}) = 0;
  virtual Result<HeadBucketOutput> HeadBucket(const HeadBucketInput& in) = 0;
  virtual Result<HeadBucketOutput> HeadBucketWithContext(const Context& ctx, const HeadBucketInput& in,
                                                         const Options& opts = {}) = 0;
  virtual Result<DeleteBucketOutput> DeleteBucket(const DeleteBucketInput& in) = 0;
  virtual Result<DeleteBucketOutput> DeleteBucketWithContext(const Context& ctx, const DeleteBucketInput& in,
                                                             const Options& opts = {}) = 0;
  virtual Result<GetBucketVersioningOutput> GetBucketVersioning(const GetBucketVersioningInput& in) = 0;
  virtual Result<GetBucketVersioningOutput> GetBucketVersioningWithContext(const Context& ctx,
                                                                           const GetBucketVersioningInput& in,
                                                                           const Options& opts = {}) = 0;
  // Offered in the plain form alone: a caller has no way to hand in its own context or request
  // options.
  virtual Result<PutBucketVersioningOutput> PutBucketVersioning(const PutBucketVersioningInput& in) = 0;
  virtual Result<GetBucketEncryptionOutput> GetBucketEncryption(const GetBucketEncryptionInput& in) = 0;
  virtual Result<PutBucketEncryptionOutput> PutBucketEncryption(const PutBucketEncryptionInput& in) = 0;
  virtual Result<DeleteBucketEncryptionOutput> DeleteBucketEncryption(const DeleteBucketEncryptionInput& in) = 0;
  virtual Result<GetPublicAccessBlockOutput> GetPublicAccessBlock(const GetPublicAccessBlockInput& in) = 0;
  virtual Result<PutPublicAccessBlockOutput> PutPublicAccessBlock(const PutPublicAccessBlockInput& in) = 0;
  virtual Result<GetBucketLifecycleConfigurationOutput> GetBucketLifecycleConfiguration(
      const GetBucketLifecycleConfigurationInput& in) = 0;
  virtual Result<PutBucketLifecycleConfigurationOutput> PutBucketLifecycleConfiguration(
      const PutBucketLifecycleConfigurationInput& in) = 0;
  virtual Result<GetBucketTaggingOutput> GetBucketTagging(const GetBucketTaggingInput& in) = 0;
  virtual Result<PutBucketTaggingOutput> PutBucketTagging(const PutBucketTaggingInput& in) = 0;

  // The order of a multipart upload is create, then one UploadPart for each part, then complete or
  // abort; the id from the first call goes into the later ones.
  virtual Result<CreateMultipartUploadOutput> CreateMultipartUpload(const CreateMultipartUploadInput& in) = 0;
  virtual Result<CreateMultipartUploadOutput> CreateMultipartUploadWithContext(
      const Context& ctx, const CreateMultipartUploadInput& in, const Options& opts = {}) = 0;
  virtual Result<UploadPartOutput> UploadPart(const UploadPartInput& in) = 0;
  virtual Result<UploadPartOutput> UploadPartWithContext(const Context& ctx, const UploadPartInput& in,
                                                         const Options& opts = {}) = 0;
  virtual Result<CompleteMultipartUploadOutput> CompleteMultipartUpload(const CompleteMultipartUploadInput& in) = 0;
  virtual Result<CompleteMultipartUploadOutput> CompleteMultipartUploadWithContext(
      const Context& ctx, const CompleteMultipartUploadInput& in, const Options& opts = {}) = 0;
  virtual Result<AbortMultipartUploadOutput> AbortMultipartUpload(const AbortMultipartUploadInput& in) = 0;
  virtual Result<AbortMultipartUploadOutput> AbortMultipartUploadWithContext(const Context& ctx,
                                                                             const AbortMultipartUploadInput& in,
                                                                             const Options& opts = {}) = 0;

  virtual Result<CopyObjectOutput> CopyObject(const CopyObjectInput& in) = 0;
  virtual Result<CopyObjectOutput> CopyObjectWithContext(const Context& ctx, const CopyObjectInput& in,
                                                         const Options& opts = {}) = 0;
  virtual Result<HeadObjectOutput> HeadObject(const HeadObjectInput& in) = 0;
  virtual Result<HeadObjectOutput> HeadObjectWithContext(const Context& ctx, const HeadObjectInput& in,
                                                         const Options& opts = {}) = 0;
  virtual Result<ListPartsOutput> ListParts(const ListPartsInput& in) = 0;
  virtual Result<ListMultipartUploadsOutput> ListMultipartUploads(const ListMultipartUploadsInput& in) = 0;
  virtual Result<GetObjectTaggingOutput> GetObjectTagging(const GetObjectTaggingInput& in) = 0;
  virtual Result<PutObjectTaggingOutput> PutObjectTagging(const PutObjectTaggingInput& in) = 0;
};

// Every operation of the interface failing with the error that Fail gives
// for the operation's name; a client overrides what it answers.
class Unanswered : public S3API {
 public:
  // The forms do not call one another: a client that overrides PutObject alone still fails in
  // PutObjectWithContext and PutObjectRequest, so override each form that is to be answered.
  Result<PutObjectOutput> PutObject(const PutObjectInput& in) override;
  Result<PutObjectOutput> PutObjectWithContext(const Context& ctx, const PutObjectInput& in,
                                               const Options& opts = {}) override;
  RequestPair<PutObjectOutput> PutObjectRequest(const PutObjectInput& in) override;
  Result<GetObjectOutput> GetObject(const GetObjectInput& in) override;
  Result<GetObjectOutput> GetObjectWithContext(const Context& ctx, const GetObjectInput& in,
                                               const Options& opts = {}) override;
  RequestPair<GetObjectOutput> GetObjectRequest(const GetObjectInput& in) override;
  Result<DeleteObjectOutput> DeleteObject(const DeleteObjectInput& in) override;
  Result<DeleteObjectOutput> DeleteObjectWithContext(const Context& ctx, const DeleteObjectInput& in,
                                                     const Options& opts = {}) override;
  RequestPair<DeleteObjectOutput> DeleteObjectRequest(const DeleteObjectInput& in) override;
  Result<DeleteObjectsOutput> DeleteObjects(const DeleteObjectsInput& in) override;
  Result<DeleteObjectsOutput> DeleteObjectsWithContext(const Context& ctx, const DeleteObjectsInput& in,
                                                       const Options& opts = {}) override;
  RequestPair<DeleteObjectsOutput> DeleteObjectsRequest(const DeleteObjectsInput& in) override;
  Result<ListObjectsV2Output> ListObjectsV2(const ListObjectsV2Input& in) override;
  Result<ListObjectsV2Output> ListObjectsV2WithContext(const Context& ctx, const ListObjectsV2Input& in,
                                                       const Options& opts = {}) override;
  RequestPair<ListObjectsV2Output> ListObjectsV2Request(const ListObjectsV2Input& in) override;
  Result<ListObjectsOutput> ListObjects(const ListObjectsInput& in) override;
  Result<ListObjectsOutput> ListObjectsWithContext(const Context& ctx, const ListObjectsInput& in,
                                                   const Options& opts = {}) override;
  RequestPair<ListObjectsOutput> ListObjectsRequest(const ListObjectsInput& in) override;

  // A signature here has to stay equal to the one in S3API; override turns a mismatch into a
  // compile error instead of a separate method.
  Result<CreateBucketOutput> CreateBucket(const CreateBucketInput& in) override;
  Result<CreateBucketOutput> CreateBucketWithContext(const Context& ctx, const CreateBucketInput& in,
                                                     const Options& opts = {}) override;
  Result<HeadBucketOutput> HeadBucket(const HeadBucketInput& in) override;
  Result<HeadBucketOutput> HeadBucketWithContext(const Context& ctx, const HeadBucketInput& in,
                                                 const Options& opts = {}) override;
  Result<DeleteBucketOutput> DeleteBucket(const DeleteBucketInput& in) override;
  Result<DeleteBucketOutput> DeleteBucketWithContext(const Context& ctx, const DeleteBucketInput& in,
                                                     const Options& opts = {}) override;
  Result<GetBucketVersioningOutput> GetBucketVersioning(const GetBucketVersioningInput& in) override;
  Result<GetBucketVersioningOutput> GetBucketVersioningWithContext(const Context& ctx,
                                                                   const GetBucketVersioningInput& in,
                                                                   const Options& opts = {}) override;
  Result<PutBucketVersioningOutput> PutBucketVersioning(const PutBucketVersioningInput& in) override;
  Result<GetBucketEncryptionOutput> GetBucketEncryption(const GetBucketEncryptionInput& in) override;
  Result<PutBucketEncryptionOutput> PutBucketEncryption(const PutBucketEncryptionInput& in) override;
  Result<DeleteBucketEncryptionOutput> DeleteBucketEncryption(const DeleteBucketEncryptionInput& in) override;
  Result<GetPublicAccessBlockOutput> GetPublicAccessBlock(const GetPublicAccessBlockInput& in) override;
  Result<PutPublicAccessBlockOutput> PutPublicAccessBlock(const PutPublicAccessBlockInput& in) override;
  Result<GetBucketLifecycleConfigurationOutput> GetBucketLifecycleConfiguration(
      const GetBucketLifecycleConfigurationInput& in) override;
  Result<PutBucketLifecycleConfigurationOutput> PutBucketLifecycleConfiguration(
      const PutBucketLifecycleConfigurationInput& in) override;
  Result<GetBucketTaggingOutput> GetBucketTagging(const GetBucketTaggingInput& in) override;
  Result<PutBucketTaggingOutput> PutBucketTagging(const PutBucketTaggingInput& in) override;

  Result<CreateMultipartUploadOutput> CreateMultipartUpload(const CreateMultipartUploadInput& in) override;
  Result<CreateMultipartUploadOutput> CreateMultipartUploadWithContext(const Context& ctx,
                                                                       const CreateMultipartUploadInput& in,
                                                                       const Options& opts = {}) override;
  Result<UploadPartOutput> UploadPart(const UploadPartInput& in) override;
  Result<UploadPartOutput> UploadPartWithContext(const Context& ctx, const UploadPartInput& in,
                                                 const Options& opts = {}) override;
  Result<CompleteMultipartUploadOutput> CompleteMultipartUpload(const CompleteMultipartUploadInput& in) override;
  Result<CompleteMultipartUploadOutput> CompleteMultipartUploadWithContext(const Context& ctx,
                                                                           const CompleteMultipartUploadInput& in,
                                                                           const Options& opts = {}) override;
  Result<AbortMultipartUploadOutput> AbortMultipartUpload(const AbortMultipartUploadInput& in) override;
  Result<AbortMultipartUploadOutput> AbortMultipartUploadWithContext(const Context& ctx,
                                                                     const AbortMultipartUploadInput& in,
                                                                     const Options& opts = {}) override;

  Result<CopyObjectOutput> CopyObject(const CopyObjectInput& in) override;
  Result<CopyObjectOutput> CopyObjectWithContext(const Context& ctx, const CopyObjectInput& in,
                                                 const Options& opts = {}) override;
  Result<HeadObjectOutput> HeadObject(const HeadObjectInput& in) override;
  Result<HeadObjectOutput> HeadObjectWithContext(const Context& ctx, const HeadObjectInput& in,
                                                 const Options& opts = {}) override;
  Result<ListPartsOutput> ListParts(const ListPartsInput& in) override;
  Result<ListMultipartUploadsOutput> ListMultipartUploads(const ListMultipartUploadsInput& in) override;
  Result<GetObjectTaggingOutput> GetObjectTagging(const GetObjectTaggingInput& in) override;
  Result<PutObjectTaggingOutput> PutObjectTagging(const PutObjectTaggingInput& in) override;

 protected:
  // Gets the bare operation name, also for the WithContext and Request forms. It has to return a
  // set error: Send treats an unset one as success and would report that the operation worked.
  virtual Error Fail(const char* op) const = 0;
  // A request object whose send handler stores Fail(op).
  template <class Out>
  RequestPair<Out> FailingRequest(const char* op) const;
};

// The cloud client: configuration and session, no calls; every operation
// fails with "UnsupportedOperation".
class S3 final : public Unanswered {
 public:
  // The client shares ownership of the session, which therefore stays alive at least as long as
  // this client's hold on it.
  explicit S3(std::shared_ptr<Session> session) : client_("s3", std::move(session)) {}
  // Returns a reference into this object, so it must not be used after the client is gone.
  const ServiceClient& client() const { return client_; }

 protected:
  // The single override this class needs: the operations inherited from Unanswered take their
  // error from here.
  Error Fail(const char* op) const override { return client_.Unsupported(op); }

 private:
  ServiceClient client_;
};

}  // namespace awssdk::s3
