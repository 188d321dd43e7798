// The byte range of a read: "bytes=%d-%d" read the way a formatted scan
// reads it (spaces before each number skipped, an optional sign, decimal
// digits, 64-bit values); whatever follows the second number is ignored.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarqo::aws::s3 {

struct ByteRange {
  int64_t first = 0;
  int64_t last = 0;
};

// Whether both numbers were read; *out holds them then.
bool ScanRange(std::string_view text, ByteRange* out);

}  // namespace tarqo::aws::s3
