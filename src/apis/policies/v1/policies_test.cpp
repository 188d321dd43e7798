/*
 * Compares empty and filled policy sets and rule counts with their golden JSON records.
 */
#include "apis/policies/v1/policies.h"

#include <gtest/gtest.h>

#include "apis/testing/golden.h"

namespace tarqo::apis::policies::v1 {
namespace {

using testing::ExpectGolden;

TEST(PoliciesRecords, Golden) {
  ExpectGolden(Policies{}, "policies_zero");
  Policies p;
  p.Language = "rego";
  // Given out of order on purpose: std::map sorts its keys, so a.rego comes first.
  p.Modules = {{"b.rego", "package b\n"}, {"a.rego", "package a\n\nallow := true\n"}};
  p.Packages = {"a", "b"};
  p.Metadata = meta::v1::ObjectMeta{};
  p.Metadata->CreatedBy = "alice";
  p.Metadata->CreatedAt = *Time::Parse(Time::RFC3339, "2024-01-01T12:00:00.25-05:00");
  ExpectGolden(p, "policies_filled");
  ExpectGolden(RuleCounts{}, "rule_counts_zero");
  // Nine different values expose a key bound to the wrong field. They are no real tally: 1 to 8
  // add up to 36, not 9.
  ExpectGolden(RuleCounts{9, 1, 2, 3, 4, 5, 6, 7, 8}, "rule_counts_filled");
}

}  // namespace
}  // namespace tarqo::apis::policies::v1
