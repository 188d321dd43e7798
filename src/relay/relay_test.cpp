/*
 * Checks relay recognition against URLs that differ in case, port, user part and host.
 */
#include "relay/relay.h"

#include <gtest/gtest.h>

namespace tarqo::relay {
namespace {

TEST(IsRelayServerURL, HostAndAnyPort) {
  ASSERT_EQ(ServerHost(), "relay-server");
  struct Case {
    std::string_view url;
    bool want;
  } cases[] = {
      {"http://relay-server/x", true},
      {"https://RELAY-SERVER:8443/x?y=1", true},
      {"http://user@relay-server:1/", true},
      {"http://relay-server.example.com/", false},
      {"http://relay-serverx:80/", false},
      {"http://example.com/relay-server", false},
      {"relay-server", false},
      {"http://[::1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsRelayServerURL(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace tarqo::relay
