// The tenant authorization runtime: maps a caller to subjects, the subjects
// and a descriptor's metadata to roles through the tenant's role bindings,
// and evaluates the tenant's policy "data.authz.allow" with the roles and the
// descriptor as input.
//
// A loader (outside this library) fills a runtime: SetRoleBindings and
// SetQuery, then ReleaseInitializing once the first load is done. Readers
// that ask for the bindings before that wait for it, or for their context.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <string>
#include <vector>

#include "apis/authz/v2/authz.h"
#include "authz/actions/actions.h"
#include "json/record_decl.h"
#include "json/value.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"
#include "utils/signal.h"

namespace rego {
class PreparedEvalQuery;
}
namespace tarqo::commitlog {
class Registry;
}
namespace tarqo::security {
class Principal;
}

namespace tarqo::authz::runtime {

using apis::authz::v2::ClaimConfig;
using apis::authz::v2::RoleBindingConfig;
using apis::authz::v2::RoleId;
using apis::authz::v2::Subject;
using apis::authz::v2::SubjectKind;

// The policy query every runtime evaluates.
inline constexpr const char* kQuery = "data.authz.allow";

// The policy's input: {"role_ids": [...], "api_descriptor": {...}}.
struct Input {
  std::vector<std::string> RoleIds;
  actions::APIDescriptor APIDescriptor;
};
TARQO_JSON_DECLARE_FIELDS(Input);

struct Output {
  bool Allow = false;
  json::Object Decisions;
  std::vector<std::string> MappedResources;
};
TARQO_JSON_DECLARE_FIELDS(Output);

template <class K, class V>
class ARC;

// A tenant's role bindings with an index by the object their resource filter
// names, so that the roles for one descriptor cost a few look-ups.
class RoleBindings {
 public:
  RoleBindings() = default;
  explicit RoleBindings(std::vector<RoleBindingConfig> list);

  const std::vector<RoleBindingConfig>& List() const { return list_; }

 private:
  friend std::vector<RoleId> rolesForSubjectsAndResource(const Context&, const std::vector<Subject>&,
                                                         const actions::Metadata&, const RoleBindings&);
  std::vector<RoleBindingConfig> list_;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  // Per metadata key (as kMetadataKeys lists them), the object id to the
  // positions of the bindings naming it.
  std::unordered_map<std::string, std::vector<size_t>, Hash, std::equal_to<>> byObject_[4];
  // The bindings whose resource filter kind is not one the runtime knows.
  std::vector<size_t> unsupported_;
};

class TenantRuntime {
 public:
  // cacheSize 0: no cache. The runtime starts initializing.
  TenantRuntime(std::string tenant, std::shared_ptr<commitlog::Registry> registry, size_t cacheSize);
  ~TenantRuntime();
  TenantRuntime(const TenantRuntime&) = delete;
  TenantRuntime& operator=(const TenantRuntime&) = delete;

  const std::string& Tenant() const { return tenant_; }
  // The commit-log registry the loader reads the tenant's bindings and policies from.
  const std::shared_ptr<commitlog::Registry>& Registry() const { return registry_; }

  // Whether the policy allows the input. Inputs with equal contents share
  // one cache entry.
  Result<bool> Eval(const Context& ctx, const Input& input);
  // The same for the parts of an input, copied only when the policy runs.
  Result<bool> Eval(const Context& ctx, const std::vector<std::string>& roleIds, const actions::APIDescriptor& d);
  // The roles (sorted, unique) that the bindings give the principal for
  // the metadata; waits for the first load unless ctx ends first.
  std::vector<std::string> RoleIds(const Context& ctx, const security::Principal* principal,
                                   const actions::Metadata& metadata);
  // The role bindings; waits for the first load unless ctx ends first.
  std::shared_ptr<const RoleBindings> Bindings(const Context& ctx) const;

  // The loader's side.
  void SetRoleBindings(std::vector<RoleBindingConfig> bindings);
  void SetQuery(std::shared_ptr<const rego::PreparedEvalQuery> pq);
  // Ends the first load; later calls do nothing.
  void ReleaseInitializing();
  // Asks the loader to stop.
  void Stop() { stop_.Close(); }
  Signal Stopped() const { return stop_; }

 private:
  const std::string tenant_;
  const std::shared_ptr<commitlog::Registry> registry_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const RoleBindings> roleBindings_;
  Signal initializing_;  // pending until the first load; then none
  std::shared_ptr<const rego::PreparedEvalQuery> pq_;
  Signal stop_ = Signal::Make();
  std::unique_ptr<ARC<std::string, Output>> cache_;
};

// Prepares kQuery over the policy modules (file name to text, Rego v0 unless
// a module says otherwise).
Result<std::shared_ptr<const rego::PreparedEvalQuery>> PrepareQuery(const std::map<std::string, std::string>& modules);

// The subjects of a caller: the user (normalised) when the name is the user,
// else the token (without "access/"), and one claim subject per text claim
// value. A null principal has none.
std::vector<Subject> SubjectsFromPrincipal(const Context& ctx, const security::Principal* principal);

// The role ids (sorted, unique) of the bindings whose resource filter names
// the metadata's object and whose subjects hold one of the subjects.
std::vector<RoleId> rolesForSubjectsAndResource(const Context& ctx, const std::vector<Subject>& subjects,
                                                const actions::Metadata& metadata, const RoleBindings& bindings);
std::vector<RoleId> rolesForSubjectsAndResource(const Context& ctx, const std::vector<Subject>& subjects,
                                                const actions::Metadata& metadata,
                                                const std::vector<RoleBindingConfig>& bindings);

// Whether a binding subject matches: same kind and, for users and tokens, the
// same id; for claims the same key, the binding's value "*" or equal, and the
// same identity provider when both name one.
bool ContainsSubjectWildcard(const std::vector<Subject>& bindingSubjects, const SubjectKind& kind,
                             const std::string& id, const std::optional<ClaimConfig>& claim);

// User ids are trimmed and lower-cased; other kinds stay as they are.
Subject NormalizeSubjectId(Subject s);
// The other subjects in order, then the users normalised, one per id (the
// later of two wins).
std::vector<Subject> NormalizeSubjectIds(const std::vector<Subject>& subjects);

}  // namespace tarqo::authz::runtime
