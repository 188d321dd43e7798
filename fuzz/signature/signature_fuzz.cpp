// Signature records read from JSON, through Hasher and Verify over a fixed
// tree and a keystore trusting the test root: nothing crashes, the JSON form
// reads back to an equal record, and a signature that verifies stops
// verifying once a file it covers changes.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "crypto/signature.h"
#include "crypto/test_tree.h"
#include "json/record.h"
#include "rego/builtins/crypto_util.h"

namespace {

using namespace tarqo;
using crypto::testtree::Node;

class Keys final : public crypto::Keystore {
 public:
  Keys() {
    std::ifstream f(TARQO_CRYPTO_TESTDATA "/root.pem");
    std::stringstream s;
    s << f.rdbuf();
    std::string_view rest;
    auto block = rego::cryptoutil::PemDecode(s.str(), &rest);
    if (!block) std::abort();
    root_ = block->bytes;
  }
  std::vector<std::string> Certificates() const override { return {}; }
  std::optional<std::vector<std::string>> Roots() const override { return std::vector<std::string>{root_}; }
  Result<crypto::SigningKey> SignKey() const override { return crypto::SigningKey{nullptr, "ES256"}; }

 private:
  std::string root_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Keys* keys = new Keys();
  static const crypto::testtree::Tree tree;
  static const Node lib{json::String("package lib"), {}, false};
  static const Node vendor{json::File(), {{"lib.rego", &lib}}, true};
  static const Node a{json::String("package a"), {}, false}, a2{json::String("package a2"), {}, false};
  static const Node root{json::File(), {{"a.rego", &a}, {"vendor", &vendor}}, true};
  static const Node changed{json::File(), {{"a.rego", &a2}, {"vendor", &vendor}}, true};

  crypto::Signature sig;
  if (json::Unmarshal(std::string_view(reinterpret_cast<const char*>(data), size), &sig)) return 0;
  // Written and read back, the record is stable (the first writing may
  // replace invalid UTF-8).
  crypto::Signature once, twice;
  auto text = json::Encode(sig);
  if (!text.ok() || json::Unmarshal(*text, &once)) std::abort();
  auto text2 = json::Encode(once);
  if (!text2.ok() || json::Unmarshal(*text2, &twice) || *json::Encode(twice) != *text2) std::abort();
  auto same = crypto::Equal(&once, &twice);
  if (same.ok() != (sig.JWS.size() == 1) || (same.ok() && !*same)) std::abort();

  if (auto h = crypto::Hasher(sig); h.ok() && !(*h)->HashFile(json::String("x")).ok()) std::abort();
  if (crypto::Verify(sig, "tarqo/test", *keys, tree, &root)) return 0;
  // Verified: a change to a.rego must show unless its digest is precomputed.
  const crypto::FilterTree* x = sig.Filtered.get();
  if (x && !x->Digest.empty()) return 0;
  const crypto::FilterTree* ax = crypto::Get(x, "a.rego");
  if (ax && !ax->Digest.empty()) return 0;
  if (!crypto::Verify(sig, "tarqo/test", *keys, tree, &changed)) std::abort();
  return 0;
}
