/*
 * Pins the texts and numbers the helpers give, and drives the prompts through a real
 * pseudo-terminal. The prompt calls run in a forked child, since a failed prompt ends its process;
 * RunOnPty types the keys, collects the screen and reports the exit status. The child prints the
 * returned value behind "ANSWER=", which sets it apart from what the prompt drew. The git test
 * builds a temporary repository through the shell and compares with git's own output.
 */
#include "services/tarqo-cli/cmd/cmdutil/helpers.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "json/decode.h"

namespace tarqo::cmdutil {
namespace {

constexpr int64_t kHour = 3600LL * 1000000000LL;
constexpr int64_t kDay = 24 * kHour;

// Both routes are covered: "90m", "48h" and "0" reach the general parser, the others the y, w and
// d branch, where "1e1d" shows the exponent being read before the unit.
TEST(ParseDuration, Forms) {
  struct Case {
    std::string in;
    int64_t want;
  } cases[] = {
      {"2y", 730 * kDay},   {"1w", 168 * kHour}, {"0.5d", 12 * kHour}, {"90m", 90 * 60 * 1000000000LL},
      {"3650d", 87600 * kHour}, {"1.5d", 36 * kHour}, {"48h", 48 * kHour}, {"1e1d", 10 * kDay}, {"0", 0},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d.ok()) << c.in << ": " << d.error().Message();
    EXPECT_EQ(d->Nanoseconds(), c.want) << c.in;
  }
  // The same message comes from several places: "-1d" fails on the sign of the result, "-5m" after
  // general parsing, "xd" and "d" in the scan for digits, and "1e400y" by overflowing to infinity.
  for (std::string bad : {"-1d", "-5m", "xd", "d", "1e400y"}) {
    auto d = ParseDuration(bad);
    ASSERT_FALSE(d.ok()) << bad;
    EXPECT_EQ(d.error().Message(), "invalid duration") << bad;
  }
  auto mixed = ParseDuration("1d12h");
  ASSERT_FALSE(mixed.ok());
  EXPECT_EQ(mixed.error().Message(), "time: unknown unit \"d\" in duration \"1d12h\"");
}

// Values equal to a threshold show the smaller unit: one hour prints "1h0m0s", 7 days "7d", and
// 365 days "52w", since 365 / 7 truncates to 52.
TEST(DurationString, Units) {
  struct Case {
    int64_t ns;
    std::string want;
  } cases[] = {
      {kHour, "1h0m0s"},       {2 * kHour, "2h"},        {kDay, "24h"},         {25 * kHour, "1d"},
      {7 * kDay, "7d"},        {365 * kDay, "52w"},      {400 * kDay, "1y"},    {14 * kDay + 1, "2w"},
      {45 * 60 * 1000000000LL, "45m0s"}, {0, "0s"}, {87600 * kHour, "10y"}, {604800LL * 1000000000LL, "7d"},
  };
  for (const auto& c : cases) EXPECT_EQ(Duration(c.ns).String(), c.want) << c.ns;
}

// "soon" keeps its quotes in the cell because the function takes raw JSON text, not a decoded
// value.
TEST(NanosecondsCell, IntegersAndWhatIsNone) {
  const std::pair<std::string, std::string> cases[] = {
      {"1500000", "1.5ms"}, {"0", "0s"}, {"", "0s"}, {"null", "0s"}, {"-2000", "-2µs"}, {"7200000000000", "2h0m0s"},
      {"1.5", "1.5 (not an integer)"}, {"1e3", "1e3 (not an integer)"}, {"\"soon\"", "\"soon\" (not an integer)"},
      {"99999999999999999999", "99999999999999999999 (out of range)"},
  };
  for (const auto& [json, cell] : cases) EXPECT_EQ(NanosecondsCell(json), cell) << json;
}

// A pre-release loses even to a lower release, so "1.0.0" beats "2.0.0-rc.1". In the last case the
// second argument wins, although semantic versioning gives build metadata no precedence.
TEST(VersionCompare, Newer) {
  EXPECT_EQ(VersionCompare("1.2.0", "1.10.0"), "1.10.0");
  EXPECT_EQ(VersionCompare("2.0.0-rc.1", "1.0.0"), "1.0.0");
  EXPECT_EQ(VersionCompare("abc", "1.0.0"), "1.0.0");
  EXPECT_EQ(VersionCompare("1.0.0", "abc"), "1.0.0");
  EXPECT_EQ(VersionCompare("1.0.0", "1.0.0+build"), "1.0.0+build");
}

TEST(Paths, Helpers) {
  EXPECT_EQ(ExtendJsonPath("", "#"), "#");
  EXPECT_EQ(ExtendJsonPath("a.b", "#"), "a.b.#");
  EXPECT_EQ(DecodeWindowsPaths("a/b"), "a/b");
}

TEST(Case, UnicodeLikeGoStrings) {
  // Expected texts from Go's strings.ToUpper and strings.ToLower.
  struct Case {
    std::string in, upper, lower;
  } cases[] = {
      {"Pods: \u00dcberpr\u00fcfung \u00f1", "PODS: \u00dcBERPR\u00dcFUNG \u00d1", "pods: \u00fcberpr\u00fcfung \u00f1"},
      {"\u00df stra\u00dfe", "\u00df STRA\u00dfE", "\u00df stra\u00dfe"},
      {"\u00c9COLE \u03a3", "\u00c9COLE \u03a3", "\u00e9cole \u03c3"},
      {"K\xffx", "K\ufffdX", "k\ufffdx"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToUpper(c.in), c.upper) << c.in;
    EXPECT_EQ(ToLower(c.in), c.lower) << c.in;
  }
}

TEST(GetJSONPath, VersionMap) {
  auto v = json::DecodeText(R"({"version":"0.13.4","build":"dev-1","releaseDate":""})");
  ASSERT_TRUE(v.ok());
  auto out = GetJSONPath(*v, "{.version}");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "0.13.4");
  auto missing = GetJSONPath(*v, "{.nope}");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "executing query for path \"{.nope}\": nope is not found");
  auto broken = GetJSONPath(*v, "{.version");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Message(), "parsing query \"{.version\": unclosed action");
}

