// The checksum package's one value; nothing in the tool reads it.
#pragma once

namespace tarqo::checksum {

inline constexpr int Checksum = 40;

}  // namespace tarqo::checksum
