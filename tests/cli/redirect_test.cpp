// Redirects that would carry a password, a key or other request bodies to a
// second loopback origin, which records whatever reaches it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/run.h"
#include "fakes/service.h"

namespace tarqo::clitest {
namespace {

namespace fs = std::filesystem;
using fakes::FakeService;
using fakes::Reply;

// What the client says when it refuses to re-send a body to `to`.
std::string Refusal(const std::string& method, const FakeService& from, const FakeService& to,
                    const std::string& path) {
  std::string op = method.substr(0, 1);
  for (char c : method.substr(1)) op += static_cast<char>(c - 'A' + 'a');
  return op + " \"" + to.URL() + path + "\": refusing to re-send the body of " + method + " to another origin (" +
         from.URL() + " → " + to.URL() + ")";
}

TEST(Redirects, BodiesWithSecretsNeverReachAnotherOrigin) {
  Home home;
  const std::string project = home.dir() + "/proj";
  fs::create_directories(project + "/.tarqo");
  std::ofstream(project + "/.tarqo/config") << "system: S1\npolicyPath: authorization\nprojectFormat: rego\n";
  std::ofstream(home.dir() + "/id_key") << "-----BEGIN OPENSSH PRIVATE KEY-----\nS3CRET-KEY\n"
                                           "-----END OPENSSH PRIVATE KEY-----\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // TARQO_URL is the first origin's
    std::string config;                      // the user configuration file
    std::string input, cwd;
    std::string method, path;  // the request redirected
    std::string wrap;          // what the command puts before the client's error
  } cases[] = {
      {"configure with a password", {"configure", "-u", "alice", "-p", "PW"}, {}, "", "", "",
       "POST", "/v1/session", ""},
      {"login from the environment", {"get", "systems"}, {{"TARQO_USERNAME", "alice"}, {"TARQO_PASSWORD", "PW"}},
       "", "", "", "POST", "/v1/session", ""},
      {"create user", {"create", "user", "bob", "--password", "P"}, {}, "token: T0K\n", "", "",
       "PUT", "/v1/users/bob", "http PUT users request failed: "},
      {"git password", {"link", "config", "git", "-r", "https://h/r", "-u", "u", "-p", "-b", "main"},
       {{"TARQO_TOKEN", "T0K"}}, "", "s3cret\n", project, "PUT", "/v1/secrets/systems/S1/git-temp",
       "invalid git config: could not create key secret: http PUT secrets request failed: "},
      {"git SSH key", {"link", "config", "git", "-r", "git@h:r.git", "-k", home.dir() + "/id_key", "-s", "-b", "main"},
       {{"TARQO_TOKEN", "T0K"}}, "", "", project, "PUT", "/v1/secrets/systems/S1/git/ssh/key-temp",
       "invalid git config: could not create key secret: http PUT secrets request failed: "},
  };
  for (const Case& c : cases) {
    for (int code : {307, 308}) {
      SCOPED_TRACE(c.name + " " + std::to_string(code));
      FakeService service, other;
      service.On("GET", "/v1/systems/S1", Reply{200, R"({"result":{"id":"S1","name":"demo","type":"template.envoy:2.1"}})"});
      Reply moved(code, "");
      moved.headers = {{"Location", other.URL() + c.path}};
      service.On(c.method, c.path, moved);
      other.On(c.method, c.path, Reply{200, "{}"});
      fs::remove_all(home.dir() + "/.tarqo");
      if (!c.config.empty()) home.WriteConfig(c.config);
      std::vector<std::string> args = c.args;
      if (args[0] == "configure") {
        args.insert(args.begin() + 1, {"-i", service.URL()});
      }
      std::map<std::string, std::string> env = c.env;
      env["TARQO_URL"] = service.URL();
      RunResult r = Tarqo(home, args, env, c.input, c.cwd);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "Error: " + c.wrap + Refusal(c.method, service, other, c.path) + "\n");
      EXPECT_EQ(service.RequestsTo(c.method, c.path).size(), 1u);
      for (const auto& got : other.Requests()) EXPECT_EQ(got.body, "") << got.method << " " << got.path;
      EXPECT_EQ(home.ConfigExists(), !c.config.empty());
    }
  }
}

}  // namespace
}  // namespace tarqo::clitest
