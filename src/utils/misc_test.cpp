/*
 * Checks small utilities: identifiers, path handling, names for time buckets, the build identity,
 * folder lookup under a root, and the removal of paths when a signal ends the run. Much of it
 * compares inputs with expected results, partly in tables. Two tests need another process: the
 * build identity is fixed once per process, and the signal test has to die by the signal. The
 * tests that write to disk put a process ID in the folder name, so that runs side by side don't
 * meet.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "utils/build_info.h"
#include "utils/osfile.h"
#include "utils/paths.h"
#include "utils/remove_on_signal.h"
#include "utils/rolling_resource.h"
#include "utils/testing/fresh_process.h"
#include "utils/uuid.h"
#include "utils/testing/signals.h"

namespace tarqo {
namespace {

TEST(UUID, TextFormAndRandomVersion4) {
  UUID u;
  // Each byte holds its own index, so a swapped or dropped byte would show in the text; the dashes
  // follow bytes 4, 6, 8 and 10.
  for (int i = 0; i < 16; i++) u.bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  EXPECT_EQ(u.String(), "00010203-0405-0607-0809-0a0b0c0d0e0f");
  std::set<std::string> seen;
  for (int i = 0; i < 100; i++) {
    UUID r = MustNewUUID();
    std::string s = r.String();
    EXPECT_EQ(s.size(), 36u);
    // Index 14 opens the third group (8 digits, a dash, 4 digits, a dash come before it) and holds
    // the version.
    EXPECT_EQ(s[14], '4');
    // Index 19 opens the fourth group. The variant fixes its top two bits to binary 10, which
    // leaves the digits 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(UUID, UniqueIDBeginsWithALetter) {
  std::set<char> firsts;
  for (int i = 0; i < 300; i++) {
    std::string id = UniqueID();
    ASSERT_EQ(id.size(), 32u);
    // The cast is needed because std::isdigit is undefined for negative char values other than
    // EOF.
    for (char c : id) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f')) << id;
    EXPECT_TRUE(id[0] >= 'a' && id[0] <= 'f') << id;
    firsts.insert(id[0]);
  }
  // All six letters a to f must turn up. With even draws, the chance that a given letter is
  // missing after 300 is (5/6)^300, about 10^-24, so the check doesn't fail by luck.
  EXPECT_EQ(firsts.size(), 6u);
}

TEST(Paths, CheckPathLengthHoldsTheFileSystemLimits) {
  std::string name255(255, 'n'), name256(256, 'n');
  EXPECT_FALSE(CheckPathLength("/d", "a/" + name255 + "/b"));
  EXPECT_EQ(CheckPathLength("/d", "a/" + name256 + "/b").Message(),
            "a path component of 256 bytes exceeds the file name limit (255 bytes)");
  EXPECT_EQ(CheckPathLength("", name256).Message(),
            "a path component of 256 bytes exceeds the file name limit (255 bytes)");
  // Names of 99 bytes stay far below the limit for one component, so only the length of the whole
  // path can be refused here.
  std::string deep;
  while (deep.size() < 4090) deep += name255.substr(0, 99) + "/";
  deep.resize(4093);  // "/d/" + 4093 bytes: 4,096 with the NUL
  EXPECT_EQ(CheckPathLength("/d", deep).Message(), "a path of 4096 bytes exceeds the path limit (4096 bytes)");
  // Now "/d/" and 4092 bytes make 4095, which passes, while 4096 was refused: the limit of 4096
  // must also hold the closing NUL.
  deep.pop_back();
  EXPECT_FALSE(CheckPathLength("/d", deep));
  EXPECT_FALSE(CheckPathLength("", ""));
}

TEST(Paths, SafeJoinStaysInsideTheBase) {
  // Only the resolved path counts: "../out" leaves the base and comes back, so it is accepted.
  // "../out2/f" resolves to "/data/out2/f", which begins with the text "/data/out" but lies beside
  // that folder, so a bare prefix comparison would wrongly let it through. An absolute part such
  // as "/etc/passwd" is placed below the base, and ".." at the root stays at the root.
  const struct {
    const char* base;
    std::initializer_list<std::string_view> parts;
    const char* want;  // "" when refused
  } cases[] = {
      {"/data/out", {"../../etc/x"}, ""},
      {"/data/out", {"sub/../f"}, "/data/out/f"},
      {"/data/out", {"../out"}, "/data/out"},
      {"/data/out", {"../out2/f"}, ""},
      {"/x/out", {"../out2/x"}, ""},
      {"/data/out/", {"a", "b/", "./c"}, "/data/out/a/b/c"},
      {"/data//out/.", {"/etc/passwd"}, "/data/out/etc/passwd"},
      {"/", {"../etc"}, "/etc"},
      {"rel/dir", {"x"}, "rel/dir/x"},
      {"rel/dir", {"../../x"}, ""},
      {".", {"a/b"}, "a/b"},
      {".", {"../a"}, ""},
      {"", {"a"}, "a"},
  };
  for (const auto& c : cases) {
    auto r = SafeJoin(c.base, c.parts);
    if (*c.want) {
      ASSERT_TRUE(r.ok()) << c.base << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_FALSE(r.ok()) << c.base << " -> " << *r;
    }
  }
  // The message shows the path after its ".." steps are resolved, not the parts as given.
  EXPECT_EQ(SafeJoin("/data/out", {"../../etc/x"}).error().Message(),
            "the destination file path \"/etc/x\" is not within the base directory \"/data/out\"");
}

TEST(Paths, CleanAndJoin) {
  EXPECT_EQ(CleanPath(""), ".");
  // The first ".." cancels "a"; the second has nothing left to cancel and stays, as the path is
  // relative.
  EXPECT_EQ(CleanPath("a/../.."), "..");
  // In a rooted path a leading ".." is dropped, since the root has no parent.
  EXPECT_EQ(CleanPath("/../a//b/./c/.."), "/a/b");
  EXPECT_EQ(CleanPath("../../a"), "../../a");
  EXPECT_EQ(CleanPath("/a/b/../../.."), "/");
  EXPECT_EQ(CleanPath("../x/.."), "..");
  EXPECT_EQ(CleanPath("a//b/./c/"), "a/b/c");
  EXPECT_EQ(JoinPath({"/a/", "", "b//"}), "a/b");
  // Parts that are empty or only slashes vanish, so the result is empty rather than "/" or ".".
  EXPECT_EQ(JoinPath({"", "/", "//"}), "");
  EXPECT_EQ(JoinPath(std::vector<std::string>{"v1", "/systems/", "id"}), "v1/systems/id");
  EXPECT_EQ(JoinNonEmpty(", ", {"a", "", "b"}), "a, b");
}

TEST(RollingResource, NamesAndActiveBuckets) {
  RollingResource r{"p", Hour, 2};
  Time at = Time::DateUTC(2024, 3, 5, 10, 30);
  auto name = [&](int hour) { return r.Name(Time::DateUTC(2024, 3, 5, hour)); };
  // The number in a name is the Unix time divided by the bucket length in whole units, so 10:00
  // and 10:30 share a name.
  EXPECT_EQ(name(10), "p" + std::to_string(Time::DateUTC(2024, 3, 5, 10).Unix() / 3600));
  EXPECT_EQ(r.Name(at), name(10));
  // The 2 keeps two buckets before the current one, and the next bucket is active as well: 8 and
  // 9, then 10, then 11.
  EXPECT_EQ(r.ActiveAt(at), (std::vector<std::string>{name(8), name(9), name(10), name(11)}));
  // Hour 12 is not in the active list, yet it isn't reported; hour 13 below is. Hour 7 is just
  // older than the two kept buckets.
  EXPECT_EQ(r.Nonactive(at, {name(7), name(10), name(12)}), (std::vector<std::string>{name(7)}));
  EXPECT_EQ(r.Nonactive(at, {name(13)}), (std::vector<std::string>{name(13)}));
  // Limited by a window, and newest first when the window runs backwards.
  Time from = Time::DateUTC(2024, 3, 5, 9, 15), to = Time::DateUTC(2024, 3, 5, 10, 5);
  // A bucket that the window only touches counts: 9:15 to 10:05 takes in both 9 and 10.
  EXPECT_EQ(r.ActiveBetween(at, from, to), (std::vector<std::string>{name(9), name(10)}));
  EXPECT_EQ(r.ActiveBetween(at, to, from), (std::vector<std::string>{name(10), name(9)}));
  // Week-long buckets start on Mondays.
  RollingResource week{"w", 7 * 24 * Hour, 0};
  // The Unix epoch fell on a Thursday, so dividing by the week length alone would change names on
  // Thursdays. Monday 00:00 and the following Sunday 23:00 must share a name, and one second
  // before that Monday must not.
  Time monday = Time::DateUTC(2024, 3, 4), sunday = Time::DateUTC(2024, 3, 10, 23);
  EXPECT_EQ(week.Name(sunday), week.Name(monday));
  EXPECT_NE(week.Name(monday), week.Name(monday.Add(-Second)));
  EXPECT_EQ(FarFuture().Format(Time::RFC3339), "9999-12-31T23:59:59Z");
}

TEST(BuildInfo, CommitIdFromTheBuild) {
  EXPECT_EQ(CliVersion(), "0.13.4");
  // The identity is fixed once per process: checked in a fresh one.
  ::tarqo::testing::InFreshProcess([] {
    // A refused value doesn't use up the single setting: the next call still takes effect.
    EXPECT_EQ(InitBuildIdentity("abc123").Message(), "invalid utils.gitSHA set with linker flags");
    // The 41st character is a 'z', so the check below shows that the identity is cut to its first
    // 40 characters.
    std::string sha(41, 'a');
    sha[40] = 'z';
    EXPECT_FALSE(InitBuildIdentity(sha, "2025-06-02T19:27:53Z"));
    EXPECT_EQ(BuildIdentity(), std::string(40, 'a'));
    EXPECT_EQ(Release(), "2025-06-02T19:27:53Z");
    // A later call reports success but leaves the first identity in place.
    EXPECT_FALSE(InitBuildIdentity(""));  // fixed once
    EXPECT_EQ(BuildIdentity(), std::string(40, 'a'));
  });
}

TEST(OsFile, DirInsideFollowsLinksOnlyWithinTheRoot) {
  namespace fs = std::filesystem;
  fs::path tmp = fs::temp_directory_path() / ("tarqo-dirinside-" + std::to_string(getpid()));
  fs::create_directories(tmp / "root/a/b");
  fs::create_directories(tmp / "out");
  fs::create_directory_symlink(tmp / "out", tmp / "root/away");
  fs::create_directory_symlink(tmp / "root/a", tmp / "root/near");
  const std::string root = (tmp / "root").string();
  // "near" leads to a folder inside the root and is accepted; "away" leads to its neighbour "out"
  // and is refused. "away/new" doesn't exist, but the part that does already lies outside.
  const struct {
    const char* path;
    bool inside;
  } cases[] = {
      {"", true},         {".", true},           {"a/b", true},     {"a/../a/b/", true}, {"near/b", true},
      {"missing/x", true},  // checked as far as it exists
      {"/etc", false},    {"..", false},         {"a/../../out", false}, {"away", false},
      {"away/new", false}, {"near/../../out", false},
  };
  for (const auto& c : cases) {
    std::optional<std::string> dir = DirInside(root, c.path);
    EXPECT_EQ(dir.has_value(), c.inside) << c.path;
  }
  EXPECT_EQ(DirInside(root, "a/b/"), root + "/a/b");
  EXPECT_EQ(DirInside(root, ""), root);
  fs::remove_all(tmp);
}

// A run ended by one of the signals takes the registered paths with it
// (folders whole, files, never through a link) and ends by that signal; a
// released path stays, one an undo releases at the run's end too, and a
// signal ignored from the start stays ignored.
TEST(RemoveOnSignal, RegisteredPathsGoWithTheRun) {
  namespace fs = std::filesystem;
  // The death tests run the program anew, up to their statement: the new
  // run finds the same folder through the environment.
  if (!std::getenv("TARQO_TEST_ONSIGNAL_DIR")) {
    // The new run has another process ID and would otherwise compute a different folder name than
    // the parent checks.
    setenv("TARQO_TEST_ONSIGNAL_DIR",
           (fs::temp_directory_path() / ("tarqo-onsignal-" + std::to_string(getpid()))).c_str(), 1);
  }
  const fs::path tmp = std::getenv("TARQO_TEST_ONSIGNAL_DIR");
  const struct {
    int sig;
    bool hupIgnoredAtStart;  // then SIGHUP first, which changes nothing, and the signal after it
  } cases[] = {{SIGINT, false}, {SIGTERM, false}, {SIGHUP, false}, {SIGPIPE, false}, {SIGTERM, true}};
  // The flag holds for the whole test program, so the old style is kept and put back at the end.
  std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a new run of the program, whose first registration installs
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sig) + (c.hupIgnoredAtStart ? " after an ignored SIGHUP" : ""));
    // The previous round removed part of the tree. The new run of the program also passes through
    // here before it reaches its statement, so the tree is built from nothing each time.
    fs::remove_all(tmp);
    fs::create_directories(tmp / "staging/a/b");
    std::ofstream(tmp / "staging/a/b/f") << "x";
    fs::create_directories(tmp / "outside");
    std::ofstream(tmp / "outside/kept") << "x";
    // Removing staging must delete this link without descending into it; outside/kept shows
    // whether it did.
    fs::create_directory_symlink(tmp / "outside", tmp / "staging/link");
    std::ofstream(tmp / "partial.tmp") << "x";
    std::ofstream(tmp / "released") << "x";
    std::ofstream(tmp / "released by the undo") << "x";
    auto run = [&] {
      tarqo::testing::HandledSignalsAtDefault();
      // Must come before the first RemoveOnSignal, as the first registration installs the handling
      // and has to find SIGHUP already ignored.
      if (c.hupIgnoredAtStart) signal(SIGHUP, SIG_IGN);
      RemoveOnSignal staging((tmp / "staging").string());
      RemoveOnSignal partial((tmp / "partial.tmp").string());
      RemoveOnSignal released((tmp / "released").string());
      released.Release();
      RemoveOnSignal releasedByUndo((tmp / "released by the undo").string());
      // releasedByUndo is still registered when the signal arrives, so its file survives only if
      // the undo runs before that path is removed.
      RemoveOnSignal undo = RemoveOnSignal::Undo([&releasedByUndo] { releasedByUndo.Release(); });
      // The registration goes along with the move: partial.tmp must still be removed although its
      // first holder has given it up.
      RemoveOnSignal moved = std::move(partial);
      // This must return. If SIGHUP ended the run, the check for death by SIGTERM would fail.
      if (c.hupIgnoredAtStart) raise(SIGHUP);
      if (c.sig == SIGPIPE) {
        int fds[2];
        if (pipe(fds) == 0) {
          // With the read end closed, the write below raises SIGPIPE as a real broken pipe does.
          close(fds[0]);
          (void)!write(fds[1], "x", 1);
        }
      } else {
        raise(c.sig);
      }
      // The signal's thread stops: nothing after it runs.
      std::exit(0);
    };
    // run() dies in the child, while the checks below happen in the parent, on what the child left
    // on disk. Reaching std::exit(0) would fail here, as that is no death by signal.
    EXPECT_EXIT(run(), ::testing::KilledBySignal(c.sig), "");
    EXPECT_FALSE(fs::exists(tmp / "staging"));
    EXPECT_FALSE(fs::exists(tmp / "partial.tmp"));
    EXPECT_TRUE(fs::exists(tmp / "released"));
    EXPECT_TRUE(fs::exists(tmp / "released by the undo"));
    EXPECT_TRUE(fs::exists(tmp / "outside/kept"));
  }
  GTEST_FLAG_SET(death_test_style, style);
  fs::remove_all(tmp);
  unsetenv("TARQO_TEST_ONSIGNAL_DIR");
}

}  // namespace
}  // namespace tarqo
