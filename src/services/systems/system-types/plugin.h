// The contracts of system types: the per-system plugin and its factories,
// the compliance runner, the store of rendered policy packages, deployment
// instructions, and the system store and agent status reader that callers
// supply.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "apis/policies/v1/policies.h"
#include "apis/system-types/v1/system_types.h"
#include "apis/systems/v1/systems.h"
#include "json/value.h"
#include "services/systems/system-types/package.h"
#include "services/systems/system-types/records.h"
#include "storage/namespace2/fs/path.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"
#include "utils/selector/selector.h"
#include "utils/time.h"

namespace tarqo::ns {
class Namespace;
}  // namespace tarqo::ns

namespace tarqo::systemtypes {

class Compliance;
class DeploymentInstructions;
class PolicyManager;
class StatusManager;

// The data-source errors and warnings of a system record.
struct DatasourceChecks {
  std::map<std::string, apis::systems::v1::AgentErrors> Errors;
  std::map<std::string, std::vector<apis::meta::v1::Status>> Warnings;
};

// Answers, for one system of one type, what the service asks about the type.
class SystemTypePlugin {
 public:
  virtual ~SystemTypePlugin() = default;
  // Adjusts a system record before it is stored.
  virtual void AdjustConfig(SystemConfig* config) = 0;
  // Content: a text (rendered assets) or a blob (raw bytes, archives).
  struct AssetResult {
    json::File Content;
    std::string ContentType;
    std::string FileName;
  };
  virtual Result<AssetResult> Asset(const Context& ctx, const std::string& name, const SystemAssetParams& params) = 0;
  virtual apis::systemtypes::v1::Capabilities Capabilities() = 0;
  virtual DatasourceChecks CheckDatasources(const Context& ctx, const SystemAssetParams& params,
                                            const std::shared_ptr<ns::Namespace>& ns, Time now) = 0;
  virtual Result<std::shared_ptr<Compliance>> ComplianceValidation(const Context& ctx,
                                                                   const apis::systems::v1::ComplianceParameters& p,
                                                                   const SystemConfig& system) = 0;
  virtual Result<systemtypes::DefaultDatasources> DefaultDatasources(const Context& ctx) = 0;
  // With withRego the caller also wants the rendered module texts.
  virtual Result<systemtypes::DefaultPolicies> DefaultPolicies(const Context& ctx, bool withRego) = 0;
  virtual std::map<std::string, std::vector<std::string>> DefaultSignificantFields() = 0;
  virtual Result<systemtypes::DefaultTokens> DefaultTokens() = 0;
  virtual Result<std::shared_ptr<systemtypes::DeploymentInstructions>> DeploymentInstructions(
      const Context& ctx, const SystemConfig& system, const TokenFactory& tokens,
      const std::shared_ptr<http::URLFactory>& urls) = 0;
  virtual Result<systemtypes::DiscoverySettings> DiscoverySettings(const Context& ctx, const SystemConfig& system) = 0;
  virtual Result<apis::systemtypes::v1::MigrationInstructions> MigrationInstructions(const Context& ctx,
                                                                                      const std::string& from) = 0;
  virtual Result<systemtypes::OpaSettings> OpaSettings(const Context& ctx, const SystemAssetParams& params) = 0;
  virtual Result<apis::systems::v1::SuggestedRules> RuleSuggestions(const Context& ctx,
                                                                    const std::shared_ptr<ns::Namespace>& ns,
                                                                    const std::shared_ptr<PolicyManager>& policies,
                                                                    const std::shared_ptr<StatusManager>& status,
                                                                    bool a, bool b) = 0;
  virtual SystemTypeSettings TypeSettings() = 0;
};

// Makes the plugin of any type the service knows (supplied by the caller of
// the template factory). The base flag admits abstract types.
class SystemTypeFactory {
 public:
  virtual ~SystemTypeFactory() = default;
  virtual Result<std::shared_ptr<SystemTypePlugin>> Create(const Context& ctx, const std::string& typeName,
                                                           const std::string& systemId, const json::Object& params,
                                                           bool base) = 0;
};

// Makes plugins of one kind of type; the last argument makes the plugin of
// the type's prototype.
class SystemTypePluginFactory {
 public:
  virtual ~SystemTypePluginFactory() = default;
  virtual Result<std::shared_ptr<SystemTypePlugin>> Create(const Context& ctx, const std::string& typeName,
                                                           const std::string& systemId, const json::Object& params,
                                                           bool base, const std::shared_ptr<SystemTypeFactory>& types) = 0;
};

// Runs a type's monitor policies.
class Compliance {
 public:
  virtual ~Compliance() = default;
  // Negative, zero or positive as a orders before, with or after b.
  virtual int CompareViolations(const json::Json& a, const json::Json& b) = 0;
  // The ids of the monitor policies to run, sorted.
  virtual Result<std::vector<std::string>> Monitors(const Context& ctx) = 0;
  struct RunResult {
    json::Array Violations;
    json::Object Metadata;
  };
  // One monitor policy with the given module texts laid over the stored ones.
  virtual Result<RunResult> Run(const Context& ctx, const std::shared_ptr<ns::Namespace>& ns, const std::string& path,
                                const std::map<std::string, std::string>& modules) = 0;
};

// A path filter of evaluations.
using PathFilter = std::function<bool(const fs::Path&)>;

// The store of rendered policy packages; the owner is the tenant.
class PolicyManager {
 public:
  virtual ~PolicyManager() = default;
  // Stores packages under their Id; without overwrite a stored id stays.
  virtual Error Create(const Context& ctx, const std::string& owner, const std::vector<Package>& packages,
                       bool overwrite, const std::map<std::string, std::string>& extra, bool flag) = 0;
  virtual Error Delete(const Context& ctx, const std::string& owner, const std::string& id) = 0;
  virtual Result<json::File> Eval(const Context& ctx, const std::string& owner, const std::string& query,
                                  const std::shared_ptr<ns::Namespace>& ns, const json::Json& input,
                                  const PathFilter& filter) = 0;
  // A missing package fails with not-found (404).
  virtual Result<apis::policies::v1::Policies> Get(const Context& ctx, const std::string& owner,
                                                   const std::string& id) = 0;
  // Ids of the stored packages below any of the prefixes, sorted.
  virtual Result<std::vector<std::string>> List(const Context& ctx, const std::string& owner,
                                                const std::vector<std::string>& prefixes) = 0;
  virtual Result<apis::policies::v1::PolicyMetadata> PolicyMetadata(const Context& ctx, const std::string& owner,
                                                                    const std::vector<std::string>& ids) = 0;
  // Stores packages, replacing stored ones.
  virtual Error Put(const Context& ctx, const std::string& owner, const std::vector<Package>& packages, bool flag) = 0;
};

class DeploymentInstructions {
 public:
  virtual ~DeploymentInstructions() = default;
  virtual Result<std::vector<apis::systems::v1::DeploymentInstruction>> Install(const Context& ctx) = 0;
  virtual Result<std::vector<apis::systems::v1::DeploymentInstruction>> Uninstall(const Context& ctx) = 0;
};

// The service's system store as stack plugins see it (supplied by the caller).
class SystemsConfigurator {
 public:
  virtual ~SystemsConfigurator() = default;
  virtual Result<SystemConfig> Create(const Context& ctx, const std::string& id,
                                      const apis::systems::v1::SystemParameters& params, SystemDetails details) = 0;
  virtual Result<std::shared_ptr<SystemConfig>> Delete(const Context& ctx, const std::string& id, bool flag) = 0;
  virtual Result<SystemConfig> Get(const Context& ctx, const std::string& id, SystemDetails details) = 0;
  virtual Result<std::vector<apis::systems::v1::AgentConfig>> GetAgents(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::shared_ptr<apis::systems::v1::DeploymentInstructions>> GetInstructions(const Context& ctx,
                                                                                            const std::string& id) = 0;
  virtual Result<std::vector<SystemConfig>> List(const Context& ctx, selector::Selector<SystemConfig>& sel,
                                                 SystemDetails details) = 0;
  virtual Result<SystemConfig> Migrate(const Context& ctx, const std::string& id, const std::string& to) = 0;
  struct UpdateResult {
    SystemConfig System;
    bool Changed = false;
  };
  using Updater = std::function<Result<bool>(SystemConfig* system)>;
  virtual Result<UpdateResult> Update(const Context& ctx, const std::string& id, const Updater& updater,
                                      bool flag) = 0;
  virtual Result<SystemConfig> Upsert(const Context& ctx, const std::string& id,
                                      const apis::systems::v1::SystemParameters& params, SystemDetails details) = 0;
};

// The agents' status (supplied by the caller).
class StatusManager {
 public:
  virtual ~StatusManager() = default;
  virtual Result<std::map<std::string, json::Object>> Get(const Context& ctx, const std::string& a,
                                                          const std::vector<std::string>& b,
                                                          const std::vector<std::string>& c) = 0;
};

// Whether a type is in use (deletion of stored types).
using TypeUsageChecker = std::function<Result<bool>(const Context& ctx, const std::string& typeName)>;

}  // namespace tarqo::systemtypes
