// The authorization gate: before an operation reads or changes a tenant's
// objects it asks Allowed with an API descriptor. The gate picks a model for
// the request (allow everything while AUTHZ_V2_ENFORCEMENT_ENABLED is off, a
// model carried by the context, or the default model that asks the
// process-wide Evaluator) and answers with no error (allowed) or an error.
//
//   if (Error err = authz::Allowed(ctx, actions::Update("policies").WithID(root))) return err;
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "authz/actions/actions.h"
#include "authz/client/client.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"

namespace tarqo::security {
class Principal;
}
namespace tarqo::authz::runtime {
class TenantRuntime;
}

namespace tarqo::authz {

using actions::APIDescriptor;
using Indices = std::vector<int64_t>;

// The denial: HTTP 403, code "service_forbidden", "Forbidden: not authorized".
const Error& ErrNotAuthorized();

// The items whose position is not denied, in order.
template <class T>
std::vector<T> filterByIndex(std::vector<T> items, const Indices& denied) {
  std::vector<bool> drop(items.size());
  for (int64_t i : denied) {
    if (i >= 0 && size_t(i) < items.size()) drop[i] = true;
  }
  std::vector<T> out;
  out.reserve(items.size());
  for (size_t i = 0; i < items.size(); i++) {
    if (!drop[i]) out.push_back(std::move(items[i]));
  }
  return out;
}

// Every item in order, those at a denied position first passed to redact.
template <class T>
std::vector<T> transformByIndex(std::vector<T> items, const Indices& denied, const std::function<void(T&)>& redact) {
  std::vector<bool> change(items.size());
  for (int64_t i : denied) {
    if (i >= 0 && size_t(i) < items.size()) change[i] = true;
  }
  for (size_t i = 0; i < items.size(); i++) {
    if (change[i] && redact) redact(items[i]);
  }
  return items;
}

// Which of several descriptors a bulk question is for.
enum class Bulk { Filter, Transform };

// An authorization model. Items of Filter and Transform are a list with one
// descriptor per element, in the same order.
class Model {
 public:
  virtual ~Model() = default;
  virtual Error Allowed(const Context& ctx, const APIDescriptor& d) = 0;
  // The positions of the denied descriptors, ascending.
  virtual Result<Indices> Denied(const Context& ctx, const std::vector<APIDescriptor>& ds, Bulk bulk) = 0;

  // The items whose descriptor is allowed.
  template <class T>
  Result<std::vector<T>> Filter(const Context& ctx, const std::vector<APIDescriptor>& ds, std::vector<T> items) {
    auto denied = Denied(ctx, ds, Bulk::Filter);
    if (!denied.ok()) return denied.error();
    return filterByIndex(std::move(items), *denied);
  }
  // Every item, those whose descriptor is denied passed to redact first.
  template <class T>
  Result<std::vector<T>> Transform(const Context& ctx, const std::vector<APIDescriptor>& ds, std::vector<T> items,
                                   const std::function<void(T&)>& redact) {
    auto denied = Denied(ctx, ds, Bulk::Transform);
    if (!denied.ok()) return denied.error();
    return transformByIndex(std::move(items), *denied, redact);
  }
};

// The process-wide evaluator of the default model: the tenants' runtimes,
// or the remote authorization service when AUTHZ_CENTRALIZED is on and
// evaluation is not kept in the process.
class Evaluator {
 public:
  explicit Evaluator(bool inProcess = false);
  Evaluator(bool inProcess, client::Client remote);

  // The loader's side.
  void SetRuntime(const std::string& tenant, std::shared_ptr<runtime::TenantRuntime> rt);
  void RemoveRuntime(const std::string& tenant);

  // The positions of the denied descriptors, ascending. Without a runtime
  // for the tenant: "No OPA runtime for tenant %s".
  Result<Indices> Evaluate(const Context& ctx, const std::string& tenant, const security::Principal* principal,
                           const std::vector<APIDescriptor>& ds) const;

  template <class T>
  Result<std::vector<T>> Filter(const Context& ctx, const std::string& tenant, const security::Principal* principal,
                                const std::vector<APIDescriptor>& ds, std::vector<T> items) const {
    auto denied = Evaluate(ctx, tenant, principal, ds);
    if (!denied.ok()) return denied.error();
    return filterByIndex(std::move(items), *denied);
  }
  template <class T>
  Result<std::vector<T>> Transform(const Context& ctx, const std::string& tenant,
                                   const security::Principal* principal, const std::vector<APIDescriptor>& ds,
                                   std::vector<T> items, const std::function<void(T&)>& redact) const {
    auto denied = Evaluate(ctx, tenant, principal, ds);
    if (!denied.ok()) return denied.error();
    return transformByIndex(std::move(items), *denied, redact);
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<runtime::TenantRuntime>> runtimes_;
  const bool inProcess_;
  const client::Client remote_;
};

// The process-wide Evaluator; absent until its loader installs one.
std::shared_ptr<Evaluator> GetEvaluator();
void SetEvaluator(std::shared_ptr<Evaluator> e);

// A child context whose requests the given model answers.
Context WithModel(const Context& ctx, std::shared_ptr<Model> model);
// A child context carrying the older authorization's decision (logged only).
Context WithV1Allow(const Context& ctx, bool allow);

// The model for the request. With AUTHZ_V2_ENFORCEMENT_ENABLED on, a request
// that neither carries a model nor can reach an Evaluator with its tenant and
// principal is denied.
std::shared_ptr<Model> extract(const Context& ctx);

// Whether the request may do what d describes: no error, or the denial (or
// the evaluation's error).
Error Allowed(const Context& ctx, const APIDescriptor& d);

}  // namespace tarqo::authz
