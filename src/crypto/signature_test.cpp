/*
 * Builds a small in-memory tree, hashes and signs it with PEM fixtures read from testdata, and
 * checks what verification makes of it, intact and after a change. Fixture::Sign plays the signer:
 * it digests the excluded directory first, then the root, and signs that digest under a protected
 * header. The failure table starts from such a good signature and also records whether
 * verification got as far as writing the payload. The remaining tests cover the choice of hasher,
 * the JSON form and equality. Fixture paths are relative, so the working directory must hold
 * testdata.
 */
#include "crypto/signature.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "crypto/test_tree.h"
#include "json/record.h"
#include "rego/builtins/crypto_keys.h"
#include "rego/builtins/crypto_util.h"
#include "rego/builtins/jose.h"

namespace tarqo::crypto {
namespace {

using rego::cryptoutil::B64;
using testtree::Node;
using testtree::Tree;

// The parts of a JWS are base64url without padding; the certificates in "x5c" use standard base64
// instead.
std::string B64URL(std::string_view b) { return rego::cryptoutil::Base64Encode(b, B64::RawURL); }

// The DER bytes of a PEM fixture.
std::string Der(const std::string& name) {
  std::ifstream f("testdata/" + name);
  // A missing file leaves the text empty, so it shows up as a failed PEM decode that names the
  // fixture.
  std::stringstream s;
  s << f.rdbuf();
  std::string_view rest;
  auto block = rego::cryptoutil::PemDecode(s.str(), &rest);
  EXPECT_TRUE(block) << name;
  return block ? block->bytes : "";
}

// Holds no certificates and no key, which leaves the chain in the signature's own header as the
// source of the public key. The tests change roots and alg to make a good signature fail.
class TestKeystore final : public Keystore {
 public:
  std::optional<std::vector<std::string>> roots;
  SignatureAlgorithm alg = "ES256";
  std::vector<std::string> Certificates() const override { return {}; }
  std::optional<std::vector<std::string>> Roots() const override { return roots; }
  Result<SigningKey> SignKey() const override { return SigningKey{nullptr, alg}; }
};

// policies/{a.rego, vendor/{lib.rego}}; vendor is excluded with its digest.
struct Fixture {
  // The nodes refer to one another by address, so a Fixture has to stay where it was built: the
  // children of a copy would still point into the original.
  Tree tree;
  Node a{json::String("package a"), {}, false};
  Node lib{json::String("package lib"), {}, false};
  Node vendor{json::File(), {{"lib.rego", &lib}}, true};
  Node root{json::File(), {{"a.rego", &a}, {"vendor", &vendor}}, true};
  TestKeystore keys;
  std::string signer = Der("signer.pem"), intermediate = Der("intermediate.pem");

  // Names the fixture root explicitly, because an unset value would mean the platform's roots and
  // no fixture chain ends there.
  Fixture() { keys.roots = std::vector<std::string>{Der("root.pem")}; }

  // The certificates go in the order given, the signer's own first. With an empty list "x5c" is
  // left out altogether, which is how the "no x5c" case gets its header. Nothing is escaped, so
  // alg must be plain text.
  std::string ProtectedHeader(const std::string& alg, const std::vector<std::string>& x5c) {
    std::string h = R"({"alg":")" + alg + R"(","sub":"tarqo/test")";
    if (!x5c.empty()) {
      h += R"(,"x5c":[)";
      for (size_t i = 0; i < x5c.size(); i++)
        h += (i ? ",\"" : "\"") + rego::cryptoutil::Base64Encode(x5c[i], B64::Std) + "\"";
      h += "]";
    }
    return h + "}";
  }

