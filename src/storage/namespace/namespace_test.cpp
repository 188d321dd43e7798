/*
 * Checks the revision token, log name escaping, draft suffix removal and the catalog, the last
 * through the namespace test double over an in-memory registry. The double's Populate writes logs
 * and catalog, and NewNamespace then takes a view that later writes must not move.
 */
#include "storage/namespace/namespace.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "json/collections.h"
#include "storage/commitlog/mocks/mock_registry.h"
#include "storage/namespace/testing/testing.h"
#include "utils/ferrors/ferrors.h"

namespace tarqo::ns {
namespace {

TEST(Revision, TokenSortsAndKeepsLastSequence) {
  // base64url of [{"l":"a","s":1},{"l":"x","s":2}]
  EXPECT_EQ((Revision{{"x", 2}, {"a", 1}}).String(), "W3sibCI6ImEiLCJzIjoxfSx7ImwiOiJ4IiwicyI6Mn1d");
  // A repeated log stays repeated in the token, but both mentions carry the last sequence, 3.
  EXPECT_EQ((Revision{{"a", 1}, {"a", 3}}).String(), (Revision{{"a", 3}, {"a", 3}}).String());
  EXPECT_EQ(Revision().String(), "W10");
  Revision r{{"a", 1}, {"b", 2}};
  EXPECT_EQ(r.Sequence("b"), 2);
  EXPECT_EQ(r.Sequence("c"), -1);
  EXPECT_EQ(r.Exclude("c"), r);
  EXPECT_EQ(r.Exclude("a"), (Revision{{"b", 2}}));
  EXPECT_TRUE(Revision().Empty());
}

TEST(Escape, TildeFirst) {
  EXPECT_EQ(escape("a~b@c"), "a~0b~2c");
  EXPECT_EQ(escape("@~"), "~2~0");
  EXPECT_EQ(CatalogLog(), "sys/catalog");
}

TEST(RemoveDraftFromPath, WithAndWithoutLegacyDrafts) {
  struct Case {
    bool legacy;
    const char* in;
    const char* want;
  } cases[] = {
      {false, "policies/rules.rego.placeholder", "policies/rules.rego"},
      {false, "policies/rules.placeholder", "policies/rules"},
      {false, "policies/rules.rego", "policies/rules.rego"},
      {false, "policies/.placeholder", "policies/"},
      {false, "a.b/c", "a.b/c"},
      {true, "policies/rules.rego.placeholder", "policies/rules.rego"},
      {true, "policies/rules.rego", "policies/rules"},
      {true, "rules.alice@host", "rules"},
      {true, "a.b/c", "a.b/c"},
  };
  for (const Case& c : cases) {
    // The variable changes between cases within one process, so the expected results depend on the
    // flag being looked up at each call.
    if (c.legacy) setenv("ENABLE_LEGACY_DRAFTS", "true", 1);
    else unsetenv("ENABLE_LEGACY_DRAFTS");
    EXPECT_EQ(RemoveDraftFromPath(Background(), c.in), c.want) << c.in << " legacy=" << c.legacy;
  }
  // The environment belongs to the whole process, so the variable is cleared for tests that run
  // later.
  unsetenv("ENABLE_LEGACY_DRAFTS");
}

TEST(TestingDouble, CatalogLookupsAndSnapshot) {
  auto reg = commitlog::mocks::NewMockRegistry();
  Context ctx;
  // No catalog yet: an empty tree at -1.
  auto empty = *testing::NewNamespace(ctx, reg, "t");
  auto snap = *CatalogSnapshot(ctx, *empty);
  EXPECT_EQ(snap.seq, -1);
  EXPECT_FALSE(snap.data->Resource("catalog"));

  // The three paths become three logs but share one catalog write, so the catalog stands at 0.
  // policies/b has no resources and is still listed.
  ASSERT_FALSE(testing::Populate(ctx, *reg, "t",
                                 {{"policies/a", {"policy", {{"rules.rego", std::string("package a")}}}},
                                  {"policies/b", {"policy", {}}},
                                  {"data/x", {"data", {{"", json::Json(json::NewObject({{"k", json::Float(1)}}))}}}}}));
  auto n = *testing::NewNamespace(ctx, reg, "t");
  EXPECT_EQ(n->Tenant(), "t");
  EXPECT_EQ(n->LookupN(ctx, "policies"), (std::vector<std::string>{"policies/a", "policies/b"}));
  EXPECT_EQ(n->LookupN(ctx, "").size(), 3u);
  LookupResult a = n->Lookup("policies/a");
  EXPECT_TRUE(a.found);
  EXPECT_EQ(a.type, "policy");
  // policies is only a parent of stored paths, so the exact lookup misses it while LookupN finds
  // what lies below.
  EXPECT_FALSE(n->Lookup("policies").found);
  EXPECT_EQ(n->CatalogWithTypes().at("data/x"), "data");
  // The zero time still finds the entry, because NewNamespace already fixed this log at its
  // sequence.
  auto log = *n->Log(ctx, "policies/a", Time());
  EXPECT_EQ(log.data->Resource("rules.rego")->Blob().Value(), "package a");
  EXPECT_TRUE(ferrors::As<NotFoundError>(n->Log(ctx, "nope", Time()).error()));
  EXPECT_EQ(n->Revision().Sequence(CatalogLog()), 0);
  EXPECT_EQ(n->Revision().Sequence("policies/a"), 0);

  // The catalog keeps its other resources and the namespace stays at its revision.
  ASSERT_FALSE(testing::Populate(ctx, *reg, "t", {{"policies/c", {"policy", {}}}}));
  // The second Populate moved the catalog to 1, but n keeps the revision it was built with; only a
  // new namespace sees policies/c.
  EXPECT_EQ(CatalogSnapshot(ctx, *n)->seq, 0);
  auto later = *testing::NewNamespace(ctx, reg, "t");
  EXPECT_EQ(CatalogSnapshot(ctx, *later)->seq, 1);
  EXPECT_EQ(later->LookupN(ctx, "policies").size(), 3u);
}

}  // namespace
}  // namespace tarqo::ns
