// A tar archive written as a stream: plain ustar headers, with an extended
// (pax) header before a member whose name or size does not fit them. Owner
// and group stay zero; every member carries the writer's one modification
// time.
#pragma once

#include <cstdint>
#include <string_view>

#include "utils/ferrors/result.h"
#include "utils/io.h"

namespace tarqo::tar {

class TarWriter {
 public:
  // mtime: seconds since the Unix epoch written into every header.
  explicit TarWriter(Writer* out, int64_t mtime = 0) : out_(out), mtime_(mtime) {}

  // A member's header: a directory (mode 755) or a regular file (mode 644)
  // of the given size.
  Error Header(std::string_view name, bool dir, int64_t size);
  // A member's bytes, padded to the record size.
  Error Data(std::string_view data);
  // The archive's end: two zero records.
  Error Close();

 private:
  Error Block(std::string_view name, std::string_view prefix, char type, uint64_t size, int mode);
  Writer* out_;
  int64_t mtime_;
};

}  // namespace tarqo::tar
