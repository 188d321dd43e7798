// What the object and the multipart operations share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "aws/common/sql.h"
#include "awssdk/awserr.h"
#include "nethttp/io.h"
#include "utils/sprintf.h"

namespace tarqo::aws::s3 {

// Names compare in byte order whatever the database's collation.
inline constexpr const char* kCreateBuckets =
    "CREATE TABLE IF NOT EXISTS BUCKETS(BUCKET VARCHAR(64) COLLATE \"C\", KEY VARCHAR(1024) COLLATE \"C\", "
    "PART_NUMBER INTEGER, UPLOAD_ID INTEGER, TOTAL_LENGTH INTEGER, LENGTH INTEGER, START_OFFSET INTEGER, END_OFFSET "
    "INTEGER, VALUE %s)";
inline constexpr const char* kDeleteObject = "DELETE FROM BUCKETS WHERE BUCKET = $1 AND KEY = $2 AND UPLOAD_ID = 0";
// The chunks of a completed upload; a put keeps only its own row.
inline constexpr const char* kDeleteOtherChunks =
    "DELETE FROM BUCKETS WHERE BUCKET = $1 AND KEY = $2 AND UPLOAD_ID = 0 AND PART_NUMBER <> 0";

// Every row of an upload: its record and its parts.
inline constexpr const char* kDeleteUpload = "DELETE FROM BUCKETS WHERE BUCKET = $1 AND KEY = $2 AND UPLOAD_ID = $3";

// Sizes and offsets are 32-bit columns.
inline constexpr int64_t kMaxOffset = 2147483647;
// Writes of one key that lose to concurrent writers start over at most this often.
inline constexpr int kMaxWrites = 100;

inline Error TooManyWrites(const std::string& key) {
  return awssdk::NewError("InternalError",
                          Sprintf("key '%s' was written concurrently %d times in a row", key, kMaxWrites));
}

inline Error DelimiterNotSupported() { return awssdk::NewError("InternalError", "Delimiter not supported"); }

// A listing's continuation token is the last key of the page before, in
// hexadecimal: opaque to callers, and any key survives the trip. A token
// that is no such text fails with "InvalidArgument".
std::string ContinuationToken(std::string_view key);
Result<std::string> KeyOfToken(std::string_view token);

// Refuses a bucket or key that the table cannot hold: a NUL (a text ends
// there, so "n\0x" would name "n") or bytes that are not UTF-8 give
// "InvalidArgument"; a key over 1024 bytes "KeyTooLongError", a bucket name
// over 63 bytes "InvalidBucketName".
Error CheckObjectName(const std::string& bucket, const std::string& key);
// CheckObjectName for a key that a write stores. One leading "/" is dropped
// from keys, so a key that still begins with one after that ("//a") is
// refused too ("InvalidArgument"): listings give stored keys as they are, and
// every listed key must read and delete the object listed.
Error CheckWrittenName(const std::string& bucket, const std::string& key);
// Refuses a listing's prefix or start key holding such a text ("InvalidArgument").
Error CheckListingText(const char* what, const std::optional<std::string>& text);

// The whole body, read once; none reads as empty. Read failures as cloud errors.
Result<std::string> ReadBody(const std::shared_ptr<nethttp::Reader>& body);

// A time column of Unix nanoseconds; NULL reads as the epoch.
Time FromUnixNano(const common::Rows& rows, size_t row, int col);

}  // namespace tarqo::aws::s3
