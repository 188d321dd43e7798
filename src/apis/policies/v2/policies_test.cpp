/*
 * Checks the overlay type rules and the JSON forms of the policy store's records. Golden
 * comparisons cover each top-level record empty and filled, with smaller records reached through
 * the ones that hold them. Exact texts and a decode then pin down the cases where absent and empty
 * must stay apart.
 */
#include "apis/policies/v2/policies.h"

#include <gtest/gtest.h>

#include "apis/testing/golden.h"

namespace tarqo::apis::policies::v2 {
namespace {

using testing::ExpectGolden;
using testing::Read;
using testing::Text;

// Sets the creator and creation time only, so the other four metadata keys stay out of the filled
// records.
meta::v2::ObjectMeta Meta() {
  meta::v2::ObjectMeta m;
  m.CreatedBy = "alice";
  m.CreatedAt = *Time::Parse(Time::RFC3339, "2024-01-01T00:00:00Z");
  return m;
}

TEST(OverlayType, ValidateAndRequiresContext) {
  // Streaming the type names the failing one, since all five share this line.
  for (const char* t : {"published", "protected", "review", "draft", "stash"}) EXPECT_TRUE(ValidateOverlayType(t)) << t;
  EXPECT_FALSE(ValidateOverlayType(""));
  EXPECT_FALSE(ValidateOverlayType("Draft"));
  EXPECT_FALSE(RequiresContext("published"));
  EXPECT_FALSE(RequiresContext("protected"));
  EXPECT_TRUE(RequiresContext("draft"));
  EXPECT_TRUE(RequiresContext(""));
  EXPECT_TRUE(RequiresContext("unknown"));
}

TEST(StoreRecords, Golden) {
  ExpectGolden(RootInfo{}, "root_info_zero");
  RootInfo root;
  root.Root.Published = GitConfig{"https://git.example.com/p.git", "creds", "policies", "main", true};
  root.Root.Review = ReviewConfig{"review/{{.Context}}"};
  root.Root.ReadOnly = true;
  root.Root.DefaultContext = "ctx";
  root.Root.Sandbox = true;
  root.Root.PropagatedPathPrefixes = {"lib/"};
  root.Root.Labels = {{"team", "a"}};
  root.Root.NamespaceFilter = {{"include", {"x", "y"}}};
  root.Metadata = Meta();
  ExpectGolden(root, "root_info_filled");

  ExpectGolden(PoliciesCommit{}, "commit_zero");
  PoliciesCommit commit{{"draft", "ctx-1"}, "first", {}};
  // The last value is a present but empty revision, the form for a file that must not exist yet.
  // The next entry is the opposite case: a revision alone, with neither content nor labels, which
  // stands for a deletion.
  commit.Payload["a.rego"] = PolicyFile{"package a\n", std::map<std::string, std::string>{{"k", "v"}}, ""};
  commit.Payload["b.rego"] = PolicyFile{std::nullopt, std::nullopt, "rev-1"};
  ExpectGolden(commit, "commit_filled");

  ExpectGolden(PoliciesPromote{}, "promote_zero");
  // The target's context is empty because "published" is one of the two types that need none.
  ExpectGolden(PoliciesPromote{{"draft", "ctx-1"}, "promote", {{"a.rego", "rev-2"}}, PolicyOverlayID{"published", ""}, true},
               "promote_filled");

  ExpectGolden(PoliciesUnderRoot{}, "under_root_zero");
  PoliciesUnderRoot under;
  MultiVersionFileInfo file;
  file.Published = PolicyFileInfo{"package a\n", {{"k", "v"}}, Meta(), "rev-1"};
  // Unlike the published version, the draft has no labels and no metadata, so both keys drop out.
  file.Draft["ctx-1"] = PolicyFileInfo{"package a\nx := 1\n", {}, std::nullopt, "rev-2"};
  under.Files["a.rego"] = file;
  MultiVersionPackageInfo pkg;
  PackageInfo info;
  info.RegoMetadata.Metadata["title"] = RuleMetadata{json::NewObject({{"title", json::String("A")}}), ""};
  // A default json::Object is absent, so this entry carries its error without any documentation.
  info.RegoMetadata.Rules["allow"]["doc"] = RuleMetadata{json::Object(), "bad annotation"};
  info.Modules["a.rego"] = RegoMetadata{{{"scope", RuleMetadata{json::NewObject({{"scope", json::String("package")}}), ""}}}, {}};
  pkg.Published = info;
  // Present with nothing set, which is a different case from an absent layer.
  pkg.Protected = PackageInfo{};
  pkg.Review["r1"] = info;
  under.Namespace["a"] = pkg;
  ExpectGolden(under, "under_root_filled");
}

TEST(StoreRecords, SpecialForms) {
  // Documentation goes under "value"; a promotion without target writes "to": null.
  EXPECT_EQ(Text(RuleMetadata{json::NewObject({{"title", json::String("t")}}), ""}), R"({"value":{"title":"t"}})");
  EXPECT_EQ(Text(PoliciesPromote{}), R"({"type":"","context":"","message":"","files":{},"to":null,"copy":false})");
  // An absent revision differs from an empty one.
  auto f = Read<PolicyFile>(R"({"content":"","revision":""})");
  // Presence is asserted first because the next line dereferences the revision, which is undefined
  // for an empty optional.
  ASSERT_TRUE(f.Content && f.Revision);
  EXPECT_EQ(*f.Revision, "");
  EXPECT_FALSE(Read<PolicyFile>("{}").Revision);
  // Writing the record back keeps both empty texts, while labels, absent from the input, stays
  // absent.
  EXPECT_EQ(Text(f), R"({"content":"","revision":""})");
}

}  // namespace
}  // namespace tarqo::apis::policies::v2
