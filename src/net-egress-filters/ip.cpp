/*
 * Parses, classifies, prints and range-checks IP addresses held as 16 bytes. Text goes through
 * ParseIP into an IPAddr, and ParseCIDR adds a prefix length to make an IPRange. Is4 tells the
 * family from the leading 12 bytes, and the class checks, String and IPRange all branch on it. For
 * IPv4 the address proper starts at byte 12, and prefix lengths count from there.
 */
#include "net-egress-filters/ip.h"

#include <arpa/inet.h>

#include <cstring>

namespace tarqo::egress {
namespace {

constexpr std::array<uint8_t, 12> kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// True when the first `bits` bits of a and b agree.
bool SamePrefix(const uint8_t* a, const uint8_t* b, int bits) {
  int i = 0;
  for (; bits >= 8; bits -= 8, ++i) {
    if (a[i] != b[i]) return false;
  }
  // Returns before a[i] is read: a full /128 leaves i at 16, one past the end.
  if (bits == 0) return true;
  // For a /12 one whole byte is compared and 4 bits remain, so 0xff00 >> 4 is cut down to the mask
  // 0xf0.
  const uint8_t mask = static_cast<uint8_t>(0xff00 >> bits);
  return (a[i] & mask) == (b[i] & mask);
}

// Here bits counts what is left of the prefix at each byte: /12 over four bytes keeps byte 0,
// masks byte 1 with 0xf0 and zeroes bytes 2 and 3.
void ClearHostBits(uint8_t* p, int len, int bits) {
  for (int i = 0; i < len; ++i, bits -= 8) {
    if (bits >= 8) continue;
    if (bits <= 0) {
      p[i] = 0;
    } else {
      p[i] &= static_cast<uint8_t>(0xff00 >> bits);
    }
  }
}

bool InV4(const IPAddr& a, uint8_t b0, uint8_t b1, int bits) {
  const uint8_t net[4] = {b0, b1, 0, 0};
  return a.Is4() && SamePrefix(a.Bytes().data() + 12, net, bits);
}

// The head is padded with zeros to 16 bytes. IPv4 addresses are turned away first, since their
// mapped bytes are not to be matched as IPv6.
bool InV6(const IPAddr& a, std::initializer_list<uint8_t> head, int bits) {
  if (a.Is4()) return false;
  uint8_t net[16] = {};
  std::copy(head.begin(), head.end(), net);
  return SamePrefix(a.Bytes().data(), net, bits);
}

}  // namespace

IPAddr IPAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  std::array<uint8_t, 16> bytes{};
  std::copy(kV4Prefix.begin(), kV4Prefix.end(), bytes.begin());
  bytes[12] = a;
  bytes[13] = b;
  bytes[14] = c;
  bytes[15] = d;
  return IPAddr(bytes);
}

bool IPAddr::Is4() const { return std::equal(kV4Prefix.begin(), kV4Prefix.end(), bytes_.begin()); }

std::optional<IPAddr> IPAddr::EmbeddedV4() const {
  const auto& b = bytes_;
  if (Is4()) return *this;
  static constexpr uint8_t kNat64[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(b.data(), kNat64, 12) == 0) return V4(b[12], b[13], b[14], b[15]);
  // 6to4 puts the IPv4 address right after the 2002 prefix, so 2002:a9fe:a9fe::1 gives
  // 169.254.169.254.
  if (b[0] == 0x20 && b[1] == 0x02) return V4(b[2], b[3], b[4], b[5]);
  // The deprecated IPv4-compatible form (::a.b.c.d; :: and ::1 are IPv6's own)
  // and the IPv4-translated form (::ffff:0:a.b.c.d) reach IPv4 hosts as well.
  static constexpr uint8_t kZero[10] = {};
  if (std::memcmp(b.data(), kZero, 10) == 0) {
    // The mask 0xfe ignores the lowest bit, so :: and ::1 both count as zero here, while ::2
    // yields 0.0.0.2.
    const bool compat = b[10] == 0 && b[11] == 0 && (b[12] | b[13] | b[14] | (b[15] & 0xfe)) != 0;
    if (compat) return V4(b[12], b[13], b[14], b[15]);
  }
  if (std::memcmp(b.data(), kZero, 8) == 0 && b[8] == 0xff && b[9] == 0xff && b[10] == 0 && b[11] == 0) {
    return V4(b[12], b[13], b[14], b[15]);
  }
  return std::nullopt;
}

