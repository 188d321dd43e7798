// What the tests of the policy store share: a tenant's namespace in a
// MockRegistry (or behind another registry over one), a gate model that
// records every question, a notifier that records every announcement, a
// fixed clock and a principal.
#pragma once

#include <gtest/gtest.h>

#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "authz/authz.h"
#include "features/flag.h"
#include "json/decode.h"
#include "security/testing/principal.h"
#include "services/policies/v2/internal.h"
#include "storage/commitlog/mocks/mock_registry.h"
#include "storage/namespace2/namespace2.h"
#include "storage/updates/updates.h"
#include "types/types.h"
#include "utils/time/clock.h"

namespace tarqo::policies::testing {

// Answers every question with yes, except those listed in deny
// ("action@root"), and records them in order.
class RecordingGate final : public authz::Model {
 public:
  Error Allowed(const Context&, const authz::APIDescriptor& d) override {
    std::string q = d.Action + "@" + std::string(d.Metadata.at("id").Text());
    std::lock_guard lock(mu);
    questions.push_back(q);
    return deny.count(q) ? authz::ErrNotAuthorized() : Error();
  }
  Result<authz::Indices> Denied(const Context&, const std::vector<authz::APIDescriptor>&, authz::Bulk) override {
    return authz::Indices();
  }
  std::vector<std::string> Questions() {
    std::lock_guard lock(mu);
    return questions;
  }

  std::mutex mu;
  std::vector<std::string> questions;
  std::set<std::string> deny;
};

// Records every announcement and what became of it.
class RecordingNotifier final : public updates::Notifier {
 public:
  struct Announcement final : public updates::Transaction {
    updates::Update update;
    Duration timeout;
    bool cancelled = false;
    bool closed = false;
    void Cancel() override { cancelled = true; }
    void Close(const Context&) override { closed = true; }
  };

  Result<std::shared_ptr<updates::Transaction>> Open(const Context&, Duration timeout,
                                                     const updates::Update& u) override {
    if (openError) return openError;
    auto a = std::make_shared<Announcement>();
    a->update = u;
    a->timeout = timeout;
    std::lock_guard lock(mu);
    opened.push_back(a);
    return std::shared_ptr<updates::Transaction>(a);
  }

  Error openError;
  std::mutex mu;  // concurrent upserts announce at once
  std::vector<std::shared_ptr<Announcement>> opened;
};

class FixedClock final : public time::Clock {
 public:
  explicit FixedClock(Time t) : t_(t) {}
  Time Now(const Context&) const override { return t_; }

 private:
  Time t_;
};

inline Time TestTime() { return Time::DateUTC(2024, 5, 1, 12, 0, 0); }

// A tenant's store with the gate, the notifier, the clock and the principal
// alice in its context.
struct Store {
  Store() : Store(nullptr, commitlog::mocks::NewMockRegistry()) {}
  // Over registry, which keeps its logs in inner.
  Store(std::shared_ptr<commitlog::Registry> registry, std::shared_ptr<commitlog::mocks::MockRegistry> inner)
      : reg(std::move(inner)), provider(namespace2::NewNamespaceProvider(registry ? std::move(registry) : reg)) {
    updates::NotifierFactories()["recording"] = [n = notifier](const Context&, const std::string&) { return n; };
    Context c = types::WithTenant(Background(), "acme");
    c = features::WithOverride(c, "UPDATES_BACKEND", json::String("recording"));
    c = features::WithOverride(c, "AUTHZ_V2_ENFORCEMENT_ENABLED", json::Bool(true));
    c = authz::WithModel(c, gate);
    c = time::WithClock(c, std::make_shared<FixedClock>(TestTime()));
    anonymous = c;
    ctx = security::WithPrincipal(c, security::NewPrincipal("alice", "alice"));
    ns = *provider->Open(ctx);
  }

  // Writes raw entries at paths from the namespace root: texts, JSON values
  // (given as JSON text with a leading '='), or files.
  void Put(const std::map<std::string, std::any>& entries) {
    std::map<std::string, std::any> m;
    for (const auto& [k, v] : entries) {
      if (const auto* s = std::any_cast<const char*>(&v); s && (*s)[0] == '=') {
        m[k] = *json::DecodeText(*s + 1);
      } else if (s) {
        m[k] = std::string(*s);
      } else {
        m[k] = v;
      }
    }
    fs::TreeResult r = ns->Write(ctx, fs::BuildFileTree(m), "test");
    ASSERT_FALSE(r.error) << r.error.Message();
  }

  fs::FileTreePtr Read() {
    fs::TreeResult r = ns->Read(ctx, nullptr);
    EXPECT_FALSE(r.error) << r.error.Message();
    return r.tree;
  }

  // The text of the file at path, "<missing>" when there is none.
  std::string Text(const std::string& path) {
    fs::FilePtr f = Read()->GetFile(fs::NewPath(path));
    if (!f || f->FileType() != fs::FileTypeFile) return "<missing>";
    auto t = fs::StringContents(ctx, f);
    if (!t.ok()) {
      auto j = fs::JsonContents(ctx, f);
      return j.ok() && *j ? j->String() : "<error>";
    }
    return t->value_or("");
  }
  bool Exists(const std::string& path) { return Read()->GetTree(fs::NewPath(path)) != nullptr; }
  // The text of the file at path as a newly opened handle reads it.
  std::string FreshText(const std::string& path) {
    auto handle = provider->Open(ctx);
    EXPECT_TRUE(handle.ok());
    fs::TreeResult r = (*handle)->Read(ctx, nullptr);
    EXPECT_FALSE(r.error) << r.error.Message();
    fs::FilePtr f = r.tree ? r.tree->GetFile(fs::NewPath(path)) : nullptr;
    if (!f || f->FileType() != fs::FileTypeFile) return "<missing>";
    auto t = fs::StringContents(ctx, f);
    return t.ok() ? t->value_or("") : "<error>";
  }
  // A context of another principal.
  Context As(const std::string& user) const {
    return security::WithPrincipal(anonymous, security::NewPrincipal(user, user));
  }

  std::shared_ptr<policiesView> View(std::vector<RootPredicate> preds = {}) {
    auto v = newPoliciesView(ctx, *ns, std::move(preds));
    EXPECT_TRUE(v.ok()) << v.error().Message();
    return *v;
  }

  std::shared_ptr<commitlog::mocks::MockRegistry> reg;
  std::shared_ptr<fs::NamespaceProvider> provider;
  std::shared_ptr<RecordingGate> gate = std::make_shared<RecordingGate>();
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
  Context ctx;        // with the principal alice
  Context anonymous;  // without principal
  std::shared_ptr<fs::NamespaceReadWriter> ns;
};

}  // namespace tarqo::policies::testing
