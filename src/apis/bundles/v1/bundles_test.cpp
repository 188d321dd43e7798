#include "apis/bundles/v1/bundles.h"

#include <gtest/gtest.h>

#include "apis/testing/golden.h"

namespace tarqo::apis::bundles::v1 {
namespace {

TEST(SBOM, Golden) {
  testing::ExpectGolden(SBOM{}, "sbom_zero");
  testing::ExpectGolden(RepoRoots{}, "repo_roots_zero");
  SBOM s;
  RepoRoots r;
  r.GitCommitPolicyMetadata = {"id1", "https://git.example.com/r.git", "refs/heads/main", "abc123", "policies",
                               *Time::Parse(Time::RFC3339, "2024-04-05T06:07:08+02:00")};
  r.Roots = {"policy/a", "policy/b"};
  s.Origins = {r, RepoRoots{}};
  // The origin's keys stand at the top level of each entry.
  testing::ExpectGolden(s, "sbom_filled");
}

}  // namespace
}  // namespace tarqo::apis::bundles::v1