bool IPAddr::IsLoopback() const {
  if (Is4()) return bytes_[12] == 127;
  static constexpr std::array<uint8_t, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes_ == kOne;
}

bool IPAddr::IsPrivate() const {
  return InV4(*this, 10, 0, 8) || InV4(*this, 172, 16, 12) || InV4(*this, 192, 168, 16) ||
         InV6(*this, {0xfc}, 7);
}

// The 10-bit prefix masks the second byte with 0xc0, so fe80 up to febf match and fec0 does not.
bool IPAddr::IsLinkLocalUnicast() const { return InV4(*this, 169, 254, 16) || InV6(*this, {0xfe, 0x80}, 10); }

bool IPAddr::IsUnspecified() const {
  if (Is4()) return bytes_[12] == 0 && bytes_[13] == 0 && bytes_[14] == 0 && bytes_[15] == 0;
  return bytes_ == std::array<uint8_t, 16>{};
}

std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (Is4()) {
    inet_ntop(AF_INET, bytes_.data() + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf);
  }
  return buf;
}

std::optional<IPAddr> ParseIP(std::string_view text) {
  // Keeps room in buf for the terminating zero that inet_pton needs.
  if (text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  // inet_pton stops at a zero byte, so a text with one inside would be judged by its front part
  // alone.
  if (std::memchr(text.data(), 0, text.size())) return std::nullopt;
  uint8_t b[16];
  if (inet_pton(AF_INET, buf, b) == 1) return IPAddr::V4(b[0], b[1], b[2], b[3]);
  std::array<uint8_t, 16> b6;
  if (inet_pton(AF_INET6, buf, b6.data()) == 1) return IPAddr::V6(b6);
  return std::nullopt;
}

IPRange::IPRange(IPAddr network, int prefixBits) : network_(network), bits_(prefixBits) {
  std::array<uint8_t, 16> b = network_.Bytes();
  if (network_.Is4()) {
    ClearHostBits(b.data() + 12, 4, bits_);
  } else {
    ClearHostBits(b.data(), 16, bits_);
  }
  // For IPv4 just the last four bytes were cleared, so the mapping prefix survives and the network
  // still reads as IPv4.
  network_ = IPAddr::V6(b);
}

bool IPRange::Contains(const IPAddr& a) const {
  if (network_.Is4()) {
    return a.Is4() && SamePrefix(a.Bytes().data() + 12, network_.Bytes().data() + 12, bits_);
  }
  return !a.Is4() && SamePrefix(a.Bytes().data(), network_.Bytes().data(), bits_);
}

std::string IPRange::String() const { return network_.String() + "/" + std::to_string(bits_); }

Result<IPRange> ParseCIDR(std::string_view text) {
  auto fail = [&] { return Error::New("invalid CIDR address: " + std::string(text)); };
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return fail();
  const std::string_view addrText = text.substr(0, slash);
  const std::string_view maskText = text.substr(slash + 1);
  std::optional<IPAddr> addr = ParseIP(addrText);
  if (!addr) return fail();
  // Go's dtoi: decimal digits only, at most 0xFFFFFF.
  if (maskText.empty()) return fail();
  int bits = 0;
  for (char c : maskText) {
    if (c < '0' || c > '9') return fail();
    bits = bits * 10 + (c - '0');
    // Checking inside the loop keeps the next multiplication by 10 within int, however long the
    // digits run.
    if (bits > 0xFFFFFF) return fail();
  }
  // A dotted text counts over 32 bits; an IPv6 text (IPv4-mapped too) over 128.
  const bool dotted = addrText.find(':') == std::string_view::npos;
  if (dotted) {
    if (bits > 32) return fail();
    return IPRange(*addr, bits);
  }
  if (bits > 128) return fail();
  if (addr->Is4()) {
    // An IPv4-mapped network: the part of the prefix beyond the mapping
    // prefix selects IPv4 addresses; a shorter one selects no IPv4 address.
    if (bits >= 96) return IPRange(*addr, bits - 96);
    // Clearing below 96 bits breaks the ffff marker (at /95 byte 11 turns from ff to fe), so the
    // range becomes an IPv6 one. With the marker intact, the constructor would count the prefix
    // over 32 bits.
    std::array<uint8_t, 16> b = addr->Bytes();
    ClearHostBits(b.data(), 16, bits);
    return IPRange(IPAddr::V6(b), bits);
  }
  return IPRange(*addr, bits);
}

}  // namespace tarqo::egress
