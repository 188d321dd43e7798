// Request records of the API client's routes that are not service API
// records of their own: what the commands hand to a route method.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apis/git/v1/git.h"
#include "apis/systems/v1/systems.h"
#include "apis/workspace/v1/workspace.h"
#include "json/record_decl.h"
#include "json/value.h"
#include "utils/time.h"

namespace tarqo::api {

// The body of a system creation; the nested records are the systems API's.
struct CreateSystemInput {
  std::string Name;
  std::string ExternalId;
  std::string KafkaTopic;
  std::string Description;
  std::string Type;
  std::optional<apis::git::v1::SourceControlConfig> SourceControl;
  bool ReadOnly = false;
  std::optional<apis::systems::v1::SystemDeploymentParameters> DeploymentParameters;
  json::Object TypeParameters;
  apis::systems::v1::DecisionMappings DecisionMappings;
  std::optional<apis::systems::v1::BundleRegistryConfig> BundleRegistry;
  std::string ErrorSetting;
  std::optional<apis::systems::v1::BundleDownloadConfig> BundleDownload;
  bool MockOpaEnabled = false;
  std::vector<std::string> ContextBundleRoots;
  bool ContextBundleDataOnly = false;
  std::optional<apis::systems::v1::ExternalBundleConfig> ExternalBundles;
  bool FilterStacks = false;
  std::optional<apis::workspace::v1::DecisionExporterConfig> DecisionExporterConfig;
};
TARQO_JSON_DECLARE_FIELDS(CreateSystemInput);

// The decision search of PostLog; sent as {"system", "result_kind", "search"}.
struct GetLogInput {
  std::string SystemID;
  std::vector<std::string> ResultKinds;
  std::string Search;
};

// One metric's series since StartTime. Type names the route, never the body.
struct GetTimeseriesInput {
  std::string Type;
  std::string System;
  Time StartTime;
};
TARQO_JSON_DECLARE_FIELDS(GetTimeseriesInput);

struct CopyBundleInput {
  std::string SourceSystemId;
  int64_t Version = 0;
};
TARQO_JSON_DECLARE_FIELDS(CopyBundleInput);

struct ActivateBundleInput {
  std::string PolicyType;
  std::string Revision;
  int64_t Version = 0;
};
TARQO_JSON_DECLARE_FIELDS(ActivateBundleInput);

struct PostDataDraftInput {
  std::map<std::string, std::string> RegoModules;  // module path to Rego text
};
TARQO_JSON_DECLARE_FIELDS(PostDataDraftInput);

// The options of `get system`; no route takes it.
struct GetSystemInput {
  std::string Name;
  bool Compact = false;
};

// One time-series sample as the service returns it.
struct Point {
  Time Timestamp;
  int64_t Value = 0;
};
TARQO_JSON_DECLARE_FIELDS(Point);

}  // namespace tarqo::api
