// Semantic versions (Semantic Versioning 2.0.0): strict parsing, the canonical
// text and precedence.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/ferrors/result.h"

namespace semver {

struct Version {
  uint64_t Major = 0;
  uint64_t Minor = 0;
  uint64_t Patch = 0;
  std::vector<std::string> Pre;    // pre-release identifiers, after "-"
  std::vector<std::string> Build;  // build identifiers, after "+"

  // "1.2.3-rc.1+build.5"
  std::string String() const;
};

// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]": numbers without leading zeros and
// no "v" prefix; pre-release identifiers are [0-9A-Za-z-]+ and numeric ones
// have no leading zeros; build identifiers are [0-9A-Za-z-]+.
tarqo::Result<Version> Parse(std::string_view text);

// Precedence: -1, 0 or 1. Build identifiers are ignored; a release ranks above
// its pre-releases; pre-release identifiers compare numerically when both are
// numbers, numbers rank below other identifiers, and a longer list of equal
// leading identifiers ranks higher.
int Compare(const Version& a, const Version& b);

inline bool operator<(const Version& a, const Version& b) { return Compare(a, b) < 0; }

// The newer of two version texts: a side that does not parse loses (b is
// tested first); when exactly one is a pre-release the other wins; otherwise
// a when it ranks higher, else b (so equal versions give b).
std::string VersionCompare(std::string_view a, std::string_view b);

}  // namespace semver
