// Reads arbitrary bytes as the JSON of a stored key-value Value (its blob in
// base64); what reads must write JSON that reads back as the same blob,
// vector and version, and the value read back must survive a second round
// whole (texts that are not UTF-8 are written with replacement characters,
// so the first round may change them).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/record.h"
#include "services/web/dstore/dstore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tarqo::dstore::Value;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Value v;
  if (tarqo::json::Unmarshal(text, &v)) return 0;
  auto written = tarqo::json::Encode(v);
  if (!written.ok()) std::abort();
  Value again;
  if (tarqo::json::Unmarshal(*written, &again)) std::abort();
  if (again.Version != v.Version || again.BlobValue != v.BlobValue || again.VectorValue != v.VectorValue ||
      again.Timestamp.has_value() != v.Timestamp.has_value()) {
    std::abort();
  }
  auto rewritten = tarqo::json::Encode(again);
  Value third;
  if (!rewritten.ok() || tarqo::json::Unmarshal(*rewritten, &third)) std::abort();
  if (third.Meta != again.Meta || third.BlobValue != again.BlobValue) std::abort();
  return 0;
}
