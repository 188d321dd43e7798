// Bundle signatures: ".signatures.json" holds one JWS token whose payload
// lists every file of the bundle with its digest. Verifying checks the
// token's signature with a configured key, the scope, and every file's
// digest (JSON and YAML files digested in their canonical JSON form).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rego/bundle/bundle.h"
#include "rego/value/value.h"
#include "utils/ferrors/error.h"

struct evp_md_ctx_st;

namespace rego::bundle {

// One file of a signature's payload.
struct FileInfo {
  std::string name;
  std::string hash;
  std::string algorithm;
};

tarqo::Error ParseSignatures(const Value& v, SignaturesConfig* out);
std::string SignaturesJSON(const SignaturesConfig& s);

// True for the files digested in their canonical JSON form: ".json",
// ".manifest", ".yaml" and ".yml".
bool DigestsCanonicalForm(std::string_view path);

// The digest of a file as signatures list it: lower-case hex of the
// algorithm ("SHA-256", "SHA-384", "SHA-512", "SHA-224", "SHA-1", "MD5")
// over the file's bytes, or over the canonical JSON of the files above
// (read within `budget` when one is given).
tarqo::Result<std::string> FileDigest(std::string_view path, std::string_view bytes,
                                      std::string_view algorithm = "SHA-256", ValueBudget* budget = nullptr);
// The digest of a JSON file from its value, as FileDigest takes it.
tarqo::Result<std::string> CanonicalDigest(const Value& v, std::string_view algorithm);

// A digest of bytes as they come, for files digested as they are.
class FileHasher {
 public:
  // "unsupported hashing algorithm: X" for an algorithm not listed above.
  static tarqo::Result<FileHasher> New(std::string_view algorithm);
  void Update(std::string_view bytes);
  // Lower-case hex of the bytes given; the hasher is spent.
  std::string Hex();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* c) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

// Checks the files of a bundle against its signature as the reader meets
// them, so that no file has to be kept for it: the token first (its
// signature with a configured key, then the scope), then each file in turn.
class BundleVerifier {
 public:
  BundleVerifier(const SignaturesConfig& sigs, const VerificationConfig& cfg);
  // The algorithm to digest a file ("/a/data.json") with; none when it is
  // not checked: it is excluded, or the check failed already (a file that
  // the signature does not list fails it here).
  std::optional<std::string> Expect(std::string_view path);
  // The digest of a file that Expect named an algorithm for, or the error
  // of taking it.
  void Digested(std::string_view path, const tarqo::Result<std::string>& digest);
  // The first failure in the order met, else the files that the signature
  // lists and the bundle does not hold.
  tarqo::Error Finish() const;

 private:
  bool Excluded(std::string_view name) const;
  const VerificationConfig& cfg_;
  tarqo::Error err_;
  std::map<std::string, FileInfo> listed_;
};

// Checks a JWS signature over `signingInput` (header.payload) with the key
// text of a key configuration (PEM public key or certificate, or the shared
// secret of HS* algorithms) under `algorithm`. A signature that does not
// match reads "failed to verify JWT signature: ...".
tarqo::Error VerifyJWSSignature(std::string_view algorithm, std::string_view key, std::string_view signingInput,
                                std::string_view signature);

}  // namespace rego::bundle
