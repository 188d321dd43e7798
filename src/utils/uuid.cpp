#include "utils/uuid.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

namespace {

// Random bytes for 16 UUIDs at a time, per thread, so that callers making
// one per decision do not pay a system call for each. A forked child never
// hands out its parent's bytes.
struct RandomPool {
  std::array<uint8_t, 256> bytes{};
  size_t next = 256;
  pid_t pid = 0;
};

Error PooledRandom(uint8_t* out, size_t n) {
  thread_local RandomPool pool;
  pid_t pid = getpid();
  if (pool.pid != pid) {
    pool.next = pool.bytes.size();
    pool.pid = pid;
  }
  if (pool.next + n > pool.bytes.size()) {
    TARQO_RETURN_IF_ERROR(CryptoRandom(pool.bytes.data(), pool.bytes.size()));
    pool.next = 0;
  }
  std::memcpy(out, pool.bytes.data() + pool.next, n);
  // Bytes handed out are not kept.
  std::memset(pool.bytes.data() + pool.next, 0, n);
  pool.next += n;
  return {};
}

}  // namespace

Result<UUID> NewUUID() {
  UUID u;
  TARQO_RETURN_IF_ERROR(PooledRandom(u.bytes.data(), u.bytes.size()));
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