TEST(GitCurrentHead, RepositoryAtExactlyTheDirectory) {
  namespace fs = std::filesystem;
  // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/cmdutil-git-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  // Name and email are given with the commit itself, so the test does not depend on the machine's
  // git configuration.
  std::string cmd = "cd " + dir +
                    " && git init -q . && git -c user.name=t -c user.email=t@x commit -q --allow-empty -m one "
                    "&& git rev-parse HEAD > head.txt && mkdir sub";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string want;
  {
    FILE* f = fopen((dir + "/head.txt").c_str(), "r");
    char buf[64] = {};
    ASSERT_NE(fgets(buf, sizeof buf, f), nullptr);
    fclose(f);
    // Only the 40 hex digits are kept; the line that fgets read also holds the newline.
    want = std::string(buf, 40);
  }
  auto head = GitCurrentHead(dir);
  ASSERT_TRUE(head.ok()) << head.error().Message();
  EXPECT_EQ(*head, want);
  // sub lies inside the work tree and is still refused, which shows that parent directories are
  // not searched.
  auto sub = GitCurrentHead(dir + "/sub");
  ASSERT_FALSE(sub.ok());
  EXPECT_EQ(sub.error().Message().rfind("could not open git repository: ", 0), 0u) << sub.error().Message();

  // A fresh repository can be opened but has no commit yet, so the failure now comes from reading
  // HEAD.
  ASSERT_EQ(std::system(("cd " + dir + "/sub && git init -q .").c_str()), 0);
  auto empty = GitCurrentHead(dir + "/sub");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message().rfind("could not get the current git HEAD: ", 0), 0u) << empty.error().Message();
  fs::remove_all(dir);
}

