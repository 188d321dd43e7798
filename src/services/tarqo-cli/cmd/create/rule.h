// create rule: prints the Rego snippet that enforces a policy-library rule.
// RunCreateRule also serves callers with filters of their own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmdline/command.h"
#include "rego/value/value.h"
#include "services/tarqo-cli/api/rules/rules.h"

namespace tarqo::create {

struct CreateRuleArgs {
  std::string SelectedRule;
  std::string EnforcementType;
  std::string ParamString;
  std::string ParamFile;
  bool Interactive = false;
  std::vector<rules::RuleListFilter> AdditionalFilters;
};

std::unique_ptr<cmdline::Command> cmdCreateRule();

// Picks one rule (by id, or asked for), the enforcement type (given, in any
// case, else asked for or "monitor"; an unknown one fails before any request)
// and the parameters (given, read from a file or standard input, or asked
// for), and prints the snippet.
Error RunCreateRule(const CreateRuleArgs& args);
// Writes the snippet of the rule and a line end on the standard output.
Error OutputSnippet(std::string_view enforcementType, const std::optional<rego::Term>& parameters,
                    const rules::Rule& rule);
// The parameters term: the text when given, else the file's contents ("-"
// reads standard input), parsed as one Rego term (JSON too). Neither given:
// no term.
Result<std::optional<rego::Term>> ParseParameterInput(const std::string& paramString, const std::string& paramFile);
// The decision schema that the rule's system type gives its snippets (the
// tagged type, or the newest version of the type), when it has one.
Result<std::optional<std::string>> SystemTypeRulesDecisionSchemaProvider(const rules::Rule& rule);

}  // namespace tarqo::create
