// Commands against a service that accepts and then says nothing, or sends
// its headers and a few bytes and then trickles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/run.h"
#include "nethttp/testing/stalling.h"

namespace tarqo::clitest {
namespace {

using nethttp::testing::StallingListener;
using ::testing::HasSubstr;
using ::testing::Not;

// Each command ends with status 1 at the idle deadline (shortened here by
// TARQO_HTTP_IDLE_TIMEOUT), with an error naming the request, its password
// masked, and the wait: a token's request, a password login, and a route
// that posts a body.
TEST(StalledService, CommandsEndAtTheIdleDeadline) {
  for (const auto& stall : nethttp::testing::Stalls()) {
    SCOPED_TRACE(stall.name);
    StallingListener peer(stall.mode, stall.every);
    const std::string port = std::to_string(peer.port());
    const std::string url = "http://ann:s3cret@127.0.0.1:" + port;
    const std::string shown = "\"http://ann:xxxxx@127.0.0.1:" + port;
    struct Case {
      std::vector<std::string> args;
      std::map<std::string, std::string> env;
      std::string request;  // the start of the request named
    } cases[] = {
        {{"get", "systems"}, {{"TARQO_TOKEN", "T0K"}}, "Get " + shown + "/v1/systems?compact=true\""},
        {{"get", "systems"}, {{"TARQO_USERNAME", "alice"}, {"TARQO_PASSWORD", "pw"}}, "Post " + shown + "/v1/session\""},
        {{"validate", "compliance", "S1"}, {{"TARQO_TOKEN", "T0K"}}, "Post " + shown + "/v1/"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.args[0] + " " + c.args[1]);
      Home home;
      std::map<std::string, std::string> env = c.env;
      env["TARQO_URL"] = url;
      env["TARQO_HTTP_IDLE_TIMEOUT"] = "300ms";
      RunResult r = Tarqo(home, c.args, env);
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_THAT(r.err, HasSubstr(c.request));
      EXPECT_THAT(r.err, HasSubstr(": no data received for 300ms\n"));
      EXPECT_THAT(r.err, Not(HasSubstr("s3cret")));
    }
  }
}

TEST(StalledService, AnUnusableIdleDeadlineEndsTheStart) {
  Home home;
  for (const char* value : {"soon", "0s", "-1m"}) {
    RunResult r = Tarqo(home, {"version"}, {{"TARQO_HTTP_IDLE_TIMEOUT", value}});
    EXPECT_EQ(r.status, 2) << value;
    EXPECT_EQ(r.err, std::string("invalid TARQO_HTTP_IDLE_TIMEOUT \"") + value +
                         "\": a positive duration such as 90s or 5m is expected\n");
  }
}

}  // namespace
}  // namespace tarqo::clitest
