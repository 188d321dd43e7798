#include "utils/confined.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "utils/fsops.h"
#include "utils/osfile.h"
#include "utils/testing/signals.h"

namespace tarqo {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The names in a folder, sorted.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class ConfinedTest : public ::testing::Test {
 protected:
  ConfinedTest() {
    tarqo::testing::HandledSignalsAtDefault();  // some tests signal themselves
    char tmpl[] = "/tmp/tarqo-confined-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~ConfinedTest() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Runs fn in a child process where file permissions bind as they bind any
// user (root gives up what passes over them), and returns the message of
// the error it returns.
std::string InChildBoundByPermissions(const std::function<Error()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (geteuid() == 0) {
      __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[2];
      if (syscall(SYS_capget, &hdr, data) != 0) _exit(2);
      for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
      if (syscall(SYS_capset, &hdr, data) != 0) _exit(2);
    }
    std::string msg = fn().Message();
    (void)!write(fds[1], msg.data(), msg.size());
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? out : "child failed";
}

// A destination the user may not write is refused as the shell refuses it,
// and one the disk cannot take (the file size limit here) keeps its old
// content; either way nothing is left beside it.
TEST_F(ConfinedTest, WriteFileThroughKeepsWhatItCannotReplace) {
  const std::string path = (dir_ / "report.json").string();
  struct Case {
    std::string name;
    mode_t mode;
    rlim_t sizeLimit;  // 0: none
    std::string error;
  } cases[] = {
      {"read-only", 0444, 0, "open " + path + ": permission denied"},
      {"owner read only", 0400, 0, "open " + path + ": permission denied"},
      {"full disk", 0644, 1000, "write " + path + ": file too large"},
      {"writable", 0640, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    std::ofstream(path) << "old report\n";
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    std::string got = InChildBoundByPermissions([&] {
      if (c.sizeLimit) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit small {c.sizeLimit, c.sizeLimit};
        setrlimit(RLIMIT_FSIZE, &small);
      }
      return WriteFileThrough(path, std::string(5000, 'n'));
    });
    EXPECT_EQ(got, c.error);
    EXPECT_EQ(Slurp(path), c.error.empty() ? std::string(5000, 'n') : "old report\n");
    EXPECT_EQ(Names(dir_), std::set<std::string>{"report.json"});
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }

  // The same through an open folder, where a link is refused, not followed.
  fs::create_symlink(path, dir_ / "link.json");
  Fd dirfd(open(dir_.c_str(), O_RDONLY | O_DIRECTORY));
  Error err = WriteFileAt(dirfd.get(), dir_.string(), "link.json", "shown", "x");
  EXPECT_EQ(err.Message(), "refusing to write through the symbolic link shown");
  EXPECT_EQ(Slurp(path), std::string(5000, 'n'));
}

// Temporary names never collide, however many are made in one folder, and
// each goes unless it takes its final name.
TEST_F(ConfinedTest, TemporaryFilesNeverCollide) {
  Fd dirfd(open(dir_.c_str(), O_RDONLY | O_DIRECTORY));
  std::vector<TempFile> files;
  for (int i = 0; i < 500; i++) {
    auto t = TempFile::Create(dirfd.get(), dir_.string(), ".tarqo-unpack-", 0644, "f" + std::to_string(i));
    ASSERT_TRUE(t.ok()) << t.error().Message();
    ASSERT_FALSE(t->Write(std::to_string(i)));
    ASSERT_FALSE(t->Close());
    files.push_back(std::move(*t));
  }
  EXPECT_EQ(Names(dir_).size(), 500u);
  ASSERT_FALSE(files[7].Rename(dirfd.get(), "seven"));
  std::ofstream(dir_ / "taken") << "mine";
  auto placed = files[8].RenameIfAbsent(dirfd.get(), "taken");
  ASSERT_TRUE(placed.ok());
  EXPECT_FALSE(*placed);
  placed = files[9].RenameIfAbsent(dirfd.get(), "nine");
  ASSERT_TRUE(placed.ok());
  EXPECT_TRUE(*placed);
  files.clear();
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"nine", "seven", "taken"}));
  EXPECT_EQ(Slurp(dir_ / "seven"), "7");
  EXPECT_EQ(Slurp(dir_ / "taken"), "mine");
}

