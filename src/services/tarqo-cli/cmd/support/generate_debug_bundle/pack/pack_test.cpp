/*
 * Runs TarGZ on real files under /tmp and on device files, and compares what it writes or reports
 * with fixed expectations. The first test builds a tree with nested files, an empty folder, a link
 * and a FIFO, packs it, and reads the archive back for names, types, content, mode and time. The
 * other two check the exact error text for a root that does not exist and for a disk without
 * space.
 */
#include "services/tarqo-cli/cmd/support/generate_debug_bundle/pack/pack.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli/archive.h"

namespace tarqo::support::pack {
namespace {

namespace fs = std::filesystem;

TEST(TarGZ, RegularFilesInWalkOrderNamedBelowTheRoot) {
  char tmpl[] = "/tmp/pack-test-XXXXXX";
  std::string base = mkdtemp(tmpl);
  // The root's path repeats below it: only its leading occurrence goes.
  std::string root = base + "/stage";
  // With root /tmp/x/stage this makes /tmp/x/stage/tmp/x/stage, so a name built by removing each
  // occurrence of the root would lose part of the path of deep.txt.
  std::string inner = root + root;
  fs::create_directories(inner);
  fs::create_directories(root + "/k8s/Service");
  fs::create_directories(root + "/empty");
  std::ofstream(root + "/logs.txt") << "log line\n";
  std::ofstream(root + "/k8s/version.json") << "\"1.29+\"";
  std::ofstream(root + "/k8s/Service/web.json") << "{}";
  std::ofstream(inner + "/deep.txt") << "deep";
  // The set-user-ID bit must survive along with the nine rwx bits.
  chmod((root + "/k8s/version.json").c_str(), 04750);
  fs::create_symlink(root + "/logs.txt", root + "/link");
  ASSERT_EQ(mkfifo((root + "/pipe").c_str(), 0600), 0);
  // The access time is left alone. The modification time lies 0.6 s past 1700000000, so rounding
  // gives 1700000001 where cutting off would give 1700000000.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 600000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, (root + "/logs.txt").c_str(), times, 0), 0);

  std::string out = base + "/out.tar.gz";
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_FALSE(TarGZ(root, fd));
  ::close(fd);

  auto entries = clitest::ListTarGz(clitest::ReadFile(out));
  std::vector<std::string> names;
  for (const auto& e : entries) {
    names.push_back(e.name);
    EXPECT_EQ(e.type, clitest::File) << e.name;
  }
  std::string rel = root.substr(1);
  EXPECT_EQ(names, (std::vector<std::string>{"k8s/Service/web.json", "k8s/version.json", "logs.txt",
                                             rel + "/deep.txt"}));
  EXPECT_EQ(entries[1].data, "\"1.29+\"");
  EXPECT_EQ(entries[1].mode, 04750);
  EXPECT_EQ(entries[2].mtime, 1700000001);  // rounded to the nearest second
  fs::remove_all(base);
}

TEST(TarGZ, AMissingRootIsTheWalkError) {
  int fd = ::open("/dev/null", O_WRONLY);
  Error err = TarGZ("/nonexistent/stage", fd);
  ::close(fd);
  EXPECT_EQ(err.Message(), "lstat /nonexistent/stage: no such file or directory");
}

// A full disk is named as such, not only as libarchive's "Write error".
TEST(TarGZ, AFullDiskGivesTheReason) {
  // /dev/full opens normally and fails writes with ENOSPC, so no real disk has to be filled.
  int fd = ::open("/dev/full", O_WRONLY);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  char tmpl[] = "/tmp/pack-test-XXXXXX";
  std::string root = mkdtemp(tmpl);
  std::ofstream(root + "/logs.txt") << std::string(1 << 20, 'x');
  Error err = TarGZ(root, fd);
  ::close(fd);
  fs::remove_all(root);
  EXPECT_EQ(err.Message(), "Write error: no space left on device");
}

}  // namespace
}  // namespace tarqo::support::pack
