// Output that tells the truth: a standard output that cannot take the output
// fails the command, numbers keep their value in JSON and YAML, and text
// from the service reaches the terminal escaped.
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
using ::testing::HasSubstr;

// Where the standard output of a run goes.
enum class Stdout {
  Full,              // /dev/full: every write fails for want of space
  Closed,            // no descriptor 1 at all
  GonePipe,          // a pipe whose reader has gone, SIGPIPE ignored
  GonePipeSigpipe,   // the same with SIGPIPE as the shell leaves it
};

struct Outcome {
  std::string err;
  int status = -1;  // the exit status, or minus the signal that ended the run
};

// Runs tarqo with its standard output going to `to`; standard input is /dev/null.
Outcome RunWithStdout(const Home& home, std::vector<std::string> args, Stdout to,
                      const std::map<std::string, std::string>& env, const std::string& cwd = "") {
  Outcome o;
  std::vector<std::string> argv{Binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  int errPipe[2], outPipe[2] = {-1, -1};
  if (pipe(errPipe) != 0) return o;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (to == Stdout::Full) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/full", O_WRONLY, 0);
  } else if (to == Stdout::Closed) {
    posix_spawn_file_actions_addclose(&fa, 1);
  } else {
    if (pipe(outPipe) != 0) return o;
    close(outPipe[0]);  // the reader is gone before anything is written
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    posix_spawn_file_actions_addclose(&fa, outPipe[1]);
  }
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  posix_spawn_file_actions_addclose(&fa, errPipe[0]);
  posix_spawn_file_actions_addclose(&fa, errPipe[1]);
  posix_spawn_file_actions_addchdir_np(&fa, (cwd.empty() ? home.dir() : cwd).c_str());
  // The run inherits an ignored SIGPIPE; the shell's default is restored on request.
  signal(SIGPIPE, SIG_IGN);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (to == Stdout::GonePipeSigpipe) {
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  }
  std::vector<std::string> envs = Environment(home, env);
  auto cargv = CStrings(argv);
  auto cenv = CStrings(envs);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(errPipe[1]);
  if (outPipe[1] >= 0) close(outPipe[1]);
  if (rc != 0) {
    close(errPipe[0]);
    return o;
  }
  char buf[4096];
  for (ssize_t n; (n = read(errPipe[0], buf, sizeof buf)) > 0;) o.err.append(buf, static_cast<size_t>(n));
  close(errPipe[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? -WTERMSIG(st) : -1000;
  return o;
}

class OutputTest : public ::testing::Test {
 protected:
  OutputTest() { home.WriteConfig("token: T0K\n"); }
  std::map<std::string, std::string> Env() const { return {{"TARQO_URL", fake.URL()}, {"TZ", "UTC"}}; }
  RunResult Run(std::vector<std::string> args, const std::string& cwd = "") {
    return Tarqo(home, std::move(args), Env(), "", cwd);
  }
  // A linked project in home/proj.
  std::string Project() {
    std::string dir = home.dir() + "/proj";
    fs::create_directories(dir + "/.tarqo");
    std::ofstream(dir + "/.tarqo/config") << "name: demo\nsystem: S1\n";
    return dir;
  }
  FakeService fake;
  Home home;
};

// ---- output that cannot be written ----

TEST_F(OutputTest, OutputThatCannotBeWrittenFailsTheCommand) {
  fake.On("GET", "/v1/systems", Reply{200, R"({"result":[{"id":"s1","name":"a","type":"envoy"}]})"});
  fake.On("PUT", "/v1/tokens/my-token", Reply{200, R"({"result":"s3cr3t"})"});
  fake.On("GET", "/v1/systems/S1/bundles",
          Reply{200, R"({"result":[{"id":"policy","version":1,"digest":"abcdef01","created_at":"2024-01-05T10:20:30Z"}]})"});
  fake.On("GET", "/v1/systems/S1/bundle-deploy", Reply{200, R"({"result":{"primary":{"id":"policy","version":1}}})"});
  const std::string project = Project();
  struct Case {
    std::vector<std::string> args;
    bool inProject;
  } cases[] = {
      {{"version"}, false},
      {{"version", "-o", "json"}, false},
      {{"version", "-o", "yaml"}, false},
      {{"version", "-o", "jsonpath", "{.version}"}, false},
      {{"env"}, false},
      {{"create", "token", "my-token"}, false},
      {{"get", "systems"}, false},
      {{"get", "systems", "-o", "json"}, false},
      {{"get", "systems", "-o", "yaml"}, false},
      {{"link", "config", "read"}, true},
      {{"link", "bundle", "list"}, true},
  };
  const struct {
    Stdout to;
    const char* name;
    std::string err;
    int status;
  } targets[] = {
      {Stdout::Full, "/dev/full", "Error: writing the output: no space left on device\n", 1},
      {Stdout::Closed, "closed", "Error: writing the output: bad file descriptor\n", 1},
      // A reader that has gone (as "| head" leaves it) ends the output quietly.
      {Stdout::GonePipe, "pipe without reader", "", 0},
  };
  std::map<std::string, std::string> env = Env();
  env["TARQO_TOKEN"] = "T0K";
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    for (const auto& t : targets) {
      Outcome o = RunWithStdout(home, c.args, t.to, env, c.inProject ? project : "");
      EXPECT_EQ(o.err, t.err) << shown << "> " << t.name;
      EXPECT_EQ(o.status, t.status) << shown << "> " << t.name;
    }
    // With SIGPIPE at its default the run may also end by that signal: quietly either way.
    Outcome o = RunWithStdout(home, c.args, Stdout::GonePipeSigpipe, env, c.inProject ? project : "");
    EXPECT_EQ(o.err, "") << shown;
    EXPECT_TRUE(o.status == 0 || o.status == -SIGPIPE) << shown << o.status;
  }
  // The token was created each time, though its secret was lost: the failure says so.
  EXPECT_EQ(fake.RequestsTo("PUT", "/v1/tokens/my-token").size(), 4u);
}

// A file named on the command line that stands for the standard output,
// closed at start: the file would reach the /dev/null that took its place,
// so the command fails as printing does. /dev/null itself is no loss; an
// open standard output gets the file.
TEST_F(OutputTest, AFileNamedForAClosedStandardOutputIsNotLost) {
  const std::string package = TarGz({{"a.rego", File, "package a\n"}});
  fake.On("GET", "/v1/system-types/t:1", Reply{200, package, "application/gzip"});
  fake.On("GET", "/v1/session", Reply{200, "{}"});
  fs::create_symlink("/dev/stdout", home.dir() + "/out-link");
  fs::create_symlink("out-link", home.dir() + "/link-to-link");
  fs::create_directories(home.dir() + "/d");
  fs::create_symlink("/dev", home.dir() + "/d/dev");
  fs::create_symlink("/proc/self/fd", home.dir() + "/fds");
  const std::vector<std::string> names = {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1", "/proc/thread-self/fd/1",
                                          "/dev/fd/../fd/1", "../../dev/stdout", "out-link", "link-to-link",
                                          "d/dev/stdout", "d/dev/fd/1"};
  const std::string closed = "writing the output: bad file descriptor\n";
  for (const std::string& name : names) {
    Outcome o = RunWithStdout(home, {"get", "system-type", "t:1", name}, Stdout::Closed, Env());
    EXPECT_EQ(o.status, 1) << name;
    EXPECT_EQ(o.err, "Error: " + closed) << name;
    o = RunWithStdout(home, {"--config", name, "configure", "-i", fake.URL(), "-t", "T0K"}, Stdout::Closed, Env());
    EXPECT_EQ(o.status, 1) << name;
    EXPECT_EQ(o.err, "Error: failed to create config file: " + closed) << name;
    RunResult r = Run({"get", "system-type", "t:1", name});
    EXPECT_EQ(r.status, 0) << name << r.err;
    EXPECT_EQ(r.out, package) << name;
  }
  // ".." after a link goes up from where the link leads, as the kernel
  // reads the name (configure's file name is made absolute by its text).
  Outcome o = RunWithStdout(home, {"get", "system-type", "t:1", "fds/../fd/1"}, Stdout::Closed, Env());
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: " + closed);
  o = RunWithStdout(home, {"get", "system-type", "t:1", "/dev/null"}, Stdout::Closed, Env());
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  // Names that merely look alike are files as any other.
  for (const std::string name : {"stdout", "fd/1"}) {
    fs::create_directories(home.dir() + "/fd");
    o = RunWithStdout(home, {"get", "system-type", "t:1", name}, Stdout::Closed, Env());
    EXPECT_EQ(o.status, 0) << name << o.err;
    EXPECT_EQ(ReadFile(home.dir() + "/" + name), package) << name;
  }
}

TEST_F(OutputTest, ACommandThatPrintsNothingNeedsNoOutput) {
  // Its messages go to the standard error stream; a closed standard output is no failure.
  fake.On("DELETE", "/v1/tokens/t1", Reply{200, "{}"});
  Outcome o = RunWithStdout(home, {"delete", "token", "t1"}, Stdout::Closed, Env());
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "deleting token \"t1\"\n");
  o = RunWithStdout(home, {"delete", "token", "t1"}, Stdout::Full, Env());
  EXPECT_EQ(o.status, 0);
}

