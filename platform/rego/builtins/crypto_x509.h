// X.509 certificates and certificate requests as the reference engine
// returns them (Go's x509 records through encoding/json), and chain checks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rego/builtins/crypto_keys.h"
#include "rego/value/value.h"
#include "utils/ferrors/result.h"

namespace rego::cryptoutil {

struct ParsedCert {
  Value value;
  std::string der;
};

// Every certificate of concatenated DER (Go's x509.ParseCertificates). With
// `uriStrings`, each record also gets "URIStrings".
tarqo::Result<std::vector<ParsedCert>> ParseCertificates(std::string_view der, bool uriStrings);

// One DER certificate request (Go's x509.ParseCertificateRequest).
tarqo::Result<Value> ParseCertificateRequest(std::string_view der);

struct VerifyOptions {
  std::string dnsName;
  // Seconds since the epoch; none means now.
  std::optional<int64_t> currentTime;
  // Go's ExtKeyUsage numbers; empty means server authentication, 0 any.
  std::vector<int> keyUsages;
  // Trusts the platform's roots as well as those given.
  bool systemRoots = false;
};

// Verifies the last certificate of `all` (the leaf) against its first
// `rootCount` (the roots) with those in between as intermediates; failures
// read as Go's ("x509: certificate signed by unknown authority"). On success,
// `chain` (may be null) gets the indices (into `all`) of the first verified
// chain, leaf first; a system root is not among them.
tarqo::Error VerifyChain(const std::vector<ParsedCert>& all, size_t rootCount, const VerifyOptions& opts,
                         std::vector<size_t>* chain);

// The public key of a parsed certificate.
tarqo::Result<PKey> CertificatePublicKey(const ParsedCert& cert);

// Go's ExtKeyUsage number for a name such as "KeyUsageServerAuth"; -1 when unknown.
int ExtKeyUsageByName(std::string_view name);

}  // namespace rego::cryptoutil
