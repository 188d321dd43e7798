#include "services/tarqo-cli/cmd/support/generate_debug_bundle/log/log.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "utils/testing/scoped_env.h"
#include "fakes/file_size_limit.h"

namespace tarqo::support::stdlog {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(WorkArea, StagingDirectoryUnderTMPDIRWithItsLogFile) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/stdlog-test-XXXXXX";
  std::string tmp = mkdtemp(tmpl);
  tarqo::testing::ScopedEnv env({{"TMPDIR", tmp + "/"}});
  Print("before");  // standard error only
  ASSERT_FALSE(InitWorkArea());
  EXPECT_EQ(StagingName().rfind("tarqo-support-", 0), 0u);
  EXPECT_NE(StagingName().find_first_of("0123456789", 14), std::string::npos);
  EXPECT_EQ(StagingDir(), tmp + "/" + StagingName());
  struct stat st;
  ASSERT_EQ(stat(StagingDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  Println({"namespace: ", "tarqo-orrim"});
  Print(" done  action: x\n");
  EXPECT_EQ(ReadFile(StagingDir() + "/logs.txt"), "namespace:  tarqo-orrim\n done  action: x\n");
  ASSERT_FALSE(CloseLogFile());
  ASSERT_FALSE(CloseLogFile());
  Print("after");
  EXPECT_EQ(ReadFile(StagingDir() + "/logs.txt"), "namespace:  tarqo-orrim\n done  action: x\n");
  fs::remove_all(tmp);
}

// A line that logs.txt cannot take whole (here the file size limit cuts
// it, as a full disk would) removes the file: the archive never holds a
// cut log. The lines still reach the standard error stream.
TEST(WorkArea, ACutLogFileIsRemoved) {
  char tmpl[] = "/tmp/stdlog-test-XXXXXX";
  std::string tmp = mkdtemp(tmpl);
  tarqo::testing::ScopedEnv env({{"TMPDIR", tmp}});
  ASSERT_FALSE(InitWorkArea());
  const std::string logs = StagingDir() + "/logs.txt";
  Print(std::string(3000, 'a'));
  std::string err;
  {
    fakes::ScopedFileSizeLimit limit(4096);
    ASSERT_TRUE(limit.ok());
    ::testing::internal::CaptureStderr();
    Print(std::string(2000, 'x'));  // logs.txt takes 1096 bytes of it; the capture all
    Print("after");
    err = ::testing::internal::GetCapturedStderr();
  }
  EXPECT_FALSE(std::filesystem::exists(logs));
  EXPECT_EQ(err, std::string(2000, 'x') + "\nfailed to write file \"" + logs + "\": write " + logs + ": file too large\nafter\n");
  EXPECT_FALSE(CloseLogFile());
  std::filesystem::remove_all(tmp);
}

}  // namespace
}  // namespace tarqo::support::stdlog