TEST_F(OutputTest, AFailedFlushOfARuleListIsTheCommandsError) {
  fake.On("GET", "/v1/policies", Reply{200, R"({"result":{"library/v1/a":{
    "r1":{"library-snippet":{"title":"One"}},"r2":{"library-snippet":{"title":"Two"}}}}})"});
  Outcome o = RunWithStdout(home, {"get", "rules"}, Stdout::Full, Env());
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: could not output rules data table: writing the output: no space left on device\n");
}

// ---- numbers ----

// Numbers of every kind: one no double holds, integers of ten and seven
// digits, and numbers whose shortest form has an exponent.
constexpr const char* kNumbers = R"("big":1e400,"g":2000000000,"m":1000000,"t":0.0000001,"h":1.5e6,"k":12345678901234567890)";

TEST_F(OutputTest, NumbersKeepTheirValue) {
  const std::string item = std::string(R"({"id":"x1","name":"n",)") + kNumbers + "}";
  fake.On("GET", "/v1/systems", Reply{200, R"({"result":[)" + item + "]}"});
  fake.On("GET", "/v1/tokens", Reply{200, R"({"result":[)" + item + "]}"});
  fake.On("GET", "/v1/users/bob", Reply{200, R"({"result":)" + item + "}"});
  fake.On("POST", "/v1/systems", Reply{200, R"({"result":)" + item + "}"});
  fake.On("POST", "/v1/decisions",
          Reply{200, std::string(R"({"result":{"items":[{"decision_id":"d1","timestamp":"2024-03-05T07:03:09Z",)") +
                         kNumbers + R"(,"columns":[{"key":"n","value":1e400}]}]}})"});
  const std::vector<std::vector<std::string>> commands = {
      {"get", "systems"}, {"get", "tokens"}, {"get", "user", "bob"}, {"get", "decisions"},
      {"create", "system", "-n", "n", "-t", "envoy"},
  };
  // The text the service sent when no double holds the number; YAML in
  // the forms YAML 1.1 readers read back as the same numbers.
  const std::vector<std::string> json = {"\"big\": 1e400", "\"g\": 2000000000", "\"m\": 1000000", "\"t\": 1e-7",
                                         "\"h\": 1500000", "\"k\": 12345678901234567890"};
  const std::vector<std::string> yaml = {"big: 1.0e+400\n", "g: 2000000000\n", "m: 1000000\n", "t: 1.0e-07\n",
                                         "h: 1.5e+06\n", "k: 12345678901234567890\n"};
  // A table shows such a number as it came, not as another.
  RunResult table = Run({"get", "decisions"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_THAT(table.out, HasSubstr("   1e400\n"));
  for (const auto& args : commands) {
    for (const std::string format : {"json", "yaml"}) {
      std::vector<std::string> a = args;
      a.insert(a.end(), {"-o", format});
      RunResult r = Run(a);
      ASSERT_EQ(r.status, 0) << args[1] << " " << format << ": " << r.err;
      for (const std::string& want : format == "json" ? json : yaml) {
        EXPECT_THAT(r.out, HasSubstr(want)) << args[1] << " " << format;
      }
    }
  }
}

// ---- text from the service, escaped ----

TEST_F(OutputTest, ErrorAnswersAreEscapedAndCut) {
  // A page whose 2048th byte falls inside a character: it is cut before it.
  const std::string page = std::string(2047, 'a') + "\xc3\xa9" + std::string(4600000, 'b');
  const struct {
    Reply reply;
    std::string err;
  } cases[] = {
      {Reply{500, "oops \x1b[2J \x1b]0;pwned\x07", "text/plain"},
       "Error: http GET systems request failed: internal error, try again: oops \\x1b[2J \\x1b]0;pwned\\x07\n"},
      {Reply{418, "line one\r\nline \x9b" "two", "text/plain"},
       "Error: http GET systems request failed: unknown error: line one\\r\nline \\x9btwo\n"},
      {Reply{404, R"({"request_id":"r","code":"c","message":"no \u001b[31msystem\nhere"})"},
       "Error: http GET systems request failed: no \\x1b[31msystem\nhere\n"},
      {Reply{502, page, "text/html"},
       "Error: http GET systems request failed: internal error, try again: " + std::string(2047, 'a') +
           "... (cut: the answer has 4602049 bytes)\n"},
  };
  for (const auto& c : cases) {
    fake.On("GET", "/v1/systems", c.reply);
    RunResult r = Run({"get", "systems"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // A refused login answers with a page of its own.
  fake.On("POST", "/v1/session", Reply{503, "down \x1b[2J", "text/plain"});
  Home bare;
  bare.WriteConfig("username: u\npassword: p\n");
  RunResult r = Tarqo(bare, {"get", "systems"}, {{"TARQO_URL", fake.URL()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("down \\x1b[2J\n"));
}

TEST_F(OutputTest, ServiceTextsAreEscapedOnTheTerminal) {
  const std::string evil = "\\u001b[2J\\u001b]0;pwned\\u0007";  // as JSON
  const std::string shown = "\\x1b[2J\\x1b]0;pwned\\x07";        // as escaped
  const std::string shownUpper = "\\x1b[2J\\x1b]0;PWNED\\x07";   // upper-cased, then escaped
  fake.On("GET", "/v1/policies", Reply{200, R"({"result":{"library/v1/a":{"r1":{"library-snippet":{
    "title":"t)" + evil + R"(\u001b[31m","description":"first line\nsecond )" + evil + R"("}}}}})"});
  fake.On("GET", "/v1/systems/s1",
          Reply{200, R"({"result":{"id":"s1","install":{"a":"curl x |\n\tsh )" + evil + R"("}}})"});
  fake.On("POST", "/v1/systems", Reply{200, R"({"result":{"id":"s)" + evil + R"(","name":"n",
    "install":{"a":"helm )" + evil + R"("}}})"});
  fake.On("GET", "/v1/systems/S1/instructions", Reply{200, R"({"result":{"install":[
    {"category":"c)" + evil + R"(","commands":[{"title":"t)" + evil + R"(","action":"run\n)" + evil + R"("}]}]}})"});
  fake.On("POST", "/v1/systems/S1/validate/compliance",
          Reply{200, R"({"result":{"ze)" + evil + R"(ta":{"all":[],"all_count":0}}})"});
  fake.On("POST", "/v1/systems/S1/validate/tests", Reply{200, R"({"result":{"p)" + evil + R"(":{"all":[]}}})"});
  const std::string underline(std::string("ze" + shown + "ta").size(), '=');
  const struct {
    std::vector<std::string> args;
    std::string out;  // a part of the output
  } cases[] = {
      // Upper-cased as written, then escaped: the escapes read as escapes.
      {{"get", "rule", "r1"}, "T" + shownUpper + "\\x1b[31M\nfirst line\nsecond " + shown + "\n\n"},
      {{"get", "system", "s1", "--install"}, "curl x |\n\tsh " + shown + "\n"},
      {{"create", "system", "-n", "n", "-t", "envoy"}, "ID            s" + shown + "\n"},
      {{"create", "system", "-n", "n", "-t", "envoy"}, "AGENT INSTALLATION COMMANDS\nhelm " + shown + "\n"},
      {{"link", "config", "install"}, "C" + shownUpper + "\n\n    # t" + shown + "\n    run\n" + shown + "\n"},
      {{"validate", "compliance", "S1", "--all"}, "\nze" + shown + "ta\n" + underline + "\n\n"},
      {{"validate", "tests", "S1", "--all"}, "\np" + shown + "\n" + std::string(("p" + shown).size(), '=') + "\n\n"},
  };
  const std::string project = Project();
  for (const auto& c : cases) {
    RunResult r = c.args[0] == "link" ? Tarqo(home, c.args, {{"TARQO_URL", fake.URL()}, {"TARQO_TOKEN", "T"}}, "", project)
                                      : Run(c.args);
    EXPECT_EQ(r.status, 0) << c.args[0] << " " << c.args[1] << ": " << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.out)) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << c.args[0] << " " << c.args[1];
  }
  // JSON and YAML keep the texts as they are, in their own notation.
  RunResult json = Run({"get", "rule", "r1", "-o", "json"});
  EXPECT_THAT(json.out, HasSubstr(R"(\u001b[2J)"));
}

