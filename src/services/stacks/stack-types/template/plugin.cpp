/*
 * Answers the service's questions about a template stack type by rendering the type's templates
 * for one stack and combining the result with its base plugin, if it has one. Capabilities,
 * datasources and policies take the base into account, while migrations and settings come from the
 * type's own manifest and tables. Policies pass through several stages: rendering, filling in the
 * built-in ones, appending those of the base and dropping empty packages. Answers that do not
 * depend on a list of systems are kept for later calls.
 */
#include <algorithm>

#include "http/errors.h"
#include "services/stacks/stack-types/template/template.h"
#include "services/systems/configurator/configurator.h"
#include "services/systems/validate/compliance/validation/validation.h"
#include "utils/selector/selector.h"

namespace tarqo::stacktemplate {

namespace {

// A policy given to a stack by default: name is its path below stacks/<stack id>/, and text is a
// template in which ID is replaced by the stack id.
struct builtinPolicy {
  const char* name;
  const char* type;
  const char* enforcement;
  const char* module;
  const char* text;
};

// Every stack gets these unless its type renders a policy at the same path.
const builtinPolicy kBuiltins[] = {
    {"selectors", "selectors", "meta", "selector",
     "package stacks.{{ .ID }}.selectors\n\nimport data.library.v1.utils.labels.match.v1 as match\n\n"
     "systems[system_id] {\n  include := {}\n\n  exclude := {}\n\n  metadata := data.metadata[system_id]\n"
     "  match.all(metadata.labels.labels, include, exclude)\n}\n"},
    {"system/log", "mask", "mask", "log",
     "package stacks.{{ .ID }}.system.log\n\n"
     "# The policy below instructs OPA to remove all data from secrets before uploading the decision\n"
     "# https://www.openpolicyagent.org/docs/latest/management-decision-logs/#masking-sensitive-data\n"},
    {"notifications", "notifications", "meta", "notifications", "package stacks.{{ .ID }}.notifications\n"},
};

// Takes the id and the module list from the package, so the record always points at the package it
// was made from.
apis::systems::v1::PolicyConfig policyRecord(const systemtypes::Package& pkg, std::string type,
                                             std::string enforcement, std::string created) {
  apis::systems::v1::PolicyConfig p;
  p.Id = pkg.Id();
  p.Type = std::move(type);
  p.Enforcement = {false, std::move(enforcement)};
  p.Modules = pkg.ModulesList();
  p.Created = std::move(created);
  return p;
}

// Templates read a system through these keys, so renaming one breaks the templates that use it.
tmpl::Value headerValue(const stacktypes::SystemHeader& h) {
  return tmpl::Value::Map({{"ID", tmpl::Value::Text(h.ID)},
                           {"Name", tmpl::Value::Text(h.Name)},
                           {"ExternalID", tmpl::Value::Text(h.ExternalID)},
                           {"Description", tmpl::Value::Text(h.Description)},
                           {"Type", tmpl::Value::Text(h.Type)}});
}

}  // namespace

// Adds the built-in policies that are still missing to both containers. For the stack s1 the log
// policy has the path stacks/s1/system/log and its module begins with "package
// stacks.s1.system.log".
void insertDefaultPolicies(const std::string& stackId, std::map<std::string, systemtypes::Package>& packages,
                           std::vector<apis::systems::v1::PolicyConfig>& policies) {
  const systemtypes::PolicyTemplateVars vars{{"ID", tmpl::Value::Text(stackId)}};
  for (const auto& b : kBuiltins) {
    std::string path = Sprintf("stacks/%s/%s", stackId, b.name);
    // A policy the type rendered at this path wins, so this has to run after the rendered packages
    // are in the map.
    if (packages.count(path)) continue;
    auto pkg = systemtypes::NewPackage(
        "stacks", stackId, b.name, {systemtypes::NewModuleDefinition(b.module, systemtypes::FillVars(vars, b.text), false)});
    // The record reads pkg and must be made before pkg is moved into the map.
    policies.push_back(policyRecord(pkg, b.type, b.enforcement, "missing"));
    packages.emplace(std::move(path), std::move(pkg));
  }
}

apis::systemtypes::v1::Capabilities plugin::Capabilities() {
  apis::systemtypes::v1::Capabilities own = systemType.Manifest.Capabilities.value_or(apis::systemtypes::v1::Capabilities{});
  return base ? own.WithBase(base->Capabilities()) : own;
}

Result<std::shared_ptr<systemtypes::Compliance>> plugin::ComplianceValidation(
    const Context& ctx, const apis::systems::v1::ComplianceParameters& p, const stacktypes::StackConfig& stack,
    const std::shared_ptr<systemtypes::SystemsConfigurator>& systems) {
  // shared_from_this needs the plugin to be owned by a shared pointer, as it is when the factory
  // makes it.
  auto runner = std::make_shared<validation::stackDefaultCompliance>(shared_from_this(), stackId, p.PolicyType);
  // Without the extended form the check of the stack's defaults is the whole answer, and no
  // systems are listed.
  if (!p.Extended) return std::shared_ptr<systemtypes::Compliance>(runner);
  const auto& settings = systemType.Manifest.Settings;
  if (settings && settings->Compliance && settings->Compliance->DisableExtendedCompliance) {
    return http::InvalidParamError("extended compliance is not supported for this stack type");
  }

  selector::Selector<systemtypes::SystemConfig> sel;
  const std::vector<std::string>& matching = stack.Stack.MatchingSystems;
  // The list of ids is captured by reference, which holds because the selector is used only while
  // stack is still alive.
  sel.Add([&matching](systemtypes::SystemConfig s) -> Result<bool> {
    return std::find(matching.begin(), matching.end(), s.System.Id) != matching.end();
  });
  sel.Add(configurator::notDeleted);
  TARQO_ASSIGN_OR_RETURN(std::vector<systemtypes::SystemConfig> listed, systems->List(ctx, sel, 1));

  std::vector<std::string> rulePaths;
  validation::AppendRulePaths(stack.Stack.Policies, rulePaths);
  // The paths of the matching systems follow those of the stack. The list has to be complete
  // before LibraryPaths reads it below.
  for (const auto& s : listed) validation::AppendRulePaths(s.System.Policies, rulePaths);
  return validation::NewExtendedCompliance(
      runner, rulePaths, validation::LibraryPaths(systemType.Manifest.Libraries, rulePaths), {});
}

// Starts from the datasources of the base and lays the type's own over them.
Result<stacktypes::DefaultDatasources> plugin::DefaultDatasources(const Context& ctx) {
  stacktypes::DefaultDatasources out;
  if (base) {
    TARQO_ASSIGN_OR_RETURN(out, base->DefaultDatasources(ctx));
  }
  TARQO_ASSIGN_OR_RETURN(auto rendered, systemType.RenderDatasources(ctx, params));
  if (!rendered) return out;
  for (const auto& [name, ds] : *rendered) {
    // A datasource without a constraint belongs to every stack; one constrained to something other
    // than "stacks" is left out.
    if (!ds.Constraint.empty() && ds.Constraint != "stacks") continue;
    apis::systems::v1::DatasourceConfig rec;
    rec.Id = Sprintf("stacks/%s/%s", stackId, name);
    rec.Category = ds.Category.empty() ? "rest" : ds.Category;
    rec.Optional = ds.Optional;
    // A datasource with the id of an inherited one takes its place in the list, so the order stays
    // as the base gave it; a new id goes to the end.
    auto same = std::find_if(out.Datasources.begin(), out.Datasources.end(),
                             [&](const apis::systems::v1::DatasourceConfig& d) { return d.Id == rec.Id; });
    if (same != out.Datasources.end()) {
      *same = rec;
    } else {
      out.Datasources.push_back(rec);
    }
    // Without a config of its own, a replaced datasource keeps the default config inherited under
    // the same id.
    if (!ds.Config.IsAbsent()) out.DatasourcesConfDefaults[rec.Id] = ds.Config;
  }
  return out;
}

Result<stacktypes::DefaultPolicies> plugin::DefaultPolicies(
    const Context& ctx, const std::optional<std::vector<stacktypes::SystemHeader>>& systems, bool withRego) {
  // The rendered text can depend on the systems passed in, so such answers bypass the cache; an
  // empty list also counts as passed.
  if (systems) return defaultPoliciesImpl(ctx, systems, withRego);
  // An answer rendered with Rego also serves calls that do not need it, but not the other way
  // round.
  if (cachedPolicies && (!withRego || cachedPolicies->withRego)) return cachedPolicies->res;
  auto res = defaultPoliciesImpl(ctx, std::nullopt, withRego);
  cachedPolicies = defaultPoliciesCache{res, withRego};
  return res;
}

Result<stacktypes::DefaultPolicies> plugin::defaultPoliciesImpl(
    const Context& ctx, const std::optional<std::vector<stacktypes::SystemHeader>>& systems, bool withRego) {
  templates::TemplateParameters values = params;
  if (systems) {
    tmpl::List headers;
    for (const auto& h : *systems) headers.push_back(headerValue(h));
    // Works on a copy, so the systems of this call never reach the params shared by later calls.
    values = params.WithExtraValues({{"Systems", tmpl::Value::List(std::move(headers))}});
  }
  // The empty check comes first because p[0] needs at least one segment.
  auto onlyStacks = [](const fs::Path& p) { return !p.empty() && p[0] == "stacks"; };
  TARQO_ASSIGN_OR_RETURN(auto rendered, systemType.RenderPolicies(ctx, values, onlyStacks, withRego));

  const std::string prefix = Sprintf("stacks/%s/", stackId);
  std::map<std::string, systemtypes::Package> packages;
  std::vector<apis::systems::v1::PolicyConfig> policies;
  if (rendered) {
    for (const auto& [path, cfg] : *rendered) {
      // The stack s1 may only have policies below stacks/s1/; a single path outside it fails the
      // whole call.
      if (!path.starts_with(prefix)) return http::InvalidParamErrorf("invalid namespace %s for stack policies", path);
      std::vector<systemtypes::ModuleDefinition> modules;
      for (const auto& [file, text] : cfg.Modules) {
        // Module names carry no extension, so "p.rego" becomes "p"; other file names stay as they
        // are.
        std::string name = file.ends_with(".rego") ? file.substr(0, file.size() - 5) : file;
        modules.push_back(systemtypes::NewModuleDefinition(std::move(name), text, cfg.ReadOnly));
      }
      auto pkg = systemtypes::NewPackage("stacks", stackId, path, std::move(modules));
      policies.push_back(policyRecord(pkg, cfg.Type, cfg.EnforcementType(), cfg.Generate));
      packages.emplace(path, std::move(pkg));
    }
  }
  insertDefaultPolicies(stackId, packages, policies);

  stacktypes::DefaultPolicies out;
  out.Policies = std::move(policies);
  // The map yields the packages sorted by path, while the policies stay in the order they were
  // added.
  for (auto& [path, pkg] : packages) out.PolicyPackages.push_back(std::move(pkg));
  if (base) {
    TARQO_ASSIGN_OR_RETURN(stacktypes::DefaultPolicies inherited, base->DefaultPolicies(ctx, systems, withRego));
    // The type's own entries stand on the left, where Append keeps the one already present, so
    // they override those of the base.
    out = out.Append(inherited);
  }
  return out.FilterOutEmptyPackages();
}

Result<apis::systemtypes::v1::MigrationInstructions> plugin::MigrationInstructions(const Context&,
                                                                                   const std::string& from) {
  // Only the type's own migrations count; the base is not asked when none starts from the given
  // type.
  if (auto it = systemType.MigrationsFrom.find(from); it != systemType.MigrationsFrom.end()) return it->second;
  return Errorf("no migration available to migrate from %s to %s", from, systemType.TypeName());
}

stacktypes::StackTypeSettings plugin::Settings() {
  return stacktypes::StackTypeSettings{systemType.Manifest.AllowUserContent};
}

}  // namespace tarqo::stacktemplate
