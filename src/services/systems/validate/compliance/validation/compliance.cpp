/*
 * Evaluates a monitor policy together with unsaved drafts and brings its answer into one form, a
 * violations array with optional metadata. RunMonitorPolicy does this work for both runners below,
 * which differ in the plugin they ask for default policies and in whether they pass evaluator
 * options. The remaining helpers pick ids and namespaces out of policy and library lists:
 * SelectMonitors decides which monitors a runner offers, while AppendRulePaths and LibraryPaths
 * gather the paths that a traced run needs.
 */
#include <algorithm>

#include "eval/sandbox.h"
#include "http/errors.h"
#include "json/compare.h"
#include "services/stacks/stack-types/stack_types.h"
#include "services/systems/validate/compliance/validation/validation.h"
#include "utils/paths.h"

namespace tarqo::validation {

namespace {

// Go's path.Join of the policy path and one rule name.
std::string joinRule(const std::string& path, std::string_view rule) {
  // Joining an empty path with a slash would give a rooted "/monitor" instead of "monitor".
  if (path.empty()) return std::string(rule);
  return CleanPath(path + "/" + std::string(rule));
}

Error wrongShape(const std::string& path) {
  return http::InvalidParamErrorf("incorrect response format for the monitor policy %s: not an array", path);
}

// An empty optional means that the rule has no document, which RunMonitorPolicy takes as the cue
// to try the next rule. Evaluation errors keep their message but become 400 errors.
Result<std::optional<json::Json>> getDocument(const Context& ctx, const eval::Evaluator& ev, const std::string& path,
                                              std::string_view rule) {
  auto doc = eval::Get(ctx, ev.WithQuery(eval::NewPathQuery(joinRule(path, rule), true)), nullptr);
  if (!doc.ok()) return http::InvalidParamError(doc.error().Message());
  return doc;
}

bool missing(const json::Json& v) { return v.IsAbsent() || v.IsNull(); }

}  // namespace

Result<systemtypes::Compliance::RunResult> RunMonitorPolicy(const Context& ctx, const std::shared_ptr<ns::Namespace>& ns,
                                                            const std::string& path,
                                                            const std::map<std::string, std::string>& drafts,
                                                            const std::vector<EvalOption>& options) {
  TARQO_ASSIGN_OR_RETURN(eval::Evaluator ev, eval::NewEvaluator(ctx, path, ns));
  // The versioned store names modules by their roots, not by their packages.
  bool checkName = ev.V2PolicyTreeView() == nullptr;
  for (const auto& [name, text] : drafts) {
    // A draft that does not parse ends the run here, before anything is evaluated.
    auto module = eval::ParseModule(ctx, name, text, *ev.Sandbox(), checkName);
    if (!module.ok()) return http::InvalidParamError(module.error().Message());
    // The patched evaluator is a new value, so it must be assigned back; otherwise the next draft
    // would start again from the unpatched one.
    ev = ev.WithPatchedModule(name, std::move(*module));
  }
  // Options come after the drafts and build on each other in list order. The check is needed
  // because calling an empty std::function throws.
  for (const auto& option : options) {
    if (option) ev = option(ev);
  }

  json::Json violations;
  json::Json meta;
  // The fallback depends on whether this document exists, not on what it holds: an object without
  // "results" counts as no violations, and the plain rule is not asked.
  TARQO_ASSIGN_OR_RETURN(std::optional<json::Json> withMeta, getDocument(ctx, ev, path, "monitoring_failure_with_meta"));
  if (withMeta) {
    if (!withMeta->IsObject()) return wrongShape(path);
    json::Object obj = withMeta->AsObject();
    violations = obj.Value("results");
    meta = obj.Value("meta");
  } else {
    TARQO_ASSIGN_OR_RETURN(std::optional<json::Json> plain, getDocument(ctx, ev, path, "monitoring_failure"));
    if (plain) violations = *plain;
  }

  systemtypes::Compliance::RunResult out;
  // Returns before the metadata is copied, so a "meta" beside absent or null results is dropped.
  // An empty array is not missing: {"results": [], "meta": {"a": 1}} keeps its metadata.
  if (missing(violations)) {
    out.Violations = json::NewArraySlice();
    return out;
  }
  if (!violations.IsArray()) return wrongShape(path);
  out.Violations = violations.AsArray();
  // A "meta" of another type is ignored rather than treated as an error.
  if (meta.IsObject()) out.Metadata = meta.AsObject();
  return out;
}

std::vector<std::string> SelectMonitors(const std::vector<apis::systems::v1::PolicyConfig>& policies,
                                        const std::string& policyType) {
  // A type "a/b" becomes "a/b/monitor" and is then compared exactly, so monitors nested deeper are
  // not matched.
  std::string want = policyType.empty() ? std::string() : joinRule(policyType, "monitor");
  std::vector<std::string> ids;
  for (const auto& p : policies) {
    // The slash in the suffix keeps out types such as "premonitor".
    bool match = want.empty() ? (p.Type == "monitor" || p.Type.ends_with("/monitor")) : p.Type == want;
    if (match) ids.push_back(p.Id);
  }
  // Sorting makes the result independent of the order of the plugin's policies; equal ids are
  // kept.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Adds to what the caller already has in out, in policy order, without sorting or removing
// duplicates.
void AppendRulePaths(const std::vector<apis::systems::v1::PolicyConfig>& policies, std::vector<std::string>& out) {
  for (const auto& p : policies) {
    if (p.Type == "rules" || p.Type.ends_with("/rules")) out.push_back(p.Id);
  }
}

std::vector<std::string> LibraryPaths(
    const std::map<std::string, std::vector<apis::systemtypes::v1::LibraryReference>>& libraries,
    const std::vector<std::string>& rulePaths) {
  std::vector<std::string> out;
  for (const auto& [libKey, refs] : libraries) {
    const std::string& key = libKey;  // a lambda cannot capture a structured binding under clang 14
    // A plain substring test, not a match of whole path segments: the key "lib" is also found in
    // "systems/a/mylibs/rules".
    bool used = std::any_of(rulePaths.begin(), rulePaths.end(),
                            [&](const std::string& p) { return p.find(key) != std::string::npos; });
    if (!used) continue;
    // A used key contributes all its references, in map key order and then list order. A namespace
    // listed under two used keys appears twice.
    for (const auto& r : refs) out.push_back(r.Namespace);
  }
  return out;
}

int defaultCompliance::CompareViolations(const json::Json& a, const json::Json& b) { return json::Compare(a, b); }

// Asks the plugin on each call and caches nothing; a plugin error goes back to the caller as it
// is.
Result<std::vector<std::string>> defaultCompliance::Monitors(const Context& ctx) {
  TARQO_ASSIGN_OR_RETURN(systemtypes::DefaultPolicies defaults, plugin->DefaultPolicies(ctx, false));
  return SelectMonitors(defaults.Policies, policyType);
}

// The options given at construction apply to every run; the stack runner below passes an empty
// list instead.
Result<systemtypes::Compliance::RunResult> defaultCompliance::Run(const Context& ctx,
                                                                  const std::shared_ptr<ns::Namespace>& ns,
                                                                  const std::string& path,
                                                                  const std::map<std::string, std::string>& drafts) {
  return RunMonitorPolicy(ctx, ns, path, drafts, evalOptions);
}

int stackDefaultCompliance::CompareViolations(const json::Json& a, const json::Json& b) {
  return json::Compare(a, b);
}

Result<std::vector<std::string>> stackDefaultCompliance::Monitors(const Context& ctx) {
  TARQO_ASSIGN_OR_RETURN(stacktypes::DefaultPolicies defaults, plugin->DefaultPolicies(ctx, std::nullopt, false));
  return SelectMonitors(defaults.Policies, policyType);
}

Result<systemtypes::Compliance::RunResult> stackDefaultCompliance::Run(
    const Context& ctx, const std::shared_ptr<ns::Namespace>& ns, const std::string& path,
    const std::map<std::string, std::string>& drafts) {
  return RunMonitorPolicy(ctx, ns, path, drafts, {});
}

}  // namespace tarqo::validation
