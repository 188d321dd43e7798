// IP addresses and address ranges as the outbound filter judges them.
// IPv4 addresses are held in their IPv4-mapped 16-byte form, so that an
// IPv4-mapped IPv6 text and its dotted form are the same address.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/ferrors/result.h"

namespace tarqo::egress {

class IPAddr {
 public:
  IPAddr() = default;
  static IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IPAddr V6(const std::array<uint8_t, 16>& bytes) { return IPAddr(bytes); }

  const std::array<uint8_t, 16>& Bytes() const { return bytes_; }
  // True for IPv4, also when written in IPv4-mapped IPv6 form.
  bool Is4() const;
  // The IPv4 address an IPv6 form carries: IPv4-mapped, NAT64 (64:ff9b::/96)
  // or 6to4 (2002::/16). Empty for any other address.
  std::optional<IPAddr> EmbeddedV4() const;

  bool IsLoopback() const;
  bool IsPrivate() const;
  bool IsLinkLocalUnicast() const;
  bool IsUnspecified() const;

  // Dotted text for IPv4, RFC 5952 text for IPv6.
  std::string String() const;

  bool operator==(const IPAddr&) const = default;

 private:
  explicit IPAddr(const std::array<uint8_t, 16>& b) : bytes_(b) {}
  std::array<uint8_t, 16> bytes_{};
};

// Parses a dotted IPv4 or an IPv6 text without zone (Go's net.ParseIP):
// no blanks, no leading zeros in IPv4 parts.
std::optional<IPAddr> ParseIP(std::string_view text);

// An address range. A range whose network is IPv4 holds only IPv4 addresses
// (its prefix counts over 32 bits); any other range holds only IPv6
// addresses that are not IPv4.
class IPRange {
 public:
  IPRange() = default;
  IPRange(IPAddr network, int prefixBits);

  bool Contains(const IPAddr& a) const;
  const IPAddr& Network() const { return network_; }
  int PrefixBits() const { return bits_; }
  std::string String() const;

 private:
  IPAddr network_;
  int bits_ = 0;
};

// Parses "address/prefix" (Go's net.ParseCIDR). The network address is the
// given address with its host bits cleared. An IPv4-mapped network with a
// prefix of 96 or more is the IPv4 range it maps. Fails with
// "invalid CIDR address: <text>".
Result<IPRange> ParseCIDR(std::string_view text);

}  // namespace tarqo::egress
