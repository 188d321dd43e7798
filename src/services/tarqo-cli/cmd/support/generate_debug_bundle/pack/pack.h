// The support archive: a gzip-compressed tar of a directory tree.
#pragma once

#include <string>

#include "utils/ferrors/error.h"

namespace tarqo::support::pack {

// Writes the regular files below root into the open file fd as a tar.gz, in
// walk order (root first, then depth first, names in byte order). Members
// are named by their path below root, without a leading "/"; directories,
// links and special files are passed over. Each header keeps the permission
// bits, size, modification time (to the nearest second), owner and group
// (numbers, and names when the system knows them). fd stays open.
Error TarGZ(const std::string& root, int fd);

}  // namespace tarqo::support::pack