  // A signature by the signing key over the tree, vendor excluded.
  Signature Sign(std::string header = "") {
    if (header.empty()) header = ProtectedHeader("ES256", {signer, intermediate});
    Signature s;
    s.Filtered = std::make_shared<FilterTree>();
    // The digest of vendor has to be in the filter before the root is hashed, since the root
    // digest is built with it in place of the directory's present content.
    Insert(*s.Filtered, {"vendor"}, *HashTree(HashKind::SHA256, tree, &vendor, nullptr));
    std::string digest = *HashTree(HashKind::SHA256, tree, &root, s.Filtered.get());
    std::ifstream f("testdata/signer.key");
    std::stringstream pem;
    pem << f.rdbuf();
    std::string_view rest;
    auto block = rego::cryptoutil::PemDecode(pem.str(), &rest);
    rego::jose::Key key;
    key.kty = "EC";
    key.pkey = std::move(*rego::cryptoutil::ParsePKCS8PrivateKey(block->bytes));
    std::string prot = B64URL(header);
    // The signed text is the protected header, a dot and the payload, both in base64url. The
    // algorithm here stays ES256 whatever the header claims, so a header naming another one still
    // comes with an ES256 signature.
    auto sig = rego::jose::Sign(rego::jose::Alg::ES256, key, prot + "." + B64URL(digest));
    EXPECT_TRUE(sig.ok()) << sig.error().Message();
    // The payload is not stored; Verify has to work it out from the tree.
    s.JWS.push_back({{"protected", prot}, {"signature", B64URL(sig.ok() ? *sig : "")}});
    return s;
  }
};

TEST(Signature, ES256WithTwoLevelChainVerifies) {
  Fixture f;
  Signature s = f.Sign();
  EXPECT_EQ(Verify(s, "tarqo/test", f.keys, f.tree, &f.root).Message(), "");
  EXPECT_EQ(s.JWS[0]["payload"], B64URL(*HashTree(HashKind::SHA256, f.tree, &f.root, s.Filtered.get())));

  // The excluded directory may change or be missing.
  Node changedLib{json::String("package changed"), {}, false};
  f.vendor.children = {{"lib.rego", &changedLib}};
  EXPECT_EQ(Verify(s, "tarqo/test", f.keys, f.tree, &f.root).Message(), "");
  f.root.children.erase("vendor");
  EXPECT_EQ(Verify(s, "tarqo/test", f.keys, f.tree, &f.root).Message(), "");

  // a.rego is not excluded, so its new text changes the root digest. The entry still holds the
  // payload of the successful calls above, so this also shows that the digest is computed afresh
  // each time.
  Node changed{json::String("package a2"), {}, false};
  f.root.children["a.rego"] = &changed;
  EXPECT_EQ(Verify(s, "tarqo/test", f.keys, f.tree, &f.root).Message(), "incorrect signature");
}

// Each case spoils a good signature in one way. The payload flag tells how far Verify got: errors
// in the entry count, the header, the subject or the excluded digests come before the tree digest
// is written, those about keys, certificates and the signature itself after it.
TEST(Signature, VerifyFailures) {
  struct Case {
    const char* name;
    std::function<void(Fixture&, Signature&)> change;
    std::string want;  // the message, or its beginning when it ends in "..."
    bool payload;      // the entry holds "payload" afterwards
  };
  const std::string multiple = "signature corrupted (multiple signatures)";
  // In "e30=!" the reported byte 3 is the '=', since the unpadded encoding does not accept it.
  std::vector<Case> cases = {
      {"no entry", [](Fixture&, Signature& s) { s.JWS.clear(); }, multiple, false},
      {"two entries", [](Fixture&, Signature& s) { s.JWS.push_back(s.JWS[0]); }, multiple, false},
      {"subject", [](Fixture& f, Signature& s) { s = f.Sign(R"({"alg":"ES256","sub":"other"})"); },
       "signature subject mismatch, expected 'tarqo/test', found 'other'.", false},
      {"protected header not base64",
       [](Fixture&, Signature& s) { s.JWS[0]["protected"] = "e30=!"; }, "illegal base64 data at input byte 3", false},
      {"protected header not an object",
       [](Fixture&, Signature& s) { s.JWS[0]["protected"] = B64URL("[1]"); }, "json: cannot unmarshal array...", false},
      {"HS384", [](Fixture& f, Signature& s) { s = f.Sign(f.ProtectedHeader("HS384", {f.signer})); },
       "unknown signature algorithm", false},
      {"excluded name without digest",
       [](Fixture&, Signature& s) { Insert(*s.Filtered, {"gone"}, ""); }, "precomputed digest missing", false},
      {"keystore algorithm differs", [](Fixture& f, Signature&) { f.keys.alg = "ES384"; },
       "jws: unexpected signature algorithm \"ES256\"; expected ES384", true},
      {"no x5c", [](Fixture& f, Signature& s) { s = f.Sign(f.ProtectedHeader("ES256", {})); },
       "trusted public key/cert not found", true},
      {"x5c not base64",
       [](Fixture& f, Signature& s) { s = f.Sign(R"({"alg":"ES256","sub":"tarqo/test","x5c":["#"]})"); },
       "illegal base64 data at input byte 0", true},
      {"intermediate missing", [](Fixture& f, Signature& s) { s = f.Sign(f.ProtectedHeader("ES256", {f.signer})); },
       "x509: certificate signed by unknown authority", true},
      {"other root", [](Fixture& f, Signature&) { f.keys.roots = std::vector<std::string>{Der("other_root.pem")}; },
       "x509: certificate signed by unknown authority", true},
      {"signature changed",
       [](Fixture&, Signature& s) {
         // Flips one bit of the decoded bytes, so the text remains valid base64 of the same length
         // and the failure comes from the signature check, not from decoding.
         std::string sig = *rego::cryptoutil::Base64Decode(s.JWS[0]["signature"], B64::RawURL);
         sig[5] ^= 1;
         s.JWS[0]["signature"] = B64URL(sig);
       },
       "incorrect signature", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, because a change may touch the keystore or the signature.
    Fixture f;
    Signature s = f.Sign();
    c.change(f, s);
    std::string got = Verify(s, "tarqo/test", f.keys, f.tree, &f.root).Message();
    if (c.want.ends_with("..."))
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 3))) << got;
    else
      EXPECT_EQ(got, c.want);
    // The "no entry" case leaves nothing to index, hence the check for an empty list first.
    EXPECT_EQ(!s.JWS.empty() && s.JWS[0].count("payload"), c.payload);
  }
}

Signature WithHeader(const std::string& header) {
  Signature s;
  s.JWS.push_back({{"protected", B64URL(header)}});
  return s;
}

TEST(Signature, HasherByAlgorithm) {
  Tree t;
  Node file{json::String("x"), {}, false};
  // Sizes are those of the raw digest in bytes, not of a hex text: 32 for SHA-256, 48 for SHA-384,
  // 64 for SHA-512.
  const std::vector<std::pair<std::string, size_t>> sizes = {
      {"ES256", 32}, {"HS256", 32}, {"RS384", 48}, {"PS512", 64}, {"ES512", 64}};
  for (const auto& [alg, size] : sizes) {
    auto h = Hasher(WithHeader(R"({"alg":")" + alg + "\"}"));
    ASSERT_TRUE(h.ok()) << alg;
    EXPECT_EQ((*h)->HashTree(t, &file, nullptr)->size(), size) << alg;
    // A tree that is a single file has the digest of that file.
    EXPECT_EQ(*(*h)->HashFile(json::String("x")), *(*h)->HashTree(t, &file, nullptr)) << alg;
  }
  // A wrongly typed, missing or null header is reported like an unknown name, not as a JSON error.
  // HS384 is refused although HS256 is accepted.
  for (std::string header : {R"({"alg":"HS384"})", R"({"alg":1})", "{}", "null"})
    EXPECT_EQ(Hasher(WithHeader(header)).error().Message(), "unknown signature algorithm") << header;
  Signature empty;
  EXPECT_TRUE(IsEmpty(&empty));
  EXPECT_EQ(Hasher(empty).error().Message(), "signature corrupted (multiple signatures)");
}

TEST(Signature, JSONFormAndEquality) {
  Signature s;
  s.JWS.push_back({{"signature", "c2ln"}, {"protected", "eyJ9"}});
  s.Filtered = std::make_shared<FilterTree>();
  // An empty path sets the digest of the top node itself. Inserting at a/b creates "a" without a
  // digest, and the empty digest of "c" is left out, so that node is written as {}.
  Insert(*s.Filtered, {}, "\x01\x02");
  Insert(*s.Filtered, {"a", "b"}, "\x03");
  Insert(*s.Filtered, {"c"}, "");
  const std::string text =
      R"({"signatures":[{"protected":"eyJ9","signature":"c2ln"}],)"
      R"("excluded":{"digest":"AQI=","nodes":{"a":{"nodes":{"b":{"digest":"Aw=="}}},"c":{}}}})";
  EXPECT_EQ(*json::Encode(s), text);

  Signature back;
  ASSERT_EQ(json::Unmarshal(text, &back).Message(), "");
  EXPECT_TRUE(*Equal(&s, &back));
  EXPECT_EQ(*json::Encode(back), text);

  // An empty node map is left out; read back, a present one keeps the tree non-empty.
  FilterTree nodesOnly;
  nodesOnly.Nodes.emplace();
  EXPECT_EQ(*json::Encode(nodesOnly), "{}");
  FilterTree read;
  ASSERT_EQ(json::Unmarshal(R"({"nodes":{}})", &read).Message(), "");
  EXPECT_FALSE(IsEmpty(&read));
  EXPECT_EQ(*json::Encode(Signature{}), "{}");
  EXPECT_FALSE(json::Unmarshal(R"({"excluded":{"digest":"AQI"}})", &back).Message().empty());

  back.Filtered = nullptr;
  EXPECT_FALSE(*Equal(&s, &back));
  // The copy shares the filter tree with s, so the changed signature text is the one difference
  // left to find.
  back = s;
  back.JWS[0]["signature"] = "other";
  EXPECT_FALSE(*Equal(&s, &back));
  EXPECT_TRUE(*Equal(static_cast<const Signature*>(nullptr), nullptr));
  EXPECT_FALSE(*Equal(&s, static_cast<const Signature*>(nullptr)));
  // An object without entries is not the same as a null pointer: comparing it is an error, not
  // false.
  Signature none;
  EXPECT_EQ(Equal(&s, &none).error().Message(), "signature corrupted (multiple signatures)");
}

}  // namespace
}  // namespace tarqo::crypto