// The working folder of a staging tree: the folder beside the target that
// holds it, with the mark.
std::string WorkName(const fsops::StagingDir& stage) {
  return fs::path(stage.Path()).parent_path().filename().string();
}

// A staging folder: swapped in whole on Commit, removed when dropped; the
// next one removes those that no run holds any more, and only those: a
// folder without the tool's mark (the user's, or one an earlier version
// left) stays whatever its name.
TEST_F(ConfinedTest, StagingFoldersAndWhatAKilledRunLeft) {
  const std::string bundle = (dir_ / "bundle").string();
  fs::create_directories(bundle);
  std::ofstream(bundle + "/old.rego") << "old";
  {
    auto stage = fsops::StagingDir::New(bundle);
    ASSERT_TRUE(stage.ok());
    EXPECT_EQ(WorkName(*stage).rfind(".bundle.tarqo-staging-", 0), 0u) << stage->Path();
    EXPECT_EQ(fs::path(stage->Path()).filename(), "bundle");
    EXPECT_TRUE(fs::is_empty(stage->Path()));
    EXPECT_TRUE(fs::is_regular_file(fs::path(stage->Path()).parent_path() / fsops::kWorkingFolderMark));
    std::ofstream(stage->Path() + "/half.rego") << "half";
  }
  EXPECT_EQ(Names(dir_), std::set<std::string>{"bundle"});

  // What runs ended by SIGKILL left (made and marked, then let go of as a
  // killed run lets go), one run still at work, and the user's own.
  std::set<std::string> killed;
  for (const char* prefix : {".bundle.tarqo-staging-", ".bundle.tarqo-old-"}) {
    Fd dirfd(open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto left = fsops::MakeLockedIn(dirfd.get(), dir_.string(), prefix, 0755);
    ASSERT_TRUE(left.ok()) << left.error().Message();
    left->onSignal.Release();
    fs::create_directories(dir_ / left->name / "policy");
    std::ofstream(dir_ / left->name / "policy/x.rego") << "x";
    killed.insert(left->name);
  }
  std::set<std::string> users = {
      ".bundle-20240101",                // earlier runs' names are anybody's
      ".bundle.old-snapshot",
      ".bundle-abcd1234",
      ".bundle.old-0a1b2c3d",
      ".bundle.tarqo-staging-abcd1234",  // no mark: the user's, or an earlier version's
      ".bundle.tarqo-old-0a1b2c3d",
      ".bundle.tarqo-staging-mine",      // not a suffix of ours
      ".bundle.tarqo-staging-ABCD1234",
      ".bundle.tarqo-staging-abcd12345",
      ".other.tarqo-staging-abcd1234",   // another folder's
      ".bundle.tarqo-staging-11112222",  // a link
  };
  for (const std::string& name : users) {
    if (name == ".bundle.tarqo-staging-11112222") continue;
    fs::create_directories(dir_ / name);
    std::ofstream(dir_ / name / "mine.rego") << "mine";
  }
  fs::create_directories(dir_ / "outside");
  fs::create_directory_symlink(dir_ / "outside", dir_ / ".bundle.tarqo-staging-11112222");
  // The mark is a regular file: a link of that name marks nothing.
  fs::create_directories(dir_ / ".bundle.tarqo-staging-link0000");
  fs::create_symlink(dir_ / "bundle/old.rego", dir_ / ".bundle.tarqo-staging-link0000" / fsops::kWorkingFolderMark);
  users.insert(".bundle.tarqo-staging-link0000");
  auto busy = fsops::StagingDir::New(bundle);
  ASSERT_TRUE(busy.ok());
  const std::string busyName = WorkName(*busy);

  auto stage = fsops::StagingDir::New(bundle);
  ASSERT_TRUE(stage.ok());
  const std::string stageName = WorkName(*stage);
  for (const std::string& name : killed) EXPECT_FALSE(fs::exists(dir_ / name)) << name;
  std::set<std::string> want = users;
  want.insert({"bundle", "outside", busyName, stageName});
  EXPECT_EQ(Names(dir_), want);
  for (const std::string& name : users) {
    if (name != ".bundle.tarqo-staging-11112222" && name != ".bundle.tarqo-staging-link0000") {
      EXPECT_EQ(Slurp(dir_ / name / "mine.rego"), "mine") << name;
    }
  }

  // Filled from the old tree: a write into the copy never reaches the old one.
  fs::create_directories(bundle + "/policy");
  std::ofstream(bundle + "/policy/p.rego") << "p";
  fs::create_symlink("../outside", bundle + "/away");
  ASSERT_FALSE(fsops::CloneTree(bundle, stage->Path()));
  auto into = ConfinedDir::Open(stage->Path(), LinksBelow::Replace);
  ASSERT_TRUE(into.ok());
  auto policy = into->OpenDir("policy", true);
  ASSERT_TRUE(policy.ok());
  ASSERT_FALSE(WriteFileAt(policy->get(), stage->Path() + "/policy", "p.rego", "p.rego", "new p"));
  auto away = into->OpenDir("away/sub", true);  // the link is replaced by a folder
  ASSERT_TRUE(away.ok());
  EXPECT_EQ(Slurp(bundle + "/policy/p.rego"), "p");
  EXPECT_TRUE(fs::is_empty(dir_ / "outside"));

  ASSERT_FALSE(stage->Commit());
  EXPECT_EQ(Slurp(bundle + "/old.rego"), "old");
  EXPECT_EQ(Slurp(bundle + "/policy/p.rego"), "new p");
  EXPECT_TRUE(fs::is_directory(bundle + "/away/sub"));
  want.erase(stageName);
  EXPECT_EQ(Names(dir_), want);
}

// Where the file system refuses RENAME_EXCHANGE the swap takes two renames:
// whatever stops it between them (a failed rename, a signal, a run killed
// outright and the next run after it), the place holds the old tree or the
// new one, and no working folder is left.
TEST_F(ConfinedTest, ASwapByTwoRenamesKeepsTheOldOrTheNewTree) {
  // The death tests run the program anew, up to their statement: the new
  // run finds the same folder through the environment.
  if (!std::getenv("TARQO_TEST_SWAP_DIR")) setenv("TARQO_TEST_SWAP_DIR", dir_.c_str(), 1);
  const fs::path dir = std::getenv("TARQO_TEST_SWAP_DIR");
  const std::string bundle = (dir / "bundle").string();
  enum Stop { None, FailedRename, Signal, Killed };
  const struct Case {
    const char* name;
    Stop stop;
    int sig;
    const char* left;  // what the bundle then holds
  } cases[] = {
      {"complete", None, 0, "new"},
      {"second rename failed", FailedRename, 0, "old"},
      {"SIGTERM between", Signal, SIGTERM, "old"},
      {"SIGINT between", Signal, SIGINT, "old"},
      {"SIGKILL between, then the next run", Killed, SIGKILL, "old"},
  };
  std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a new run of the program, whose first registration installs
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
    fs::create_directories(bundle + "/policy");
    std::ofstream(bundle + "/policy/p.rego") << "old";
    auto swap = [&] {
      fsops::ReplaceDirTestSeam().noExchange = true;
      auto stage = fsops::StagingDir::New(bundle);
      if (!stage.ok()) return stage.error();
      fs::create_directories(stage->Path() + "/policy");
      std::ofstream(stage->Path() + "/policy/p.rego") << "new";
      fsops::ReplaceDirTestSeam().betweenRenames = [&] {
        // The old tree is aside, the new one not yet in place.
        if (fs::exists(bundle)) std::_Exit(3);
        if (c.stop == FailedRename) fs::rename(stage->Path(), (dir / "gone").string());
        if (c.sig != 0) raise(c.sig);
      };
      Error err = stage->Commit();
      fsops::ReplaceDirTestSeam() = {};
      return err;
    };
    if (c.sig == 0) {
      Error err = swap();
      EXPECT_EQ(static_cast<bool>(err), c.stop == FailedRename) << err.Message();
      fs::remove_all(dir / "gone");
    } else {
      EXPECT_EXIT(swap(), ::testing::KilledBySignal(c.sig), "");
    }
    if (c.stop == Killed) {
      // The place is empty; the next run puts the old tree back first.
      EXPECT_FALSE(fs::exists(bundle));
      auto next = fsops::StagingDir::New(bundle);
      ASSERT_TRUE(next.ok());
      EXPECT_EQ(Names(dir), (std::set<std::string>{"bundle", WorkName(*next)}));
    }
    EXPECT_EQ(Slurp(bundle + "/policy/p.rego"), c.left);
    if (c.stop != Killed) {
      EXPECT_EQ(Names(dir), std::set<std::string>{"bundle"});
    }
  }
  GTEST_FLAG_SET(death_test_style, style);
  unsetenv("TARQO_TEST_SWAP_DIR");
}

