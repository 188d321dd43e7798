// Signatures over file trees: one JWS whose payload is the tree digest
// (digest.h), stored without its payload, the signing certificate chain in
// its protected header ("x5c"), and the excluded parts of the tree.
#pragma once

#include <openssl/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/digest.h"
#include "json/record_decl.h"
#include "utils/ferrors/result.h"

namespace tarqo::crypto {

// A JWS algorithm name: "RS256", "RS384", "RS512", "PS256", "PS384",
// "PS512", "HS256", "ES256", "ES384" or "ES512".
using SignatureAlgorithm = std::string;

// In JSON: {"signatures": [{"protected": ..., "signature": ...}], "excluded": tree},
// each left out when empty. An absent signature is a null pointer.
struct Signature {
  // Flattened JWS objects without their payload, one per signature.
  std::vector<std::map<std::string, std::string>> JWS;
  std::shared_ptr<FilterTree> Filtered;
};
TARQO_JSON_DECLARE_FIELDS(Signature);

class SignatureHasher {
 public:
  virtual ~SignatureHasher() = default;
  virtual Result<std::string> HashFile(const json::File& v) const = 0;
  virtual Result<std::string> HashTree(const FileTree& tree, const void* root, const FilterTree* excluded) const = 0;
};

struct SigningKey {
  std::shared_ptr<EVP_PKEY> Key;
  SignatureAlgorithm Algorithm;
};

// A trust store.
class Keystore {
 public:
  virtual ~Keystore() = default;
  // DER certificates.
  virtual std::vector<std::string> Certificates() const = 0;
  // DER certificates of the trusted roots; none: the platform's roots.
  virtual std::optional<std::vector<std::string>> Roots() const = 0;
  virtual Result<SigningKey> SignKey() const = 0;
};

bool IsEmpty(const Signature* s);
// False with an error when either signature holds other than one JWS entry.
Result<bool> Equal(const Signature* a, const Signature* b);
// The hasher of the signature's algorithm.
Result<std::shared_ptr<SignatureHasher>> Hasher(const Signature& s);
// Checks the signature over the tree at root for the subject. Writes the
// tree digest into the JWS entry as its "payload", so a signature must not
// be verified by two threads at once.
Error Verify(Signature& s, std::string_view subject, const Keystore& keys, const FileTree& tree, const void* root);

}  // namespace tarqo::crypto
