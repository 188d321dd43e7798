// Decision records: a policy agent's decision log entry with the service's
// computed fields (who decided, allowed or not, why, extra columns, the
// decision type), read at the paths that a system's decision mappings name.
//
//   RuleMappings m = NewRuleMappings(system.DecisionMappings[path]);
//   analysis::v1::Decision d = LogEntryToDecision(&m, entry);
#pragma once

#include <optional>
#include <vector>

#include "apis/analysis/v1/analysis.h"
#include "apis/systems/v1/systems.h"
#include "decisions/references/references.h"

namespace tarqo::decisions {

namespace analysis = apis::analysis::v1;
namespace systems = apis::systems::v1;

// A configured mapping with its path parsed once. A path that does not parse
// keeps its error in ParsedPath; every value read through it reports it.
struct AllowedMapping : systems::AllowedMapping {
  references::Reference ParsedPath;
};
struct ReasonMapping : systems::ReasonMapping {
  references::Reference ParsedPath;
};
struct ColumnMapping : systems::ColumnMapping {
  references::Reference ParsedPath;
};

// The prepared mappings of one policy entry point.
struct RuleMappings {
  std::optional<AllowedMapping> Allowed;
  std::optional<ReasonMapping> Reason;
  std::vector<ColumnMapping> Columns;  // in the configured order
};

RuleMappings NewRuleMappings(const systems::RuleDecisionMappings& m);
RuleMappings NewRuleMappings(const std::optional<systems::AllowedMapping>& allowed,
                             const std::optional<systems::ReasonMapping>& reason,
                             const std::vector<systems::ColumnMapping>& columns);

// The decision record of an entry. Never fails: a mapping that cannot be
// read becomes the error text of its value. Without mappings (null) the
// allowed and reason values come from the result's "outcome" only, and the
// record has no column list.
analysis::Decision LogEntryToDecision(const RuleMappings* mappings, const analysis::LogEntry& entry);

// The document that mapping paths are read from: the entry's members
// ("decision_id", "input", "result", "labels", "bundles", "timestamp", ...)
// with the record's system and agent ids.
json::Object DecisionDocument(const analysis::Decision& d);

// The reason text of a value: texts, object members (by name, as
// "name: text") and list elements, joined by ", ".
std::string ReasonText(const json::Json& v);

}  // namespace tarqo::decisions