// A file put in place keeps what it replaced beside the file it came from
// (exchanged with it, or given a second name or copied there first where a
// file system cannot exchange two names) until it is put back; where there
// was nothing, put back removes it. A folder at the place never moves.
TEST_F(ConfinedTest, PlacedFilesKeepWhatTheyReplace) {
  const struct Mode {
    const char* name;
    bool noExchange, noLink;
    Kept replaced;
    const char* kept;  // where the old file waits
  } modes[] = {
      {"exchanged", false, false, Kept::AtFrom, "new"},
      {"second name", true, false, Kept::Beside, "new~"},
      {"copied", true, true, Kept::Beside, "new~"},
  };
  PlaceFileSeam& seam = PlaceFileTestSeam();
  for (const Mode& m : modes) {
    seam.noExchange = m.noExchange;
    seam.noLink = m.noLink;
    for (bool old : {true, false}) {
      for (bool putBack : {false, true}) {
        SCOPED_TRACE(std::string(m.name) + (old ? ", replacing" : ", adding") + (putBack ? ", put back" : ""));
        fs::remove_all(dir_ / "place");
        fs::remove_all(dir_ / "work");
        fs::create_directories(dir_ / "place");
        fs::create_directories(dir_ / "work");
        if (old) {
          std::ofstream(dir_ / "place/notes.txt") << "mine";
          fs::permissions(dir_ / "place/notes.txt", fs::perms(0600));
        }
        std::ofstream(dir_ / "work/new") << "new";
        Fd place(open((dir_ / "place").c_str(), O_RDONLY | O_DIRECTORY));
        Fd work(open((dir_ / "work").c_str(), O_RDONLY | O_DIRECTORY));
        int recorded = -1;
        auto kept = PlaceFile(work.get(), "new", place.get(), "notes.txt", "shown",
                              [&](Kept k) { recorded = static_cast<int>(k); });
        ASSERT_TRUE(kept.ok()) << kept.error().Message();
        const Kept want = old ? m.replaced : Kept::Nothing;
        EXPECT_EQ(*kept, want);
        EXPECT_EQ(recorded, static_cast<int>(want));
        EXPECT_EQ(Slurp(dir_ / "place/notes.txt"), "new");
        if (old) {
          EXPECT_EQ(Names(dir_ / "work"), std::set<std::string>{m.kept});
          EXPECT_EQ(Slurp(dir_ / "work" / m.kept), "mine");
          EXPECT_EQ(fs::status(dir_ / "work" / m.kept).permissions(), fs::perms(0600));
        } else {
          EXPECT_EQ(Names(dir_ / "work"), std::set<std::string>{});
        }
        if (!putBack) continue;
        Error err = PutBackFile(*kept, work.get(), "new", place.get(), "notes.txt", "shown");
        ASSERT_FALSE(err) << err.Message();
        if (old) {
          EXPECT_EQ(Names(dir_ / "place"), std::set<std::string>{"notes.txt"});
          EXPECT_EQ(Slurp(dir_ / "place/notes.txt"), "mine");
        } else {
          EXPECT_EQ(Names(dir_ / "place"), std::set<std::string>{});
        }
      }
    }

    // A folder made at the place meanwhile stays where it is, with what it
    // holds, and the new file where it was.
    fs::remove_all(dir_ / "place");
    fs::create_directories(dir_ / "place/notes.txt/sub");
    Fd place(open((dir_ / "place").c_str(), O_RDONLY | O_DIRECTORY));
    Fd work(open((dir_ / "work").c_str(), O_RDONLY | O_DIRECTORY));
    std::ofstream(dir_ / "work/new") << "new";
    bool recorded = false;
    auto kept = PlaceFile(work.get(), "new", place.get(), "notes.txt", "shown", [&](Kept) { recorded = true; });
    ASSERT_FALSE(kept.ok()) << m.name;
    EXPECT_EQ(kept.error().Message(), "rename shown: is a directory");
    EXPECT_FALSE(recorded);
    EXPECT_TRUE(fs::is_directory(dir_ / "place/notes.txt/sub"));
    EXPECT_EQ(Names(dir_ / "work"), std::set<std::string>{"new"});
  }
  seam = PlaceFileSeam();
}

