// Keys on OpenSSL: reading them from DER, PEM and JWK, writing them as the
// reference engine prints Go's key records and as JWKs.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "rego/value/value.h"
#include "utils/ferrors/result.h"

namespace rego::cryptoutil {

struct PKeyFree {
  void operator()(EVP_PKEY* k) const;
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

enum class KeyKind { Unknown, RSA, EC, Ed25519 };
KeyKind KindOf(const EVP_PKEY* k);
// "P-256", "P-384", "P-521", "P-224", or empty.
std::string CurveOf(const EVP_PKEY* k);
// The size of the curve's field elements in bytes (32 for P-256).
int CurveBytes(const EVP_PKEY* k);
bool HasPrivate(const EVP_PKEY* k);

// Go's x509 parsers; the errors read as Go's.
tarqo::Result<PKey> ParsePKCS1PrivateKey(std::string_view der);
tarqo::Result<PKey> ParseECPrivateKey(std::string_view der);
tarqo::Result<PKey> ParsePKCS8PrivateKey(std::string_view der);
tarqo::Result<PKey> ParsePKIXPublicKey(std::string_view der);
tarqo::Result<PKey> ParsePKCS1PublicKey(std::string_view der);

// Go's encoding/asn1 error for DER whose outer SEQUENCE does not read as the
// named structure ("asn1: structure error: tags don't match (16 vs {...}) ... pkcs8 @2").
tarqo::Error Asn1SequenceError(std::string_view der, std::string_view structName);

// The key as encoding/json prints Go's key records: RSA {"N","E",...},
// ECDSA {"Curve":{},"X","Y"[,"D"]}, Ed25519 as base64 of its bytes.
Value GoKeyValue(const EVP_PKEY* k);
// The key as a JWK object (private members when it has them).
Value JWKValue(const EVP_PKEY* k);

// A key from a JWK object; errors name what is missing or wrong.
tarqo::Result<PKey> KeyFromJWK(const Value& jwk);

// A big-endian unsigned integer parameter of the key ("n", "e", "d", "qx", ...), empty when absent.
std::string KeyParamBytes(const EVP_PKEY* k, const char* name, int padTo = 0);

}  // namespace rego::cryptoutil