// ---- passwords in URLs and controls, wherever the tool writes ----

// A service URL that cannot be used says what is wrong in plain words, with
// its password masked, wherever the URL was given.
TEST_F(OutputTest, ServiceURLsThatCannotBeUsedAreExplainedWithTheirPasswordMasked) {
  const std::string host = "127.0.0.1:" + std::to_string(fake.Port());
  const std::string noUse = ": the organization URL takes no query or fragment";
  const std::string slashed = "parse URL ending in \"@" + host +
                              "/\": net/url: invalid userinfo: \"/\", \"?\" and \"#\" in a user name or password "
                              "must be percent-encoded";
  const struct {
    std::string name;
    std::string url;
    std::string message;
  } forms[] = {
      {"query", "http://bob:S3CRETPW@" + host + "/api?x=1",
       "url http://bob:xxxxx@" + host + "/api?x=1 has the query ?x=1" + noUse},
      {"fragment", "http://bob:S3CRETPW@" + host + "/#top",
       "url http://bob:xxxxx@" + host + "/#top has the fragment #top" + noUse},
      {"no scheme", "bob:S3CRETPW@" + host,
       "no scheme found in url: bob:xxxxx@" + host + " - must include an http scheme (https://)"},
      {"another scheme", "ftp://bob:S3CRETPW@" + host,
       "unsupported scheme \"ftp\" in url: ftp://bob:xxxxx@" + host + " - must be http or https"},
      {"invalid user information", "http://bob:S3CRET^PW@" + host + "/",
       "parse \"http://bob:xxxxx@" + host + "/\": net/url: invalid userinfo"},
      // Passwords holding "/", "?" or "#": nothing before the "@" is quoted.
      {"slash in the password", "http://bob:pa/SECRET@" + host + "/", slashed},
      {"question mark in the password", "http://bob:SEC?RET@" + host + "/", slashed},
      {"hash in the password", "http://bob:SEC#RET@" + host + "/", slashed},
      // A "[" in the user part is the user name's, not an IPv6 host's.
      {"a bracket in the user name", "http://myapp[bot]:SECRET@" + host + "/",
       "parse \"http://myapp[bot]:xxxxx@" + host + "/\": net/url: invalid userinfo"},
      {"a bracketed user name", "http://[a]:SECRET@" + host + "/",
       "parse \"http://[a]:xxxxx@" + host + "/\": net/url: invalid userinfo"},
      // A control character or a tab before a "#" in the password: nothing
      // before the last "@" is quoted.
      {"a control character before a hash", "http://bob:SEC\x01RET#SECRET@" + host + "/",
       "parse URL ending in \"@" + host + "/\": net/url: invalid control character in URL"},
      {"a tab before a hash", "http://bob:SEC\tRET#SECRET@" + host + "/",
       "parse URL ending in \"@" + host + "/\": net/url: invalid control character in URL"},
      // A host that looks like the start of a digest is a host.
      {"no scheme, a digest-like host", "bob:SECRET@sha1:9",
       "no scheme found in url: bob:xxxxx@sha1:9 - must include an http scheme (https://)"},
  };
  const std::string project = Project();
  for (const auto& f : forms) {
    Home bare;
    bare.WriteConfig("token: T0K\n");
    Home filed;
    // Controls written as YAML escapes: the file holds none.
    std::string quoted;
    for (char c : f.url) quoted += c == '\x01' ? "\\x01" : c == '\t' ? "\\t" : std::string(1, c);
    filed.WriteConfig("url: \"" + quoted + "\"\ntoken: T0K\n");
    const struct {
      std::string how;
      RunResult r;
      std::string err;
    } runs[] = {
        {"TARQO_URL", Tarqo(bare, {"get", "systems"}, {{"TARQO_URL", f.url}}), "Error: " + f.message + "\n"},
        {"url in the file", Tarqo(filed, {"get", "systems"}), "Error: " + f.message + "\n"},
        {"link", Tarqo(bare, {"link", "config", "read"}, {{"TARQO_URL", f.url}}, "", project),
         "Error: could not initialize Tarqo Orrim client: " + f.message + "\n"},
        {"configure", Tarqo(bare, {"configure", "-i", f.url, "-t", "T0K"}), "Error: " + f.message + "\n"},
    };
    for (const auto& run : runs) {
      SCOPED_TRACE(f.name + ", " + run.how);
      EXPECT_EQ(run.r.status, 1);
      EXPECT_EQ(run.r.err, run.err);
      EXPECT_EQ(run.r.out, "");
      for (const char* piece : {"SECRET", "CRET", "SEC"}) EXPECT_EQ(run.r.err.find(piece), std::string::npos);
    }
  }
  EXPECT_TRUE(fake.Requests().empty());
}

