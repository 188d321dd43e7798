#include "utils/open_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "utils/testing/fresh_process.h"

extern char** environ;

namespace tarqo {
namespace {

// What the program prints on its standard output, and how it ended (its
// exit status, or the errno of a start that failed, negated).
std::pair<std::string, int> RunChild(const std::string& file, std::vector<std::string> args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {"", -1000};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = StartChild(&pid, file, argv.data(), environ, fds[1]);
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  if (rc != 0) return {out, -rc};
  int status = 0;
  waitpid(pid, &status, 0);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1000};
}

// The soft limit is raised to the hard one once; a child gets the limit
// the process started with.
TEST(OpenFiles, RaisedAtStartAndGivenBackToChildren) {
  testing::InFreshProcess([] {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < 1024) GTEST_SKIP() << "hard limit below 1024";
    limit.rlim_cur = 512;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    RaiseOpenFileLimit();
    EXPECT_EQ(OpenFileLimit(), static_cast<long>(limit.rlim_max));
    EXPECT_EQ(RunChild("sh", {"sh", "-c", "ulimit -Sn"}), std::make_pair(std::string("512\n"), 0));
    // Once only: a later call keeps what the process has.
    limit.rlim_cur = 700;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    RaiseOpenFileLimit();
    EXPECT_EQ(OpenFileLimit(), 700);
    EXPECT_EQ(RunChild("sh", {"sh", "-c", "ulimit -Sn"}).first, "512\n");
  });
}

// Programs are found as posix_spawnp finds them; the child reads nothing
// from standard input and writes its output where it is told.
TEST(OpenFiles, ChildrenStartAsWithSpawn) {
  EXPECT_EQ(RunChild("sh", {"sh", "-c", "cat; echo done; exit 3"}), std::make_pair(std::string("done\n"), 3));
  EXPECT_EQ(RunChild("/bin/echo", {"echo", "a b"}), std::make_pair(std::string("a b\n"), 0));
  EXPECT_EQ(RunChild("no-such-program-here", {"x"}).second, -ENOENT);
  EXPECT_EQ(RunChild("/no/such/program", {"x"}).second, -ENOENT);
  EXPECT_EQ(RunChild("", {"x"}).second, -ENOENT);
  // A file that may not be run.
  const std::string dir = std::filesystem::temp_directory_path() / ("open-files-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/plain") << "#!/bin/sh\necho no\n";
  chmod((dir + "/plain").c_str(), 0644);
  EXPECT_EQ(RunChild(dir + "/plain", {"plain"}).second, -EACCES);
  std::filesystem::remove_all(dir);
}

// Once every descriptor is in use, the failure says so and names the limit.
TEST(OpenFiles, ExhaustionIsNamed) {
  EXPECT_FALSE(OpenFilesExhausted());
  EXPECT_EQ(NameOpenFilesExhaustion("connect failed"), "connect failed");
  testing::InFreshProcess([] {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<int> held;
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) held.push_back(fd);
    EXPECT_TRUE(OpenFilesExhausted());
    EXPECT_EQ(NameOpenFilesExhaustion("connect failed"),
              "connect failed: too many open files (this process holds all the 64 descriptors its limit allows)");
    for (int fd : held) close(fd);
    EXPECT_FALSE(OpenFilesExhausted());
  });
}

}  // namespace
}  // namespace tarqo
