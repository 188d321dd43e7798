// Runs arbitrary text through the range scanner of object reads and the
// continuation token reader of listings. A range that scans gives numbers
// that scan back the same from their plain form; any key survives the trip
// through a token, and a token that reads gives a key whose token is the
// same text in lower case. A crash, a hang or a changed value is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "aws/s3/internal.h"
#include "aws/s3/range.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto back = tarqo::aws::s3::KeyOfToken(tarqo::aws::s3::ContinuationToken(text));
  if (!back.ok() || *back != text) std::abort();
  if (auto key = tarqo::aws::s3::KeyOfToken(text); key.ok()) {
    std::string lower = text;
    for (char& c : lower)
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (tarqo::aws::s3::ContinuationToken(*key) != lower) std::abort();
  }
  tarqo::aws::s3::ByteRange r;
  if (!tarqo::aws::s3::ScanRange(text, &r)) return 0;
  tarqo::aws::s3::ByteRange again;
  std::string plain = "bytes=" + std::to_string(r.first) + "-" + std::to_string(r.last);
  if (!tarqo::aws::s3::ScanRange(plain, &again) || again.first != r.first || again.last != r.last) std::abort();
  return 0;
}
