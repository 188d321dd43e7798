// The plugin's settings, assets, deployment, capabilities, compliance and
// migrations: the type's own manifest first, the prototype's plugin for
// what the type leaves open.
#include <algorithm>
#include <cstdlib>
#include <set>

#include "http/errors.h"
#include "json/record.h"
#include "services/systems/system-types/common/common.h"
#include "services/systems/system-types/template/system_template.h"
#include "services/systems/validate/compliance/validation/validation.h"
#include "utils/sprintf.h"

namespace tarqo::systemtemplate {

namespace api = apis::systems::v1;

namespace {

// A JSON value as a generic value: objects as maps, arrays as lists, every
// number as a float.
tmpl::Value GenericValue(const json::Json& v) {
  // Null and absent both end up as Null, so a template cannot tell a missing value from an
  // explicit null.
  if (v.IsNull() || v.IsAbsent()) return tmpl::Value::Null();
  if (v.IsBool()) return tmpl::Value::Bool(v.BoolValue());
  // The number is parsed from its text: 8080 becomes the float 8080, and an integer beyond 2^53
  // can be rounded. The copy into a string gives strtod the terminating zero that a view need not
  // have.
  if (v.IsFloat()) return tmpl::Value::Float(std::strtod(std::string(v.Text()).c_str(), nullptr));
  if (v.IsString()) return tmpl::Value::Text(std::string(v.Text()));
  if (v.IsArray()) {
    tmpl::List items;
    v.AsArray().ForEach([&](int64_t, const json::File& item) {
      items.push_back(GenericValue(item.AsJson()));
      return true;
    });
    return tmpl::Value::List(std::move(items));
  }
  // What is left after the tests above is taken as an object, so a new kind of JSON value needs
  // its own test before this point.
  tmpl::Map members;
  v.AsObject().ForEach([&](std::string_view name, const json::File& member) {
    members.emplace(std::string(name), GenericValue(member.AsJson()));
    return true;
  });
  return tmpl::Value::Map(std::move(members));
}

// Strips every line feed at the end, not just one, and no other blank: "a\n\n" becomes "a", while
// "a \n" keeps its space.
std::string TrimTrailingLineFeeds(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string TrimSpace(const std::string& s) {
  const char* ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  // A string of blanks only has to return here, because substr with npos as its start throws.
  if (b == std::string::npos) return "";
  // For "  ab " b is 2 and the last non-blank is at 3, so the length is 3 - 2 + 1 = 2.
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Shared by OpaSettings and Asset, which must both check the record pointer before they
// dereference it.
Error NoSystemRecord() { return Error::New("no system record in the asset parameters"); }

}  // namespace

systemtypes::PathFilter FilterExtraStacks(const std::vector<std::string>& ids) {
  // The set is shared, so copies of the filter stay cheap and do not depend on the caller's ids.
  auto keep = std::make_shared<const std::set<std::string>>(ids.begin(), ids.end());
  // True means the path is left out. The size test comes first because it guards p[0] and p[1]; it
  // also keeps "stacks/b" itself. With no ids, everything below any stack is left out.
  return [keep](const fs::Path& p) { return p.size() >= 3 && p[0] == "stacks" && !keep->contains(std::string(p[1])); };
}

// Layers the values a template sees on top of the plugin's own params, which stay unchanged. Both
// factories may be null, as DiscoverySettings passes them.
Result<templates::TemplateParameters> plugin::deploymentParameters(const Context& ctx,
                                                                   const systemtypes::SystemConfig& system,
                                                                   const systemtypes::TokenFactory& tokens,
                                                                   const std::shared_ptr<http::URLFactory>& urls) {
  // Going through JSON text turns the typed record into a plain document that GenericValue can
  // walk without knowing the record's fields.
  TARQO_ASSIGN_OR_RETURN(std::string text, json::Encode(system));
  TARQO_ASSIGN_OR_RETURN(json::Json doc, json::DecodeText(text));
  json::Object extra = system.System.SystemParameters.DeploymentParameters ? system.System.SystemParameters.DeploymentParameters->Extra : json::Object();
  TARQO_ASSIGN_OR_RETURN(templates::TemplateParameters withDeployment, params.WithDeploymentParameters(extra, tokens));
  return withDeployment.WithExtraValues({{"System", GenericValue(doc)}}).WithIngressFactory(urls);
}

// Takes parameters that are already prepared, so Asset can use the same ones for the settings and
// for its own rendering. Values the type gives win over those of the base.
Result<systemtypes::OpaSettings> plugin::opaSettings(const Context& ctx, const templates::TemplateParameters& deployment,
                                                     const systemtypes::SystemAssetParams& p) {
  TARQO_ASSIGN_OR_RETURN(templates::SystemType::RenderedOpa own, systemType.RenderOpaConfig(ctx, deployment));
  systemtypes::OpaSettings out;
  if (base) {
    TARQO_ASSIGN_OR_RETURN(out, base->OpaSettings(ctx, p));
  }
  if (own.Labels) {
    for (const auto& [k, v] : *own.Labels) out.Labels[k] = v;
  }
  // Runs after the merge so that an empty value in the type removes an inherited label: env=prod
  // in the base and env="" in the type leave no env at all.
  std::erase_if(out.Labels, [](const auto& kv) { return kv.second.empty(); });
  if (own.VexaUrl) out.VexaUrl = *own.VexaUrl;
  // Name and path exclude each other, so setting one clears the inherited other. If the type gives
  // both, the name wins; if it gives neither, the base's choice stays.
  if (own.OpaTokenName) {
    out.OpaTokenName = *own.OpaTokenName;
    out.OpaTokenPath.clear();
  } else if (own.OpaTokenPath) {
    out.OpaTokenName.clear();
    out.OpaTokenPath = *own.OpaTokenPath;
  }
  // The same rule, decided separately from the OPA token: one may come from the type and the other
  // from the base.
  if (own.VexaTokenName) {
    out.VexaTokenName = *own.VexaTokenName;
    out.VexaTokenPath.clear();
  } else if (own.VexaTokenPath) {
    out.VexaTokenName.clear();
    out.VexaTokenPath = *own.VexaTokenPath;
  }
  return out;
}

Result<systemtypes::OpaSettings> plugin::OpaSettings(const Context& ctx, const systemtypes::SystemAssetParams& p) {
  if (!p.SystemConfig) return NoSystemRecord();
  TARQO_ASSIGN_OR_RETURN(templates::TemplateParameters dp,
                         deploymentParameters(ctx, *p.SystemConfig, p.TokenFactory, p.IngressURL));
  return opaSettings(ctx, dp, p);
}

Result<plugin::AssetResult> plugin::Asset(const Context& ctx, const std::string& name,
                                          const systemtypes::SystemAssetParams& p) {
  if (!p.SystemConfig) return NoSystemRecord();
  TARQO_ASSIGN_OR_RETURN(templates::TemplateParameters dp,
                         deploymentParameters(ctx, *p.SystemConfig, p.TokenFactory, p.IngressURL));
  TARQO_ASSIGN_OR_RETURN(systemtypes::OpaSettings settings, opaSettings(ctx, dp, p));
  // Wraps a configuration builder as a template function without arguments. The builder runs only
  // when a template calls it. The captures are copies, but the copy of p still points to the
  // caller's system record, which must live until rendering is done.
  auto config = [ctx, p, settings](auto build) {
    return tmpl::Func{{}, false, [ctx, p, settings, build](std::span<const tmpl::Value>) -> Result<tmpl::Value> {
                        // A builder's error becomes the function's result and is not turned into
                        // text.
                        TARQO_ASSIGN_OR_RETURN(std::string text, build(ctx, p, settings));
                        return tmpl::Value::Text(TrimTrailingLineFeeds(std::move(text)));
                      }};
  };
  tmpl::FuncMap funcs{{"opaConfig", config(&systemtypes::common::OpaConfig)},
                      {"vexaConfig", config(&systemtypes::common::VexaConfig)}};
  auto own = systemType.Asset(ctx, name, dp.WithTemplateFunctions(funcs));
  // Only a 404 leads to the base. Any other error of the type's own asset, such as a failed
  // rendering, is returned here and not hidden behind an inherited asset of the same name.
  if (own.ok() || !base || !http::CheckErrorForStatus(own.error(), 404)) return own;
  auto inherited = base->Asset(ctx, name, p);
  if (inherited.ok()) return inherited;
  return own;
}

// Starts from the base's settings and replaces just the fields the type gives; the Extra objects
// are merged key by key.
Result<systemtypes::DiscoverySettings> plugin::DiscoverySettings(const Context& ctx,
                                                                 const systemtypes::SystemConfig& system) {
  systemtypes::DiscoverySettings out;
  if (base) {
    TARQO_ASSIGN_OR_RETURN(out, base->DiscoverySettings(ctx, system));
  }
  // There are no token or URL factories at this point, so the discovery section is rendered
  // without them.
  TARQO_ASSIGN_OR_RETURN(templates::TemplateParameters dp, deploymentParameters(ctx, system, nullptr, nullptr));
  TARQO_ASSIGN_OR_RETURN(templates::SystemType::RenderedDiscovery own, systemType.RenderDiscoveryConfig(ctx, dp));
  // These tests ask whether a value is present, not whether it is true, so an explicit false in
  // the type overrides an inherited true.
  if (own.PersistentBundles) out.PersistentBundles = *own.PersistentBundles;
  if (own.LogDecisionsLocally) out.LogDecisionsLocally = *own.LogDecisionsLocally;
  if (own.LogStatusLocally) out.LogStatusLocally = *own.LogStatusLocally;
  if (own.BundlePolling) out.BundlePolling = *own.BundlePolling;
  if (own.ReportingFrequency) out.ReportingFrequency = *own.ReportingFrequency;
  if (own.PersistenceDirectory) out.PersistenceDirectory = *own.PersistenceDirectory;
  // Merges into a new object, the base's entries first so that the type's entries replace them.
  json::Object extra = json::NewObject();
  if (!out.Extra.IsAbsent()) {
    out.Extra.ForEach([&](std::string_view k, const json::File& v) {
      extra.Set(k, v.AsJson());
      return true;
    });
  }
  if (own.Extra) {
    own.Extra->ForEach([&](std::string_view k, const json::File& v) {
      extra.Set(k, v.AsJson());
      return true;
    });
  }
  // Nulls are dropped only after the merge, which lets the type delete an inherited key: {a:1,
  // b:null} merged with {c:2, a:null} leaves {c:2}.
  json::Object kept = json::NewObject();
  bool any = false;
  extra.ForEach([&](std::string_view k, const json::File& v) {
    if (!v.AsJson().IsNull()) {
      kept.Set(k, v.AsJson());
      any = true;
    }
    return true;
  });
  // Extra stays absent only if neither side gave one. If one did but every entry was null, the
  // result is an empty object.
  if (any || !out.Extra.IsAbsent() || own.Extra) out.Extra = kept;
  return out;
}

Result<std::shared_ptr<systemtypes::DeploymentInstructions>> plugin::DeploymentInstructions(
    const Context& ctx, const systemtypes::SystemConfig& system, const systemtypes::TokenFactory& tokens,
    const std::shared_ptr<http::URLFactory>& urls) {
  std::shared_ptr<systemtypes::DeploymentInstructions> inherited;
  // The base is asked only if the type lacks at least one of the two lists, so its errors cannot
  // affect a type that gives both.
  if (base && (!systemType.Install || !systemType.Uninstall)) {
    TARQO_ASSIGN_OR_RETURN(inherited, base->DeploymentInstructions(ctx, system, tokens, urls));
    if (!systemType.Install && !systemType.Uninstall) return inherited;
  }
  TARQO_ASSIGN_OR_RETURN(templates::TemplateParameters dp, deploymentParameters(ctx, system, tokens, urls));
  // inherited is null here if the type gives both lists or has no prototype; the methods below
  // therefore test base before using it.
  return std::shared_ptr<systemtypes::DeploymentInstructions>(
      std::make_shared<deploymentInstructions>(systemType, std::move(inherited), std::move(dp)));
}

Result<std::vector<api::DeploymentInstruction>> deploymentInstructions::Install(const Context& ctx) {
  // Install and Uninstall choose their source separately, so one may be the type's and the other
  // the base's. Without a base the type's renderer answers even for a missing list.
  if (!systemType.Install && base) return base->Install(ctx);
  return systemType.RenderInstall(ctx, params);
}

Result<std::vector<api::DeploymentInstruction>> deploymentInstructions::Uninstall(const Context& ctx) {
  if (!systemType.Uninstall && base) return base->Uninstall(ctx);
  return systemType.RenderUninstall(ctx, params);
}

v1::Capabilities plugin::Capabilities() {
  v1::Capabilities own = systemType.Manifest.Capabilities.value_or(v1::Capabilities{});
  return base ? own.WithBase(base->Capabilities()) : own;
}

// Without a base, fallback holds default values, so the code below needs no further test for one.
systemtypes::SystemTypeSettings plugin::TypeSettings() {
  systemtypes::SystemTypeSettings fallback;
  if (base) fallback = base->TypeSettings();
  systemtypes::SystemTypeSettings out;
  out.AllowUserContent = systemType.Manifest.AllowUserContent;
  out.ParametrizedDeploymentInstructions = true;
  const auto& settings = systemType.Manifest.Settings;
  // A settings section replaces the base's main rule and omitted paths as a whole, even where it
  // leaves them empty. Agentless and the timeout are still inherited if it has no deployment
  // section.
  if (settings) {
    out.MainRuleName = settings->DefaultRule;
    // The type's paths are relative to the system: "x/y" for system s1 becomes "systems/s1/x/y".
    for (const auto& p : settings->OmitPaths) out.OmitDataPathsFromBundle.push_back(Sprintf("systems/%s/%s", systemId, p));
    if (settings->Deployment) {
      out.Agentless = settings->Deployment->Agentless;
      // A deployment section without a timeout means 300 seconds, not the base's value.
      out.DatasourcesInactivityTimeout = settings->Deployment->DatasourcesInactivityTimeout.value_or(300 * Second);
    } else {
      out.Agentless = fallback.Agentless;
      out.DatasourcesInactivityTimeout = fallback.DatasourcesInactivityTimeout;
    }
  } else {
    out.MainRuleName = fallback.MainRuleName;
    out.OmitDataPathsFromBundle = fallback.OmitDataPathsFromBundle;
    out.Agentless = fallback.Agentless;
    out.DatasourcesInactivityTimeout = fallback.DatasourcesInactivityTimeout;
  }
  // A match that is present but blank still keeps the base's out; trimming then empties it and the
  // default below applies.
  out.StacksMatch = TrimSpace(systemType.Manifest.Stacks.Match ? *systemType.Manifest.Stacks.Match : fallback.StacksMatch);
  if (out.StacksMatch.empty()) out.StacksMatch = "library.v1.stacks.utils.v1.applicable_stacks";
  if (out.MainRuleName.empty()) out.MainRuleName = "main";
  return out;
}

systemtypes::DatasourceChecks plugin::CheckDatasources(const Context& ctx, const systemtypes::SystemAssetParams& p,
                                                       const std::shared_ptr<ns::Namespace>& ns, Time now) {
  // The base is asked (it may record what it checks) but reports nothing here.
  if (base) (void)base->CheckDatasources(ctx, p, ns, now);
  return {};
}

void plugin::AdjustConfig(systemtypes::SystemConfig* config) {
  // Once the type has mappings the base is not called, even if the record keeps its own mappings.
  if (!systemType.Decisions.Mappings.empty()) {
    if (config->System.SystemParameters.DecisionMappings.empty()) config->System.SystemParameters.DecisionMappings = systemType.Decisions.Mappings;
    return;
  }
  if (base) base->AdjustConfig(config);
}

Result<std::shared_ptr<systemtypes::Compliance>> plugin::ComplianceValidation(
    const Context& ctx, const api::ComplianceParameters& p, const systemtypes::SystemConfig& system) {
  std::vector<validation::EvalOption> options;
  // An unset list means no filter. A list that is set but empty gives a filter that leaves out
  // every stack's policies.
  if (system.System.MatchingStacks) {
    auto filter = FilterExtraStacks(*system.System.MatchingStacks);
    options.push_back([filter](const eval::Evaluator& e) { return e.WithOmitNames({filter}); });
  } else {
    options.push_back(nullptr);
  }
  // shared_from_this needs the plugin to be owned by a shared_ptr; on any other plugin it throws.
  auto runner = std::make_shared<validation::defaultCompliance>(shared_from_this(), p.PolicyType, std::move(options));
  if (!p.Extended) return std::shared_ptr<systemtypes::Compliance>(runner);
  const auto& settings = systemType.Manifest.Settings;
  if (settings && settings->Compliance && settings->Compliance->DisableExtendedCompliance) {
    return http::InvalidParamError("extended compliance is not supported for this system type");
  }
  std::vector<std::string> rulePaths;
  // The rule paths have to be collected first, as the library paths are worked out from them.
  validation::AppendRulePaths(system.System.Policies, rulePaths);
  const std::vector<std::string> libraryPaths = validation::LibraryPaths(systemType.Manifest.Libraries, rulePaths);
  return validation::NewExtendedCompliance(runner, rulePaths, libraryPaths, {});
}

Result<api::SuggestedRules> plugin::RuleSuggestions(const Context& ctx, const std::shared_ptr<ns::Namespace>& ns,
                                                    const std::shared_ptr<systemtypes::PolicyManager>& policies,
                                                    const std::shared_ptr<systemtypes::StatusManager>& status, bool a,
                                                    bool b) {
  if (base) return base->RuleSuggestions(ctx, ns, policies, status, a, b);
  return api::SuggestedRules{std::map<std::string, api::RuleParameters>(), std::map<std::string, api::RuleParameters>()};
}

Result<v1::MigrationInstructions> plugin::MigrationInstructions(const Context&, const std::string& from) {
  // The name must match a key exactly, and the base is not asked for migrations.
  if (auto it = systemType.MigrationsFrom.find(from); it != systemType.MigrationsFrom.end()) return it->second;
  return Error::New(Sprintf("no migration available to migrate from %s to %s", from, "template." + systemType.Id()));
}

}  // namespace tarqo::systemtemplate