// Control characters from the service through each printer: tables and
// plain lines escape them whatever the output; JSON and YAML write the C1
// and bidirectional controls in their own escapes; documents asked for
// (-o jsonpath, a new token's secret) keep the service's bytes when piped
// and are escaped on a terminal, as every line there is.
TEST_F(OutputTest, ControlsThroughEachPrinter) {
  const std::string badJSON = R"(\u001b]0;t\u0007\u009b\u202etxt.exe)";
  const std::string raw = "\x1b]0;t\x07\xc2\x9b\xe2\x80\xaetxt.exe";
  const std::string escaped = "\\x1b]0;t\\x07\\u009b\\u202etxt.exe";
  fake.On("GET", "/v1/systems",
          Reply{200, R"({"result":[{"id":"s1","name":"n)" + badJSON + R"(","type":"envoy"}]})"});
  fake.On("GET", "/v1/systems/S1", Reply{200, R"({"result":{"id":"S1","name":"n)" + badJSON + R"("}})"});
  fake.On("PUT", "/v1/tokens/t1", Reply{200, R"({"result":"s)" + badJSON + R"("})"});
  const std::string project = Project();
  const std::map<std::string, std::string> linkEnv = {{"TARQO_URL", fake.URL()}, {"TARQO_TOKEN", "T"}};
  const std::vector<std::string> jsonpath = {"link", "config", "read", "-s", "system", "-o", "jsonpath", "{.name}"};

  // Piped.
  RunResult table = Run({"get", "systems"});
  EXPECT_THAT(table.out, HasSubstr("n" + escaped + "   envoy"));
  RunResult json = Run({"get", "systems", "-o", "json"});
  EXPECT_THAT(json.out, HasSubstr(R"("name": "n)" + badJSON + R"(")"));
  RunResult yaml = Run({"get", "systems", "-o", "yaml"});
  EXPECT_THAT(yaml.out, HasSubstr(R"(name: "n\e]0;t\a\x9B\u202Etxt.exe")"));
  RunResult path = Tarqo(home, jsonpath, linkEnv, "", project);
  EXPECT_EQ(path.out, "n" + raw + "\n");
  RunResult token = Run({"create", "token", "t1"});
  EXPECT_EQ(token.out, "s" + raw + "\n");
  for (const RunResult* r : {&table, &json, &yaml}) {
    EXPECT_EQ(r->status, 0) << r->err;
    for (const char* c : {"\x1b", "\x07", "\xc2\x9b", "\xe2\x80\xae"}) EXPECT_EQ(r->out.find(c), std::string::npos);
  }

  // On a terminal: every line escaped, the documents too.
  const struct {
    std::vector<std::string> args;
    std::string cwd;
    std::string shown;
  } onTerminal[] = {
      {jsonpath, project, "n" + escaped + "\r\n"},
      {{"create", "token", "t1"}, "", "s" + escaped + "\r\n"},
      {{"get", "systems", "-o", "json"}, "", R"("name": "n)" + badJSON + R"(")"},
      {{"get", "systems"}, "", "n" + escaped + "   envoy"},
  };
  for (const auto& c : onTerminal) {
    RunResult r = TarqoOnPty(home, c.args, {}, linkEnv, c.cwd.empty() ? home.dir() : c.cwd);
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr(c.shown));
    for (const char* ch : {"\x1b", "\x07", "\xc2\x9b", "\xe2\x80\xae"}) EXPECT_EQ(r.out.find(ch), std::string::npos);
  }
}

