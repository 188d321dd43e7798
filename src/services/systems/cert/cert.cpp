/*
 * Builds the path on first use and returns that one object thereafter.
 */
#include "services/systems/cert/cert.h"

namespace tarqo::cert {

const fs::Path& CertificatesPath() {
  static const auto* path = new fs::Path(fs::NewPath("configs/systems/certificates"));
  return *path;
}

}  // namespace tarqo::cert
