// What system type plugins produce and read: default policies, data sources
// and tokens, agent and discovery settings, type settings, the arguments of
// asset rendering, and the stored system record with its migration state.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apis/meta/v1/meta.h"
#include "apis/system-types/v1/system_types.h"
#include "apis/systems/v1/systems.h"
#include "json/record_decl.h"
#include "json/value.h"
#include "services/systems/system-types/package.h"
#include "template/template.h"
#include "utils/ferrors/result.h"
#include "utils/time.h"

namespace tarqo::commitlog {
class Registry;
}  // namespace tarqo::commitlog
namespace tarqo::http {
class URLFactory;
}  // namespace tarqo::http

namespace tarqo::systemtypes {

class SystemTypePlugin;

// The policies of a system: their records, the rendered packages behind
// them and the policies that moved (former id to the id now holding it;
// absent when none moved).
struct DefaultPolicies {
  std::vector<apis::systems::v1::PolicyConfig> Policies;
  std::vector<Package> PolicyPackages;
  std::optional<std::map<std::string, std::string>> PolicyTransitions;

  // The receiver's packages and policies, then the other's whose identity
  // (package Id, policy Id) the receiver does not hold; transitions joined
  // with the receiver's entries winning. Inputs are left unchanged.
  DefaultPolicies Append(const DefaultPolicies& other) const;
  // Without the packages that have no module, and without the policies
  // whose Id is the identity of such a package.
  DefaultPolicies FilterOutEmptyPackages() const;
};

// The common steps of Append and FilterOutEmptyPackages, shared with the
// stack records.
std::vector<Package> AppendPackages(const std::vector<Package>& a, const std::vector<Package>& b);
std::vector<apis::systems::v1::PolicyConfig> AppendPolicies(const std::vector<apis::systems::v1::PolicyConfig>& a,
                                                            const std::vector<apis::systems::v1::PolicyConfig>& b);
void DropEmptyPackages(const std::vector<Package>& packages, const std::vector<apis::systems::v1::PolicyConfig>& policies,
                       std::vector<Package>* keptPackages, std::vector<apis::systems::v1::PolicyConfig>* keptPolicies);

// The data sources of a system or stack and their default configuration by
// data source id.
struct DefaultDatasources {
  std::vector<apis::systems::v1::DatasourceConfig> Datasources;
  std::map<std::string, json::Object> DatasourcesConfDefaults;
};

struct DefaultTokens {
  std::map<std::string, apis::tokens::v1::Token> Tokens;
  std::vector<std::string> TokenNames;
};

// A delay range in seconds.
struct SecondsRange {
  int64_t Min = 0;
  int64_t Max = 0;
  bool operator==(const SecondsRange&) const = default;
};

// How the agents of one system discover their configuration.
struct DiscoverySettings {
  bool PersistentBundles = false;
  std::string PersistenceDirectory;
  bool LogDecisionsLocally = false;
  bool LogStatusLocally = false;
  SecondsRange BundlePolling;
  SecondsRange ReportingFrequency;
  json::Object Extra;
};

// What the agent configuration of one system is built from.
struct OpaSettings {
  std::map<std::string, std::string> Labels;
  std::string VexaUrl;
  std::string OpaTokenName;
  std::string OpaTokenPath;
  std::string VexaTokenName;
  std::string VexaTokenPath;
};

// Settings fixed per type.
struct SystemTypeSettings {
  std::string MainRuleName;  // "package_path/ruleName"
  std::vector<std::string> OmitDataPathsFromBundle;
  bool AllowUserContent = false;
  std::string StacksMatch;
  bool ParametrizedDeploymentInstructions = false;
  bool Agentless = false;
  Duration DatasourcesInactivityTimeout;
};

// Gets or makes a token by name and gives its secret.
using TokenFactory = std::function<Result<std::string>(const std::string& name)>;

struct SystemConfig;

// What a plugin needs to render a system's assets.
struct SystemAssetParams {
  std::shared_ptr<http::URLFactory> IngressURL;
  systemtypes::TokenFactory TokenFactory;
  const systemtypes::SystemConfig* SystemConfig = nullptr;
  std::shared_ptr<commitlog::Registry> Registry;
};

// Positive: every stored version of every type; zero or less: the default selection.
using TypeVisibility = int;

struct ListFilter {
  TypeVisibility Visibility = 0;
  std::vector<std::string> Assets;  // only types holding every one of these assets
  bool MustSupportStacks = false;
};

// Status of a migration in progress.
struct SystemMigrationProgress {
  bool Processing = false;
  std::map<std::string, bool> Processes;
  Time Recovering;
  std::string LastError;
  std::vector<apis::meta::v1::Status> Errors;
};
TARQO_JSON_DECLARE_FIELDS(SystemMigrationProgress);

struct SystemMigration {
  std::string OriginalType;
  std::string TypeTarget;
  apis::systemtypes::v1::MigrationInstructions Instructions;
  std::string InitiatedBy;
  std::string InitiatingUser;
  Time InitiatedAt;
  SystemMigrationProgress Progress;
};
TARQO_JSON_DECLARE_FIELDS(SystemMigration);

// A stored system: the API record (its keys at the top level) with its
// deletion, initialisation and migration state, labels and stack filter.
struct SystemConfig {
  apis::systems::v1::SystemConfig System;  // embedded
  bool Deleted = false;
  bool Initializing = false;
  bool Migrating = false;
  std::shared_ptr<SystemMigration> ScheduledMigration;
  std::optional<std::map<std::string, std::string>> Labels;  // null when absent
  std::optional<bool> FilterStacks;
  std::shared_ptr<SystemTypePlugin> TypePlugin;  // not stored
};
TARQO_JSON_DECLARE_FIELDS(SystemConfig);

// What a stack plugin is told about each system that matches the stack.
struct SystemHeader {
  std::string ID;
  std::string Name;
  std::string ExternalID;
  std::string Description;
  std::string Type;
  std::shared_ptr<SystemTypePlugin> TypePlugin;
};

// Variables of the program's built-in policy templates.
using PolicyTemplateVars = tmpl::Map;

// Which parts of a system record to load (bits chosen by the store).
using SystemDetails = uint32_t;

// Fills a built-in policy template of the program with variables. The texts
// are the program's own: one that does not parse or run is a defect, and
// the process stops with its error.
std::string FillVars(const PolicyTemplateVars& vars, std::string_view text);

}  // namespace tarqo::systemtypes
