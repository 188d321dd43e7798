// Records of the stacks API.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apis/git/v1/git.h"
#include "apis/meta/v1/meta.h"
#include "apis/systems/v1/systems.h"
#include "json/record_decl.h"
#include "json/value.h"

namespace tarqo::apis::stacks::v1 {

// Where a stack's policies come from.
struct SourceControlConfig {
  // Written even when false, unlike the two repositories below, which are left out when absent.
  bool InheritWorkspaceConfig = false;
  std::optional<git::v1::GitRepoConfig> OriginRepo;
  std::optional<git::v1::GitRepoConfig> StackRepo;
};
TARQO_JSON_DECLARE_FIELDS(SourceControlConfig);

// The writable settings of a stack.
struct StackParameters {
  std::string Name;
  std::string Type;
  std::string Description;
  bool ReadOnly = false;
  json::Object TypeParameters;
  // Absent is not the same as a default SourceControlConfig: without a value the "source_control"
  // key is not written.
  std::optional<SourceControlConfig> SourceControl;
};
TARQO_JSON_DECLARE_FIELDS(StackParameters);

// A stack as the service shows it; the parameters' keys come first.
struct StackConfig {
  // The member has the same name as its type, so the type needs the v1:: prefix; C++ does not let
  // an unqualified name change its meaning within a class.
  v1::StackParameters StackParameters;
  std::string Id;
  // With no policies the key stays and holds [].
  std::vector<systems::v1::PolicyConfig> Policies;
  std::vector<systems::v1::DatasourceConfig> Datasources;
  std::optional<meta::v1::ObjectMeta> Metadata;
  std::string Status;
  std::optional<systems::v1::AuthzConfig> Authz;
  std::vector<std::string> MatchingSystems;
  std::map<std::string, systems::v1::AgentErrors> Errors;
  std::map<std::string, std::vector<meta::v1::Status>> Warnings;
  std::map<std::string, std::vector<meta::v1::Status>> Info;
  // An empty text leaves the key out of the JSON.
  std::string MinimumOpaVersion;
  std::vector<systems::v1::MigrationRecord> MigrationHistory;
};
TARQO_JSON_DECLARE_FIELDS(StackConfig);

struct StacksGetResponse {
  meta::v1::ResponseHeader Header;
  StackConfig Result;
  // Passes the ID to the embedded header, so a caller need not know where it is held.
  void SetRequestId(std::string id) { Header.SetRequestId(std::move(id)); }
};
TARQO_JSON_DECLARE_FIELDS(StacksGetResponse);

struct StacksListResponse {
  meta::v1::ResponseHeader Header;
  std::vector<StackConfig> Result;
  void SetRequestId(std::string id) { Header.SetRequestId(std::move(id)); }
};
TARQO_JSON_DECLARE_FIELDS(StacksListResponse);

}  // namespace tarqo::apis::stacks::v1
