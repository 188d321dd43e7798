/*
 * Checks address parsing, the address classes, IPv4 extraction from IPv6 forms, and range
 * matching. Most inputs are texts run through ParseIP or ParseCIDR, so a parser change can show up
 * in the other tests too. The table-driven cases print their input on failure to tell which row
 * broke.
 */
#include "net-egress-filters/ip.h"

#include <gtest/gtest.h>

namespace tarqo::egress {
namespace {

TEST(IP, Parse) {
  EXPECT_EQ(ParseIP("10.0.0.1"), IPAddr::V4(10, 0, 0, 1));
  EXPECT_EQ(ParseIP("::ffff:10.0.0.1"), IPAddr::V4(10, 0, 0, 1));
  // In order: a leading zero, a missing part, a leading blank, a zone, an empty text, two "::"
  // runs, and plain letters.
  for (const char* bad : {"010.0.0.1", "1.2.3", " 1.2.3.4", "fe80::1%eth0", "", "1::2::3", "x"}) {
    EXPECT_FALSE(ParseIP(bad).has_value()) << bad;
  }
  EXPECT_EQ(ParseIP("::1")->String(), "::1");
  EXPECT_EQ(ParseIP("::ffff:1.2.3.4")->String(), "1.2.3.4");
}

TEST(IP, Classes) {
  struct Case {
    const char* ip;
    bool loopback, priv, linkLocal, unspecified;
  };
  const Case cases[] = {
      {"127.0.0.1", true, false, false, false},   {"127.255.0.9", true, false, false, false},
      {"::1", true, false, false, false},         {"::ffff:127.0.0.1", true, false, false, false},
      {"10.1.2.3", false, true, false, false},    {"172.16.0.1", false, true, false, false},
      {"172.32.0.1", false, false, false, false}, {"192.168.1.1", false, true, false, false},
      {"fd00::1", false, true, false, false},     {"fc00::1", false, true, false, false},
      {"fe00::1", false, false, false, false},    {"169.254.169.254", false, false, true, false},
      {"fe80::1", false, false, true, false},     {"febf::1", false, false, true, false},
      {"0.0.0.0", false, false, false, true},     {"::", false, false, false, true},
      {"8.8.8.8", false, false, false, false},    {"2001:db8::1", false, false, false, false},
  };
  for (const Case& c : cases) {
    IPAddr a = *ParseIP(c.ip);
    EXPECT_EQ(a.IsLoopback(), c.loopback) << c.ip;
    EXPECT_EQ(a.IsPrivate(), c.priv) << c.ip;
    EXPECT_EQ(a.IsLinkLocalUnicast(), c.linkLocal) << c.ip;
    EXPECT_EQ(a.IsUnspecified(), c.unspecified) << c.ip;
  }
}

TEST(IP, EmbeddedV4) {
  // The last two groups, a00 and 1, are the bytes 0a 00 00 01, hence 10.0.0.1.
  EXPECT_EQ(ParseIP("64:ff9b::a00:1")->EmbeddedV4(), IPAddr::V4(10, 0, 0, 1));
  EXPECT_EQ(ParseIP("64:ff9b::127.0.0.1")->EmbeddedV4(), IPAddr::V4(127, 0, 0, 1));
  EXPECT_EQ(ParseIP("2002:a9fe:a9fe::1")->EmbeddedV4(), IPAddr::V4(169, 254, 169, 254));
  EXPECT_EQ(ParseIP("::ffff:10.0.0.1")->EmbeddedV4(), IPAddr::V4(10, 0, 0, 1));
  EXPECT_FALSE(ParseIP("2001:db8::1")->EmbeddedV4().has_value());
  EXPECT_FALSE(ParseIP("::1")->EmbeddedV4().has_value());
  EXPECT_FALSE(ParseIP("::")->EmbeddedV4().has_value());
  EXPECT_EQ(ParseIP("::127.0.0.1")->EmbeddedV4(), IPAddr::V4(127, 0, 0, 1));
  EXPECT_EQ(ParseIP("::0.0.0.2")->EmbeddedV4(), IPAddr::V4(0, 0, 0, 2));
  EXPECT_EQ(ParseIP("::ffff:0:a9fe:a9fe")->EmbeddedV4(), IPAddr::V4(169, 254, 169, 254));
}

TEST(IP, CIDR) {
  struct Case {
    const char* cidr;
    const char* ip;
    bool contains;
  };
  // The mapped /104 becomes an IPv4 /8 (104 - 96), and the mapped /128 a /32 that holds a single
  // address. The ::/0 rows pin that an IPv6 range never matches IPv4, not even in mapped spelling.
  // The prefix "08" is accepted and means 8, unlike a leading zero in an address part.
  const Case cases[] = {
      {"10.1.0.0/16", "10.1.2.3", true},
      {"10.1.0.0/16", "10.2.0.1", false},
      {"10.1.2.3/16", "10.1.200.1", true},  // host bits are cleared
      {"0.0.0.0/0", "8.8.8.8", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "8.8.8.8", false},
      {"::/0", "::ffff:8.8.8.8", false},
      {"::ffff:10.0.0.0/104", "10.9.9.9", true},
      {"::ffff:10.0.0.1/128", "10.0.0.1", true},
      {"::ffff:10.0.0.1/128", "10.0.0.2", false},
      {"fd00::/8", "fd12::1", true},
      {"10.0.0.1/08", "10.200.0.1", true},
  };
  for (const Case& c : cases) {
    Result<IPRange> r = ParseCIDR(c.cidr);
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(r.ok()) << c.cidr;
    EXPECT_EQ(r->Contains(*ParseIP(c.ip)), c.contains) << c.cidr << " " << c.ip;
  }
  // Covers prefixes too long for each family, an empty or signed prefix, a missing slash and bad
  // addresses; the message must quote the whole input, not just the failing part.
  for (const char* bad : {"10.0.0.0/33", "x", "10.0.0.1/", "010.0.0.1/8", "1.2.3.4/+8", "::/129", "10.0.0.1"}) {
    Result<IPRange> r = ParseCIDR(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), std::string("invalid CIDR address: ") + bad);
  }
}

}  // namespace
}  // namespace tarqo::egress
