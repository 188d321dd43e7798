// System type manifests as the API and the template packages give them:
// parameters, stack behaviour, libraries, snippets, capabilities, settings
// and migrations. Keys are camel case, as the packages write them, apart
// from the few shown otherwise.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/meta/v1/meta.h"
#include "json/record_decl.h"
#include "json/value.h"
#include "utils/ferrors/result.h"
#include "utils/time.h"

namespace tarqo::apis::systemtypes::v1 {

// One user-settable parameter.
struct Parameter {
  std::string Name;
  std::string Title;
  std::string Type;
  std::string Description;
  std::string Example;
  json::Object UIHints;
  json::Json Default;
  std::string Validation;
};
TARQO_JSON_DECLARE_FIELDS(Parameter);

struct ParameterGroup {
  std::string Group;
  std::vector<Parameter> Parameters;
};
TARQO_JSON_DECLARE_FIELDS(ParameterGroup);

// The user-settable parameters of a type, by what they apply to.
struct Parameters {
  std::vector<ParameterGroup> System;
  std::vector<ParameterGroup> Stack;
  std::vector<ParameterGroup> Deployment;
};
TARQO_JSON_DECLARE_FIELDS(Parameters);

// How a type takes part in stacks. Read from a plain boolean (Enabled, with
// no match) or from an object with "enabled" and "match"; written as the object.
struct Stacks {
  bool Enabled = false;
  std::optional<std::string> Match;
};
TARQO_JSON_DECLARE_FIELDS(Stacks);
Result<std::string> MarshalJSON(const Stacks& s);
Error UnmarshalJSON(std::string_view text, Stacks& s);

struct LibraryReference {
  std::string Namespace;
};
TARQO_JSON_DECLARE_FIELDS(LibraryReference);

using OutputTemplateMetadata = json::Object;

// The rule snippets of a type, by output template name.
struct SnippetsReference {
  std::map<std::string, OutputTemplateMetadata> OutputTemplate;
};
TARQO_JSON_DECLARE_FIELDS(SnippetsReference);

// Which features the service offers for systems of a type. An absent entry
// means the base type's entry, or else true.
struct Capabilities {
  std::optional<bool> AccessControl;
  std::optional<bool> Compliance;
  std::optional<bool> Dashboard;
  std::optional<bool> Decisions;
  std::optional<bool> Deployments;
  std::optional<bool> Diagnostics;
  std::optional<bool> Settings;

  // A copy in which an absent Compliance, Dashboard, Decisions or
  // Deployments entry takes the base's entry; the other entries are not
  // inherited.
  Capabilities WithBase(const Capabilities& base) const;
};
TARQO_JSON_DECLARE_FIELDS(Capabilities);

// The entry's value; true when the record (may be null) or the entry is absent.
bool GetCompliance(const Capabilities* c);
bool GetDashboard(const Capabilities* c);
bool GetDecisions(const Capabilities* c);
bool GetDeployments(const Capabilities* c);

// The agent discovery settings of a type.
struct DiscoveryConfig {
  json::Json PersistentBundles;
  json::Json LogDecisionsLocally;
  json::Json LogStatusLocally;
  json::Json BundlePolling;
  json::Json ReportingFrequency;
  std::optional<std::string> PersistenceDirectory;
  json::Object Extra;
};
TARQO_JSON_DECLARE_FIELDS(DiscoveryConfig);

// The timeout is written as a duration text ("1h30m0s") and read from one
// ("90m"); a number is refused. It is left out when not set.
struct DeploymentSettings {
  bool Agentless = false;
  std::optional<Duration> DatasourcesInactivityTimeout;
};
TARQO_JSON_DECLARE_FIELDS(DeploymentSettings);

// Values for the policy agent configuration that the type renders.
struct OpaConfig {
  json::Json Labels;
  std::optional<std::string> VexaUrl;
  std::optional<std::string> OpaTokenName;
  std::optional<std::string> OpaTokenPath;
  std::optional<std::string> VexaTokenName;
  std::optional<std::string> VexaTokenPath;
};
TARQO_JSON_DECLARE_FIELDS(OpaConfig);

struct ComplianceConfig {
  bool DisableExtendedCompliance = false;
};
TARQO_JSON_DECLARE_FIELDS(ComplianceConfig);

// Settings that a type gives its systems.
struct Settings {
  std::string DefaultRule;
  std::vector<std::string> OmitPaths;
  std::optional<DiscoveryConfig> Discovery;
  std::optional<DeploymentSettings> Deployment;
  std::optional<v1::OpaConfig> OpaConfig;
  std::optional<ComplianceConfig> Compliance;
};
TARQO_JSON_DECLARE_FIELDS(Settings);

// A system type manifest.
struct SystemType {
  std::string Kind;
  std::string APIVersion;
  std::string Name;
  std::string Version;
  std::string Title;
  bool Abstract = false;
  v1::Parameters Parameters;  // always written
  std::string Prototype;
  bool AllowUserContent = false;
  v1::Stacks Stacks;
  std::map<std::string, std::vector<LibraryReference>> Libraries;
  std::optional<SnippetsReference> Snippets;
  std::optional<v1::Capabilities> Capabilities;
  std::optional<v1::Settings> Settings;
};
TARQO_JSON_DECLARE_FIELDS(SystemType);

struct MigrationInfo {
  std::string Type;  // the system type ID
  std::vector<std::string> Guidelines;
};
TARQO_JSON_DECLARE_FIELDS(MigrationInfo);

// A system type as the API shows it.
struct SystemTypeInfo {
  v1::SystemType SystemType;  // embedded
  std::string Package;
  std::string Logo;
  std::string TypeName;
  std::vector<MigrationInfo> MigrationsFrom;
};
TARQO_JSON_DECLARE_FIELDS(SystemTypeInfo);

struct GetSystemTypeResponse {
  meta::v1::ResponseHeader Header;
  SystemTypeInfo Result;
  void SetRequestId(std::string id) { Header.SetRequestId(std::move(id)); }
};
TARQO_JSON_DECLARE_FIELDS(GetSystemTypeResponse);

struct GetSystemTypesResponse {
  meta::v1::ResponseHeader Header;
  std::vector<SystemTypeInfo> Result;
  void SetRequestId(std::string id) { Header.SetRequestId(std::move(id)); }
};
TARQO_JSON_DECLARE_FIELDS(GetSystemTypesResponse);

struct StackVersionIncompatibility {
  std::string System;
  std::string Stack;
};
TARQO_JSON_DECLARE_FIELDS(StackVersionIncompatibility);

struct MigrationIncompatibilities {
  std::vector<StackVersionIncompatibility> StackVersions;
};
TARQO_JSON_DECLARE_FIELDS(MigrationIncompatibilities);

// What a migration to a type must respect.
struct MigrationInstructions {
  std::vector<std::string> OverwritePolicies;
  MigrationIncompatibilities Incompatibilities;
  std::vector<std::string> Guidelines;
};
TARQO_JSON_DECLARE_FIELDS(MigrationInstructions);

}  // namespace tarqo::apis::systemtypes::v1
