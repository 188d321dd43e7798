/*
 * Builds evaluators and their changed copies, and turns a query path into an engine query and the
 * roots to load. The sandbox found from the path links the two: roots gives global store paths,
 * while configure maps the same path back to the local data reference that the policies use.
 * Modules, overrides and patches are copied on the way in, so evaluators can share them without
 * seeing a caller's later changes. Get compiles first and then evaluates the output.
 */
#include "eval/evaluator.h"

#include "rego/evaluation/rego.h"
#include "utils/sprintf.h"

namespace tarqo::eval {

// ---- Queries ------------------------------------------------------------------

Result<std::vector<QueryOption>> pathQuery::configure(const Context& ctx, const Evaluator& ev) const {
  // In sandbox systems/s1 the global path systems/s1/policy/p becomes policy/p, and the finished
  // query is data.policy.p.
  std::string local = isGlobalPath ? ev.Sandbox()->Local(fs::NewPath(path)).String() : path;
  local = ns::RemoveDraftFromPath(ctx, local);
  auto storage = rego::ParseStoragePath("/" + local);
  if (!storage.ok()) return newErrExecution(path, "path not valid");
  // Built from terms and not by joining with dots, so that a segment such as b-c is written as
  // ["b-c"] and not read as a subtraction.
  std::vector<rego::Term> ref{rego::VarTerm("data")};
  for (const auto& s : *storage) ref.push_back(rego::StringTerm(s));
  std::string query = rego::RefString(ref);
  // Captures the text by value because the option runs after this function has returned.
  return std::vector<QueryOption>{[query](QuerySettings& s) { s.query = query; }};
}

// Uses only the first expression of the first result. An empty result set means the query is
// undefined, which is no value and not an error.
std::optional<rego::Value> pathQuery::extractResult(const std::vector<rego::QueryResult>& rs) const {
  if (rs.empty() || rs[0].expressions.empty()) return std::nullopt;
  return rs[0].expressions[0].value;
}

Result<QueryRoots> pathQuery::roots(const Evaluator& ev) const {
  QueryRoots out;
  if (isGlobalPath) {
    // A global path is used as given, so it must be checked against the sandbox first. A local
    // path needs no such check, since the sandbox itself maps it.
    if (!ev.Sandbox()->Visible(fs::NewPath(path))) {
      return newErrExecution(ev.String(), Sprintf("global query path %q outside of sandbox", path));
    }
    out.roots.push_back(path);
  } else {
    out.roots.push_back(ev.Sandbox()->Global(fs::NewPath(path)).String());
  }
  return out;
}

QueryPtr NewPathQuery(std::string path, bool isGlobalPath) {
  return std::make_shared<pathQuery>(std::move(path), isGlobalPath);
}

QueryPtr NoQuery() {
  // Allocated once and never freed, so the shared query stays valid even for code that runs while
  // the program exits.
  static const QueryPtr* q = new QueryPtr(std::make_shared<noQuery>());
  return *q;
}

// ---- Construction and options ----------------------------------------------------

Result<Evaluator> NewEvaluatorV2(const Context& ctx, std::string_view path, std::shared_ptr<ns::Namespace> ns,
                                 std::shared_ptr<policies::PolicyTreeView> treeView) {
  // Must come before treeView is moved into the evaluator below.
  TARQO_ASSIGN_OR_RETURN(SandboxPtr sandbox, IdentifySandbox(ctx, path, treeView));
  Evaluator ev;
  ev.ns_ = std::move(ns);
  ev.sandbox_ = std::move(sandbox);
  ev.policyTreeView_ = std::move(treeView);
  ev.query_ = NewPathQuery(std::string(path), true);
  ev.overlayTypes_ = {"published", "protected"};
  return ev;
}

Result<Evaluator> Evaluator::OnRoot(const Context& ctx, std::string_view path) const {
  TARQO_ASSIGN_OR_RETURN(SandboxPtr sandbox, IdentifySandbox(ctx, path, policyTreeView_));
  // Patched modules, overrides, filters and switches carry over with their keys unchanged; they
  // are not shifted to the new path.
  Evaluator ev = *this;
  ev.sandbox_ = std::move(sandbox);
  ev.query_ = NewPathQuery(std::string(path), true);
  return ev;
}

// These setters replace the whole field. A second WithOmitDataPrefixes call discards the first
// list, whereas WithOmitNames appends.
#define TARQO_EVAL_SET(Name, Type, field) \
  Evaluator Evaluator::Name(Type v) const { \
    Evaluator ev = *this;                   \
    ev.field = std::move(v);                \
    return ev;                              \
  }
TARQO_EVAL_SET(WithPrintEnabled, bool, enablePrint_)
TARQO_EVAL_SET(WithTypeCheckAnnotations, bool, typeCheckAnnotations_)
TARQO_EVAL_SET(WithStrictMode, bool, strict_)
TARQO_EVAL_SET(WithOverlayTypes, std::vector<std::string>, overlayTypes_)
TARQO_EVAL_SET(WithOverlayContext, std::string, overlayContext_)
TARQO_EVAL_SET(WithModulesCache, std::shared_ptr<RegoModulesCache>, modulesCache_)
TARQO_EVAL_SET(WithTracer, std::shared_ptr<rego::Tracer>, tracer_)
TARQO_EVAL_SET(WithOpaVersion, std::optional<semver::Version>, opaVersion_)
TARQO_EVAL_SET(WithIsolation, bool, isolation_)
TARQO_EVAL_SET(WithGitOriginInfo, bool, gitOrigin_)
TARQO_EVAL_SET(WithOmitDataPrefixes, std::vector<std::string>, omitDataPrefixes_)
#undef TARQO_EVAL_SET

namespace {

// Values held by an evaluator are its own: deep copies of what it was given.
DataValue OwnCopy(const DataValue& v) {
  if (const auto* f = std::get_if<json::File>(&v)) return f->Clone(true);
  if (const auto* d = std::get_if<bundle::DataFile>(&v)) return bundle::DataFile{d->Content, d->Value.Clone(true)};
  // Reached only by the empty alternative, which has nothing to clone.
  return v;
}

}  // namespace

Evaluator Evaluator::WithPatchedModule(const std::string& key, rego::Module module) const {
  Evaluator ev = *this;
  // The const pointer lets later copies of the evaluator share one module. A module already
  // patched in under this key is replaced.
  ev.patchedModules_[key] = std::make_shared<const rego::Module>(std::move(module));
  return ev;
}

Evaluator Evaluator::WithPatchedModules(const std::map<std::string, rego::Module>& modules) const {
  Evaluator ev = *this;
  // Adds to the patches already present; on an equal key the new module wins.
  for (const auto& [k, m] : modules) ev.patchedModules_[k] = std::make_shared<const rego::Module>(m);
  return ev;
}

Evaluator Evaluator::WithDataOverride(const std::string& path, const DataValue& value) const {
  Evaluator ev = *this;
  ev.dataOverrides_[path] = OwnCopy(value);
  return ev;
}

Evaluator Evaluator::WithDataOverrides(const DataMap& overrides) const {
  Evaluator ev = *this;
  for (const auto& [k, v] : overrides) ev.dataOverrides_[k] = OwnCopy(v);
  return ev;
}

Evaluator Evaluator::WithQuery(QueryPtr query) const {
  Evaluator ev = *this;
  // Keeps query_ non-null after this call.
  ev.query_ = query ? std::move(query) : NoQuery();
  return ev;
}

Evaluator Evaluator::WithDataPatch(const std::vector<json::Op>& patch) const {
  Evaluator ev = *this;
  std::vector<json::Op> ops;
  for (const json::Op& op : patch) {
    json::Op copy = op;
    copy.Value = op.Value.Clone(true);
    ops.push_back(std::move(copy));
  }
  // Patches from separate calls stay separate entries, in call order.
  ev.dataPatches_.push_back(std::make_shared<const std::vector<json::Op>>(std::move(ops)));
  return ev;
}

Evaluator Evaluator::WithOmitNames(const std::vector<OmitFunc>& omit) const {
  Evaluator ev = *this;
  ev.omitNames_.insert(ev.omitNames_.end(), omit.begin(), omit.end());
  return ev;
}

Evaluator Evaluator::WithoutOmitNames() const {
  Evaluator ev = *this;
  // Clears only the filters held by the evaluator; filters that were given to a policy tree view
  // are not touched.
  ev.omitNames_.clear();
  return ev;
}

std::string Evaluator::String() const {
  // The null checks let a default-constructed evaluator be printed too; it gives the text of the
  // empty query.
  std::string query = query_ ? query_->String() : NoQuery()->String();
  std::string root = sandbox_ ? sandbox_->Global(fs::Path()).String() : std::string();
  if (root.empty()) return query;
  // For example "[systems/s1] systems/s1/policy/p".
  return Sprintf("[%s] %s", root, query);
}

// ---- Evaluation -------------------------------------------------------------------

Result<std::optional<json::Json>> Get(const Context& ctx, const Evaluator& ev, const RegoInput* input,
                                      const std::vector<EvalOption>& options) {
  // Compiles on each call. To evaluate several inputs, compile once and call Result on the output
  // repeatedly.
  TARQO_ASSIGN_OR_RETURN(RegoCompileOutput out, ev.Compile(ctx));
  return out.Result(ctx, input, options);
}

Result<std::string> PathToDotNotation(std::string_view path) {
  std::vector<rego::Term> ref{rego::VarTerm("data")};
  for (std::string_view s : fs::NewPath(path)) ref.push_back(rego::StringTerm(std::string(s)));
  std::string text = rego::RefString(ref);
  // An empty path leaves the bare word data, without the dot that the next check looks for.
  if (text == "data") return std::string();
  // Cuts the five characters of "data.". A first segment such as b-c gives data["b-c"], which
  // lacks that dot and ends in the error below.
  if (text.starts_with("data.")) return text.substr(5);
  return Errorf("invalid path %s", std::string(path));
}

}  // namespace tarqo::eval