// A name or path that holds a NUL is refused by every writer, whose
// system call would read only what comes before it: nothing is written,
// removed or followed.
TEST_F(ConfinedTest, NamesWithANulAreRefused) {
  std::ofstream(dir_ / "notes.txt") << "mine";
  fs::create_directories(dir_ / "outside");
  std::ofstream(dir_ / "outside/secret") << "secret";
  fs::create_symlink("outside/secret", dir_ / "link");
  fs::create_directories(dir_ / "sub");
  const std::string nul("notes.txt\0-1.0.tar.gz", 21);
  const std::string linkNul("link\0x", 6);
  const std::string root = dir_.string();
  Fd dirfd(open(root.c_str(), O_RDONLY | O_DIRECTORY));
  auto confined = ConfinedDir::Open(root, LinksBelow::Replace);
  ASSERT_TRUE(confined.ok());
  auto temp = [&]() -> TempFile {
    auto t = TempFile::Create(dirfd.get(), root, ".tmp-", 0644, "shown");
    EXPECT_TRUE(t.ok());
    EXPECT_FALSE(t->Close());
    return std::move(*t);
  };
  const struct Case {
    const char* name;
    std::function<Error()> call;
    std::string error;
  } cases[] = {
      {"TempFile::Create", [&] { return TempFile::Create(dirfd.get(), root, nul, 0644, "shown").error(); },
       "open shown: invalid argument"},
      {"TempFile::CreateFor", [&] { return TempFile::CreateFor(dirfd.get(), root, nul, 0644, "shown").error(); },
       "open shown: invalid argument"},
      {"TempFile::Rename", [&] { return temp().Rename(dirfd.get(), nul); }, "rename shown: invalid argument"},
      {"TempFile::RenameIfAbsent", [&] { return temp().RenameIfAbsent(dirfd.get(), nul).error(); },
       "rename shown: invalid argument"},
      {"PlaceFile",
       [&] { return PlaceFile(dirfd.get(), temp().name(), dirfd.get(), nul, "shown", [](Kept) {}).error(); },
       "rename shown: invalid argument"},
      {"ConfinedDir::Open",
       [&] { return ConfinedDir::Open(root + std::string("/sub\0x", 6), LinksBelow::Refuse).error(); },
       "open " + root + "/sub"},
      {"ConfinedDir::OpenDir", [&] { return confined->OpenDir(linkNul + "/d", true).error(); },
       "mkdir " + root + "/link"},
      {"ConfinedDir::Below", [&] { return confined->Below(linkNul, LinksBelow::Replace, true).error(); },
       "mkdir " + root + "/link"},
      {"RefuseLinkAt", [&] { return RefuseLinkAt(dirfd.get(), linkNul, "shown"); }, "lstat shown: invalid argument"},
      {"WriteFileAt", [&] { return WriteFileAt(dirfd.get(), root, nul, "shown", "evil"); },
       "open shown: invalid argument"},
      {"WriteFileThrough", [&] { return WriteFileThrough(root + "/" + linkNul, "evil"); }, "open " + root + "/link"},
      {"WriteFileReplacing", [&] { return WriteFileReplacing(root + "/" + nul, "evil", 0644); },
       "open " + root + "/notes.txt"},
      {"ReadRegularFileAt", [&] { return ReadRegularFileAt(dirfd.get(), nul, "shown").error(); },
       "open shown: invalid argument"},
      {"RemoveAllAt", [&] { return fsops::RemoveAllAt(dirfd.get(), nul, "shown"); },
       "unlinkat shown: invalid argument"},
  };
  for (const Case& c : cases) {
    Error err = c.call();
    ASSERT_TRUE(err) << c.name;
    // A path in the message holds the NUL as it came (shown escaped on a terminal).
    EXPECT_EQ(err.Message().substr(0, c.error.size()), c.error) << c.name;
    EXPECT_TRUE(err.Message().ends_with(": invalid argument")) << c.name << ": " << err.Message();
    EXPECT_EQ(Names(dir_), (std::set<std::string>{"link", "notes.txt", "outside", "sub"})) << c.name;
    EXPECT_EQ(Slurp(dir_ / "notes.txt"), "mine") << c.name;
    EXPECT_EQ(Slurp(dir_ / "outside/secret"), "secret") << c.name;
    EXPECT_TRUE(fs::is_empty(dir_ / "sub")) << c.name;
  }
}

}  // namespace
}  // namespace tarqo
