#include "eval/internal/capabilities/capabilities.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tarqo::capabilities {
namespace {

std::shared_ptr<const rego::Capabilities> For(const std::string& v) {
  auto parsed = semver::Parse(v);
  EXPECT_TRUE(parsed.ok()) << v;
  return identifyCapabilities(&*parsed);
}

TEST(Capabilities, ChoiceBelowBetweenAndAboveTheTable) {
  const KeywordIndex* keywords = nullptr;
  const CapabilityTable& table = LoadOpaCapabilities(&keywords);
  ASSERT_GE(table.size(), 3u);
  std::vector<std::pair<semver::Version, std::string>> versions;
  for (const auto& [v, caps] : table) versions.emplace_back(*semver::Parse(v), v);
  std::sort(versions.begin(), versions.end());
  const auto& lowest = versions.front().second;
  const auto& second = versions[1].second;
  const auto& greatest = versions.back().second;

  EXPECT_EQ(identifyCapabilities(nullptr), nullptr);
  EXPECT_EQ(For("0.0.1"), table.at(lowest));                  // below every version
  EXPECT_EQ(For(second), table.at(second));                   // equal to one, not the greatest
  EXPECT_EQ(For(greatest), nullptr);                          // the engine's own set
  EXPECT_EQ(For("99.0.0"), nullptr);

  // A released version missing from the table (its file repeats an earlier
  // one's bytes) gets the greatest table version below it.
  bool checked = false;
  for (const std::string& released : rego::LoadCapabilitiesVersions()) {
    std::string text = released.substr(1);
    auto v = semver::Parse(text);
    if (!v.ok() || table.count(text) || !(*v < versions.back().first)) continue;
    std::string below;
    for (const auto& [tv, t] : versions)
      if (tv < *v) below = t;
    if (below.empty()) continue;
    EXPECT_EQ(For(text), table.at(below)) << text;
    checked = true;
    break;
  }
  EXPECT_TRUE(checked) << "no repeated capability file among the released versions";

  // Every keyword maps to a table version that offers it.
  ASSERT_NE(keywords, nullptr);
  for (const auto& [k, v] : *keywords) {
    ASSERT_TRUE(table.count(v)) << k;
    const auto& kws = table.at(v)->futureKeywords;
    EXPECT_NE(std::find(kws.begin(), kws.end(), k), kws.end()) << k;
  }
}

}  // namespace
}  // namespace tarqo::capabilities
