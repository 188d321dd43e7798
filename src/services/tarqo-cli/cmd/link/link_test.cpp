#include "services/tarqo-cli/cmd/link/link.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fakes/service.h"
#include "services/tarqo-cli/api/client.h"
#include "services/tarqo-cli/cmd/configure/configure.h"
#include "utils/build_info.h"

namespace tarqo::link {
namespace {

TEST(Login, OwnUserAgentDebugAndMessages) {
  char tmpl[] = "/tmp/link-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  configure::ConfigPath() = dir + "/config";
  configure::Store().Reset();
  cmdline::Command cmd;

  Error none = Login(cmd, false);
  ASSERT_TRUE(none);
  EXPECT_EQ(none.Message(), "no organization id found");

  fakes::FakeService fake;
  fakes::Reply ok{200, "{}"};
  ok.headers = {{"Set-Cookie", "s=1"}};
  fake.On("POST", "/v1/session", ok);
  std::ofstream(dir + "/config") << "url: " << fake.URL() << "\nusername: bob\n";
  configure::Store().Reset();
  Error noPassword = Login(cmd, false);
  ASSERT_TRUE(noPassword);
  EXPECT_EQ(noPassword.Message(), "no token, nor username/password found");

  std::ofstream(dir + "/config") << "url: " << fake.URL() << "\nusername: bob\npassword: pw\n";
  configure::Store().Reset();
  ASSERT_FALSE(Login(cmd, true));
  EXPECT_EQ(api::GlobalClient().UserAgent(), "tarqo-link/" + BuildIdentity());
  EXPECT_TRUE(api::GlobalClient().DebugLogging());
  ASSERT_TRUE(api::GlobalClient().Cookies().has_value());
  EXPECT_EQ(fake.RequestsTo("POST", "/v1/session").at(0).Header("User-Agent"), "tarqo-link/" + BuildIdentity());
  // The shared REST builder keeps its credentials.
  EXPECT_FALSE(api::GlobalRest().Headers.Has("Authorization"));

  fake.On("POST", "/v1/session", fakes::Reply{401, ""});
  configure::Store().Reset();
  Error refused = Login(cmd, false);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.Message(), "could not initialize Tarqo Orrim client: invalid username/password");

  std::ofstream(dir + "/config") << "token: [broken\n";
  configure::Store().Reset();
  Error broken = Login(cmd, false);
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken.Message().rfind("failed initialize configuration: While parsing config: ", 0), 0u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarqo::link
