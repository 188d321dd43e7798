/*
 * Compares signatures, picks the hash they call for and verifies them against a file tree. The
 * protected header of the single JWS entry drives the work: it names the hash algorithm and the
 * subject and carries the certificate chain. Verify hashes the tree itself and uses that digest as
 * the payload, so the signature matches only if the tree does. It then checks the certificate
 * chain and, last, the signature with the key of the first certificate.
 */
#include "crypto/signature.h"

#include "json/record.h"
#include "rego/builtins/crypto_util.h"
#include "rego/builtins/crypto_x509.h"
#include "rego/builtins/jose.h"
#include "utils/sprintf.h"

namespace tarqo::crypto {

using json::OmitEmpty;

TARQO_JSON_DEFINE_FIELDS(Signature,
                         {"signatures", &T::JWS, OmitEmpty},
                         {"excluded", &T::Filtered, OmitEmpty});

namespace {

using rego::cryptoutil::B64;
using Header = std::map<std::string, json::Json>;

Error ErrMultipleSignatures() { return Error::New("signature corrupted (multiple signatures)"); }

// Fixes the hash function when it is made, so files and trees hashed through one object use the
// same one.
class hasherV0 final : public SignatureHasher {
 public:
  explicit hasherV0(HashKind h) : h_(h) {}
  Result<std::string> HashFile(const json::File& v) const override { return HashValue(h_, v, nullptr); }
  // The crypto:: qualifier is needed: the bare name would find this method and not the free
  // function.
  Result<std::string> HashTree(const FileTree& tree, const void* root, const FilterTree* excluded) const override {
    return crypto::HashTree(h_, tree, root, excluded);
  }

