/*
 * Pins the JSON form of a repository status record, first for a default value and then for a
 * filled one that is written, read back and written again, and checks the id made from its URL and
 * consumer.
 */
#include "git/status/status.h"

#include <gtest/gtest.h>

#include "apis/testing/golden.h"

namespace tarqo::git::status {
namespace {

TEST(GitStatus, JSONFormAndId) {
  GitStatus s;
  // Empty errors, false sbom and no last change are left out.
  EXPECT_EQ(apis::testing::Text(s),
            R"({"code":"","message":"","timestamp":"0001-01-01T00:00:00Z","repo_url":"","consumer":{"type":"","id":"","reference":"","commit":"","path":""},"head_commit_sha":"","files_synced":[],"previous_timestamp":"0001-01-01T00:00:00Z","duration":""})");
  s.Status.Code = "ok";
  s.RepoURL = "https://git.example.com/r.git";
  s.Consumer = {"systems", "sys1", "refs/heads/main", "", "policies"};
  s.FilesSynced = {"a.rego"};
  s.Errors = {"e1"};
  s.SBOM = true;
  s.LastChange = *Time::Parse(Time::RFC3339, "2024-03-01T10:20:30Z");
  s.Duration = "1s";
  // GitStatus declares no equality operator, so the two texts are compared; a value lost in
  // reading would make them differ.
  auto back = apis::testing::Read<GitStatus>(apis::testing::Text(s));
  EXPECT_EQ(apis::testing::Text(back), apis::testing::Text(s));
  EXPECT_NE(apis::testing::Text(s).find(R"("errors":["e1"],"sbom":true,)"), std::string::npos);
  EXPECT_EQ(s.Id(), "https://git.example.com/r.git/systems/sys1");
}

}  // namespace
}  // namespace tarqo::git::status
