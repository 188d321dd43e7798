// The trusted roots that SSL_CERT_FILE and SSL_CERT_DIR name, read the way
// Go programs read them on Linux.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace nethttp {

// The certificates (PEM) trusted in place of the system's when SSL_CERT_FILE
// or SSL_CERT_DIR is set: the first bundle file that can be read (SSL_CERT_FILE,
// else the system's usual bundle paths) and every file of each directory
// (SSL_CERT_DIR, split at ":", else the system's usual directories). Absent
// when neither variable is set: the TLS library's own defaults then apply.
// Read once per process.
const std::optional<std::string>& EnvironmentRoots();

// The same from given values, for tests: an empty text counts as unset.
std::optional<std::string> ReadRoots(const std::string& certFile, const std::string& certDir,
                                     const std::vector<std::string>& defaultFiles,
                                     const std::vector<std::string>& defaultDirs);

}  // namespace nethttp
