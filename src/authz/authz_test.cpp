/*
 * Checks the answers of the free function Allowed, of the model extracted from a context and of
 * Evaluator itself. A false Error means allowed, so EXPECT_FALSE(Allowed(...)) asserts a grant.
 * The helpers build the two halves of a question: a context with tenant and principal, and a
 * tenant runtime with a small policy and its role bindings. Allowed finds the evaluator through
 * SetEvaluator, which is state shared by the whole process, so the fixture removes it after each
 * test.
 */
#include "authz/authz.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "authz/runtime/runtime.h"
#include "fakes/service.h"
#include "features/flag.h"
#include "http/errors.h"
#include "log/testing/capture.h"
#include "security/testing/principal.h"
#include "types/types.h"
#include "utils/ferrors/ferrors.h"

namespace tarqo::authz {
namespace {

using runtime::RoleBindingConfig;
using runtime::Subject;

Context Enforced(Context ctx = Background()) {
  return features::WithOverride(ctx, "AUTHZ_V2_ENFORCEMENT_ENABLED", json::Bool(true));
}

// Name and user are equal, so SubjectsFromPrincipal yields a subject of kind user; differing ones
// would yield a token, which the bindings of Owner don't match.
Context Caller(const std::string& tenant, const std::string& user) {
  return security::WithPrincipal(types::WithTenant(Enforced(), tenant), security::NewPrincipal(user, user));
}

RoleBindingConfig Owner(const std::string& system, const std::string& user) {
  RoleBindingConfig b;
  b.RoleBindingParameters.ResourceFilter = {"system", system};
  b.RoleBindingParameters.RoleId = "owner";
  b.RoleBindingParameters.Subjects = {Subject{"user", user, std::nullopt}};
  return b;
}

// Cache size 0 turns the cache off, so every question reaches the policy. ReleaseInitializing
// comes after the bindings are set: until it runs, Bindings waits for the signal or the end of the
// context.
std::shared_ptr<runtime::TenantRuntime> Runtime(std::vector<RoleBindingConfig> bindings) {
  auto rt = std::make_shared<runtime::TenantRuntime>("t1", nullptr, 0);
  // The rule has no default, so without an owner role allow is undefined; TenantRuntime::Eval
  // reads an empty result as false.
  auto pq = runtime::PrepareQuery({{"authz.rego", "package authz\nallow { input.role_ids[_] == \"owner\" }\n"}});
  EXPECT_TRUE(pq.ok()) << pq.error().Message();
  rt->SetQuery(*pq);
  rt->SetRoleBindings(std::move(bindings));
  rt->ReleaseInitializing();
  return rt;
}

const APIDescriptor kUpdateAbc = actions::Update("systems").WithID("abc");

// All the conditions must hold, so that other failures, such as a tenant without a runtime, don't
// pass for a denial.
bool IsDenial(const Error& err) {
  const auto* e = ferrors::As<http::HttpError>(err);
  return err.SameAs(ErrNotAuthorized()) && e && e->Status() == 403 && err.Message() == "Forbidden: not authorized";
}

class GateTest : public ::testing::Test {
 protected:
  void TearDown() override { SetEvaluator(nullptr); }
};

TEST_F(GateTest, WithoutEnforcementEverythingIsAllowedQuietly) {
  log::ScopedCapture logs(log::kDebug);
  EXPECT_FALSE(Allowed(Background(), kUpdateAbc));
  SetEvaluator(std::make_shared<Evaluator>());
  // The evaluator has no runtime for this tenant; the grant shows that it isn't asked while the
  // flag is off.
  EXPECT_FALSE(Allowed(types::WithTenant(Background(), "nobody"), kUpdateAbc));
  EXPECT_EQ(logs->Lines(), std::vector<std::string>{});
}

TEST_F(GateTest, EnforcedRequestsThatCannotBeAnsweredAreDenied) {
  log::ScopedCapture logs(log::kInfo);
  EXPECT_TRUE(IsDenial(Allowed(Caller("t1", "alice"), kUpdateAbc)));
  EXPECT_TRUE(IsDenial(Allowed(Caller("t1", "alice"), kUpdateAbc)));
  EXPECT_EQ(logs->Matching("Authz service not started").size(), 2u);

  auto e = std::make_shared<Evaluator>();
  e->SetRuntime("t1", Runtime({Owner("abc", "alice")}));
  SetEvaluator(e);
  EXPECT_FALSE(Allowed(Caller("t1", "alice"), kUpdateAbc));
  // The same grant is in place, but this context has no principal and the next has no tenant; each
  // gap alone is a denial.
  EXPECT_TRUE(IsDenial(Allowed(types::WithTenant(Enforced(), "t1"), kUpdateAbc)));
  EXPECT_TRUE(IsDenial(Allowed(security::WithPrincipal(Enforced(), security::NewPrincipal("alice", "alice")),
                               kUpdateAbc)));
}

TEST_F(GateTest, TheDefaultModelAsksTheTenantsRuntime) {
  auto e = std::make_shared<Evaluator>();
  e->SetRuntime("t1", Runtime({Owner("abc", "alice")}));
  SetEvaluator(e);
  // Trimmed and lowercased to "alice" before the bindings are matched.
  EXPECT_FALSE(Allowed(Caller("t1", " Alice "), kUpdateAbc));
  EXPECT_TRUE(IsDenial(Allowed(Caller("t1", "bob"), kUpdateAbc)));
  EXPECT_TRUE(IsDenial(Allowed(Caller("t1", "alice"), actions::Update("systems").WithID("xyz"))));
  Error missing = Allowed(Caller("t2", "alice"), kUpdateAbc);
  EXPECT_EQ(missing.Message(), "No OPA runtime for tenant t2");

  // A model carried by the request answers instead.
  class Refuse final : public Model {
   public:
    Error Allowed(const Context&, const APIDescriptor& d) override { return Error::New("refused " + d.Action); }
    Result<Indices> Denied(const Context&, const std::vector<APIDescriptor>&, Bulk) override { return Indices{0}; }
  };
  EXPECT_EQ(Allowed(WithModel(Caller("t1", "alice"), std::make_shared<Refuse>()), kUpdateAbc).Message(),
            "refused update");
  EXPECT_FALSE(Allowed(WithV1Allow(Caller("t1", "alice"), false), kUpdateAbc));
}

TEST_F(GateTest, FilterAndTransformByTheDeniedPositions) {
  Evaluator e;
  e.SetRuntime("t1", Runtime({Owner("a", "alice"), Owner("c", "alice")}));
  auto alice = security::NewPrincipal("alice", "alice");
  std::vector<std::string> items{"a", "b", "c"};
  auto ds = actions::Update("systems").WithIDs<std::string>(items, [](const std::string& s) { return s; });
  // Only b, at position 1, has no owner binding.
  EXPECT_EQ(*e.Evaluate(Background(), "t1", alice.get(), ds), Indices{1});
  EXPECT_EQ(*e.Filter(Background(), "t1", alice.get(), ds, items), (std::vector<std::string>{"a", "c"}));
  std::function<void(std::string&)> redact = [](std::string& s) { s = "f(" + s + ")"; };
  EXPECT_EQ(*e.Transform(Background(), "t1", alice.get(), ds, items, redact),
            (std::vector<std::string>{"a", "f(b)", "c"}));

  // Extracted while no evaluator is set, the model keeps denying after one is installed. The new
  // evaluator has no runtime for t1 and would answer with another message.
  auto model = extract(Caller("t1", "alice"));
  SetEvaluator(std::make_shared<Evaluator>());
  EXPECT_TRUE(IsDenial(model->Allowed(Background(), kUpdateAbc)));
  EXPECT_EQ(*model->Filter(Background(), ds, items), std::vector<std::string>{});
  EXPECT_EQ(*extract(Background())->Transform(Background(), ds, items, redact), items);

  EXPECT_EQ(filterByIndex<int>({1, 2}, {-1, 5, 0}), std::vector<int>{2});
  EXPECT_EQ(transformByIndex<int>({1, 2}, {1}, nullptr), (std::vector<int>{1, 2}));
}

TEST_F(GateTest, CentralizedEvaluationAsksTheRemoteService) {
  fakes::FakeService svc;
  svc.On("POST", "/v1/authorize", fakes::Reply(200, R"({"denied_indices":[0]})"));
  auto ctx = features::WithOverride(Background(), "AUTHZ_CENTRALIZED", json::Bool(true));
  auto alice = security::NewPrincipal("alice", "alice");
  // Two descriptors, because the client reads denied_indices only for a question that isn't a
  // single one.
  std::vector<APIDescriptor> two{kUpdateAbc, kUpdateAbc};

  Evaluator remote(false, client::Client(*nethttp::ParseURL(svc.URL())));
  EXPECT_EQ(*remote.Evaluate(ctx, "t9", alice.get(), two), Indices{0});
  EXPECT_EQ(svc.RequestsTo("POST", "/v1/authorize").size(), 1u);

  // With true as first argument the flag no longer sends the question out: the local binding
  // allows both and the request count stays at 1.
  Evaluator local(true, client::Client(*nethttp::ParseURL(svc.URL())));
  local.SetRuntime("t9", Runtime({Owner("abc", "alice")}));
  EXPECT_EQ(*local.Evaluate(ctx, "t9", alice.get(), two), Indices{});
  EXPECT_EQ(svc.RequestsTo("POST", "/v1/authorize").size(), 1u);
}

TEST_F(GateTest, EvaluationsWhileTheLoaderSwapsBindings) {
  log::ScopedCapture logs(log::kWarn);
  // Not yet released, so the readers block in Bindings until the loader has set the first
  // bindings. The cache is on here; its key holds the role ids, so a cached grant isn't returned
  // once a swap has taken the role away.
  auto rt = std::make_shared<runtime::TenantRuntime>("t1", nullptr, 64);
  auto pq = runtime::PrepareQuery({{"authz.rego", "package authz\nallow { input.role_ids[_] == \"owner\" }\n"}});
  ASSERT_TRUE(pq.ok());
  rt->SetQuery(*pq);
  auto e = std::make_shared<Evaluator>();
  e->SetRuntime("t1", rt);
  SetEvaluator(e);

  std::atomic<int> allowed{0}, denied{0}, failed{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([&] {
      for (int i = 0; i < 100; i++) {
        Error err = Allowed(Caller("t1", "alice"), kUpdateAbc);
        if (!err) {
          allowed++;
        } else if (IsDenial(err)) {
          denied++;
        } else {
          failed++;
        }
      }
    });
  }
  std::thread loader([&] {
    rt->SetRoleBindings({Owner("abc", "alice")});
    rt->ReleaseInitializing();
    for (int i = 0; i < 50; i++) {
      // Even rounds bind xyz and take the grant away, odd rounds bind abc and restore it, so a
      // reader may rightly see either answer but no other error.
      rt->SetRoleBindings(i % 2 ? std::vector<RoleBindingConfig>{Owner("abc", "alice")}
                                : std::vector<RoleBindingConfig>{Owner("xyz", "alice")});
      std::this_thread::yield();
    }
    // The last bindings grant abc, which makes the final check after the joins independent of
    // timing.
    rt->SetRoleBindings({Owner("abc", "alice")});
  });
  loader.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(allowed + denied, 400);
  // The readers waited for the first load: none saw the bindings empty.
  EXPECT_EQ(logs->Matching("Rolebindings empty").size(), 0u);
  EXPECT_FALSE(Allowed(Caller("t1", "alice"), kUpdateAbc));
}

}  // namespace
}  // namespace tarqo::authz
