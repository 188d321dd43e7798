// The contracts of stack types: the per-stack plugin and its factory, the
// stack's default policies and settings, and the stored stack record with
// its migration state.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apis/stacks/v1/stacks.h"
#include "apis/system-types/v1/system_types.h"
#include "apis/systems/v1/systems.h"
#include "json/record_decl.h"
#include "json/value.h"
#include "services/systems/system-types/package.h"
#include "services/systems/system-types/plugin.h"
#include "services/systems/system-types/records.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"

namespace tarqo::stacktypes {

using systemtypes::DefaultDatasources;
using systemtypes::Package;
using systemtypes::PolicyTemplateVars;
using systemtypes::SystemHeader;

// The policies of a stack and the rendered packages behind them.
struct DefaultPolicies {
  std::vector<apis::systems::v1::PolicyConfig> Policies;
  std::vector<Package> PolicyPackages;

  // As the system records' Append, without transitions.
  DefaultPolicies Append(const DefaultPolicies& other) const;
  DefaultPolicies FilterOutEmptyPackages() const;
};

struct StackTypeSettings {
  bool AllowUserContent = false;
};

// A migration of a stack: the system migration's fields and keys.
using StackMigration = systemtypes::SystemMigration;

class StackTypePlugin;

// A stored stack: the API record (its keys at the top level) with its state.
// Unlike a system's, "initializing" is always written.
struct StackConfig {
  apis::stacks::v1::StackConfig Stack;  // embedded
  bool Deleted = false;
  bool Initializing = false;
  bool Migrating = false;
  std::shared_ptr<StackMigration> ScheduledMigration;
  std::shared_ptr<StackTypePlugin> TypePlugin;  // not stored
};
TARQO_JSON_DECLARE_FIELDS(StackConfig);

// Answers, for one stack of one type, what the service asks about the type.
class StackTypePlugin {
 public:
  virtual ~StackTypePlugin() = default;
  virtual apis::systemtypes::v1::Capabilities Capabilities() = 0;
  virtual Result<std::shared_ptr<systemtypes::Compliance>> ComplianceValidation(
      const Context& ctx, const apis::systems::v1::ComplianceParameters& p, const StackConfig& stack,
      const std::shared_ptr<systemtypes::SystemsConfigurator>& systems) = 0;
  virtual Result<stacktypes::DefaultDatasources> DefaultDatasources(const Context& ctx) = 0;
  // Without systems (none, not an empty list) the answer may be cached.
  virtual Result<stacktypes::DefaultPolicies> DefaultPolicies(const Context& ctx,
                                                              const std::optional<std::vector<SystemHeader>>& systems,
                                                              bool withRego) = 0;
  virtual Result<apis::systemtypes::v1::MigrationInstructions> MigrationInstructions(const Context& ctx,
                                                                                      const std::string& from) = 0;
  virtual StackTypeSettings Settings() = 0;
};

// Makes the plugin of any stack type the service knows (supplied by the caller).
class StackTypeFactory {
 public:
  virtual ~StackTypeFactory() = default;
  virtual Result<std::shared_ptr<StackTypePlugin>> Create(const Context& ctx, const std::string& typeName,
                                                          const std::string& stackId, const json::Object& params,
                                                          bool base) = 0;
};

}  // namespace tarqo::stacktypes
