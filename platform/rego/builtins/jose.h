// JWS signing and verification on OpenSSL for the io.jwt built-ins: the
// algorithms of RFC 7518 (HS, RS, PS, ES with r||s signatures, EdDSA), and
// JWKs read with the reference's error texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rego/builtins/crypto_keys.h"
#include "utils/ferrors/result.h"

namespace rego::jose {

enum class Alg { HS256, HS384, HS512, RS256, RS384, RS512, PS256, PS384, PS512, ES256, ES384, ES512, EdDSA };

std::optional<Alg> AlgByName(std::string_view name);
std::string_view AlgName(Alg a);

// A key for signing or verifying: a shared secret or an asymmetric key.
struct Key {
  std::string kty;  // "oct", "RSA", "EC", "OKP"
  std::string secret;
  cryptoutil::PKey pkey;
  // The JWK's "alg" and "kid", when given.
  std::string alg, kid;
  // The reference's name of the key's type ("*jwk.rsaPrivateKey", ...).
  std::string typeName;
};

// Parses a JWK or a JWK set ({"keys": [...]}). Errors read as the reference's
// JWK reader's, without its outer "jwk.Parse"/"jwk.ParseString" prefixes
// (see the functions below).
tarqo::Result<std::vector<Key>> ParseJWKs(std::string_view json);
// "jwk.Parse: failed to parse sole key: ..." wording (signing keys).
tarqo::Result<std::vector<Key>> ParseJWKsForSigning(std::string_view json);
// "jwk.ParseString: failed to parse string: jwk.Parse: ..." wording (verification keys).
tarqo::Result<std::vector<Key>> ParseJWKsForVerifying(std::string_view json);

// A verification key from a public key or certificate.
Key FromPublicKey(cryptoutil::PKey k);

// Whether `key` is of the kind that `alg` works with (an EC key for ES256, ...).
bool KeyFits(Alg alg, const Key& key);

// A JWS in the flattened JSON serialization (one signature, no "signatures").
struct FlattenedJWS {
  std::string protectedHeader;  // base64url text, as in the object
  std::string payload;          // base64url text, as in the object
  std::string signature;        // raw bytes
  Alg alg;
};
// Reads a flattened JWS object. The header's "alg" (protected or not) must be
// one of `accepted`; a "crit" member is refused, since no extension is known.
tarqo::Result<FlattenedJWS> ParseFlattened(std::string_view json, const std::vector<std::string>& accepted);
// True when the signature is valid over the protected header and payload.
bool VerifyFlattened(const FlattenedJWS& jws, const Key& key);

// Signs `input` (header.payload) and returns the raw signature.
tarqo::Result<std::string> Sign(Alg alg, const Key& key, std::string_view input);
// True when `sig` is a valid signature of `input` by `key` under `alg`.
bool Verify(Alg alg, const Key& key, std::string_view input, std::string_view sig);

}  // namespace rego::jose
