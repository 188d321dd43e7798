// Decision log replay requests: replaying recorded decisions against changed policies.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apis/data/v1/mocks.h"
#include "json/patch.h"
#include "json/record_decl.h"

namespace tarqo::apis::logreplay::v1 {

// One scope that narrows the decisions to replay. The ages are relative
// durations or absolute time texts.
struct ReplayScope {
  std::string Path;
  int64_t MaxRevisions = 0;  // the service assumes 1 when 0
  std::string MaxAge;
  std::string MinAge;
};
TARQO_JSON_DECLARE_FIELDS(ReplayScope);

// A decision log replay with changed policies and data.
struct ReplayRequest {
  std::string Duration;  // maximum replay duration, such as "20s"
  int64_t MaxSamples = 0;
  std::map<std::string, std::string> Policies;  // path to Rego text
  std::vector<ReplayScope> Scope;
  std::vector<json::JsonPatchSpec> DataPatches;
  std::vector<json::JsonPatchSpec> DecisionPatches;
  std::vector<std::string> SkipBatches;
  bool CompareFullResults = false;
  bool DeterministicPolicies = false;
  std::optional<data::v1::BuiltinMocks> Mocks;
};
TARQO_JSON_DECLARE_FIELDS(ReplayRequest);

}  // namespace tarqo::apis::logreplay::v1
