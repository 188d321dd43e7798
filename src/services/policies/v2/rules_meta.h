// Rule metadata comment blocks. A comment "METADATA: <name>" directly
// followed by comment lines of YAML documents the rule (or the package) that
// the block stands above:
//
//   # METADATA: description
//   # summary: Denies requests without a user
//   deny { not input.user }
//
// Malformed YAML does not fail: the record carries an error text instead.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/policies/v2/policies.h"

namespace rego {
struct Module;
}

namespace tarqo::policies {

using apis::policies::v2::RegoDocstringMetadata;
using apis::policies::v2::RegoMetadataSet;
using apis::policies::v2::RuleMetadata;

// Rule name to the rule's metadata records by metadata name; the empty name
// stands for the package.
using RulesMetadata = std::map<std::string, RegoMetadataSet>;

// Every metadata block of the module, by the rule it stands above, and an
// empty set for every other rule that is not a function. text is the
// module's source. Never fails.
RulesMetadata ExtractRulesMeta(const rego::Module& module, std::string_view text);

// The rule whose line is the first one from row (1-based) that is neither
// blank nor a comment: "" for the package line; nothing for a function, a
// default rule or a line without a rule.
std::optional<std::string> findRule(const std::vector<std::string>& lines, int row, const rego::Module& module);

// A block's YAML lines as a map, or the cleaned error text.
struct DeserializedMeta {
  std::optional<RegoDocstringMetadata> value;
  std::string error;
};
DeserializedMeta deserializeMeta(const std::vector<std::string>& lines);

}  // namespace tarqo::policies
