// The system types that link supports, with what each lets into a project
// from its bundle, the decision-log columns it shows and the file contexts
// it knows, paired with the service's system types and systems.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "apis/system-types/v1/system_types.h"
#include "apis/systems/v1/systems.h"
#include "json/record_decl.h"
#include "utils/ferrors/result.h"

namespace tarqo::link::content {

// Ignore patterns deciding which bundle files enter the project's sources.
using SystemTypeFilter = std::vector<std::string>;
// Decision-log columns, "HEADER=path".
using DecisionLogColumns = std::vector<std::string>;
// File context name to policy directory.
using ContextMap = std::map<std::string, std::string>;

struct SystemTypeLink {
  std::string Name;  // short name, matched against the service's type "name"
  SystemTypeFilter Filter;
  DecisionLogColumns LogColumns;
  std::map<std::string, std::string> ContextMap;
};
TARQO_JSON_DECLARE_FIELDS(SystemTypeLink);

struct SystemTypeLinkWithInfo {
  SystemTypeLink Link;  // embedded
  apis::systemtypes::v1::SystemTypeInfo Info;
};
TARQO_JSON_DECLARE_FIELDS(SystemTypeLinkWithInfo);

struct LinkedSystem {
  SystemTypeLinkWithInfo Type;
  apis::systems::v1::SystemConfig System;
};

// envoy, kubernetes, terraform, entitlements, custom.
const std::vector<SystemTypeLink>& SupportedSystemTypes();
// The row of a short name, or none.
const SystemTypeLink* FindSupportedSystemType(const std::string& name);

// Each row with every version of its type that the service lists, rows in
// table order, versions in the service's order.
Result<std::vector<SystemTypeLinkWithInfo>> SupportedSystemTypesWithInfo();
// The newest version of a short name (the later one of equal versions).
Result<SystemTypeLinkWithInfo> SystemTypeByName(const std::vector<SystemTypeLinkWithInfo>& list,
                                                const std::string& name);
// The first entry of a fully qualified type ("template.envoy:2.1").
Result<SystemTypeLinkWithInfo> SystemTypeByTypeName(const std::vector<SystemTypeLinkWithInfo>& list,
                                                    const std::string& typeName);
// Of the systems whose type is listed under the short name, the one whose
// type is newest.
Result<LinkedSystem> SystemByTypeName(const std::vector<apis::systems::v1::SystemConfig>& systems,
                                      const std::vector<SystemTypeLinkWithInfo>& list, const std::string& name);
// The first system of the linked entry's type, filled into it.
Error SystemBySystemType(const std::vector<apis::systems::v1::SystemConfig>& systems, LinkedSystem& linked);

// ---- Starter content ----
// The two test modules uploaded to a new envoy system, by file name under "test/".
const std::map<std::string, std::string>& EnvoyTestPolicies();
// The YAML authoring documents seeded into a new YAML project.
const std::map<std::string, std::string>& YamlStarterFiles();
// The policy directory's .gitignore.
inline constexpr const char* kGitignore = "bundle\n";

}  // namespace tarqo::link::content
