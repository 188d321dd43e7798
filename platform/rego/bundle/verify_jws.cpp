#include "rego/bundle/verify.h"

namespace rego::bundle {

// The signature check waits for the engine's JWS layer (io.jwt built-ins).
tarqo::Error VerifyJWSSignature(std::string_view algorithm, std::string_view, std::string_view, std::string_view) {
  return tarqo::Error::New("signature algorithm " + std::string(algorithm) + " is not supported");
}

}  // namespace rego::bundle
