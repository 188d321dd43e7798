// Random identifiers: version 4 UUIDs and the 32-character UniqueID.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "utils/ferrors/result.h"

namespace tarqo {

struct UUID {
  std::array<uint8_t, 16> bytes{};

  // Lower-case hex in groups of 8-4-4-4-12 digits joined by "-".
  std::string String() const;
  bool operator==(const UUID&) const = default;
};

// A new version 4 UUID from the cryptographic random source.
Result<UUID> NewUUID();
// Like NewUUID; a failing random source stops the process with
// "failed to generate UUID: %w".
UUID MustNewUUID();
// 32 lower-case hex digits of a new UUID, the first replaced by a letter of
// "abcdef", so that the identifier always begins with a letter.
std::string UniqueID();

}  // namespace tarqo
