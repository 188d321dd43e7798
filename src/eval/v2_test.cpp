#include <gtest/gtest.h>

#include "eval/internal.h"
#include "eval/test_fixtures.h"
#include "services/policies/v2/controller.h"
#include "services/policies/v2/test_fixture.h"

namespace tarqo::eval {
namespace {

using testing::J;

using testing::kRules;
using testing::kUsers;

// A tenant whose policies live in the versioned store (roots written as
// descriptors, files through the policy store's upsert) and whose data
// lives in legacy logs.
struct Versioned : policies::testing::Store {
  Versioned() {
    ctx = features::WithOverride(ctx, "POLICIES_V2_ENABLED", json::Bool(true));
    ctx = features::WithOverride(ctx, "DATA_FILES", json::Bool(true));
    Put({{"system/policies-v2/migrated", "={}"},
         {"policies/systems/abc/root.json", "={\"read_only\":false,\"sandbox\":true}"},
         {"policies/global/root.json", "={\"read_only\":false}"}});
    controller = policies::NewController(ctx, ns);
  }
  Error Upsert(const std::string& path, const std::map<std::string, std::string>& files,
               const std::string& overlay = "published", const std::string& context = "") {
    apis::policies::v2::PoliciesCommit commit;
    commit.PolicyOverlayID = {overlay, context};
    for (const auto& [k, v] : files) commit.Payload[k].Content = v;
    Error e = controller->Upsert(ctx, path, commit, {});
    if (e) ADD_FAILURE() << e.Message();
    return e;
  }
  void PutData(const std::map<std::string, ns::testing::Entry>& entries) {
    ASSERT_FALSE(ns::testing::Populate(ctx, *reg, "acme", entries));
  }
  std::shared_ptr<ns::Namespace> Legacy() { return *ns::testing::NewNamespace(ctx, reg, "acme"); }

  std::shared_ptr<policies::Controller> controller;
};

TEST(Versioned, SamePolicyAsTheLegacyStore) {
  Versioned v;
  ASSERT_FALSE(v.Upsert("systems/abc", {{"policy/com/rules.rego", kRules}}));
  ASSERT_FALSE(v.Upsert("global", {{"lib/lib.rego", "package global.lib\nok { true }\n"}}));
  v.PutData({{"systems/abc/data", {"data", {{"data.json", std::string(kUsers)}}}}});

  auto ev = NewEvaluator(v.ctx, "systems/abc/policy/com", v.Legacy());
  ASSERT_TRUE(ev.ok()) << ev.error().Message();
  ASSERT_NE(ev->V2PolicyTreeView(), nullptr);
  EXPECT_EQ(ev->String(), "[systems/abc] systems/abc/policy/com");
  Evaluator e = ev->WithDataOverride("systems/abc/extra", json::File(J(R"({"x": 1})")))
                    .WithDataPatch(testing::Ops(R"([{"op": "replace", "path": "/data/limit", "value": 5}])"));
  RegoInput input{J(R"({"user": "alice"})")};
  auto out = e.Compile(v.ctx);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  auto doc = out->Result(v.ctx, &input);
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  ASSERT_TRUE(doc->has_value());
  EXPECT_EQ((*doc)->MarshalJSON(), R"({"allow":true,"extra":{"x":1},"limit":5})");

  Revision rev = out->Revision();
  ASSERT_TRUE(rev.Ns2.has_value());
  ASSERT_EQ(rev.Ns2->size(), 2u) << rev.JSON();
  // "<published revision>-<hash in base 36>", the revision a sequence in
  // base 36 with a tag after a "." or none.
  auto base36 = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz") == std::string_view::npos;
  };
  auto revisionText = [&](std::string_view s) {
    const size_t dot = s.find('.');
    return dot == std::string_view::npos ? base36(s) : base36(s.substr(0, dot)) && base36(s.substr(dot + 1));
  };
  for (const auto& [root, r] : *rev.Ns2) {
    size_t dash = r.rfind('-');
    ASSERT_NE(dash, std::string::npos) << root << " " << r;
    EXPECT_TRUE(revisionText(r.substr(0, dash)) && base36(r.substr(dash + 1))) << root << " " << r;
  }
  EXPECT_TRUE(rev.Ns2->count("systems/abc") && rev.Ns2->count("global")) << rev.JSON();
  // The data log and the catalog are legacy logs; the modules are not.
  std::vector<std::string> logs;
  for (const auto& [l, s] : *rev.Ns1) logs.push_back(l);
  EXPECT_EQ(logs, (std::vector<std::string>{"sys/catalog", "systems/abc/data"}));

  // The hash covers the files read: a patched module of the same key is not read.
  auto m = ParseModule(v.ctx, "systems/abc/policy/com/rules.rego", "package policy.com\nlimit = 1\n", *ev->Sandbox(), false);
  auto patched = ev->WithPatchedModule("systems/abc/policy/com/rules.rego", *m).Compile(v.ctx);
  ASSERT_TRUE(patched.ok()) << patched.error().Message();
  EXPECT_EQ(patched->Revision().Ns2->count("systems/abc"), 0u) << patched->Revision().JSON();
}

TEST(Versioned, LoaderFiles) {
  Versioned v;
  ASSERT_FALSE(v.Upsert("systems/abc", {{"policy/a/a.rego", "package policy.a\nx = data.policy.b.y\n"},
                                        {"policy/b/data.json", R"({"y": 7})"}}));
  // A file of another kind (stored by other means) is ignored.
  v.Put({{"policies/systems/abc/published/master/files/policy/a/notes.md", "# notes"}});
  auto ev = *NewEvaluator(v.ctx, "systems/abc/policy/a/x", v.Legacy());
  auto out = ev.Compile(v.ctx);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ((*out->Result(v.ctx, nullptr))->MarshalJSON(), "7");
  EXPECT_EQ(out->DataNames(), std::vector<std::string>{"systems/abc/policy/b"});
  EXPECT_EQ(out->ModuleNames(), std::vector<std::string>{"systems/abc/policy/a/a.rego"});

  // Overlays the evaluator does not read give the root no published revision.
  ASSERT_FALSE(v.Upsert("systems/abc", {{"policy/d/d.rego", "package policy.d\nz = 1\n"}}, "draft", "dev"));
  // A tree view is one read of the namespace: a new evaluator sees the draft.
  auto draft = NewEvaluator(v.ctx, "systems/abc/policy/a/x", v.Legacy())->WithOverlayTypes({"draft"}).WithOverlayContext("dev").WithQuery(NewPathQuery("systems/abc/policy/d/z", true)).Compile(v.ctx);
  ASSERT_TRUE(draft.ok()) << draft.error().Message();
  EXPECT_EQ((*draft->Result(v.ctx, nullptr))->MarshalJSON(), "1");
  auto r = draft->Revision().Ns2->at("systems/abc");
  EXPECT_EQ(r[0], '-') << r;
}

TEST(Versioned, UndecodableDataFile) {
  Versioned v;
  ASSERT_FALSE(v.Upsert("systems/abc", {{"policy/a/a.rego", "package policy.a\nx = data.policy.b.y\n"}}));
  v.Put({{"policies/systems/abc/published/master/files/policy/b/data.json", "{not json"}});
  auto out = NewEvaluator(v.ctx, "systems/abc/policy/a/x", v.Legacy())->Compile(v.ctx);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error().Message().starts_with("cannot parse systems/abc/policy/b/data.json: ")) << out.error().Message();
}

}  // namespace
}  // namespace tarqo::eval
