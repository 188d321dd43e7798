/*
 * Checks one JWS signature by turning the configured key text into a jose::Key for the named
 * algorithm and handing both to jose::Verify. The algorithm comes from the caller and alone
 * decides how the text is read: the three HS algorithms take it as a raw secret, the others as
 * PEM. An unknown algorithm or an unreadable key returns its own error before the signature is
 * looked at.
 */
#include "rego/bundle/verify.h"

#include "rego/builtins/crypto_keys.h"
#include "rego/builtins/crypto_util.h"
#include "rego/builtins/crypto_x509.h"
#include "rego/builtins/jose.h"

namespace rego::bundle {

namespace {

using tarqo::Error;

// A verification key from a PEM public key (PKIX or PKCS #1) or certificate.
tarqo::Result<jose::Key> PublicKeyFromPEM(std::string_view text) {
  std::string_view rest;
  auto block = cryptoutil::PemDecode(text, &rest);
  if (!block) return Error::New("failed to parse PEM block containing the key");
  // The label of the PEM block picks the parser: a certificate yields the key of its first entry,
  // "RSA PUBLIC KEY" is read as PKCS #1, and other labels are tried as PKIX.
  if (block->type == "CERTIFICATE") {
    auto certs = cryptoutil::ParseCertificates(block->bytes, false);
    if (!certs.ok() || certs->empty()) return Error::New("failed to parse certificate: " + certs.error().Message());
    auto key = cryptoutil::CertificatePublicKey((*certs)[0]);
    if (!key.ok()) return key.error();
    return jose::FromPublicKey(std::move(*key));
  }
  auto key = block->type == "RSA PUBLIC KEY" ? cryptoutil::ParsePKCS1PublicKey(block->bytes)
                                             : cryptoutil::ParsePKIXPublicKey(block->bytes);
  if (!key.ok()) return key.error();
  return jose::FromPublicKey(std::move(*key));
}

}  // namespace

Error VerifyJWSSignature(std::string_view algorithm, std::string_view keyText, std::string_view signingInput,
                         std::string_view signature) {
  auto alg = jose::AlgByName(algorithm);
  if (!alg) return Error::New("unknown signature algorithm: " + std::string(algorithm));
  jose::Key key;
  std::string_view mismatch;
  switch (*alg) {
    case jose::Alg::HS256:
    case jose::Alg::HS384:
    case jose::Alg::HS512:
      key.kty = "oct";
      // The secret is the text byte for byte, so a trailing newline would count as part of it.
      key.secret = std::string(keyText);
      mismatch = "invalid HMAC signature";
      break;
    default: {
      auto k = PublicKeyFromPEM(keyText);
      if (!k.ok()) return k.error();
      key = std::move(*k);
      mismatch = *alg == jose::Alg::ES256 || *alg == jose::Alg::ES384 || *alg == jose::Alg::ES512
                     ? "invalid ECDSA signature"
                     : *alg == jose::Alg::EdDSA ? "invalid EdDSA signature" : "crypto/rsa: verification error";
    }
  }
  if (!jose::Verify(*alg, key, signingInput, signature))
    return Error::New("failed to verify JWT signature: " + std::string(mismatch));
  return {};
}

}  // namespace rego::bundle
