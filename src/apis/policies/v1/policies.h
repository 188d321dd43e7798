// Policy sets and rule counts of the policies API.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apis/meta/v1/meta.h"
#include "json/record_decl.h"
#include "json/value.h"

namespace tarqo::apis::policies::v1 {

// A policy set.
struct Policies {
  std::string Language;
  std::map<std::string, std::string> Modules;  // module name to Rego text
  std::vector<std::string> Packages;
  std::optional<meta::v1::ObjectMeta> Metadata;
};
TARQO_JSON_DECLARE_FIELDS(Policies);

// Four levels of keys down to any JSON values.
using PolicyMetadata = std::map<std::string, std::map<std::string, std::map<std::string, json::Object>>>;

// Rule counts of a policy or module.
struct RuleCounts {
  int64_t Total = 0;
  int64_t Allow = 0;
  int64_t Deny = 0;
  int64_t Enforce = 0;
  int64_t Monitor = 0;
  int64_t Ignore = 0;
  int64_t Notify = 0;
  int64_t Test = 0;
  int64_t Other = 0;  // unclassified rules
};
TARQO_JSON_DECLARE_FIELDS(RuleCounts);

}  // namespace tarqo::apis::policies::v1