// Runs fn in a child process on a pseudo-terminal, types the keys once the
// prompt shows `ready`, and returns what the terminal showed and the exit status.
struct PtyRun {
  std::string output;
  // -1 stands for a child whose exit has not been collected yet.
  int status = -1;
};

template <class F>
PtyRun RunOnPty(F fn, const std::string& ready, const std::string& keys) {
  PtyRun run;
  int master = -1;
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = 80;
  // Text still buffered here would be copied by the fork and written a second time by the child.
  std::cout << std::flush;
  // The child gets the new terminal as its standard input, output and error, so the prompt finds a
  // terminal there.
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
    std::string answer = fn();
    std::cout << "\nANSWER=" << answer << "\n" << std::flush;
    // _exit skips the exit handlers and static destructors inherited from the test process, and
    // with them the flushing of streams, hence the explicit flush above.
    _exit(0);
  }
  // The first poll waits up to ms and later ones not at all, so a call returns once the terminal
  // is quiet. False means that nothing more can be read.
  auto drain = [&](int ms) {
    pollfd p{master, POLLIN, 0};
    while (poll(&p, 1, ms) > 0) {
      char buf[4096];
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) return false;
      run.output.append(buf, static_cast<size_t>(n));
      ms = 0;
    }
    return true;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (run.output.find(ready) == std::string::npos && std::chrono::steady_clock::now() < deadline) drain(50);
  if (write(master, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) ADD_FAILURE() << "write";
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Output is read while waiting, because a child blocked on a full terminal buffer would not get
  // to its exit.
  while (std::chrono::steady_clock::now() < deadline) {
    if (!drain(50)) break;
    int st;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      // The child may have written between the last read and its exit, so the rest is collected
      // before the loop ends.
      drain(0);
      run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      break;
    }
  }
  // A closed terminal can end the loop before the child was reaped; its status is then collected
  // here.
  if (run.status == -1) {
    int st;
    waitpid(pid, &st, 0);
    run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  close(master);
  return run;
}

TEST(Prompts, SelectionOnATerminal) {
  // beta starts selected, so one press of the down arrow and Enter give gamma. Waiting for
  // "gamma", the last option, holds the keys back until the list is drawn.
  PtyRun run = RunOnPty([] { return PromptGetSelect("Pick one", {"alpha", "beta", "gamma"}, std::nullopt, "beta"); },
                        "gamma", "\x1b[B\r");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("ANSWER=gamma"), std::string::npos) << run.output;

  // The map sorts Custom before Envoy and no default is given, so one step down from the first
  // item picks Envoy, and its value comes back rather than its display text.
  std::map<std::string, std::string> choices{{"Envoy", "template.envoy:2.1"}, {"Custom", "custom"}};
  run = RunOnPty([&] { return PromptGetSelect("Type", {}, choices, ""); }, "Envoy", "\x1b[B\r");
  EXPECT_NE(run.output.find("ANSWER=template.envoy:2.1"), std::string::npos) << run.output;
}

TEST(Prompts, ConfirmationOnATerminal) {
  PtyRun yes = RunOnPty([] { return std::string(PromptGetConfirm("Continue") ? "yes" : "no"); }, "Continue", "y\r");
  EXPECT_NE(yes.output.find("ANSWER=yes"), std::string::npos) << yes.output;
  PtyRun dflt = RunOnPty([] { return std::string(PromptGetConfirm("Continue") ? "yes" : "no"); }, "Continue", "\r");
  EXPECT_NE(dflt.output.find("ANSWER=no"), std::string::npos) << dflt.output;
}

TEST(Prompts, InterruptEndsTheProcess) {
  // The byte \x03 is Ctrl-C. The default "x" must not be taken as the answer then, which the
  // missing "ANSWER=" proves.
  PtyRun run = RunOnPty([] { return PromptGetInput(PromptInput{"Name", nullptr, "x", false, {}, nullptr}); }, "Name",
                        "\x03");
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("Prompt failed: ^C"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("ANSWER="), std::string::npos);
}

}  // namespace
}  // namespace tarqo::cmdutil
