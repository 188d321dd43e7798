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

// A staging folder: swapped in whole on Commit, removed when dropped; the
// next one removes those that no run holds any more, and only those.
TEST_F(ConfinedTest, StagingFoldersAndWhatAKilledRunLeft) {
  const std::string bundle = (dir_ / "bundle").string();
  fs::create_directories(bundle);
  std::ofstream(bundle + "/old.rego") << "old";
  {
    auto stage = fsops::StagingDir::New(bundle);
    ASSERT_TRUE(stage.ok());
    std::ofstream(stage->Path() + "/half.rego") << "half";
  }
  EXPECT_EQ(Names(dir_), std::set<std::string>{"bundle"});

  // What runs ended by SIGKILL left, one run still at work, and the user's own.
  for (const char* left : {".bundle-abcd1234", ".bundle.old-0a1b2c3d"}) {
    fs::create_directories(dir_ / left / "policy");
    std::ofstream(dir_ / left / "policy/x.rego") << "x";
  }
  fs::create_directories(dir_ / ".bundle-mine");
  fs::create_directories(dir_ / "outside");
  fs::create_directory_symlink(dir_ / "outside", dir_ / ".bundle-11112222");
  auto busy = fsops::StagingDir::New(bundle);
  ASSERT_TRUE(busy.ok());
  const std::string busyName = fs::path(busy->Path()).filename().string();

  auto stage = fsops::StagingDir::New(bundle);
  ASSERT_TRUE(stage.ok());
  const std::string stageName = fs::path(stage->Path()).filename().string();
  EXPECT_EQ(Names(dir_),
            (std::set<std::string>{"bundle", ".bundle-mine", ".bundle-11112222", "outside", busyName, stageName}));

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
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"bundle", ".bundle-mine", ".bundle-11112222", "outside", busyName}));
}

}  // namespace
}  // namespace tarqo
