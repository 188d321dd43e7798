// get rule (alias rules): lists policy-library rules, or shows one rule with
// its parameters. RunGetRules also serves callers with filters of their own.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmdline/command.h"
#include "services/tarqo-cli/api/rules/rules.h"
#include "tabwriter/tabwriter.h"

namespace tarqo::get {

struct GetRulesArgs {
  std::string SystemType;
  std::string Namespace;
  std::string Title;
  std::string RuleId;
  std::string Output;  // carried along; printing reads the output flag
  bool Interactive = false;
  std::vector<rules::RuleListFilter> AdditionalFilters;
};

std::unique_ptr<cmdline::Command> cmdGetRules();

// Filters the library rules (the additional filters, then system type,
// namespace, and id or else title); shows the one rule left, lists several,
// and fails with "no rules found" when none is left.
Error RunGetRules(const GetRulesArgs& args, std::string_view output);
// The rules as JSON, YAML or a table of system type, id and title.
Error PrintRules(const rules::RuleList& list, std::string_view output);
// One rule in the output flag's format; the table shows its parameters or properties.
Error PrintRule(const rules::Rule& rule);
Error printParameters(const rules::ParameterList& params);
Error printProps(const rules::Property& prop);
Error printPropRow(tabwriter::Writer& w, const std::string& key, bool required, const rules::Property* prop);

}  // namespace tarqo::get
