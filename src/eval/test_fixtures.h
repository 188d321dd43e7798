// Shared set-up of the evaluation tests: a tenant's legacy namespace in the
// test double over a MockRegistry, and a namespace wrapper that counts and
// fails calls.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "eval/evaluator.h"
#include "json/decode.h"
#include "json/patch.h"
#include "storage/commitlog/mocks/mock_registry.h"
#include "storage/namespace/testing/testing.h"
#include "types/types.h"

namespace tarqo::eval::testing {

// Bad text fails the running test without ending it: the caller gets an empty Json and carries on.
inline json::Json J(std::string_view text) {
  auto v = json::DecodeText(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Json();
}

// System abc's policy (it reads its data and a global library) and data.
inline constexpr const char* kRules = R"(package policy.com
import data.global.lib

allow { data.data.users[input.user].admin; lib.ok }
limit = data.data.limit
extra = data.extra
)";
// With kRules, the input {"user": "alice"} meets the admin condition of allow, and limit is 3
// unless a test patches it.
inline constexpr const char* kUsers = R"({"limit": 3, "users": {"alice": {"admin": true}}})";

// UnmarshalJSON returns an Error that is true on failure, hence EXPECT_FALSE for text that must
// parse.
inline std::vector<json::Op> Ops(std::string_view text) {
  json::Patch p;
  EXPECT_FALSE(p.UnmarshalJSON(text)) << text;
  return p.Ops;
}

// The context, Put and Namespace must all use the tenant name "t"; entries written under another
// name would not be the ones the namespace is opened for.
struct Tenant {
  std::shared_ptr<commitlog::mocks::MockRegistry> registry = commitlog::mocks::NewMockRegistry();
  Context ctx = types::WithTenant(Background(), "t");

  // entries: path -> {type, {resource name -> text (a blob) or json::Json}}.
  void Put(const std::map<std::string, ns::testing::Entry>& entries) {
    // ASSERT returns from Put alone, so a failed set-up is recorded while the calling test goes
    // on.
    ASSERT_FALSE(ns::testing::Populate(ctx, *registry, "t", entries));
  }
  // Each call opens another namespace object over the one shared registry.
  std::shared_ptr<ns::Namespace> Namespace() { return *ns::testing::NewNamespace(ctx, registry, "t"); }
};

// Forwards to a namespace; counts the calls and lets a test fail Log.
class SpyNamespace : public ns::Namespace {
 public:
  explicit SpyNamespace(std::shared_ptr<ns::Namespace> inner) : inner_(std::move(inner)) {}

  // Atomic, so that calls made from several threads at once are all counted.
  std::atomic<int> calls{0};
  // Counts Log calls alone; a Log call raises both counters.
  std::atomic<int> logs{0};
  // An empty function, or one that returns an empty Error, lets the call through. It is read
  // without a lock, so set it while no evaluation is running.
  std::function<Error(const std::string& log)> failLog;

  // The comma counts first and then returns the inner result. Only Catalog, CatalogWithTypes, Log,
  // Lookup and LookupN count; the other methods are forwarded uncounted, so calls == 0 says
  // nothing about them.
  std::vector<std::string> Catalog() override { return calls++, inner_->Catalog(); }
  std::map<std::string, std::string> CatalogWithTypes() override { return calls++, inner_->CatalogWithTypes(); }
  Result<CreateResult> Create(const Context& c, const std::string& a, const std::string& b) override {
    return inner_->Create(c, a, b);
  }
  Result<commitlog::LogSnapshot> Log(const Context& c, const std::string& log, Time t) override {
    calls++;
    logs++;
    // Checked after counting, so a call that is made to fail still counts.
    if (failLog)
      if (Error e = failLog(log)) return e;
    return inner_->Log(c, log, t);
  }
  std::map<std::string, std::string> LogIdToNameMapping() override { return inner_->LogIdToNameMapping(); }
  ns::LookupResult Lookup(const std::string& p) override { return calls++, inner_->Lookup(p); }
  LookupFResult LookupF(const std::string& p) override { return inner_->LookupF(p); }
  std::vector<std::string> LookupN(const Context& c, const std::string& p) override {
    return calls++, inner_->LookupN(c, p);
  }
  std::shared_ptr<commitlog::Registry> Registry() override { return inner_->Registry(); }
  bool Remove(const std::string& n) override { return inner_->Remove(n); }
  ns::Revision Revision() override { return inner_->Revision(); }
  Result<int64_t> Save(const Context& c, Time t) override { return inner_->Save(c, t); }
  std::string Tenant() override { return inner_->Tenant(); }
  std::pair<std::shared_ptr<ns::Namespace>, CommitFunc> Transactional() override { return inner_->Transactional(); }
  Result<bool> Wait(const Context& c) override { return inner_->Wait(c); }
  Result<ns::Revision> Write(const Context& c, const std::string& l, int64_t e,
                             const std::optional<commitlog::CommitId>& id, commitlog::CollectionsPtr d, Time t,
                             const commitlog::ResolutionAttributes& a) override {
    return inner_->Write(c, l, e, id, d, t, a);
  }

 private:
  std::shared_ptr<ns::Namespace> inner_;
};

}  // namespace tarqo::eval::testing
