// Runs arbitrary text through the range scanner of object reads. A range
// that scans gives numbers that scan back the same from their plain form;
// a crash, a hang or a changed number is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "aws/s3/range.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  tarqo::aws::s3::ByteRange r;
  if (!tarqo::aws::s3::ScanRange(text, &r)) return 0;
  tarqo::aws::s3::ByteRange again;
  std::string plain = "bytes=" + std::to_string(r.first) + "-" + std::to_string(r.last);
  if (!tarqo::aws::s3::ScanRange(plain, &again) || again.first != r.first || again.last != r.last) std::abort();
  return 0;
}
