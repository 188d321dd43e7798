// The command line end to end: the built binary, a temporary home and the
// fake service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "cli/archive.h"
#include "cli/run.h"
#include "fakes/service.h"

namespace tarqo::clitest {
namespace {

using fakes::FakeService;
using fakes::Reply;

constexpr const char* kBrokenYAML = "token: [unclosed\n";

TEST(Root, AloneOrWithHelpPrintsHelpWithoutReadingTheConfiguration) {
  Home home;
  home.WriteConfig(kBrokenYAML);
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"--help"}, {"get", "--help"}, {"get"},
                                        {"version", "--help"}}) {
    RunResult r = Tarqo(home, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(r.out.empty());
  }
  RunResult root = Tarqo(home, {});
  EXPECT_EQ(root.out.rfind("tarqo contains commands to manage and interact with Tarqo Orrim.\n\nUsage:", 0), 0u)
      << root.out;
  // Groups are listed once other issues give them commands; until then as help topics.
  for (const char* name : {"configure", "env", "version", "vet"}) {
    EXPECT_NE(root.out.find(std::string("  ") + name + " "), std::string::npos) << name;
  }
  for (const char* name : {"create", "delete", "get", "link", "support", "validate"}) {
    EXPECT_NE(root.out.find(name), std::string::npos) << name;
  }
  EXPECT_NE(root.out.find("--config string   configuration file location (default \"" + home.ConfigPath() + "\")"),
            std::string::npos)
      << root.out;
  EXPECT_EQ(root.out.find(" diff "), std::string::npos);
  EXPECT_EQ(root.out.find("  test "), std::string::npos);
}

TEST(Root, UnknownCommandsFailAtEveryLevel) {
  Home home;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"nosuch"}, "Error: unknown command \"nosuch\" for \"tarqo\"\nRun 'tarqo --help' for usage.\n"},
      {{"get", "sytems"},
       "Error: unknown command \"sytems\" for \"tarqo get\"\n\nDid you mean this?\n\tsystem\n\n"
       "Run 'tarqo get --help' for usage.\n"},
      {{"link", "nosuch"}, "Error: unknown command \"nosuch\" for \"tarqo link\"\nRun 'tarqo link --help' for usage.\n"},
      {{"validate", "nosuch", "S1"},
       "Error: unknown command \"nosuch\" for \"tarqo validate\"\nRun 'tarqo validate --help' for usage.\n"},
      // Switched off, the hidden build command is unknown as well.
      {{"link", "build"}, "Error: unknown command \"build\" for \"tarqo link\"\nRun 'tarqo link --help' for usage.\n"},
  };
  for (const Case& c : cases) {
    RunResult r = Tarqo(home, c.args, {{"TARQO_LINK_EXPERIMENTAL_YAML", ""}});
    EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // A group alone still prints its help.
  for (const char* group : {"get", "link", "validate", "support"}) {
    RunResult r = Tarqo(home, {group});
    EXPECT_EQ(r.status, 0) << group << ": " << r.err;
    EXPECT_NE(r.out.find("Available Commands:"), std::string::npos) << group;
  }
}

TEST(Root, HelpOfAGroupNeedsNoConfiguration) {
  Home home;
  RunResult help = Tarqo(home, {"validate", "--help"});
  EXPECT_EQ(help.status, 0) << help.err;
}

