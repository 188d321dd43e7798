// System types made from stored template packages: the provider that
// answers the service's questions about the types ("template." names), the
// factory that makes one plugin per system, and the plugin itself, which
// combines the type's manifest with the plugin of its prototype.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "security/providers.h"
#include "services/systems/configurator/templates/system_type.h"
#include "services/systems/configurator/templates/template_parameters.h"
#include "services/systems/system-types/plugin.h"
#include "storage/namespace2/fs/namespace.h"

namespace tarqo::systemtemplate {

namespace v1 = apis::systemtypes::v1;

using TypeName = templates::ParsedTypeName;
using templates::ParseTypeName;

// Answers for the types whose names begin with "template.". A value: it
// keeps nothing between calls; every reading opens the store's head anew.
class templatePluginProvider {
 public:
  std::shared_ptr<fs::NamespaceReadonlyProvider> ns2Provider;
  std::shared_ptr<http::URLFactory> ingressURL;              // optional
  std::shared_ptr<security::TokenProvider> tokenProvider;   // optional
  std::string serviceUser;

  std::pair<std::string, bool> Prefix() const { return {"template.", false}; }
  Result<std::vector<v1::SystemTypeInfo>> List(const Context& ctx, const systemtypes::ListFilter& filter) const;
  Result<v1::SystemTypeInfo> Get(const Context& ctx, const std::string& typeName) const;
  // A type-level asset (from the "typeassets" folder).
  Result<systemtypes::SystemTypePlugin::AssetResult> Asset(const Context& ctx, const std::string& typeName,
                                                           const std::string& asset) const;
  struct ExportResult {
    json::File Content;
    std::string ContentType;
  };
  Result<ExportResult> Export(const Context& ctx, const std::string& typeName) const;
  // A factory over the store's head as it is now.
  Result<std::shared_ptr<systemtypes::SystemTypePluginFactory>> Factory(const Context& ctx) const;

  // Gets or makes the type-asset token of a type for the context's tenant.
  systemtypes::TokenFactory typeTokenFactory(const Context& ctx) const;
  Result<std::shared_ptr<templates::SystemTypesReader>> createController(
      const Context& ctx, const std::shared_ptr<fs::NamespaceReadonlyProvider>& provider) const;

 private:
  Result<templates::SystemType> readType(const Context& ctx, const std::string& typeName) const;
};

// Makes plugins by type name; its cache of types is never invalidated and its
// type getter sees the store as it was at the first miss. Any number of tasks
// may share it.
class factory final : public systemtypes::SystemTypePluginFactory {
 public:
  factory(std::shared_ptr<fs::NamespaceReader> ns2, std::function<systemtypes::TokenFactory(const Context&)> tokens)
      : ns2(std::move(ns2)), typeTokenFactoryFn(std::move(tokens)) {}

  Result<std::shared_ptr<systemtypes::SystemTypePlugin>> Create(
      const Context& ctx, const std::string& typeName, const std::string& systemId, const json::Object& params,
      bool base, const std::shared_ptr<systemtypes::SystemTypeFactory>& types) override;
  Result<templates::SystemType> getType(const Context& ctx, const std::string& name, const semver::Version& version);

  std::mutex lock;  // guards cache and typeGetter
  std::map<std::string, templates::SystemType> cache;
  const std::shared_ptr<fs::NamespaceReader> ns2;
  std::shared_ptr<templates::SystemTypeGetter> typeGetter;
  const std::function<systemtypes::TokenFactory(const Context&)> typeTokenFactoryFn;
};

struct defaultPoliciesCache {
  systemtypes::DefaultPolicies res;
  Error err;
  bool withRego = false;
};

// The plugin of one system of one template type. Its policy cache has no
// lock: a plugin serves one task at a time.
class plugin final : public systemtypes::SystemTypePlugin, public std::enable_shared_from_this<plugin> {
 public:
  plugin(templates::SystemType systemType, templates::TemplateParameters params,
         std::shared_ptr<systemtypes::SystemTypePlugin> base, std::string systemId)
      : systemType(std::move(systemType)), params(std::move(params)), base(std::move(base)), systemId(std::move(systemId)) {}

