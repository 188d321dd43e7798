// The create and delete commands against the fake service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/archive.h"
#include "cli/run.h"
#include "fakes/service.h"

namespace tarqo::clitest {
namespace {

namespace fs = std::filesystem;
using fakes::FakeService;
using fakes::Reply;

// Runs the create and delete commands against a fake HTTP service and checks exit status, both
// output streams and the requests that arrived. GoogleTest builds a new fixture for each test, so
// replies and recorded requests never pass from one test to the next. Within a test they pile up,
// so a test registers its reply before the run that needs it, and calls ClearRequests before
// counting requests again on a route it has already used.
class CreateDeleteTest : public ::testing::Test {
 protected:
  // Members are constructed before this body runs, so home is ready to take the file. The one
  // configuration then serves each later Run in the test.
  CreateDeleteTest() { home.WriteConfig("token: T0K\n"); }
  // Points the command at the fake through its environment. Tests that need an unconfigured home
  // or a terminal call Tarqo or TarqoOnPty themselves.
  RunResult Run(std::vector<std::string> args, const std::string& input = "") {
    return Tarqo(home, std::move(args), {{"TARQO_URL", fake.URL()}, {"TZ", "UTC"}}, input);
  }
  FakeService fake;
  Home home;
};

// Each row is run with no configuration at all, so the message alone proves the order: if a login
// came first, its error would replace the one expected here.
TEST_F(CreateDeleteTest, ArgumentChecksComeBeforeTheLogin) {
  Home bare;  // no configuration: a login would fail with another message
  // err holds only the message; the loop adds the "Error: " prefix and the newline, and compares
  // the whole stream, so an extra line fails too.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"create", "system", "extra", "-n", "n", "-t", "t"}, "no arguments expected"},
      {{"create", "token"}, "must supply a valid token id"},
      {{"create", "token", "  "}, "must supply a valid token id"},
      {{"create", "token", "t", "--ttl", "1d12h"}, "invalid TTL"},
      {{"create", "token", "t", "--ttl=-1d"}, "invalid TTL"},
      {{"create", "user"}, "must supply a valid user id"},
      {{"create", "user", " \t"}, "must supply a valid user id"},
      {{"create", "system-type"}, "path is expected"},
      {{"create", "system-type", "a", "b"}, "path is expected"},
      {{"delete", "system"}, "must supply a valid system id"},
      {{"delete", "system", " "}, "must supply a valid system id"},
      {{"delete", "token"}, "must supply a valid token id"},
      {{"delete", "token", "\u00a0\u3000"}, "must supply a valid token id"},  // Unicode white space
      {{"delete", "user", ""}, "must supply a valid user id"},
      {{"delete", "system-type"}, "must supply a valid system type name"},
  };
  for (const auto& c : cases) {
    RunResult r = Tarqo(bare, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CreateDeleteTest, CreateSystem) {
  // The answer lists kubectl before helm and carries a type, while the table below prints helm
  // first and leaves the type out.
  fake.On("POST", "/v1/systems", Reply{200, R"({"result":{"id":"s1","name":"foo","description":"the <foo> cluster",
    "type":"kubernetes","install":{"kubectl":"kubectl apply -f x","helm":"helm install y"}}})"});
  RunResult r = Run({"create", "system", "-n", "foo", "--type", "kubernetes", "-d", "the <foo> cluster"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The warning goes to standard error and the status stays 0, so standard output still holds
  // nothing but the result.
  EXPECT_EQ(r.err,
            "Deprecation Warning: The type \"kubernetes\" is now deprecated. Please use \"--type kubernetes:v2\" "
            "instead.\n\n");
  EXPECT_EQ(r.out,
            "ID            s1\n"
            "NAME          foo\n"
            "DESCRIPTION   the <foo> cluster\n"
            "\n"
            "AGENT INSTALLATION COMMANDS\n"
            "helm install y\n\nkubectl apply -f x\n");
  auto reqs = fake.RequestsTo("POST", "/v1/systems");
  // ASSERT rather than EXPECT, because reqs[0] on an empty vector would be undefined behaviour.
  ASSERT_EQ(reqs.size(), 1u);
  // Angle brackets travel unescaped in the request body, unlike in the JSON output checked further
  // down, and mock_opa_enabled is sent although no flag set it.
  EXPECT_EQ(reqs[0].body,
            "{\"name\":\"foo\",\"description\":\"the <foo> cluster\",\"type\":\"kubernetes\",\"mock_opa_enabled\":false}\n");

  // Also covers the plural command name and the short -t; the v2 type must bring no deprecation
  // warning.
  RunResult v2 = Run({"create", "systems", "-n", "foo", "-t", "kubernetes:v2", "-o", "json"});
  ASSERT_EQ(v2.status, 0) << v2.err;
  EXPECT_EQ(v2.err, "");
  // rfind with position 0 can match only at the start, so a result of 0 means "starts with". The
  // description leads here although the answer puts id first.
  EXPECT_EQ(v2.out.rfind("{\n  \"description\": \"the \\u003cfoo\\u003e cluster\",\n", 0), 0u) << v2.out;

  // Required flags are checked after the login.
  fake.ClearRequests();
  RunResult missing = Run({"create", "system", "-n", "foo"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: required flag(s) \"type\" not set\n");
  EXPECT_TRUE(fake.Requests().empty());
  // The same command also lacks its flags here, yet the configuration error wins, which shows that
  // the login is checked first.
  Home bare;
  EXPECT_EQ(Tarqo(bare, {"create", "system"}).err, "Error: no organization id found; please run `tarqo configure`\n");

  // Registering the route again changes its answer for the runs that follow.
  fake.On("POST", "/v1/systems", Reply{409, ""});
  RunResult exists = Run({"create", "system", "-n", "foo", "-t", "kubernetes:v2"});
  EXPECT_EQ(exists.status, 1);
  EXPECT_EQ(exists.err, "Error: http POST systems request failed: resource already exists\n");
  EXPECT_EQ(exists.out, "");
}

// An answer without an id is no success in any output form: nothing later
// could name the system.
TEST_F(CreateDeleteTest, CreateSystemWithoutAnIdFails) {
  // In turn: id absent, empty, a number, result an array instead of an object, and no result at
  // all.
  for (const char* answer : {R"({"result":{"name":"foo"}})", R"({"result":{"id":"","name":"foo"}})",
                             R"({"result":{"id":7,"name":"foo"}})", R"({"result":[]})", "{}"}) {
    fake.On("POST", "/v1/systems", Reply{200, answer});
    // The empty string stands for a run without -o; the *format test below is false for it, as its
    // first character is the terminator.
    for (const char* format : {"", "json", "yaml"}) {
      std::vector<std::string> args = {"create", "system", "-n", "foo", "-t", "envoy"};
      if (*format) args.insert(args.end(), {"-o", format});
      RunResult r = Run(args);
      EXPECT_EQ(r.status, 1) << answer << " " << format;
      EXPECT_EQ(r.err, "Error: the service sent no id for the new system \"foo\"\n") << answer << " " << format;
      EXPECT_EQ(r.out, "") << answer << " " << format;
    }
  }
}

TEST_F(CreateDeleteTest, CreateToken) {
  fake.On("PUT", "/v1/tokens/ci/deploy", Reply{200, R"({"request_id":"r","result":"s3cr3t-t0k3n"})"});
  // body leaves out the trailing newline, which the comparison adds. A year counts as 365 days, so
  // 2y gives 2 * 365 * 24 = 17520h, and 90m is rewritten as 1h30m0s. Patterns given by flag
  // replace the default ".*"; -p splits at commas and --path adds to the same list, giving three.
  struct Case {
    std::vector<std::string> flags;
    std::string body;
  } cases[] = {
      {{}, R"({"id":"ci/deploy","description":"","ttl":"87600h0m0s","allow_path_patterns":[".*"],"metadata":{}})"},
      {{"--ttl", "2y", "-d", "CI <deploy>"},
       R"({"id":"ci/deploy","description":"CI <deploy>","ttl":"17520h0m0s","allow_path_patterns":[".*"],"metadata":{}})"},
      {{"-l", "36h", "-p", "^/v1/a,^/v1/b", "--path", "^/v1/c"},
       R"({"id":"ci/deploy","description":"","ttl":"36h0m0s","allow_path_patterns":["^/v1/a","^/v1/b","^/v1/c"],"metadata":{}})"},
      {{"--ttl", "90m"},
       R"({"id":"ci/deploy","description":"","ttl":"1h30m0s","allow_path_patterns":[".*"],"metadata":{}})"},
  };
  for (const auto& c : cases) {
    // Drops the recorded requests but not the reply set before the loop, so each row finds exactly
    // one request.
    fake.ClearRequests();
    std::vector<std::string> args{"create", "token", "ci/deploy"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "s3cr3t-t0k3n\n");
    auto reqs = fake.RequestsTo("PUT", "/v1/tokens/ci/deploy");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, c.body + "\n");
  }
  // The token was made but its secret did not come back: nothing to show, an error to say so.
  for (const char* answer : {R"({"request_id":"r"})", R"({"result":""})", R"({"result":null})"}) {
    // A missing, an empty and a null result must all end in the same error.
    fake.On("PUT", "/v1/tokens/ci/deploy", Reply{200, answer});
    RunResult r = Run({"create", "token", "ci/deploy"});
    EXPECT_EQ(r.status, 1) << answer;
    EXPECT_EQ(r.out, "") << answer;
    EXPECT_EQ(r.err,
              "Error: token \"ci/deploy\" was created, but the service sent back no secret: delete it and create it "
              "again\n")
        << answer;
  }
  // An answer of another shape is told in words, not the decoder's.
  fake.On("PUT", "/v1/tokens/ci/deploy", Reply{200, R"({"result":5})"});
  // Unlike null, a number counts as a malformed answer and gets an error about its type, not the
  // one about a missing secret.
  RunResult odd = Run({"create", "token", "ci/deploy"});
  EXPECT_EQ(odd.status, 1);
  EXPECT_EQ(odd.err, "Error: unexpected token answer: \"result\" is the number 5, expected a string\n");
  fake.On("PUT", "/v1/tokens/ci/deploy", Reply{409, ""});
  RunResult exists = Run({"create", "token", "ci/deploy"});
  EXPECT_EQ(exists.status, 1);
  EXPECT_EQ(exists.err, "Error: http PUT tokens request failed: resource already exists\n");
  EXPECT_EQ(exists.out, "");
}

// The command's alias is its own name: the help lists it once.
TEST_F(CreateDeleteTest, CreateTokenHelpListsItsNameOnce) {
  RunResult r = Run({"create", "token", "--help"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The blank lines on both sides are part of the match, so a second alias on that line or below
  // it would fail the test.
  EXPECT_THAT(r.out, ::testing::HasSubstr("\n\nAliases:\n  token\n\n"));
}

TEST_F(CreateDeleteTest, CreateUser) {
  fake.On("PUT", "/v1/users/bob", Reply{200, "{}"});
  // The surplus argument is ignored, and the blanks around the password are trimmed before it is
  // sent.
  RunResult r = Run({"--debug", "create", "user", "bob", "extra", "-p", "  pw<1>  "});
  ASSERT_EQ(r.status, 0) << r.err;
  // The trace hides the password.
  EXPECT_EQ(r.out, "creating user \"bob\"\nPUT " + fake.URL() +
                       "/v1/users/bob {\"enabled\":true,\"password\":\"******\"}\n\n");
  auto reqs = fake.RequestsTo("PUT", "/v1/users/bob");
  ASSERT_EQ(reqs.size(), 1u);
  // Masking touches only the trace: the service still receives the real, trimmed password.
  EXPECT_EQ(reqs[0].body, "{\"enabled\":true,\"password\":\"pw<1>\"}\n");
  // In HTTP this header makes the request conditional on the resource not existing yet, so
  // creating cannot overwrite a user.
  EXPECT_EQ(reqs[0].Header("If-None-Match"), "*");

  fake.On("PUT", "/v1/users/bob", Reply{409, ""});
  RunResult exists = Run({"create", "user", "bob", "-p", "pw"});
  EXPECT_EQ(exists.status, 1);
  // The progress line is printed before the request is answered, so it stays on standard output
  // even when the service refuses.
  EXPECT_EQ(exists.out, "creating user \"bob\"\n");
  EXPECT_EQ(exists.err, "Error: http PUT users request failed: resource already exists\n");

  // A blank password is asked for, hidden, which needs a terminal: without
  // one the question is named with its flag, and not shown.
  RunResult noTTY = Run({"create", "user", "carol", "-p", "  "}, "pw\npw\n");
  EXPECT_EQ(noTTY.status, 1);
  EXPECT_EQ(noTTY.err, "Error: unable to read the password: standard input is not a terminal (use --password)\n");
  // No progress line either: the password is settled before the creation is announced, and the
  // piped lines are not taken as answers.
  EXPECT_EQ(noTTY.out, "");
  EXPECT_TRUE(fake.RequestsTo("PUT", "/v1/users/carol").empty());
}

TEST_F(CreateDeleteTest, CreateUserAsksForThePassword) {
  fake.On("PUT", "/v1/users/carol", Reply{200, "{}"});
  std::map<std::string, std::string> env{{"TARQO_URL", fake.URL()}};
  // Each pair is a prompt to wait for and the keys to type; \r is the Enter key. The typed blanks
  // are trimmed, as with the flag.
  RunResult ok = TarqoOnPty(home, {"create", "user", "carol"},
                            {{"password: ", " s3cret \r"}, {"Confirm password: ", " s3cret \r"}}, env);
  EXPECT_EQ(ok.status, 0) << ok.out;
  // The terminal output would contain the typed text if echo were left on.
  EXPECT_EQ(ok.out.find("s3cret"), std::string::npos) << ok.out;
  auto reqs = fake.RequestsTo("PUT", "/v1/users/carol");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, "{\"enabled\":true,\"password\":\"s3cret\"}\n");

  RunResult mismatch =
      TarqoOnPty(home, {"create", "user", "dave"}, {{"password: ", "a\r"}, {"Confirm password: ", "b\r"}}, env);
  EXPECT_EQ(mismatch.status, 1);
  // On a terminal the error shares one stream with the prompts, so it is searched for in out
  // rather than compared with err.
  EXPECT_NE(mismatch.out.find("Error: inputs do not match"), std::string::npos) << mismatch.out;
  EXPECT_TRUE(fake.RequestsTo("PUT", "/v1/users/dave").empty());
}

constexpr const char* kCreatedType = R"({"result":{"type_name":"template.t:1.0","name":"template.t","title":"T",
  "version":"1.0","apiVersion":"v1","stacks":false,"allowUserContent":true,"package":"https://x/p.tgz"}})";

TEST_F(CreateDeleteTest, CreateSystemTypeFromADirectory) {
  fake.On("POST", "/v1/system-types", Reply{200, kCreatedType});
  // The files are made under an absolute path, but the command gets the relative "mytype", so this
  // relies on the command running in home.dir().
  fs::path dir = home.dir() + "/mytype";
  fs::create_directories(dir / "policies");
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the command reads it.
  std::ofstream(dir / "a.rego") << "package a\n";
  std::ofstream(dir / "policies/p.rego") << "package p\n";
  RunResult r = Run({"create", "system-type", "mytype"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "TYPE NAME            template.t:1.0\n"
            "NAME                 template.t\n"
            "TITLE                T\n"
            "VERSION              1.0\n"
            "API VERSION          v1\n"
            "STACKS               false\n"
            "ALLOW USER CONTENT   true\n"
            "PACKAGE URL          https://x/p.tgz\n");
  auto reqs = fake.RequestsTo("POST", "/v1/system-types");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/gzip");
  EXPECT_FALSE(reqs[0].HasHeader("If-None-Match"));
  std::vector<TarEntry> entries = ListTarGz(reqs[0].body);
  std::vector<std::string> names;
  for (const TarEntry& e : entries) names.push_back(e.name);
  // Names are relative to the packed directory, the root comes first as "./", and directories end
  // in a slash.
  EXPECT_EQ(names, (std::vector<std::string>{"./", "a.rego", "policies/", "policies/p.rego"}));
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[3].data, "package p\n");

  // A file is sent as it is; --new asks the service to refuse an existing type.
  std::ofstream(home.dir() + "/package.tar.gz") << "raw bytes";
  fake.ClearRequests();
  fake.On("POST", "/v1/system-types", Reply{412, "precondition failed"});
  RunResult refused = Run({"create", "system-type", "package.tar.gz", "--new", "-o", "json"});
  EXPECT_EQ(refused.status, 1);
  // A 412 has no wording of its own, unlike 409, so the body of the answer is passed on after
  // "unknown error: ".
  EXPECT_EQ(refused.err, "Error: http POST system-types request failed: unknown error: precondition failed\n");
  reqs = fake.RequestsTo("POST", "/v1/system-types");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, "raw bytes");
  EXPECT_EQ(reqs[0].Header("If-None-Match"), "*");

