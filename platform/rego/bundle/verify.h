// Bundle signatures: ".signatures.json" holds one JWS token whose payload
// lists every file of the bundle with its digest. Verifying checks the
// token's signature with a configured key, the scope, and every file's
// digest (JSON and YAML files digested in their canonical JSON form).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "rego/bundle/bundle.h"
#include "rego/value/value.h"
#include "utils/ferrors/error.h"

namespace rego::bundle {

// A file as the archive held it ("/a/data.json").
struct VerifiedFile {
  std::string path;
  std::string bytes;
};

// One file of a signature's payload.
struct FileInfo {
  std::string name;
  std::string hash;
  std::string algorithm;
};

tarqo::Error ParseSignatures(const Value& v, SignaturesConfig* out);
std::string SignaturesJSON(const SignaturesConfig& s);

// The digest of a file as signatures list it: lower-case hex of the
// algorithm ("SHA-256", "SHA-384", "SHA-512", "SHA-224", "SHA-1", "MD5")
// over the file's bytes, or over the canonical JSON of a ".json",
// ".manifest", ".yaml" or ".yml" file.
tarqo::Result<std::string> FileDigest(std::string_view path, std::string_view bytes,
                                      std::string_view algorithm = "SHA-256");

// Checks the token's signature and the files against it.
tarqo::Error VerifyBundle(const SignaturesConfig& sigs, const VerificationConfig& cfg,
                          const std::vector<VerifiedFile>& files);

// Checks a JWS signature over `signingInput` (header.payload) with the key
// text of a key configuration (PEM public key or certificate, or the shared
// secret of HS* algorithms) under `algorithm`. A signature that does not
// match reads "failed to verify JWT signature: ...".
tarqo::Error VerifyJWSSignature(std::string_view algorithm, std::string_view key, std::string_view signingInput,
                                std::string_view signature);

}  // namespace rego::bundle
