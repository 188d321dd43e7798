// Stack types made from stored template system types: the factory that makes
// one plugin per stack and type, and the plugin that renders a stack's
// default policies and data sources from the type's templates, completes
// them with the built-in stack policies and hands out its compliance runner.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "services/stacks/stack-types/stack_types.h"
#include "services/systems/configurator/templates/reader.h"
#include "services/systems/configurator/templates/system_type.h"
#include "services/systems/configurator/templates/template_parameters.h"
#include "storage/namespace2/fs/namespace.h"

namespace tarqo::stacktemplate {

// Wraps a namespace in a stored type reader (tests put their own in place).
using ReaderMaker =
    std::function<std::shared_ptr<templates::SystemTypesReader>(std::shared_ptr<fs::NamespaceReader> ns)>;

// Makes stack plugins by type name ("name:MAJOR.MINOR"), one per stack and
// type: the cache is never invalidated, so a plugin keeps the parameters,
// base and manifest of its first creation. Any number of tasks may share it.
class factory {
 public:
  factory(std::shared_ptr<fs::NamespaceProvider> ns2Provider, ReaderMaker newReader)
      : ns2Provider(std::move(ns2Provider)), newReader(std::move(newReader)) {}

  // The plugin of the stack for the type; base admits types without stack
  // support and abstract types. The prototype's plugin comes from types.
  Result<std::shared_ptr<stacktypes::StackTypePlugin>> Create(const Context& ctx, const std::string& typeName,
                                                              const std::string& stackId, const json::Object& params,
                                                              bool base,
                                                              const std::shared_ptr<stacktypes::StackTypeFactory>& types);
  // The stored type; the manifests are those stored at the factory's first lookup.
  Result<templates::SystemType> getType(const Context& ctx, const std::string& name, const semver::Version& version);
  Result<std::shared_ptr<templates::SystemTypesReader>> createController(const Context& ctx,
                                                                          const std::shared_ptr<fs::NamespaceProvider>& p);

  std::mutex lock;  // guards cache and typeGetter
  std::map<std::string, std::shared_ptr<stacktypes::StackTypePlugin>> cache;  // "<stack id>/<type name>"
  const std::shared_ptr<fs::NamespaceProvider> ns2Provider;
  const ReaderMaker newReader;
  std::shared_ptr<templates::SystemTypeGetter> typeGetter;
};

std::shared_ptr<factory> NewFactory(std::shared_ptr<fs::NamespaceProvider> ns2Provider,
                                    ReaderMaker newReader = templates::NewSystemTypesReader);

struct defaultPoliciesCache {
  Result<stacktypes::DefaultPolicies> res;
  bool withRego = false;
};

// The plugin of one stack of one template type. Its default policy cache
// has no lock: one plugin serves one caller at a time.
class plugin : public stacktypes::StackTypePlugin, public std::enable_shared_from_this<plugin> {
 public:
  plugin(templates::SystemType systemType, templates::TemplateParameters params,
         std::shared_ptr<stacktypes::StackTypePlugin> base, std::string stackId)
      : systemType(std::move(systemType)), params(std::move(params)), base(std::move(base)), stackId(std::move(stackId)) {}

  apis::systemtypes::v1::Capabilities Capabilities() override;
  Result<std::shared_ptr<systemtypes::Compliance>> ComplianceValidation(
      const Context& ctx, const apis::systems::v1::ComplianceParameters& p, const stacktypes::StackConfig& stack,
      const std::shared_ptr<systemtypes::SystemsConfigurator>& systems) override;
  Result<stacktypes::DefaultDatasources> DefaultDatasources(const Context& ctx) override;
  // Cached without systems; a failed computation is cached too.
  Result<stacktypes::DefaultPolicies> DefaultPolicies(const Context& ctx,
                                                      const std::optional<std::vector<stacktypes::SystemHeader>>& systems,
                                                      bool withRego) override;
  Result<apis::systemtypes::v1::MigrationInstructions> MigrationInstructions(const Context& ctx,
                                                                             const std::string& from) override;
  stacktypes::StackTypeSettings Settings() override;

  Result<stacktypes::DefaultPolicies> defaultPoliciesImpl(
      const Context& ctx, const std::optional<std::vector<stacktypes::SystemHeader>>& systems, bool withRego);

  const templates::SystemType systemType;
  const templates::TemplateParameters params;
  const std::shared_ptr<stacktypes::StackTypePlugin> base;
  const std::string stackId;
  std::optional<defaultPoliciesCache> cachedPolicies;
};

// Adds the built-in "selectors", "system/log" and "notifications" policies
// of the stack, in that order, where no package is recorded at their path.
void insertDefaultPolicies(const std::string& stackId, std::map<std::string, systemtypes::Package>& packages,
                           std::vector<apis::systems::v1::PolicyConfig>& policies);

}  // namespace tarqo::stacktemplate
