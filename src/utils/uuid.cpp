#include "utils/uuid.h"

#include <cstdio>
#include <cstdlib>

#include "utils/rand.h"
#include "utils/sprintf.h"

namespace tarqo {

std::string UUID::String() const {
  static const char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < bytes.size(); i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[bytes[i] >> 4];
    s += hex[bytes[i] & 0xF];
  }
  return s;
}

Result<UUID> NewUUID() {
  UUID u;
  TARQO_RETURN_IF_ERROR(CryptoRandom(u.bytes.data(), u.bytes.size()));
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0F) | 0x40);  // version 4
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3F) | 0x80);  // variant 10
  return u;
}

UUID MustNewUUID() {
  auto u = NewUUID();
  if (!u.ok()) {
    std::fprintf(stderr, "%s\n", Errorf("failed to generate UUID: %w", u.error()).Message().c_str());
    std::abort();
  }
  return *u;
}

std::string UniqueID() {
  std::string s;
  s.reserve(32);
  for (char c : MustNewUUID().String())
    if (c != '-') s += c;
  s[0] = "abcdef"[RandInt63n(6)];
  return s;
}

}  // namespace tarqo
