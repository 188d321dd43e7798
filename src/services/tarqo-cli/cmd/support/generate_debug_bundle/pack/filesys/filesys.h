// Stores the files that the collection steps gather in the staging directory.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "utils/ferrors/error.h"

namespace tarqo::support::filesys {

// Stores one member: a path below the staging directory and its bytes.
using FileAdder = std::function<Error(const std::string& path, std::string_view contents)>;

// Writes contents to path below the staging directory (0644), making the
// missing directories on the way (0755). Member paths come from cluster
// object names, so a path that would lead out of the staging directory
// fails, and so does a path that is taken already ("file exists"): no
// member replaces another. A file whose write fails (a full disk) is
// removed, so that only whole members remain.
Error Add(const std::string& path, std::string_view contents);

// The same below another root.
Error AddUnder(const std::string& root, const std::string& path, std::string_view contents);

}  // namespace tarqo::support::filesys
