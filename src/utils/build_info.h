// The build identity: the commit the program was built from, its version and
// release time, fixed once at start-up and read by user agents and `version`.
#pragma once

#include <string>
#include <string_view>

#include "utils/ferrors/error.h"

namespace tarqo {

// The tool's version, "0.13.4".
std::string_view CliVersion();
// The release time given at build time (RFC 3339, UTC), or "".
std::string_view Release();
// The repository address given at build time, or "".
std::string_view GitURL();

// Fixes the build identity from the commit id, release time and repository
// address handed in by the build. An empty commit id gives "dev-" and the
// current Unix time in seconds; one shorter than 40 characters is refused
// with "invalid utils.gitSHA set with linker flags"; a longer one is cut to
// 40 characters. Called once by the start-up; a later call does nothing.
Error InitBuildIdentity(std::string_view gitSHA, std::string_view release = {}, std::string_view gitURL = {});

// The derived commit id (as "gitSHA" everywhere): set by InitBuildIdentity,
// or "dev-%d" from the first call when the start-up did not run (tests).
const std::string& BuildIdentity();

}  // namespace tarqo