  void AdjustConfig(systemtypes::SystemConfig* config) override;
  Result<AssetResult> Asset(const Context& ctx, const std::string& name, const systemtypes::SystemAssetParams& p) override;
  v1::Capabilities Capabilities() override;
  systemtypes::DatasourceChecks CheckDatasources(const Context& ctx, const systemtypes::SystemAssetParams& p,
                                                 const std::shared_ptr<ns::Namespace>& ns, Time now) override;
  Result<std::shared_ptr<systemtypes::Compliance>> ComplianceValidation(const Context& ctx,
                                                                        const apis::systems::v1::ComplianceParameters& p,
                                                                        const systemtypes::SystemConfig& system) override;
  Result<systemtypes::DefaultDatasources> DefaultDatasources(const Context& ctx) override;
  // Cached, failures included; a call wanting module texts recomputes a
  // result made without them.
  Result<systemtypes::DefaultPolicies> DefaultPolicies(const Context& ctx, bool withRego) override;
  std::map<std::string, std::vector<std::string>> DefaultSignificantFields() override;
  Result<systemtypes::DefaultTokens> DefaultTokens() override;
  Result<std::shared_ptr<systemtypes::DeploymentInstructions>> DeploymentInstructions(
      const Context& ctx, const systemtypes::SystemConfig& system, const systemtypes::TokenFactory& tokens,
      const std::shared_ptr<http::URLFactory>& urls) override;
  Result<systemtypes::DiscoverySettings> DiscoverySettings(const Context& ctx,
                                                           const systemtypes::SystemConfig& system) override;
  Result<v1::MigrationInstructions> MigrationInstructions(const Context& ctx, const std::string& from) override;
  Result<systemtypes::OpaSettings> OpaSettings(const Context& ctx, const systemtypes::SystemAssetParams& p) override;
  Result<apis::systems::v1::SuggestedRules> RuleSuggestions(const Context& ctx, const std::shared_ptr<ns::Namespace>& ns,
                                                            const std::shared_ptr<systemtypes::PolicyManager>& policies,
                                                            const std::shared_ptr<systemtypes::StatusManager>& status,
                                                            bool a, bool b) override;
  systemtypes::SystemTypeSettings TypeSettings() override;

  Result<systemtypes::DefaultPolicies> defaultPoliciesImpl(const Context& ctx, bool withRego);
  // The plugin's parameters with the system record ("System") and the
  // deployment values ("Deployment"), and the given factories.
  Result<templates::TemplateParameters> deploymentParameters(const Context& ctx, const systemtypes::SystemConfig& system,
                                                             const systemtypes::TokenFactory& tokens,
                                                             const std::shared_ptr<http::URLFactory>& urls);
  Result<systemtypes::OpaSettings> opaSettings(const Context& ctx, const templates::TemplateParameters& deployment,
                                               const systemtypes::SystemAssetParams& p);

  const templates::SystemType systemType;
  const templates::TemplateParameters params;
  const std::shared_ptr<systemtypes::SystemTypePlugin> base;
  const std::string systemId;
  std::optional<defaultPoliciesCache> cachedPolicies;
};

// The deployment instructions of a system whose type gives its own.
class deploymentInstructions final : public systemtypes::DeploymentInstructions {
 public:
  deploymentInstructions(templates::SystemType systemType, std::shared_ptr<systemtypes::DeploymentInstructions> base,
                         templates::TemplateParameters params)
      : systemType(std::move(systemType)), base(std::move(base)), params(std::move(params)) {}
  Result<std::vector<apis::systems::v1::DeploymentInstruction>> Install(const Context& ctx) override;
  Result<std::vector<apis::systems::v1::DeploymentInstruction>> Uninstall(const Context& ctx) override;

  const templates::SystemType systemType;
  const std::shared_ptr<systemtypes::DeploymentInstructions> base;
  const templates::TemplateParameters params;
};

// Leaves out the paths below stacks that do not match: three or more
// segments, the first "stacks", the second none of ids.
systemtypes::PathFilter FilterExtraStacks(const std::vector<std::string>& ids);

}  // namespace tarqo::systemtemplate
