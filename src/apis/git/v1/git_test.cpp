/*
 * Compares the git records with stored JSON, both empty and filled, and checks that reading and
 * writing a time again keeps its offset and fraction.
 */
#include "apis/git/v1/git.h"

#include <gtest/gtest.h>

#include "apis/testing/golden.h"

namespace tarqo::apis::git::v1 {
namespace {

using testing::ExpectGolden;
using testing::Read;
using testing::Text;

TEST(GitRecords, Golden) {
  ExpectGolden(GitCommitPolicyMetadata{}, "commit_metadata_zero");
  ExpectGolden(GitCommitPolicyMetadata{"id1", "https://git.example.com/r.git", "refs/heads/main", "0a1b2c",
                                       "policies/x.rego", *Time::Parse(Time::RFC3339, "2024-03-01T10:20:30.5+02:00")},
               "commit_metadata_filled");

  ExpectGolden(SourceControlConfig{}, "source_control_zero");
  GitRepoConfig repo;
  repo.URL = "https://git.example.com/r.git";
  repo.Reference = "refs/heads/main";
  repo.Credentials = "git-creds";
  repo.Path = "policies";
  ExpectGolden(repo, "repo_https");
  // Cleared so that the second golden text shows a repository with SSH credentials alone.
  repo.Credentials.clear();
  repo.SSHCredentials = v1::SSHCredentials{"ssh-key", "ssh-pass"};
  ExpectGolden(SourceControlConfig{repo}, "source_control_ssh");
}

TEST(GitRecords, TimesKeepTheirOffset) {
  auto m = Read<GitCommitPolicyMetadata>(R"({"timestamp":"2024-03-01T10:20:30.123+05:30"})");
  // The offset is in seconds: +05:30 is 5 * 3600 + 1800 = 19800.
  EXPECT_EQ(m.Timestamp.Offset(), 5 * 3600 + 1800);
  // Keys missing from the input come back as empty strings, since this record leaves none out.
  EXPECT_EQ(Text(m), R"({"id":"","repo":"","ref":"","commit":"","path":"","timestamp":"2024-03-01T10:20:30.123+05:30"})");
  // Unknown keys are ignored; null leaves the origin absent.
  auto s = Read<SourceControlConfig>(R"({"origin":null,"other":1})");
  EXPECT_FALSE(s.Origin);
}

}  // namespace
}  // namespace tarqo::apis::git::v1
