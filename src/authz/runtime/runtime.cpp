#include "authz/runtime/runtime.h"

#include <map>
#include <mutex>
#include <set>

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

// The metadata key that names the object of a resource filter kind.
const char* MetadataKeyFor(const std::string& kind) {
  if (kind == "stack") return "stack_id";
  if (kind == "system") return "system_id";
  if (kind == "library") return "library_id";
  if (kind == "workspace") return "workspace_id";
  return nullptr;
}

template <class T>
Result<std::string> Encoded(const T& v) {
  return json::Encode(v);
}

}  // namespace

TenantRuntime::TenantRuntime(std::string tenant, std::shared_ptr<commitlog::Registry> registry, size_t cacheSize)
    : tenant_(std::move(tenant)),
      registry_(std::move(registry)),
      roleBindings_(std::make_shared<const std::vector<RoleBindingConfig>>()),
      initializing_(Signal::Make()) {
  if (cacheSize > 0) cache_ = std::make_unique<ARC<std::string, Output>>(cacheSize);
}

TenantRuntime::~TenantRuntime() = default;

void TenantRuntime::SetRoleBindings(std::vector<RoleBindingConfig> bindings) {
  auto b = std::make_shared<const std::vector<RoleBindingConfig>>(std::move(bindings));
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

std::shared_ptr<const std::vector<RoleBindingConfig>> TenantRuntime::roleBindings(const Context& ctx) const {
  std::shared_ptr<const std::vector<RoleBindingConfig>> bindings;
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
  std::string key;
  if (cache_) {
    auto encoded = Encoded(input);
    if (!encoded.ok()) return encoded.error();
    key = std::move(*encoded);
    if (auto hit = cache_->Get(key)) {
      log::Trace(ctx).InterfaceJSON("output", Encoded(*hit)).Msg("returning cached authz result");
      return hit->Allow;
    }
  }
  std::shared_ptr<const rego::PreparedEvalQuery> pq;
  {
    std::shared_lock lock(mu_);
    pq = pq_;
  }
  if (!pq) return Errorf("Error evaluation policy %s: %w", kQuery, Error::New("the policy is not loaded"));
  auto doc = json::New(input);
  if (!doc.ok()) return Errorf("Error evaluation policy %s: %w", kQuery, doc.error());
  rego::EvalParams params;
  params.ctx = &ctx;
  params.input = json::AST(*doc);
  auto rs = pq->Eval(params);
  if (!rs.ok()) return Errorf("Error evaluation policy %s: %w", kQuery, rs.error());
  bool allow = false;
  if (!rs->empty() && !rs->front().expressions.empty()) {
    const rego::Value& v = rs->front().expressions.front().value;
    if (!v.Is(rego::Kind::Boolean)) {
      auto shown = json::OpaValueToJSON(v);
      if (!shown.ok()) return Errorf("Error evaluation policy %s did not return boolean: %v", kQuery, v.String());
      return Errorf("Error evaluation policy %s did not return boolean: %v", kQuery, *shown);
    }
    allow = v.AsBool();
  }
  if (cache_) cache_->Add(key, Output{allow, {}, {}});
  return allow;
}

std::vector<std::string> TenantRuntime::RoleIds(const Context& ctx, const security::Principal* principal,
                                                const actions::Metadata& metadata) {
  std::vector<Subject> subjects = SubjectsFromPrincipal(ctx, principal);
  auto bindings = roleBindings(ctx);
  return rolesForSubjectsAndResource(ctx, subjects, metadata, *bindings);
}

Result<std::shared_ptr<const rego::PreparedEvalQuery>> PrepareQuery(
    const std::map<std::string, std::string>& modules) {
  auto compiler = rego::CompileModules(modules, rego::RegoVersion::V0);
  if (!compiler.ok()) return compiler.error();
  auto pq = rego::PreparedEvalQuery::Prepare(*compiler, kQuery);
  if (!pq.ok()) return pq.error();
  return std::shared_ptr<const rego::PreparedEvalQuery>(std::make_shared<rego::PreparedEvalQuery>(std::move(*pq)));
}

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
        .InterfaceJSON("subjects", Encoded(subjects))
        .Int("subjectsNumber", int64_t(subjects.size()));
    if (claims.IsObject() && claims.Len() > 0) l.Interface("claims", claims).Int("claimsNumber", claims.Len());
    l.Msg("Principal mapped to subjects");
  }
  return subjects;
}

std::vector<RoleId> rolesForSubjectsAndResource(const Context& ctx, const std::vector<Subject>& subjects,
                                                const actions::Metadata& metadata,
                                                const std::vector<RoleBindingConfig>& bindings) {
  if (bindings.empty()) {
    log::Warning(ctx)
        .InterfaceJSON("subjects", Encoded(subjects))
        .InterfaceJSON("metadata", Encoded(metadata))
        .Msg("Rolebindings empty, cannot compute roles");
    return {};
  }
  std::set<RoleId> roles;
  for (const auto& s : subjects) {
    for (const auto& b : bindings) {
      const auto& filter = b.RoleBindingParameters.ResourceFilter;
      const char* key = MetadataKeyFor(filter.Kind);
      if (!key) {
        log::Warning(ctx).Str("kind", filter.Kind).InterfaceJSON("rolebinding", Encoded(b)).Msg(
            "Unsupported resource filter for runtime");
        continue;
      }
      auto it = metadata.find(key);
      if (it == metadata.end() || !it->second.IsString() || it->second.Text() != filter.Id) continue;
      if (ContainsSubjectWildcard(b.RoleBindingParameters.Subjects, s.Kind, s.Id, s.ClaimConfig)) {
        roles.insert(b.RoleBindingParameters.RoleId);
      }
    }
  }
  std::vector<RoleId> out(roles.begin(), roles.end());
  if (log::V(ctx, log::kTrace)) {
    log::Trace(ctx)
        .Int("rolesNumber", int64_t(out.size()))
        .Int("subjectsNumber", int64_t(subjects.size()))
        .Int("rolebindingsNumber", int64_t(bindings.size()))
        .Strs("roles", out)
        .InterfaceJSON("subjects", Encoded(subjects))
        .InterfaceJSON("metadata", Encoded(metadata))
        .InterfaceJSON("rolebindings", Encoded(bindings))
        .Msg("Computed roles for subjects with metadata and rolebindings");
  }
  return out;
}

bool ContainsSubjectWildcard(const std::vector<Subject>& bindingSubjects, const SubjectKind& kind,
                             const std::string& id, const std::optional<ClaimConfig>& claim) {
  for (const auto& b : bindingSubjects) {
    if (b.Kind != kind) continue;
    if (kind == "user" || kind == "token") {
      if (b.Id == id) return true;
    } else if (kind == "claim") {
      if (!b.ClaimConfig || !claim || b.ClaimConfig->Key != claim->Key) continue;
      if (b.ClaimConfig->Value != "*" && b.ClaimConfig->Value != claim->Value) continue;
      // A claim of one identity provider never stands for another's.
      const std::string& want = b.ClaimConfig->IdentityProvider;
      const std::string& have = claim->IdentityProvider;
      if (!want.empty() && !have.empty() && want != have) continue;
      return true;
    }
  }
  return false;
}

Subject NormalizeSubjectId(Subject s) {
  if (s.Kind == "user") s.Id = utf8::ToLower(utf8::TrimSpace(s.Id));
  return s;
}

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
