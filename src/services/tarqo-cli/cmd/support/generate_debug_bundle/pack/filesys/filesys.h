// Stores the files that the collection steps gather in the staging directory.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "utils/ferrors/error.h"

namespace tarqo::support::filesys {

// Stores one member: a path below the staging directory and its bytes.
using FileAdder = std::function<Error(const std::string& path, std::string_view contents)>;

// Writes contents to path below the staging directory (0644, replacing an
// earlier file), making the missing directories on the way (0755). Member
// paths come from cluster object names, so a path that would lead out of
// the staging directory fails.
Error Add(const std::string& path, std::string_view contents);

// The same below another root.
Error AddUnder(const std::string& root, const std::string& path, std::string_view contents);

}  // namespace tarqo::support::filesys