TEST(Root, LoginNeedsAnOrganization) {
  Home home;
  // The framework's own help command logs in like any other command.
  RunResult r = Tarqo(home, {"help"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: no organization id found; please run `tarqo configure`\n");
  EXPECT_EQ(r.out, "");

  home.WriteConfig("organization_id: acme.example.com\n");
  r = Tarqo(home, {"help"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: no token, nor username/password found; please run `tarqo configure`\n");

  r = Tarqo(home, {"help"}, {{"TARQO_TOKEN", "T"}});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(Root, BrokenConfigurationFailsEveryCommand) {
  Home home;
  home.WriteConfig(kBrokenYAML);
  for (std::vector<std::string> args :
       {std::vector<std::string>{"version"}, {"env"}, {"configure", "-i", "http://x", "-t", "t"}, {"config"},
        {"vet"}, {"help"}}) {
    RunResult r = Tarqo(home, args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err.rfind("Error: failed to initialize configuration: While parsing config: " + home.ConfigPath() +
                              ": yaml: line 1: did not find expected ',' or ']'\n",
                          0),
              0u)
        << r.err;
  }
  // Another file named with --config works.
  RunResult other = Tarqo(home, {"--config", home.dir() + "/none", "version", "-o", "json"});
  EXPECT_EQ(other.status, 0) << other.err;
}

TEST(Version, Formats) {
  Home home;
  RunResult path = Tarqo(home, {"version", "-o", "jsonpath", "{.version}"});
  EXPECT_EQ(path.status, 0) << path.err;
  EXPECT_EQ(path.out, "0.13.4\n");

  RunResult json = Tarqo(home, {"version", "-o", "json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out.rfind("{\"build\":\"", 0), 0u) << json.out;
  size_t b = json.out.find("\"build\""), r = json.out.find("\"releaseDate\""), v = json.out.find("\"version\"");
  EXPECT_TRUE(b < r && r < v) << json.out;
  EXPECT_NE(json.out.find("\"version\":\"0.13.4\"}\n"), std::string::npos) << json.out;

  RunResult table = Tarqo(home, {"version"});
  EXPECT_EQ(table.out.rfind("CLI version: 0.13.4\nBuild: ", 0), 0u) << table.out;

  RunResult yaml = Tarqo(home, {"version", "-o", "yaml"});
  EXPECT_NE(yaml.out.find("version: 0.13.4\n\n"), std::string::npos) << yaml.out;

  RunResult missing = Tarqo(home, {"version", "-o", "jsonpath"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: a jsonpath query argument is required for jsonpath output\n");

  RunResult bad = Tarqo(home, {"version", "-o", "JSON"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("must be one of {json, yaml, table, jsonpath}"), std::string::npos) << bad.err;
}

// The libraries only some commands use load when they are first needed; an
// object linked in for nothing can bring one back at start.
TEST(Version, LoadsNoLibraryItDoesNotUse) {
  Home home;
  RunResult r = Tarqo(home, {"version"}, {{"LD_DEBUG", "libs"}});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.err);
  int loaded = 0;
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find("calling init: ");
    if (at == std::string::npos) continue;
    loaded++;
    std::string name = line.substr(line.rfind('/') + 1);
    for (const char* heavy : {"libarchive", "libxml2", "libicu", "libprotobuf", "libprometheus", "libgmp", "libcurl",
                              "libgit2", "libssh", "libssl", "libcrypto"}) {
      EXPECT_NE(name.rfind(heavy, 0), 0u) << name;
    }
  }
  EXPECT_GT(loaded, 0) << r.err;
}

TEST(Env, SecretsMaskedUnlessAsked) {
  Home home;
  RunResult empty = Tarqo(home, {"env"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "NAME       VALUE\nurl        \ntoken      \nusername   \npassword   \n");

  home.WriteConfig("organization_id: acme.example.com\ntoken: file-token\nusername: bob\npassword: pw\n");
  RunResult masked = Tarqo(home, {"env"}, {{"TARQO_TOKEN", "env-token"}});
  EXPECT_EQ(masked.out,
            "NAME       VALUE\nurl        https://acme.example.com\ntoken      ***\nusername   bob\npassword   ***\n");
  RunResult shown = Tarqo(home, {"env", "--show-secret"}, {{"TARQO_TOKEN", "env-token"}});
  EXPECT_EQ(shown.out,
            "NAME       VALUE\nurl        https://acme.example.com\ntoken      env-token\nusername   bob\npassword   pw\n");
  RunResult emptyVar = Tarqo(home, {"env", "--show-secret"}, {{"TARQO_TOKEN", ""}});
  EXPECT_NE(emptyVar.out.find("token      file-token\n"), std::string::npos) << emptyVar.out;

  // A password in the URL's user part is a secret too.
  std::map<std::string, std::string> withUser{{"TARQO_URL", "https://bob:pw@acme.example.com/api"}};
  EXPECT_NE(Tarqo(home, {"env"}, withUser).out.find("url        https://bob:xxxxx@acme.example.com/api\n"),
            std::string::npos);
  EXPECT_NE(Tarqo(home, {"env", "--show-secret"}, withUser).out.find("url        https://bob:pw@acme.example.com/api\n"),
            std::string::npos);
  // On a terminal as well: secrets asked for are shown.
  EXPECT_NE(TarqoOnPty(home, {"env", "--show-secret"}, {}, withUser).out.find("https://bob:pw@acme.example.com/api\r\n"),
            std::string::npos);
  EXPECT_NE(TarqoOnPty(home, {"env"}, {}, withUser).out.find("https://bob:xxxxx@acme.example.com/api\r\n"),
            std::string::npos);
  // Also a password holding "/", "?", "#", a blank, a quote or a control,
  // and a user name holding "[", all of which leave the URL unparsable.
  const std::pair<std::string, std::string> unparsable[] = {
      {"https://bob:p/SEKRIT@acme.example.com/api", "https://bob:xxxxx@acme.example.com/api"},
      {"https://bob:p?SEK#RIT@acme.example.com/api", "https://bob:xxxxx@acme.example.com/api"},
      {"https://bob:SEK RIT@acme.example.com/api", "https://bob:xxxxx@acme.example.com/api"},
      {"https://bob:SEK\"RIT@acme.example.com/api", "https://bob:xxxxx@acme.example.com/api"},
      {"https://bob:SEK\x01R#IT@acme.example.com/api", "https://bob:xxxxx@acme.example.com/api"},
      {"https://myapp[bot]:SEKRIT@acme.example.com/api", "https://myapp[bot]:xxxxx@acme.example.com/api"},
      {"https://[a]:SEKRIT@acme.example.com/api", "https://[a]:xxxxx@acme.example.com/api"},
  };
  for (const auto& [url, masked] : unparsable) {
    RunResult r = Tarqo(home, {"env"}, {{"TARQO_URL", url}});
    EXPECT_NE(r.out.find("url        " + masked + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("SEK"), std::string::npos) << r.out;
  }
}

// A key given twice in the configuration is named in a warning; the file
// still works as it always has (the later value wins).
TEST(Env, RepeatedKeysAreNamed) {
  Home home;
  home.WriteConfig("organization_id: acme.example.com\ntoken: old\nusername: bob\ntoken: new\nTOKEN: x\n");
  RunResult r = Tarqo(home, {"env", "--show-secret"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "NAME       VALUE\nurl        https://acme.example.com\ntoken      new\nusername   bob\npassword   \n");
  const std::string file = home.ConfigPath() + ": ";
  EXPECT_EQ(r.err, "Warning: " + file + "key \"token\" is given more than once (lines 2 and 4); the value of line 4 "
                   "is used\n"
                   "Warning: " + file + "keys \"TOKEN\" and \"token\" name the same key \"token\"; the value of "
                   "\"token\" is used\n");
}

class ConfigureTest : public ::testing::Test {
 protected:
  FakeService fake;
  Home home;
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(fake.Port()); }
};

TEST_F(ConfigureTest, TokenIsCheckedThenWritten) {
  fake.On("GET", "/v1/session", Reply{200, "{}"});
  // A token pasted with no-break spaces around it is trimmed like any other white space.
  RunResult r = Tarqo(home, {"configure", "-i", fake.URL() + "/some/path", "-t", " \u00a0T0K\u00a0 "});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(home.ConfigMode(), 0600);
  EXPECT_EQ(home.ReadConfig(), "organization_id: " + hostPort() + "\ntoken: T0K\nurl: " + fake.URL() + "\n");
  auto checks = fake.RequestsTo("GET", "/v1/session");
  ASSERT_EQ(checks.size(), 2u);
  for (const auto& c : checks) EXPECT_EQ(c.Header("Authorization"), "Bearer T0K");
  EXPECT_EQ(checks[1].Header("User-Agent"), "tarqo-cli/0.13.4");

  // The written file serves the next commands; TARQO_URL points elsewhere for env.
  RunResult env = Tarqo(home, {"env"});
  EXPECT_NE(env.out.find("url        " + fake.URL() + "\n"), std::string::npos) << env.out;
}

TEST_F(ConfigureTest, AWiderFileBecomesPrivate) {
  home.WriteConfig("token: old\n", 0644);
  fake.On("GET", "/v1/session", Reply{200, "{}"});
  RunResult r = Tarqo(home, {"config", "--url", fake.URL(), "--access-token", "new"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(home.ConfigMode(), 0600);
  EXPECT_NE(home.ReadConfig().find("token: new\n"), std::string::npos);
}

TEST_F(ConfigureTest, RefusedCredentialsWriteNothing) {
  struct Case {
    int status;
    std::string body, want;
  } cases[] = {
      {401, "", "Error: http GET session request failed: invalid token\n"},
      {201, "created?", "Error: http GET session request failed: unknown error: created?\n"},
      {404, R"({"request_id":"r","code":"resource_not_found","message":"no such organization"})",
       "Error: http GET session request failed: no such organization\n"},
  };
  home.WriteConfig("token: keep\n", 0644);
  for (const auto& c : cases) {
    fake.On("GET", "/v1/session", Reply{c.status, c.body});
    RunResult r = Tarqo(home, {"configure", "-i", fake.URL(), "-t", "bad"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.want);
    EXPECT_EQ(home.ReadConfig(), "token: keep\n");
    EXPECT_EQ(home.ConfigMode(), 0644);
  }
  // The second check, through the shared REST builder, counts too.
  fake.On("GET", "/v1/session", std::vector<Reply>{Reply{200, "{}"}, Reply{403, "no"}});
  RunResult r = Tarqo(home, {"configure", "-i", fake.URL(), "-t", "bad"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: server responded with status code 403\n");
  EXPECT_EQ(home.ReadConfig(), "token: keep\n");
}

// A destination the user may not write is refused as the shell refuses it,
// never replaced by a new file: the configuration file, a package file.
TEST_F(ConfigureTest, ReadOnlyDestinationsAreRefused) {
  fake.On("GET", "/v1/session", Reply{200, "{}"});
  fake.On("GET", "/v1/system-types/t:1", Reply{200, TarGz({{"a.rego", File, "package a\n"}}), "application/gzip"});
  const std::string package = home.dir() + "/ro.tgz";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string file, err;
  } cases[] = {
      {"configure", {"configure", "-i", fake.URL(), "-t", "new"}, home.ConfigPath(),
       "Error: failed to create config file: open " + home.ConfigPath() + ": permission denied\n"},
      {"get system-type", {"get", "system-type", "t:1", "ro.tgz"}, package,
       "Error: open " + package + ": permission denied\n"},
  };
  for (const Case& c : cases) {
    for (mode_t mode : {0444, 0400}) {
      SCOPED_TRACE(c.name + " " + std::to_string(mode));
      home.WriteConfig("url: " + fake.URL() + "\ntoken: T0K\n");
      if (c.file != home.ConfigPath()) std::ofstream(c.file) << "old";
      const std::string before = ReadFile(c.file);
      ASSERT_EQ(chmod(c.file.c_str(), mode), 0);
      RunResult r = Spawn(home, BoundByPermissions(c.args));
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(ReadFile(c.file), before);
      struct stat st;
      ASSERT_EQ(stat(c.file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, mode);
      ASSERT_EQ(chmod(c.file.c_str(), 0600), 0);
    }
  }
}

TEST_F(ConfigureTest, PasswordLoginCookiesAreSentLater) {
  Reply login{200, "{}"};
  login.headers = {{"Set-Cookie", "tarqo_session=s3ss10n; Path=/; HttpOnly"}};
  fake.On("POST", "/v1/session", login);
  fake.On("GET", "/v1/session", Reply{200, "{}"});
  RunResult r = Tarqo(home, {"configure", "-i", fake.URL(), "-u", "bob", "-p", "pw"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto logins = fake.RequestsTo("POST", "/v1/session");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].body, "{\"user_id\":\"bob\",\"password\":\"pw\"}\n");
  auto checks = fake.RequestsTo("GET", "/v1/session");
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].Header("Cookie"), "tarqo_session=s3ss10n");
  EXPECT_FALSE(checks[0].HasHeader("Authorization"));
  EXPECT_EQ(checks[1].Header("Authorization"), "Basic Ym9iOnB3");
  EXPECT_EQ(home.ReadConfig(),
            "organization_id: " + hostPort() + "\nusername: bob\npassword: pw\nurl: " + fake.URL() + "\n");

  // A session that the service then refuses reads as a password failure.
  fake.On("GET", "/v1/session", Reply{401, ""});
  RunResult refused = Tarqo(home, {"configure", "-i", fake.URL(), "-u", "bob", "-p", "pw"});
  EXPECT_EQ(refused.err, "Error: http GET session request failed: invalid username/password\n");
  fake.On("POST", "/v1/session", Reply{401, ""});
  refused = Tarqo(home, {"configure", "-i", fake.URL(), "-u", "bob", "-p", "bad"});
  EXPECT_EQ(refused.err, "Error: invalid username/password\n");
}

TEST_F(ConfigureTest, PreRunLoginWithPasswordIsNotTraced) {
  Reply login{200, "{}"};
  login.headers = {{"Set-Cookie", "tarqo_session=abc"}};
  fake.On("POST", "/v1/session", login);
  home.WriteConfig("username: bob\npassword: pw\n");
  RunResult r = Tarqo(home, {"--debug", "help"}, {{"TARQO_URL", fake.URL()}});
  EXPECT_EQ(r.status, 0) << r.err;
  // The help names the configuration file, under a home of random name that
  // may itself hold "pw": only the rest is searched.
  std::string shown = r.out + r.err;
  for (size_t at; (at = shown.find(home.dir())) != std::string::npos;) shown.erase(at, home.dir().size());
  EXPECT_EQ(shown.find("POST"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("pw"), std::string::npos) << shown;
  ASSERT_EQ(fake.RequestsTo("POST", "/v1/session").size(), 1u);

  fake.On("POST", "/v1/session", Reply{500, "login service down"});
  RunResult failed = Tarqo(home, {"help"}, {{"TARQO_URL", fake.URL()}});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "Error: login service down\n");
  EXPECT_EQ(failed.out, "");
}

TEST_F(ConfigureTest, ArgumentErrors) {
  // Only an http or https address with a host is an organization URL; what
  // else would end up in every request is named.
  const std::pair<std::string, std::string> urls[] = {
      {"acme.example.com", "no scheme found in url: acme.example.com - must include an http scheme (https://)"},
      {"127.0.0.1:8080", "no scheme found in url: 127.0.0.1:8080 - must include an http scheme (https://)"},
      {"localhost:8080", "no scheme found in url: localhost:8080 - must include an http scheme (https://)"},
      {"ftp://acme.example.com", "unsupported scheme \"ftp\" in url: ftp://acme.example.com - must be http or https"},
      {"https:///p", "no host found in url: https:///p"},
      {"http://host:1/p?q=1#f",
       "url http://host:1/p?q=1#f has the query ?q=1 and the fragment #f: the organization URL takes no query or "
       "fragment"},
      {"http://host:1?", "url http://host:1? has the query ?: the organization URL takes no query or fragment"},
      {"https://host/#top", "url https://host/#top has the fragment #top: the organization URL takes no query or "
                            "fragment"},
  };
  for (const auto& [url, error] : urls) {
    RunResult r = Tarqo(home, {"configure", "-i", url, "-t", "t"});
    EXPECT_EQ(r.status, 1) << url;
    EXPECT_EQ(r.err, "Error: " + error + "\n") << url;
  }
  EXPECT_TRUE(fake.Requests().empty());
  // Visible line prompts read standard input; an empty URL is refused.
  RunResult noURL = Tarqo(home, {"configure"}, {}, "\n");
  EXPECT_EQ(noURL.err, "organization URL: \nError: organization URL is required\n");
  EXPECT_FALSE(home.ConfigExists());
}

// Without a terminal, a question that gets no answer is named with the flag
// that answers it; hidden questions are not shown at all.
TEST_F(ConfigureTest, PromptsWithoutATerminalNameTheFlag) {
  const std::string url = fake.URL();
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"configure"},
       "organization URL: \nError: unable to read the organization URL: standard input is not a terminal (use --url)\n"},
      {{"configure", "-i", url},
       "Error: unable to read the access token: standard input is not a terminal (use --access-token, or --username "
       "and --password)\n"},
      {{"configure", "-i", url, "-p", "pw"},
       "username: \nError: unable to read the username: standard input is not a terminal (use --username)\n"},
      {{"configure", "-i", url, "-u", "alice"},
       "Error: unable to read the password: standard input is not a terminal (use --password)\n"},
  };
  for (const auto& [args, err] : cases) {
    RunResult r = Tarqo(home, args);
    EXPECT_EQ(r.status, 1) << args.size();
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(home.ConfigExists());
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(ConfigureTest, HiddenPromptsOnATerminal) {
  Reply login{200, "{}"};
  login.headers = {{"Set-Cookie", "tarqo_session=abc"}};
  fake.On("POST", "/v1/session", login);
  fake.On("GET", "/v1/session", Reply{200, "{}"});
  RunResult r = TarqoOnPty(home, {"configure", "-i", fake.URL(), "-u", "bob"},
                         {{"password: ", "s3cret\r"}, {"Confirm password: ", "s3cret\r"}});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << r.out;  // never echoed
  EXPECT_NE(home.ReadConfig().find("password: s3cret\n"), std::string::npos);

  RunResult mismatch = TarqoOnPty(home, {"configure", "-i", fake.URL()},
                                {{"access token: ", "a\r"}, {"Confirm access token: ", "b\r"}});
  EXPECT_EQ(mismatch.status, 1);
  EXPECT_NE(mismatch.out.find("Error: inputs do not match\r\n"), std::string::npos) << mismatch.out;

  // Ctrl-D at a question ends the command, naming it.
  RunResult ended = TarqoOnPty(home, {"configure", "-i", fake.URL(), "-u", "bob"},
                               {{"password: ", "s3cret\r"}, {"Confirm password: ", "\x04"}});
  EXPECT_EQ(ended.status, 1);
  EXPECT_NE(ended.out.find("Error: unable to read the password confirmation: the input ended (use --password)"),
            std::string::npos)
      << ended.out;
}

}  // namespace
}  // namespace tarqo::clitest
