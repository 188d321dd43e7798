/*
 * Decides whether the roles a principal holds on a resource permit an action. RoleIds turns the
 * principal into subjects and matches them against the role bindings; Eval then puts the role ids
 * and the descriptor to the prepared Rego policy and caches the answer. The query, the bindings
 * and the start signal are guarded by mu_ and replaced as whole objects, so readers copy a pointer
 * under the shared lock and work on it unlocked. SetQuery must come before Eval, and
 * ReleaseInitializing after the first SetRoleBindings.
 */
#include "authz/runtime/runtime.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>

#include "authz/runtime/arc.h"
#include "json/record.h"
#include "json/regoast/ast.h"
#include "log/log.h"
#include "rego/evaluation/rego.h"
#include "security/security.h"
#include "utils/sprintf.h"
#include "utils/utf8.h"

namespace tarqo::authz::runtime {

TARQO_JSON_DEFINE_FIELDS(Input, {"role_ids", &T::RoleIds}, {"api_descriptor", &T::APIDescriptor});

TARQO_JSON_DEFINE_FIELDS(Output,
                         {"allow", &T::Allow},
                         {"decisions", &T::Decisions},
                         {"mapped_resources", &T::MappedResources});

namespace {

// The order is tied to the numbers that MetadataKeyFor returns, to the slots of byObject_ and to
// the loop up to 4 in rolesForSubjectsAndResource; a new kind needs a change in all of them.
constexpr const char* kMetadataKeys[] = {"stack_id", "system_id", "library_id", "workspace_id"};

// The position in kMetadataKeys of the key that names the object of a
// resource filter kind; -1 for other kinds.
int MetadataKeyFor(const std::string& kind) {
  if (kind == "stack") return 0;
  if (kind == "system") return 1;
  if (kind == "library") return 2;
  if (kind == "workspace") return 3;
  return -1;
}

// The input's contents as one text of length-prefixed parts: equal inputs
// give equal keys. Texts of the metadata are marked 's', other values are
// their JSON marked 'j'.
std::string CacheKey(const std::vector<std::string>& roleIds, const actions::APIDescriptor& d) {
  // Runs twice, first to add up the size and then to write, so both passes must yield the same
  // parts. The count of role ids comes first; without it the last role could be read as the
  // action.
  auto parts = [&](auto&& part) {
    char count[24];
    auto written = std::to_chars(count, count + sizeof count, roleIds.size());
    part(std::string_view(count, written.ptr - count));
    for (const auto& r : roleIds) part(r);
    part(d.Action);
    part(d.API);
    for (const auto& [k, v] : d.Metadata) {
      part(k);
      // The text "1" and the number 1 have the same characters; the mark keeps their keys apart.
      if (v.IsString()) {
        part("s");
        part(v.Text());
      } else {
        part("j");
        part(v.MarshalJSON());
      }
    }
  };
  size_t size = 0;
  // Each part takes 4 bytes for its length and then its text: "owner" takes 9.
  parts([&](std::string_view p) { size += sizeof(uint32_t) + p.size(); });
  std::string key(size, '\0');
  char* out = key.data();
  parts([&](std::string_view p) {
    uint32_t n = uint32_t(p.size());
    std::memcpy(out, &n, sizeof n);
    std::memcpy(out + sizeof n, p.data(), p.size());
    out += sizeof n + p.size();
  });
  return key;
}

}  // namespace

// Indexes the bindings by filter kind and id, as positions in list_. With system abc, stack s and
// system abc again, byObject_[1]["abc"] is {0, 2} and byObject_[0]["s"] is {1}.
RoleBindings::RoleBindings(std::vector<RoleBindingConfig> list) : list_(std::move(list)) {
  for (size_t i = 0; i < list_.size(); i++) {
    const auto& filter = list_[i].RoleBindingParameters.ResourceFilter;
    if (int key = MetadataKeyFor(filter.Kind); key >= 0) {
      byObject_[key][filter.Id].push_back(i);
    } else {
      unsupported_.push_back(i);
    }
  }
}

// Starts with an empty but non-null set of bindings, so that Bindings has something to return
// before the first load, and with a pending signal that makes readers wait for that load.
TenantRuntime::TenantRuntime(std::string tenant, std::shared_ptr<commitlog::Registry> registry, size_t cacheSize)
    : tenant_(std::move(tenant)),
      registry_(std::move(registry)),
      roleBindings_(std::make_shared<const RoleBindings>()),
      initializing_(Signal::Make()) {
  if (cacheSize > 0) cache_ = std::make_unique<ARC<std::string, Output>>(cacheSize);
}

TenantRuntime::~TenantRuntime() = default;

void TenantRuntime::SetRoleBindings(std::vector<RoleBindingConfig> bindings) {
  // Copying and indexing happen before the lock is taken, so readers are held up only for the
  // pointer swap. Those that still hold the old bindings finish with them.
  auto b = std::make_shared<const RoleBindings>(std::move(bindings));
  std::unique_lock lock(mu_);
  roleBindings_ = std::move(b);
}

void TenantRuntime::SetQuery(std::shared_ptr<const rego::PreparedEvalQuery> pq) {
  std::unique_lock lock(mu_);
  pq_ = std::move(pq);
}

void TenantRuntime::ReleaseInitializing() {
  std::unique_lock lock(mu_);
  // Readers that took the pending signal wake; later ones find none.
  initializing_.Close();
  initializing_ = Signal();
}

// Waits without holding mu_, since the loader needs it exclusively to set the bindings and to
// release the signal. After the signal the pointer is read again, because the first copy predates
// the load. If the context ends first, that first copy is returned, which may be the empty set.
std::shared_ptr<const RoleBindings> TenantRuntime::Bindings(const Context& ctx) const {
  std::shared_ptr<const RoleBindings> bindings;
  Signal initializing;
  {
    std::shared_lock lock(mu_);
    bindings = roleBindings_;
    initializing = initializing_;
  }
  if (initializing && WaitAny({initializing, ctx.Done()}) == 0) {
    std::shared_lock lock(mu_);
    bindings = roleBindings_;
  }
  return bindings;
}

Result<bool> TenantRuntime::Eval(const Context& ctx, const Input& input) {
  return Eval(ctx, input.RoleIds, input.APIDescriptor);
}

Result<bool> TenantRuntime::Eval(const Context& ctx, const std::vector<std::string>& roleIds,
                                 const actions::APIDescriptor& d) {
  std::string key;
  if (cache_) {
    // The key covers the role ids but not the bindings: new bindings that change a caller's roles
    // lead to another key.
    key = CacheKey(roleIds, d);
    if (auto hit = cache_->Get(key)) {
      if (log::Log l = log::Trace(ctx); l.Enabled()) {
        l.InterfaceJSON("output", json::Encode(*hit)).Msg("returning cached authz result");
      }
      return hit->Allow;
    }
  }
  std::shared_ptr<const rego::PreparedEvalQuery> pq;
  {
    std::shared_lock lock(mu_);
    pq = pq_;
  }
  // An error and not false, so that a policy not yet loaded can be told from a denial.
  if (!pq) return Errorf("Error evaluation policy %s: %w", kQuery, Error::New("the policy is not loaded"));
  auto doc = json::New(Input{roleIds, d});
  if (!doc.ok()) return Errorf("Error evaluation policy %s: %w", kQuery, doc.error());
  rego::EvalParams params;
  params.ctx = &ctx;
  params.input = json::AST(*doc);
  auto rs = pq->Eval(params);
  if (!rs.ok()) return Errorf("Error evaluation policy %s: %w", kQuery, rs.error());
  bool allow = false;
  // An undefined rule gives no result, and allow stays false. A value of another type than Boolean
  // is an error and isn't converted.
  if (!rs->empty() && !rs->front().expressions.empty()) {
    const rego::Value& v = rs->front().expressions.front().value;
    if (!v.Is(rego::Kind::Boolean)) {
      auto shown = json::OpaValueToJSON(v);
      if (!shown.ok()) return Errorf("Error evaluation policy %s did not return boolean: %v", kQuery, v.String());
      return Errorf("Error evaluation policy %s did not return boolean: %v", kQuery, *shown);
    }
    allow = v.AsBool();
  }
  // Only plain answers get here; failed evaluations have returned above and are tried again on the
  // next call.
  if (cache_) cache_->Add(key, Output{allow, {}, {}});
  return allow;
}

std::vector<std::string> TenantRuntime::RoleIds(const Context& ctx, const security::Principal* principal,
                                                const actions::Metadata& metadata) {
  // The pointer returned by Bindings is a temporary that lives until the end of this statement, so
  // the set can't be freed while it is searched, even if the loader swaps it.
  return rolesForSubjectsAndResource(ctx, SubjectsFromPrincipal(ctx, principal), metadata, *Bindings(ctx));
}

Result<std::shared_ptr<const rego::PreparedEvalQuery>> PrepareQuery(
    const std::map<std::string, std::string>& modules) {
  // V0 accepts rule bodies without the keyword if, as in "allow { ... }".
  auto compiler = rego::CompileModules(modules, rego::RegoVersion::V0);
  if (!compiler.ok()) return compiler.error();
  auto pq = rego::PreparedEvalQuery::Prepare(*compiler, kQuery);
  if (!pq.ok()) return pq.error();
  return std::shared_ptr<const rego::PreparedEvalQuery>(std::make_shared<rego::PreparedEvalQuery>(std::move(*pq)));
}

// A null principal has no subjects and so gets no roles. Equal name and user make a user;
// otherwise the name stands for a token and the user's own bindings don't apply: name "access/k1"
// with user "alice" gives token "k1".
std::vector<Subject> SubjectsFromPrincipal(const Context& ctx, const security::Principal* principal) {
  std::vector<Subject> subjects;
  if (!principal) return subjects;
  std::string name = principal->Name();
  std::string user = principal->User();
  if (name == user) {
    subjects = NormalizeSubjectIds({Subject{"user", user, std::nullopt}});
  } else {
    std::string id = name.rfind("access/", 0) == 0 ? name.substr(7) : name;
    subjects.push_back(Subject{"token", id, std::nullopt});
  }
  auto claim = [&](const std::string& key, std::string_view value) {
    // The identity provider stays empty, so ContainsSubjectWildcard doesn't compare it for these
    // subjects.
    subjects.push_back(Subject{"claim", "", ClaimConfig{"", key, std::string(value)}});
  };
  json::Object claims = principal->Claims();
  if (claims.IsObject()) {
    claims.ForEach([&](std::string_view k, const json::File& f) {
      std::string key(k);
      json::Json v = f.AsJson();
      if (v.IsString()) {
        claim(key, v.Text());
      } else if (v.IsArray()) {
        // One subject for each text: {"groups":["a","b"]} gives groups=a and groups=b. Other
        // elements are skipped without failing the rest.
        json::Array list = v.AsArray();
        for (int64_t i = 0; i < list.Len(); i++) {
          json::Json e = list.Value(i);
          if (e.IsString()) {
            claim(key, e.Text());
          } else {
            log::Debugf(ctx, "Unsupported claim value element type for principal %s, key %s, value %+v, type %T (skipping)",
                        name, key, e, e);
          }
        }
      } else {
        log::Debugf(ctx, "Unsupported claim value type for principal %s, key %s, value %+v, type %T (skipping)", name,
                    key, v, v);
      }
      return true;
    });
  }
  if (log::V(ctx, log::kTrace)) {
    log::Log l = log::Trace(ctx);
    l.Str("principal", principal->String())
        .InterfaceJSON("subjects", json::Encode(subjects))
        .Int("subjectsNumber", int64_t(subjects.size()));
    if (claims.IsObject() && claims.Len() > 0) l.Interface("claims", claims).Int("claimsNumber", claims.Len());
    l.Msg("Principal mapped to subjects");
  }
  return subjects;
}

std::vector<RoleId> rolesForSubjectsAndResource(const Context& ctx, const std::vector<Subject>& subjects,
                                                const actions::Metadata& metadata, const RoleBindings& bindings) {
  const auto& list = bindings.list_;
  if (list.empty()) {
    log::Warning(ctx)
        .InterfaceJSON("subjects", json::Encode(subjects))
        .InterfaceJSON("metadata", json::Encode(metadata))
        .Msg("Rolebindings empty, cannot compute roles");
    return {};
  }
  // The bindings that name the metadata's objects: those with the text of a
  // filter's key equal to the filter's id.
  const std::vector<size_t>* candidates[4] = {};
  for (int key = 0; key < 4; key++) {
    const auto& index = bindings.byObject_[key];
    if (index.empty()) continue;
    auto it = metadata.find(kMetadataKeys[key]);
    // Only text can match: a system_id that is the number 5 doesn't meet a filter with id "5".
    if (it == metadata.end() || !it->second.IsString()) continue;
    auto found = index.find(it->second.Text());
    if (found != index.end()) candidates[key] = &found->second;
  }
  std::vector<RoleId> roles;
  for (const auto& s : subjects) {
    // These bindings are in no index, so they add no role and are only logged, once for each
    // subject.
    for (size_t i : bindings.unsupported_) {
      log::Warning(ctx)
          .Str("kind", list[i].RoleBindingParameters.ResourceFilter.Kind)
          .InterfaceJSON("rolebinding", json::Encode(list[i]))
          .Msg("Unsupported resource filter for runtime");
    }
    for (const auto* positions : candidates) {
      if (!positions) continue;
      for (size_t i : *positions) {
        const auto& p = list[i].RoleBindingParameters;
        if (ContainsSubjectWildcard(p.Subjects, s.Kind, s.Id, s.ClaimConfig)) roles.push_back(p.RoleId);
      }
    }
  }
  // Sorted first, because unique removes only neighbours: b, a, b becomes a, b. The fixed order
  // also matters to CacheKey, where the same roles in another order would make another key.
  std::sort(roles.begin(), roles.end());
  roles.erase(std::unique(roles.begin(), roles.end()), roles.end());
  if (log::V(ctx, log::kTrace)) {
    log::Trace(ctx)
        .Int("rolesNumber", int64_t(roles.size()))
        .Int("subjectsNumber", int64_t(subjects.size()))
        .Int("rolebindingsNumber", int64_t(list.size()))
        .Strs("roles", roles)
        .InterfaceJSON("subjects", json::Encode(subjects))
        .InterfaceJSON("metadata", json::Encode(metadata))
        .InterfaceJSON("rolebindings", json::Encode(list))
        .Msg("Computed roles for subjects with metadata and rolebindings");
  }
  return roles;
}

std::vector<RoleId> rolesForSubjectsAndResource(const Context& ctx, const std::vector<Subject>& subjects,
                                                const actions::Metadata& metadata,
                                                const std::vector<RoleBindingConfig>& bindings) {
  return rolesForSubjectsAndResource(ctx, subjects, metadata, RoleBindings(bindings));
}

bool ContainsSubjectWildcard(const std::vector<Subject>& bindingSubjects, const SubjectKind& kind,
                             const std::string& id, const std::optional<ClaimConfig>& claim) {
  for (const auto& b : bindingSubjects) {
    if (b.Kind != kind) continue;
    // Ids are compared exactly, so a binding for a user must already hold the trimmed, lowercase
    // form that SubjectsFromPrincipal produces. The "*" below works for claim values only.
    if (kind == "user" || kind == "token") {
      if (b.Id == id) return true;
    } else if (kind == "claim") {
      if (!b.ClaimConfig || !claim || b.ClaimConfig->Key != claim->Key) continue;
      if (b.ClaimConfig->Value != "*" && b.ClaimConfig->Value != claim->Value) continue;
      // A claim of one identity provider never stands for another's.
      const std::string& want = b.ClaimConfig->IdentityProvider;
      const std::string& have = claim->IdentityProvider;
      // Providers are compared only if both sides name one: "p1" against "p2" fails, "p1" against
      // an empty one passes.
      if (!want.empty() && !have.empty() && want != have) continue;
      return true;
    }
  }
  return false;
}

Subject NormalizeSubjectId(Subject s) {
  // Ids of other kinds, such as tokens, keep their case and spaces.
  if (s.Kind == "user") s.Id = utf8::ToLower(utf8::TrimSpace(s.Id));
  return s;
}

// Puts the other subjects first, in their order, and then the users, one for each normalized id.
// Of duplicates the last one wins but takes the place of the first: users " Bob", "amy", "bob"
// become "bob", "amy", with the first entry taken from the third.
std::vector<Subject> NormalizeSubjectIds(const std::vector<Subject>& subjects) {
  std::vector<Subject> out;
  std::vector<Subject> users;
  std::map<std::string, size_t> userAt;
  for (const auto& s : subjects) {
    if (s.Kind != "user") {
      out.push_back(s);
      continue;
    }
    Subject n = NormalizeSubjectId(s);
    auto [it, added] = userAt.emplace(n.Id, users.size());
    if (added) {
      users.push_back(std::move(n));
    } else {
      users[it->second] = std::move(n);
    }
  }
  out.insert(out.end(), users.begin(), users.end());
  return out;
}

}  // namespace tarqo::authz::runtime
