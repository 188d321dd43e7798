/*
 * Checks AddUnder against real directories made under /tmp, which each test removes again. One
 * test follows a single root through success, a taken path, an escaping path, a blocked directory
 * and a removed root, so its steps depend on their order. The other lowers the file size limit to
 * make a write fail midway. Most messages are compared whole, so a change of wording in AddUnder
 * shows up here.
 */
#include "services/tarqo-cli/cmd/support/generate_debug_bundle/pack/filesys/filesys.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <filesystem>

#include "fakes/file_size_limit.h"
#include "utils/osfile.h"

namespace tarqo::support::filesys {
namespace {

TEST(Add, MakesTheDirectoriesKeepsEachMemberAndStaysInsideTheRoot) {
  // umask can only be read by setting it, so it is set to 0 and put back at once.
  mode_t mask = umask(0);
  umask(mask);
  char tmpl[] = "/tmp/filesys-test-XXXXXX";
  std::string root = mkdtemp(tmpl);
  ASSERT_FALSE(AddUnder(root, "k8s/logs/pod-1/app.log", "one"));
  // No member replaces another.
  EXPECT_EQ(AddUnder(root, "k8s/logs/pod-1/app.log", "two").Message(),
            "failed to write file \"" + root + "/k8s/logs/pod-1/app.log\": open " + root +
                "/k8s/logs/pod-1/app.log: file exists");
  // The exclusive open fails before a byte is written, so the first contents stay.
  EXPECT_EQ(*ReadFile(root + "/k8s/logs/pod-1/app.log"), "one");
  struct stat st;
  ASSERT_EQ(stat((root + "/k8s/logs").c_str(), &st), 0);
  // The mask clears bits from the requested mode: with 022 a directory stays 0755, with 077 it
  // becomes 0700.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
  ASSERT_EQ(stat((root + "/k8s/logs/pod-1/app.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);

  // Two names down and three steps up end one level above the root, at escape.json beside it.
  Error out = AddUnder(root, "k8s/Service/../../../escape.json", "x");
  ASSERT_TRUE(out);
  // Only the start is compared; the rest is the text of SafeJoin's error.
  EXPECT_EQ(out.Message().rfind("failed to write file \"k8s/Service/../../../escape.json\": ", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(root).parent_path() / "escape.json"));

  ASSERT_FALSE(AddUnder(root, "file", "x"));
  // A regular file stands where a directory is needed, so making the directory fails and no open
  // is tried.
  Error blocked = AddUnder(root, "file/inner.json", "x");
  EXPECT_EQ(blocked.Message(), "failed to create dir \"" + root + "/file\": mkdir " + root + "/file: not a directory");
  std::filesystem::remove_all(root);

  // A removed root (the run was interrupted) is not made again by a late step.
  Error late = AddUnder(root, "k8s/events.json", "x");
  EXPECT_EQ(late.Message(), "failed to create dir \"" + root + "/k8s\": stat " + root + ": no such file or directory");
  EXPECT_FALSE(std::filesystem::exists(root));
}

// A write cut short (here by the file size limit, as a full disk cuts it)
// leaves no member behind.
TEST(Add, AMemberWhoseWriteFailsIsRemoved) {
  char tmpl[] = "/tmp/filesys-test-XXXXXX";
  std::string root = mkdtemp(tmpl);
  Error big, fits;
  {
    fakes::ScopedFileSizeLimit limit(4096);
    ASSERT_TRUE(limit.ok());
    // At most 4096 of the 10000 bytes fit, so a later pass of the write loop meets the error and
    // the partial file is unlinked.
    big = AddUnder(root, "k8s/logs/p/big.log", std::string(10000, 'x'));
    // The limit counts for each file, so one failed member does not keep the next from being
    // stored.
    fits = AddUnder(root, "k8s/logs/p/small.log", "small");
  }
  EXPECT_EQ(big.Message(), "failed to write file \"" + root + "/k8s/logs/p/big.log\": write " + root +
                               "/k8s/logs/p/big.log: file too large");
  EXPECT_FALSE(std::filesystem::exists(root + "/k8s/logs/p/big.log"));
  EXPECT_FALSE(fits);
  EXPECT_EQ(*ReadFile(root + "/k8s/logs/p/small.log"), "small");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace tarqo::support::filesys
