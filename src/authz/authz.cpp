/*
 * Answers whether a request may do what its descriptors say. The free function Allowed has extract
 * pick a model for the context, and the default model passes the question to the process-wide
 * Evaluator, which asks either the remote service or the tenant's own runtime. Answers travel as
 * positions of denied descriptors, so an empty list means that everything is allowed. For requests
 * that reach the default model, an Evaluator must have been installed with SetEvaluator, and local
 * evaluation also needs the tenant's runtime from SetRuntime.
 */
#include "authz/authz.h"

#include <atomic>

#include "authz/runtime/runtime.h"
#include "config/urls/urls.h"
#include "features/table.h"
#include "http/errors.h"
#include "json/record.h"
#include "log/log.h"
#include "security/security.h"
#include "types/types.h"
#include "utils/sprintf.h"

namespace tarqo::authz {

namespace {

const ContextKey kModelKey{"authzModel"};
const ContextKey kV1AllowKey{"authzv1-allow"};

Result<std::string> Encoded(const std::vector<APIDescriptor>& ds) { return json::Encode(ds); }

std::string PrincipalText(const security::Principal* p) { return p ? p->String() : "<nil>"; }

// Used while enforcement is off: no error and an empty list of denied positions both mean allowed.
class allowAllModel final : public Model {
 public:
  Error Allowed(const Context&, const APIDescriptor&) override { return {}; }
  Result<Indices> Denied(const Context&, const std::vector<APIDescriptor>&, Bulk) override { return Indices{}; }
};

// Stands in for the default model when a request cannot be answered.
class denyAllModel final : public Model {
 public:
  Error Allowed(const Context&, const APIDescriptor&) override { return ErrNotAuthorized(); }
  Result<Indices> Denied(const Context&, const std::vector<APIDescriptor>& ds, Bulk) override {
    // Each position is listed, so three descriptors give {0, 1, 2}: Filter then keeps nothing and
    // Transform redacts every item.
    Indices all;
    for (size_t i = 0; i < ds.size(); i++) all.push_back(int64_t(i));
    return all;
  }
};

// Binds one request's tenant and principal to the evaluator. It shares ownership of the evaluator,
// so replacing the process-wide one does not pull it away from a request in progress. The older
// decision, v1Allow_, is kept for the trace log and has no say in the result.
class defaultModel final : public Model {
 public:
  defaultModel(std::shared_ptr<Evaluator> e, std::string tenant, std::shared_ptr<security::Principal> principal,
               bool v1Allow)
      : e_(std::move(e)), tenant_(std::move(tenant)), principal_(std::move(principal)), v1Allow_(v1Allow) {}

  Error Allowed(const Context& ctx, const APIDescriptor& d) override {
    log::Log timed = log::TimedEvent(ctx, "authz", "defaultModel", "Allowed");
    if (timed.Instrument(ctx).Enabled()) timed.InterfaceJSON("descriptor", json::Encode(d)).Str("model", "default");
    // The question has a single descriptor, so the list of denied positions is either empty or
    // {0}.
    auto denied = e_->Evaluate(ctx, tenant_, principal_.get(), {d});
    Error err = denied.ok() ? Error() : denied.error();
    log::Log l = log::Debug(ctx);
    if (l.Enabled()) {
      l.Tenant(tenant_).Str("principal", PrincipalText(principal_.get())).Err(err);
      if (log::V(ctx, log::kTrace)) {
        // Logs the older decision beside the new one so that the two can be compared. A failed
        // evaluation shows as false for "v2 output".
        l.InterfaceJSON("input", json::Encode(d))
            .Bool("v1 allow", v1Allow_)
            .Bool("v2 output", denied.ok() && denied->empty());
      }
      l.Msg("authz eval");
    }
    // A failed evaluation is returned as its own error, distinct from a denial; either way the
    // caller gets an error and must not go on.
    if (err) {
      timed.Err(err).Send();
      return err;
    }
    if (!denied->empty()) {
      timed.Err(ErrNotAuthorized()).Send();
      return ErrNotAuthorized();
    }
    timed.Send();
    return {};
  }

