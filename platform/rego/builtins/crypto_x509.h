// X.509 certificates and certificate requests as the reference engine
// returns them (Go's x509 records through encoding/json), and chain checks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
};

// Verifies `leaf` against the roots with the intermediates. On success,
// `chain` gets the indices (into `all`) of the first verified chain, leaf first.
bool VerifyChain(const std::vector<ParsedCert>& all, size_t rootCount, const VerifyOptions& opts,
                 std::vector<size_t>* chain);

// Go's ExtKeyUsage number for a name such as "KeyUsageServerAuth"; -1 when unknown.
int ExtKeyUsageByName(std::string_view name);

}  // namespace rego::cryptoutil
