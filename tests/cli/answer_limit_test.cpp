// Answers that inflate: a gzip answer of about a megabyte that would inflate
// to a gibibyte ends the command with an error naming the limit, for JSON
// answers as for packages; nothing is written.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/archive.h"
#include "cli/run.h"
#include "fakes/service.h"

namespace tarqo::clitest {
namespace {

namespace fs = std::filesystem;
using fakes::FakeService;
using fakes::Reply;

// A list of users that inflates to `mib` MiB of JSON.
std::string InflatingUsers(size_t mib) {
  std::string chunk;
  while (chunk.size() < (size_t{1} << 20)) chunk += R"({"id":"user","enabled":true,"roles":["viewer"]},)";
  return GzipOfRepeats(R"({"result":[)", chunk, mib, R"({"id":"last"}]})");
}

TEST(AnswerLimitTest, AnAnswerThatInflatesPastTheLimitFails) {
  const std::string gz = InflatingUsers(1024);
  ASSERT_LT(gz.size(), size_t{4} << 20);
  FakeService fake;
  // A content type the fake would not compress a second time.
  Reply users(200, gz, "application/json; charset=utf-8");
  users.headers.emplace_back("Content-Encoding", "gzip");
  fake.On("GET", "/v1/users", users);
  Reply package(200, gz, "application/gzip");
  package.headers.emplace_back("Content-Encoding", "gzip");
  fake.On("GET", "/v1/system-types/template.x:1.0", package);
  Home home;
  home.WriteConfig("organization_id: acme.example.com\ntoken: T0K\n");

  const std::string limit = "the answer is larger than 256 MiB, the most the tool reads of one answer\n";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"get", "users"}, "Error: http GET users request failed: " + limit},
      {{"get", "users", "-o", "json"}, "Error: http GET users request failed: " + limit},
      {{"get", "system-type", "template.x:1.0", "x.tar.gz"}, "Error: http GET system-types request failed: " + limit},
  };
  for (const auto& [args, err] : cases) {
    RunResult r = Tarqo(home, args, {{"TARQO_URL", fake.URL()}});
    EXPECT_EQ(r.status, 1) << args.back();
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(home.dir() + "/x.tar.gz"));
}

// An answer within the limit that needs more memory than the process may
// have: the run ends with "Error: out of memory" and status 1, not an abort.
TEST(AnswerLimitTest, RunningOutOfMemoryIsAnError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime cannot start under a limit of address space";
#endif
  FakeService fake;
  Reply users(200, InflatingUsers(190), "application/json; charset=utf-8");
  users.headers.emplace_back("Content-Encoding", "gzip");
  fake.On("GET", "/v1/users", users);
  Home home;
  home.WriteConfig("organization_id: acme.example.com\ntoken: T0K\n");
  // About 800 MB of address space: enough to read the 190 MiB answer, not
  // to print it.
  RunResult r = Spawn(home, {"/bin/sh", "-c", "ulimit -v 800000 && exec \"$0\" get users -o json", Binary()},
                      {{"TARQO_URL", fake.URL()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: out of memory\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace tarqo::clitest