// --debug shows the requests' bodies as every line is shown: a URL's
// password masked, and on a terminal their controls escaped.
TEST_F(OutputTest, DebugLinesOfRequestBodies) {
  fake.On("POST", "/v1/systems", Reply{200, R"({"result":{"id":"s1","name":"n"}})"});
  const std::vector<std::string> args = {"create", "system", "-n", "n\xc2\x9b\xe2\x80\xae http://bob:S3CRETPW@h/",
                                         "-t", "envoy", "--debug"};
  RunResult piped = Run(args);
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_THAT(piped.out, HasSubstr("POST " + fake.URL() + "/v1/systems {"));
  EXPECT_THAT(piped.out, HasSubstr("http://bob:xxxxx@h/"));
  EXPECT_EQ(piped.out.find("S3CRETPW"), std::string::npos);
  RunResult shown = TarqoOnPty(home, args, {}, Env());
  ASSERT_EQ(shown.status, 0) << shown.out;
  EXPECT_THAT(shown.out, HasSubstr("n\\u009b\\u202e http://bob:xxxxx@h/"));
  for (const char* c : {"S3CRETPW", "\xc2\x9b", "\xe2\x80\xae"}) EXPECT_EQ(shown.out.find(c), std::string::npos);
  // The service still got the name as given.
  EXPECT_THAT(fake.RequestsTo("POST", "/v1/systems").at(0).body, HasSubstr("S3CRETPW"));
}

}  // namespace
}  // namespace tarqo::clitest
