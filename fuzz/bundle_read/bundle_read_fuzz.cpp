// Reads arbitrary bytes as a policy bundle, as downloaded bundles arrive.
// The first byte chooses the form: odd, the bytes are the archive itself
// (gzip layer included); even, they are a tar stream that is gzipped here so
// that mutations reach the tar, JSON, YAML and Rego readers. Bit 1 turns
// signature checks on; what reads is written and read again.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rego/bundle/bundle.h"

namespace {

std::string Gzip(std::string_view in) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END ? out : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1 << 20)) return 0;
  uint8_t mode = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string archive = Gzip(rest);
  if (mode & 1) archive = std::string(data + 1, data + size);
  rego::bundle::ReaderOptions opts;
  opts.regoVersion = (mode & 4) ? rego::RegoVersion::V0 : rego::RegoVersion::V1;
  opts.sizeLimitBytes = 1 << 20;
  opts.totalLimitBytes = 4 << 20;
  rego::bundle::VerificationConfig vc;
  vc.publicKeys["k"] = rego::bundle::KeyConfig{"secret", "HS256", ""};
  vc.keyID.push_back('k');  // (assigning a literal trips a GCC 12 false -Wrestrict)
  if (mode & 2) opts.verification = &vc;
  auto b = rego::bundle::Read(archive, opts);
  if (!b.ok()) return 0;
  std::string out;
  if (rego::bundle::Write(*b, &out)) return 0;
  opts.verification = nullptr;
  (void)rego::bundle::Read(out, opts);
  return 0;
}
