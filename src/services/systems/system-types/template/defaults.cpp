// The defaults of a system: policies, data sources, tokens and significant
// decision fields.
#include <algorithm>

#include "services/systems/system-types/common/common.h"
#include "services/systems/system-types/template/system_template.h"
#include "utils/sprintf.h"

namespace tarqo::systemtemplate {

namespace api = apis::systems::v1;

// Keeps the last outcome, errors included, so a failed rendering is not tried again for the same
// kind of request. An outcome made with withRego answers both kinds. One made without it answers
// only calls without it, and a later call with withRego renders again and replaces it.
Result<systemtypes::DefaultPolicies> plugin::DefaultPolicies(const Context& ctx, bool withRego) {
  if (cachedPolicies && (!withRego || cachedPolicies->withRego)) {
    if (cachedPolicies->err) return cachedPolicies->err;
    return cachedPolicies->res;
  }
  auto res = defaultPoliciesImpl(ctx, withRego);
  cachedPolicies = defaultPoliciesCache{res.ok() ? *res : systemtypes::DefaultPolicies{},
                                        res.ok() ? Error() : res.error(), withRego};
  return res;
}

Result<systemtypes::DefaultPolicies> plugin::defaultPoliciesImpl(const Context& ctx, bool withRego) {
  // The empty check must come first, as p[0] needs at least one segment.
  auto notStacks = [](const fs::Path& p) { return p.empty() || p[0] != "stacks"; };
  TARQO_ASSIGN_OR_RETURN(auto rendered, systemType.RenderPolicies(ctx, params, notStacks, withRego));

  const std::string metadataPrefix = Sprintf("metadata/%s/", systemId);
  std::map<std::string, systemtypes::Package> packages;
  std::vector<api::PolicyConfig> policies;
  if (rendered) {
    for (const auto& [path, cfg] : *rendered) {
      std::vector<systemtypes::ModuleDefinition> modules;
      for (const auto& [file, text] : cfg.Modules) {
        // The extension is taken off because ModulesList puts it back: main.rego becomes main here
        // and main.rego in the record. Other names, such as data.json, pass unchanged.
        std::string name = file.ends_with(".rego") ? file.substr(0, file.size() - 5) : file;
        modules.push_back(systemtypes::NewModuleDefinition(std::move(name), text, cfg.ReadOnly));
      }
      std::string root = "systems", pkgPath = path, enforcement = cfg.EnforcementType();
      // For system x1 the path metadata/x1/foo gives root metadata and package path foo, and its
      // enforcement becomes meta whatever the configuration says.
      if (path.starts_with(metadataPrefix)) {
        root = "metadata";
        pkgPath = path.substr(metadataPrefix.size());
        enforcement = "meta";
      }
      systemtypes::Package pkg(root, systemId, pkgPath, std::move(modules));
      api::PolicyConfig rec;
      rec.Id = pkg.Id();
      rec.Type = cfg.Type;
      rec.Enforcement = {path == "main", enforcement};
      // The record takes its Id and module list from the package, so it has to be filled before
      // the package is moved into the map below.
      rec.Modules = pkg.ModulesList();
      rec.Created = cfg.Generate;
      policies.push_back(std::move(rec));
      packages[pkgPath] = std::move(pkg);
    }
  }
  if (systemType.Manifest.Stacks.Enabled) {
    systemtypes::common::AddMetadataPolicies(systemId, systemType.Manifest.Name, packages, &policies, "missing");
  }
  std::map<std::string, std::string> transitions;
  systemtypes::common::AddNotificationPolicy(systemId, packages, &policies, transitions, true, true);

  systemtypes::DefaultPolicies out;
  out.Policies = std::move(policies);
  // The map hands the packages over in path order, while the policies keep the order in which they
  // were added.
  for (auto& [path, pkg] : packages) out.PolicyPackages.push_back(std::move(pkg));
  out.PolicyTransitions = std::move(transitions);
  // The own packages are the receiver and win over inherited ones of the same identity. Filtering
  // comes after the merge so that an own package without modules first blocks the inherited one
  // and is then dropped, which removes that policy from the system.
  if (base) {
    TARQO_ASSIGN_OR_RETURN(systemtypes::DefaultPolicies inherited, base->DefaultPolicies(ctx, withRego));
    out = out.Append(inherited);
  }
  return out.FilterOutEmptyPackages();
}

// Starts from the base type's data sources and lays the own ones over them. A type that renders
// none returns the inherited set as it is.
Result<systemtypes::DefaultDatasources> plugin::DefaultDatasources(const Context& ctx) {
  systemtypes::DefaultDatasources out;
  if (base) {
    TARQO_ASSIGN_OR_RETURN(out, base->DefaultDatasources(ctx));
  }
  TARQO_ASSIGN_OR_RETURN(auto rendered, systemType.RenderDatasources(ctx, params));
  if (!rendered) return out;
  for (const auto& [name, ds] : *rendered) {
    // An empty constraint lets the data source through; one set to anything but systems leaves it
    // out.
    if (!ds.Constraint.empty() && ds.Constraint != "systems") continue;
    api::DatasourceConfig rec;
    rec.Id = Sprintf("systems/%s/%s", systemId, name);
    rec.Category = ds.Category.empty() ? "rest" : ds.Category;
    rec.Optional = ds.Optional;
    auto same = std::find_if(out.Datasources.begin(), out.Datasources.end(),
                             [&](const api::DatasourceConfig& d) { return d.Id == rec.Id; });
    // An own data source replaces the inherited record at its place in the list, so each Id stays
    // single and the order holds.
    if (same != out.Datasources.end()) {
      *same = rec;
    } else {
      out.Datasources.push_back(rec);
    }
    // A data source without a configuration leaves a default inherited under the same Id in force.
    if (!ds.Config.IsAbsent()) out.DatasourcesConfDefaults[rec.Id] = ds.Config;
  }
  return out;
}

// A type that declares no tokens passes on those of its base, or an empty set. Otherwise the own
// tokens come first, in name order, followed by inherited ones whose names the type does not
// declare.
Result<systemtypes::DefaultTokens> plugin::DefaultTokens() {
  if (!systemType.Tokens) {
    if (base) return base->DefaultTokens();
    return systemtypes::DefaultTokens{};
  }
  systemtypes::DefaultTokens out;
  TARQO_ASSIGN_OR_RETURN(out.Tokens, systemType.RenderTokens(systemId, Sprintf("systems/%s/", systemId)));
  for (const auto& [name, token] : out.Tokens) out.TokenNames.push_back(name);
  if (base) {
    TARQO_ASSIGN_OR_RETURN(systemtypes::DefaultTokens inherited, base->DefaultTokens());
    for (const auto& name : inherited.TokenNames) {
      // Compares with the declared names, not the rendered ones.
      if (systemType.Tokens->contains(name)) continue;
      auto it = inherited.Tokens.find(name);
      if (it == inherited.Tokens.end()) continue;
      out.Tokens[name] = it->second;
      out.TokenNames.push_back(name);
    }
  }
  return out;
}

// The nearest type with a non-empty setting decides alone; its fields are not merged with those of
// the base.
std::map<std::string, std::vector<std::string>> plugin::DefaultSignificantFields() {
  if (!systemType.Decisions.SignificantFields.empty()) return systemType.Decisions.SignificantFields;
  if (base) return base->DefaultSignificantFields();
  return {};
}

}  // namespace tarqo::systemtemplate