 private:
  HashKind h_;
};

// The protected header of a JWS entry, numbers kept as their text.
Result<Header> ProtectedHeader(const std::map<std::string, std::string>& entry) {
  auto it = entry.find("protected");
  // A missing "protected" member decodes as empty text, which then fails as JSON, so no separate
  // check is needed.
  TARQO_ASSIGN_OR_RETURN(std::string bytes,
                         rego::cryptoutil::Base64Decode(it == entry.end() ? "" : it->second, B64::RawURL));
  Header h;
  if (Error err = json::Unmarshal(std::string_view(bytes), &h, {.useNumber = true})) return err;
  return h;
}

// A missing member and one that is not a string both give "", so callers cannot tell them apart.
std::string TextMember(const Header& h, const std::string& name) {
  auto it = h.find(name);
  return it != h.end() && it->second.IsString() ? std::string(it->second.Text()) : "";
}

// Only the hash size matters here, not the key type: RS256 and ES256 both give SHA256. A missing
// "alg" arrives as "" and ends in the error.
Result<HashKind> HashOf(const Header& h) {
  std::string alg = TextMember(h, "alg");
  if (alg == "RS256" || alg == "PS256" || alg == "HS256" || alg == "ES256") return HashKind::SHA256;
  if (alg == "RS384" || alg == "PS384" || alg == "ES384") return HashKind::SHA384;
  if (alg == "RS512" || alg == "PS512" || alg == "ES512") return HashKind::SHA512;
  return Error::New("unknown signature algorithm");
}

// The DER bytes of the "x5c" chain, in order.
Result<std::string> ChainBytes(const Header& h) {
  std::string der;
  auto it = h.find("x5c");
  // No chain gives empty bytes and no error; Verify turns that into its own message. Elements that
  // are not strings are skipped.
  if (it == h.end() || !it->second.IsArray()) return der;
  json::Array a = it->second.AsArray();
  for (int64_t i = 0; i < a.Len(); i++) {
    json::Json e = a.At(i).AsJson();
    if (!e.IsString()) continue;
    TARQO_ASSIGN_OR_RETURN(std::string cert, rego::cryptoutil::Base64Decode(e.Text(), B64::Std));
    der += cert;
  }
  return der;
}

}  // namespace

bool IsEmpty(const Signature* s) { return !s || (s->JWS.empty() && !s->Filtered); }

// Two null signatures are equal. Otherwise each must have exactly one entry, or the result is an
// error and not false.
Result<bool> Equal(const Signature* a, const Signature* b) {
  if (!a || !b) return a == b;
  if (a->JWS.size() != 1 || b->JWS.size() != 1) return ErrMultipleSignatures();
  return a->JWS[0] == b->JWS[0] && crypto::Equal(a->Filtered.get(), b->Filtered.get());
}

// Takes the hash from the signature's own header, so a tree hashed through the result can be
// compared with what was signed. Nothing is verified here.
Result<std::shared_ptr<SignatureHasher>> Hasher(const Signature& s) {
  if (s.JWS.size() != 1) return ErrMultipleSignatures();
  TARQO_ASSIGN_OR_RETURN(Header h, ProtectedHeader(s.JWS[0]));
  TARQO_ASSIGN_OR_RETURN(HashKind kind, HashOf(h));
  return std::shared_ptr<SignatureHasher>(std::make_shared<hasherV0>(kind));
}

// Changes s: the computed payload stays in its entry after the call, also when a later step fails.
// An empty Error means success.
Error Verify(Signature& s, std::string_view subject, const Keystore& keys, const FileTree& tree, const void* root) {
  if (s.JWS.size() != 1) return ErrMultipleSignatures();
  auto& entry = s.JWS[0];
  TARQO_ASSIGN_OR_RETURN(Header h, ProtectedHeader(entry));
  std::string sub = TextMember(h, "sub");
  // A header without "sub" reads as "", so it passes only when the caller expects an empty
  // subject.
  if (sub != subject) return Errorf("signature subject mismatch, expected '%s', found '%s'.", subject, sub);
  TARQO_ASSIGN_OR_RETURN(HashKind kind, HashOf(h));
  TARQO_ASSIGN_OR_RETURN(std::string digest, HashTree(kind, tree, root, s.Filtered.get()));
  // Overwrites any payload the entry came with, so the signature is checked against the tree as it
  // is now. This must happen before the entry is encoded below.
  entry["payload"] = rego::cryptoutil::Base64Encode(digest, B64::RawURL);

  TARQO_ASSIGN_OR_RETURN(SigningKey signKey, keys.SignKey());
  // The entry as a JSON object, members sorted by name.
  TARQO_ASSIGN_OR_RETURN(std::string object, json::Encode(entry));
  // The algorithm list comes from the keystore's signing key and not from the header.
  TARQO_ASSIGN_OR_RETURN(rego::jose::FlattenedJWS jws, rego::jose::ParseFlattened(object, {signKey.Algorithm}));

  TARQO_ASSIGN_OR_RETURN(std::string der, ChainBytes(h));
  if (der.empty()) return Error::New("trusted public key/cert not found");
  TARQO_ASSIGN_OR_RETURN(std::vector<rego::cryptoutil::ParsedCert> chain,
                         rego::cryptoutil::ParseCertificates(der, false));
  // Roots first, then the intermediates, the signing certificate last.
  std::vector<rego::cryptoutil::ParsedCert> all;
  rego::cryptoutil::VerifyOptions opts;
  std::optional<std::vector<std::string>> roots = keys.Roots();
  // An absent list means the system roots are used. A list that is present but empty does not fall
  // back to them.
  if (roots) {
    for (const std::string& r : *roots) {
      TARQO_ASSIGN_OR_RETURN(std::vector<rego::cryptoutil::ParsedCert> parsed,
                             rego::cryptoutil::ParseCertificates(r, false));
      for (auto& p : parsed) all.push_back(std::move(p));
    }
  } else {
    opts.systemRoots = true;
  }
  // Marks where the roots end in the combined list, so it is taken before the chain is added. With
  // two root certificates and a chain of leaf, i1, i2, the list becomes root, root, i1, i2, leaf
  // and the count is 2. With system roots it is 0.
  size_t rootCount = all.size();
  for (size_t i = 1; i < chain.size(); i++) all.push_back(chain[i]);
  all.push_back(chain[0]);
  if (Error err = rego::cryptoutil::VerifyChain(all, rootCount, opts, nullptr)) return err;

  // The key is taken from the signing certificate only after its chain has been verified.
  TARQO_ASSIGN_OR_RETURN(rego::cryptoutil::PKey pub, rego::cryptoutil::CertificatePublicKey(chain[0]));
  rego::jose::Key key = rego::jose::FromPublicKey(std::move(pub));
  // Checks the key against the algorithm first, so a mismatch gets its own message and not
  // "incorrect signature".
  if (!rego::jose::KeyFits(jws.alg, key))
    return Errorf("failed to verify signature: the certificate's key does not fit %s", rego::jose::AlgName(jws.alg));
  if (!rego::jose::VerifyFlattened(jws, key)) return Error::New("incorrect signature");
  return {};
}

}  // namespace tarqo::crypto
