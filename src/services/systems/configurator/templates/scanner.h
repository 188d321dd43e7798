// Sources of a type package's files at import: a folder or a gzip tarball on
// disk, a gzip tarball stream, or an error. Package input comes from users:
// the folder scanner passes regular files only (links are not followed),
// a tarball may hold at most MaxPackageSize bytes, and its members expand
// within the unpack budget (tar::UnpackBudget: each member, all of them, and
// how many files).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "services/systems/configurator/templates/system_type.h"
#include "utils/io.h"

namespace tarqo::templates {

// The scanner of a folder or an archive at path. It never fails itself: a
// path whose status cannot be read gives a scanner that fails with that error.
std::shared_ptr<FileScanner> NewFileScanner(const std::string& path);

// The scanner of a gzip-compressed tar stream; the stream is read once.
std::shared_ptr<FileScanner> NewFileStreamScanner(std::shared_ptr<Reader> r);

// The bound of a tarball's uncompressed bytes (1 GiB, the engine's bundle
// bound); tests lower it.
int64_t& MaxPackageSize();

}  // namespace tarqo::templates