  fake.On("POST", "/v1/system-types", Reply{200, kCreatedType});
  RunResult json = Run({"create", "system-type", "package.tar.gz", "-o", "json"});
  EXPECT_EQ(json.out.rfind("{\n  \"allowUserContent\": true,\n", 0), 0u) << json.out;

  RunResult missing = Run({"create", "system-type", "nothing"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: stat nothing: no such file or directory\n");

  // Links out of the directory are not followed.
  std::ofstream(home.dir() + "/secret") << "s";
  // Added only now, because the archive listing above expects exactly four entries.
  fs::create_symlink(home.dir() + "/secret", dir / "z.rego");
  fake.ClearRequests();
  RunResult link = Run({"create", "system-type", "mytype"});
  EXPECT_EQ(link.status, 1);
  EXPECT_EQ(link.err, "Error: symbolic link mytype/z.rego leads outside mytype\n");
  // The link is found before anything is sent, so no partial package reaches the service.
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(CreateDeleteTest, DeleteSystem) {
  fake.On("DELETE", "/v1/systems/s1", Reply{200, "{}"});
  RunResult r = Run({"delete", "system", "s1", "ignored"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "system s1 deleted\n");
  // RequestsTo matches on the path alone, while target also keeps the query string.
  EXPECT_EQ(fake.RequestsTo("DELETE", "/v1/systems/s1")[0].target, "/v1/systems/s1?recursive=true");

  // No reply is registered for s2, which the command reports as not found.
  RunResult missing = Run({"delete", "systems", "s2"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "Error: http DELETE systems request failed: resource not found\n");

  // An id never reaches another route.
  fake.ClearRequests();
  RunResult climb = Run({"delete", "system", "../tokens/x"});
  EXPECT_EQ(climb.status, 1);
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Escaping the slashes keeps the whole id in one path segment under systems. The run fails for
  // want of a reply, so the target is what matters here.
  EXPECT_EQ(reqs[0].target, "/v1/systems/..%2Ftokens%2Fx?recursive=true");
  // Two dots hold no slash to escape, so the id is refused outright; the request count stays at
  // the 1 left by the previous run.
  RunResult dots = Run({"delete", "system", ".."});
  EXPECT_EQ(dots.err, "Error: failed to parse DELETE systems URL: invalid path segment \"..\"\n");
  EXPECT_EQ(fake.Requests().size(), 1u);
}

// The progress message differs by kind: tokens report on standard error, users on standard output,
// and system types print nothing.
TEST_F(CreateDeleteTest, DeleteTokenUserAndSystemType) {
  fake.On("DELETE", "/v1/tokens/some/token/id", Reply{200, "{}"});
  RunResult token = Run({"delete", "token", "some/token/id"});
  ASSERT_EQ(token.status, 0) << token.err;
  EXPECT_EQ(token.err, "deleting token \"some/token/id\"\n");
  EXPECT_EQ(token.out, "");

  RunResult noToken = Run({"delete", "tokens", "gone"});
  EXPECT_EQ(noToken.status, 1);
  EXPECT_EQ(noToken.err, "deleting token \"gone\"\nError: http DELETE tokens request failed: resource not found\n");

  fake.On("DELETE", "/v1/users/bob", Reply{200, "{}"});
  RunResult user = Run({"delete", "user", "bob"});
  ASSERT_EQ(user.status, 0) << user.err;
  EXPECT_EQ(user.out, "deleting user \"bob\"\n");
  EXPECT_EQ(user.err, "");

  // A blank name is accepted for a system type, though the other kinds refuse one. The route is
  // registered with plain spaces, while the raw target carries them as %20.
  fake.On("DELETE", "/v1/system-types/  ", Reply{200, "{}"});
  RunResult blank = Run({"delete", "system-type", "  "});
  ASSERT_EQ(blank.status, 0) << blank.err;
  EXPECT_EQ(blank.out, "");
  EXPECT_EQ(fake.RequestsTo("DELETE", "/v1/system-types/  ")[0].target, "/v1/system-types/%20%20");

  RunResult noType = Run({"delete", "system-type", "gone"});
  EXPECT_EQ(noType.status, 1);
  // This error comes without the "http DELETE ... request failed" prefix that the other kinds
  // show.
  EXPECT_EQ(noType.err, "Error: resource not found\n");
}

}  // namespace
}  // namespace tarqo::clitest
