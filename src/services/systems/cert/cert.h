// Where the systems' certificates are kept in the configuration store.
#pragma once

#include "storage/namespace2/fs/path.h"

namespace tarqo::cert {

// "configs/systems/certificates", made on first use.
const fs::Path& CertificatesPath();

}  // namespace tarqo::cert