  // Passes the whole list on in one question and returns the evaluator's answer as it is. The bulk
  // kind changes only the log message.
  Result<Indices> Denied(const Context& ctx, const std::vector<APIDescriptor>& ds, Bulk bulk) override {
    auto denied = e_->Evaluate(ctx, tenant_, principal_.get(), ds);
    log::Log l = log::Debug(ctx);
    if (l.Enabled()) {
      l.Tenant(tenant_).Str("principal", PrincipalText(principal_.get()));
      if (!denied.ok()) l.Err(denied.error());
      if (log::V(ctx, log::kTrace)) {
        l.InterfaceJSON("input", Encoded(ds));
        if (denied.ok()) l.InterfaceJSON("output", json::Encode(*denied));
      }
      l.Msg(bulk == Bulk::Filter ? "bulk authz removal" : "bulk authz update");
    }
    return denied;
  }

 private:
  std::shared_ptr<Evaluator> e_;
  std::string tenant_;
  std::shared_ptr<security::Principal> principal_;
  bool v1Allow_;
};

// Holds the process-wide evaluator. The pointer is atomic, so requests can load it while a loader
// stores another, and the holder is never freed, so late requests at shutdown still find it.
std::atomic<std::shared_ptr<Evaluator>>& Holder() {
  static auto* h = new std::atomic<std::shared_ptr<Evaluator>>();
  return *h;
}

const std::shared_ptr<Model>& AllowAll() {
  static const auto* m = new std::shared_ptr<Model>(std::make_shared<allowAllModel>());
  return *m;
}

const std::shared_ptr<Model>& DenyAll() {
  static const auto* m = new std::shared_ptr<Model>(std::make_shared<denyAllModel>());
  return *m;
}

}  // namespace

// One shared error, built on first use and never freed, so the reference stays valid.
const Error& ErrNotAuthorized() {
  static const auto* err = new Error(http::ForbiddenErrorf("not authorized"));
  return *err;
}

Evaluator::Evaluator(bool inProcess) : Evaluator(inProcess, client::Client(urls::AuthorizationURL())) {}

Evaluator::Evaluator(bool inProcess, client::Client remote) : inProcess_(inProcess), remote_(std::move(remote)) {}

// Adds the tenant's runtime or replaces the current one. The exclusive lock keeps Evaluate from
// searching the map while it changes.
void Evaluator::SetRuntime(const std::string& tenant, std::shared_ptr<runtime::TenantRuntime> rt) {
  std::unique_lock lock(mu_);
  runtimes_[tenant] = std::move(rt);
}

// Later local questions for the tenant fail with an error; evaluations that already hold the
// runtime finish with it. An unknown tenant is no error.
void Evaluator::RemoveRuntime(const std::string& tenant) {
  std::unique_lock lock(mu_);
  runtimes_.erase(tenant);
}

// Takes the roles and the verdict for each descriptor in turn and collects the positions that are
// refused. With three descriptors of which the second is refused, the result is {1}. No
// descriptors give an empty list, though a missing runtime is still an error.
Result<Indices> Evaluator::Evaluate(const Context& ctx, const std::string& tenant,
                                    const security::Principal* principal,
                                    const std::vector<APIDescriptor>& ds) const {
  // The remote service is asked only when both conditions hold; an in-process evaluator ignores
  // the feature flag. This path does not need a local runtime.
  if (!inProcess_ && features::AUTHZ_CENTRALIZED().V(ctx)) return remote_.Eval(ctx, tenant, principal, ds);
  std::shared_ptr<runtime::TenantRuntime> rt;
  {
    // The lock covers just the lookup. Copying the pointer keeps the runtime alive after the lock
    // is released, so a slow evaluation does not hold up SetRuntime or RemoveRuntime.
    std::shared_lock lock(mu_);
    auto it = runtimes_.find(tenant);
    if (it != runtimes_.end()) rt = it->second;
  }
  if (!rt) return Errorf("No OPA runtime for tenant %s", tenant);
  bool debug = log::V(ctx, log::kDebug), trace = log::V(ctx, log::kTrace);
  // The roles of each descriptor come from one set of bindings and the
  // principal's subjects, taken once for the whole question.
  std::vector<runtime::Subject> subjects = runtime::SubjectsFromPrincipal(ctx, principal);
  std::shared_ptr<const runtime::RoleBindings> bindings = rt->Bindings(ctx);
  Indices denied;
  for (size_t i = 0; i < ds.size(); i++) {
    // Roles are worked out per descriptor because they depend on its metadata, such as the system
    // or stack it names.
    std::vector<std::string> roles = runtime::rolesForSubjectsAndResource(ctx, subjects, ds[i].Metadata, *bindings);
    if (debug) {
      log::Debug(ctx)
          .Tenant(tenant)
          .Str("principal", PrincipalText(principal))
          .Strs("roles", roles)
          .InterfaceJSON("descriptor", json::Encode(ds[i]))
          .Msg("Calling Eval()");
    }
    log::Log took;
    if (trace) took = std::move(log::Trace(ctx).Timed());
    auto allow = rt->Eval(ctx, roles, ds[i]);
    if (trace) took.Msg("Eval() took");
    if (!allow.ok()) {
      log::Warning(ctx)
          .Err(allow.error())
          .Tenant(tenant)
          .Str("principal", PrincipalText(principal))
          .Strs("roles", roles)
          .InterfaceJSON("descriptor", json::Encode(ds[i]))
          .Msg("Eval() failed");
      // The first failure ends the whole question. Positions gathered so far are dropped, so a
      // partial list cannot pass for a complete answer.
      return allow.error();
    }
    if (debug) log::Debugf(ctx, "Eval() returning output: %t", *allow);
    if (!*allow) denied.push_back(int64_t(i));
  }
  return denied;
}

std::shared_ptr<Evaluator> GetEvaluator() { return Holder().load(); }

void SetEvaluator(std::shared_ptr<Evaluator> e) { Holder().store(std::move(e)); }

Context WithModel(const Context& ctx, std::shared_ptr<Model> model) {
  return WithValue(ctx, kModelKey, std::move(model));
}

Context WithV1Allow(const Context& ctx, bool allow) { return WithValue(ctx, kV1AllowKey, allow); }

// Picks the model in a fixed order: allow all when enforcement is off, then a model from the
// context, then the default model. What the default model needs is checked first, and if any of it
// is missing the request is denied.
std::shared_ptr<Model> extract(const Context& ctx) {
  bool enforced = features::AUTHZ_V2_ENFORCEMENT_ENABLED().V(ctx);
  log::Log timed = log::TimedEvent(ctx, "authz", "Allowed", "extract");
  timed.Instrument(ctx).Bool("AUTHZ_V2_ENFORCEMENT_ENABLED", enforced);
  // Sends the timing event when the function returns, whichever return is taken.
  struct SendOnReturn {
    log::Log& l;
    ~SendOnReturn() { l.Send(); }
  } send{timed};

  // This comes before the context lookup, so a model set with WithModel has no effect while
  // enforcement is off.
  if (!enforced) return AllowAll();
  bool v1Allow = false;
  // A missing decision is only traced and counts as false, because it serves logging alone.
  if (const bool* b = ctx.ValueAs<bool>(kV1AllowKey)) {
    v1Allow = *b;
  } else {
    log::Trace(ctx).Msg("Could not extract authz v1 decision from the context");
  }
  // A null model stored in the context is passed over and the default is used.
  if (const auto* m = ctx.ValueAs<std::shared_ptr<Model>>(kModelKey); m && *m) return *m;
  log::Trace(ctx).Msg("No authz model found in context, adding default");
  auto e = GetEvaluator();
  if (!e) {
    log::Error(ctx).Msg("Authz service not started. Denying the request");
    return DenyAll();
  }
  std::string tenant = types::GetTenant(ctx);
  auto principal = security::GetPrincipal(ctx);
  // The default model needs both values. The log records which of them was present, not the values
  // themselves.
  if (tenant.empty() || !principal) {
    log::Warning(ctx).Bool("tenant", !tenant.empty()).Bool("principal", principal != nullptr).Msg(
        "Authz request without a tenant or a principal. Denying the request");
    return DenyAll();
  }
  return std::make_shared<defaultModel>(std::move(e), std::move(tenant), std::move(principal), v1Allow);
}

// The model returned by extract is a temporary that lives until the end of this expression, long
// enough for the call.
Error Allowed(const Context& ctx, const APIDescriptor& d) { return extract(ctx)->Allowed(ctx, d); }

}  // namespace tarqo::authz
