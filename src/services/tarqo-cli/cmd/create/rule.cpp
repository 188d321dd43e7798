// create rule: the snippet of one policy-library rule.
#include "services/tarqo-cli/cmd/create/rule.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <iterator>

#include "cmd/cmd.h"
#include "jsonquery/jsonquery.h"
#include "rego/syntax/parser.h"
#include "services/tarqo-cli/api/client.h"
#include "services/tarqo-cli/api/rules/prompts.h"
#include "services/tarqo-cli/cmd/cmdutil/helpers.h"
#include "services/tarqo-cli/cmd/cmdutil/stdout.h"
#include "utils/osfile.h"
#include "utils/paths.h"
#include "utils/sprintf.h"

namespace tarqo::create {

namespace {

// Puts sep between items only: {"a", "b"} with ", " gives "a, b", one item stands alone and an
// empty list gives "".
std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out.append(sep);
    out += items[i];
  }
  return out;
}

}  // namespace

Result<std::optional<rego::Term>> ParseParameterInput(const std::string& paramString, const std::string& paramFile) {
  std::string text;
  // The text wins: when both are given, the file is not even opened. An empty text counts as not
  // given.
  if (!paramString.empty()) {
    text = paramString;
  } else if (paramFile == "-") {
    // Reads to the end of the input. Only a real read error fails here; empty input goes on to the
    // parser as empty text.
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    if (std::cin.bad()) return Errorf("could not read from stdin: %w", Error::New("read error"));
  } else if (paramFile.empty()) {
    // No term is a normal answer, distinct from an empty file, whose text would go to the parser.
    return std::optional<rego::Term>();
  } else {
    auto data = ReadFile(CleanPath(paramFile));
    if (!data.ok()) return Errorf("could not read parameter file %s: %w", paramFile, data.error());
    text = std::move(*data);
  }
  // Parameters are always parsed by the v0 rules, with the version set here rather than left to
  // the parser's default.
  rego::ParserOptions v0;
  v0.version = rego::RegoVersion::V0;
  auto term = rego::ParseTerm(text, v0);
  if (!term.ok()) return Errorf("could not parse parameter string: %w", term.error());
  return std::optional(*term);
}

// Has the signature that the rule expects of a schema provider; RunCreateRule hands it over
// instead of calling it. An empty optional means that the type gives no schema, while a failed
// request is an error.
Result<std::optional<std::string>> SystemTypeRulesDecisionSchemaProvider(const rules::Rule& rule) {
  jsonquery::Result record;
  std::string body;
  if (!rule.SystemTypeTag.empty()) {
    // Names one exact version: type "foo" with tag "1.0.0" asks for "template.foo:1.0.0". Here
    // "result" is read as a single record, while the branch without a tag goes through it as a
    // list.
    std::string name = Sprintf("template.%s:%s", rule.SystemTypeName, rule.SystemTypeTag);
    auto answer = api::GlobalClient().GetSystemTypes(name);
    if (!answer.ok()) return Errorf("requesting system type %q: %w", name, answer.error());
    body = std::move(*answer);
    record = jsonquery::Get(body, "result");
  } else {
    auto answer = api::GlobalClient().GetSystemTypes("", true);
    if (!answer.ok()) return Errorf("requesting all system types: %w", answer.error());
    body = std::move(*answer);
    // The newest version of the type: a later equal version wins, and a
    // version that does not parse never replaces one that does.
    bool found = false;
    for (const jsonquery::Result& t : jsonquery::Get(body, "result").Array()) {
      if (t.Get("name").String() != rule.SystemTypeName) continue;
      // The first match is taken whatever its version, so that later ones have something to be
      // compared with.
      if (!found) {
        record = t;
        found = true;
        continue;
      }
      // VersionCompare answers with one of the two strings, so a result equal to the candidate
      // means that it wins, ties included. A chosen record without a version gives way to the next
      // match.
      std::string chosen = record.Get("version").String();
      std::string candidate = t.Get("version").String();
      if (chosen.empty() || cmdutil::VersionCompare(chosen, candidate) == candidate) record = t;
    }
  }
  jsonquery::Result schema = record.Get("snippets.output_template.policy.schema");
  // "decision" only decides whether there is a schema; what is returned is the raw JSON of the
  // whole schema object around it.
  if (!schema.Get("decision").Exists()) return std::optional<std::string>();
  return std::optional(schema.raw);
}

// Both steps that can fail come before the print, so an error leaves no partial snippet on the
// output.
Error OutputSnippet(std::string_view enforcementType, const std::optional<rego::Term>& parameters,
                    const rules::Rule& rule) {
  auto snippet = rule.Snippet(enforcementType, parameters);
  if (!snippet.ok()) return Errorf("generating snippet: %w", snippet.error());
  auto text = snippet->Output();
  if (!text.ok()) return Errorf("generating snippet output: %w", text.error());
  cmdutil::PrintDocument(*text + "\n");
  return {};
}

// Works in a fixed order: check the type, fetch and narrow the rules, settle the type, gather
// parameters, print. Questions come after the request, so nobody answers prompts for rules that
// cannot be fetched.
Error RunCreateRule(const CreateRuleArgs& args) {
  // A type that is given must be one of the known ones, in any case; only
  // without one is the rule monitored (or the user asked).
  std::string enforcementType = cmdutil::ToLower(args.EnforcementType);
  // The check yields an error for an unknown type, so true means refused. "Enforce" passes as
  // "enforce", and the message quotes the spelling the user gave.
  if (!enforcementType.empty() && rules::ValidateEnforcementType(enforcementType)) {
    return Errorf("unknown enforcement type %q: must be one of %s", args.EnforcementType,
                  Join(rules::EnforcementTypes(), ", "));
  }
  std::vector<rules::RuleListFilter> filters = args.AdditionalFilters;
  // Without an id no filter is added and the list keeps whatever AdditionalFilters let through.
  if (!args.SelectedRule.empty()) filters.push_back(rules::IdFilter(args.SelectedRule));
  auto list = rules::GetRules(api::GlobalClient(), filters);
  if (!list.ok()) return Errorf("could not get rules: %w", list.error());
  // With nothing to choose from there is nothing to ask.
  if (args.SelectedRule.empty() && args.Interactive && !list->empty()) {
    // The picked id goes through the same filter as one given by the caller, so both ways meet at
    // SingleRule with a narrowed list.
    std::string ref = rules::PromptRuleSelection(*list, "Select a rule to use:");
    std::cout << "\n";
    *list = rules::Filter(*list, rules::IdFilter(ref));
  }
  // Callers that give neither an id nor interactive mode also arrive here, with the list narrowed
  // by their own filters alone.
  auto rule = rules::SingleRule(*list, true);
  if (!rule.ok()) return Errorf("extracting rule using ID %q: %w", args.SelectedRule, rule.error());

  if (enforcementType.empty()) {
    enforcementType = args.Interactive
                          ? rules::Prompts().Select("How should this rule be enforced?", rules::EnforcementTypes())
                          : "monitor";
  }

  std::optional<rego::Term> parameters;
  // Given text or a file suppresses the questions even in interactive mode. Outside it, giving
  // neither leaves parameters without a term.
  if (!args.Interactive || !args.ParamString.empty() || !args.ParamFile.empty()) {
    auto p = ParseParameterInput(args.ParamString, args.ParamFile);
    if (!p.ok()) return Errorf("parsing parameters: %w", p.error());
    parameters = std::move(*p);
  } else {
    auto schema = rule->GetSchema();
    if (!schema.ok()) return Errorf("could not get schema for interactive property gathering: %w", schema.error());
    // A parameters schema is preferred to a single property. A rule with neither asks nothing, and
    // parameters stays empty.
    if (schema->Parameters) {
      auto p = schema->Parameters->Interactive();
      if (!p.ok()) return Errorf("unable to gather parameters: %w", p.error());
      parameters = std::move(*p);
      std::cout << "\n";
    } else if (schema->Property) {
      auto p = schema->Property->Interactive("parameters");
      if (!p.ok()) return Errorf("unable to gather properties: %w", p.error());
      parameters = std::move(*p);
      std::cout << "\n";
    }
  }
  return OutputSnippet(enforcementType, parameters,
                       rule->WithDefaultDecisionSchemaProvider(SystemTypeRulesDecisionSchemaProvider));
}

// The flags write through raw pointers into args, and both lambdas share its ownership. That keeps
// the values alive after this function returns, for as long as the command holds the lambdas.
std::unique_ptr<cmdline::Command> cmdCreateRule() {
  auto args = std::make_shared<CreateRuleArgs>();
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "rule ID";
  c->Short = "Create a rule snippet";
  c->Long = cmd::lineFmt("", "", R"(
    Create a rule snippet and print to stdout. To enforce the rule, add the snippet
    to a policy.

    Some rules require parameters. You can run the command below to get a list of
    all possible rules, then run the command again with the rule ID to get more
    information about the rule and what parameters might be required.

    > tarqo get rules
    > tarqo get rule ID
  )");
  c->Example = cmd::lineFmt("  ", "", R"(
    # Create a rule that requires parameters.
    > tarqo create rule repository_unsafe_exact -t enforce -p '{"whitelist": {"example.com": []}}'
  )");
  c->Args = [args](cmdline::Command&, const cmdline::Args& positional) -> Error {
    // Interactive mode may go without an id because RunCreateRule asks for the rule. Otherwise a
    // blank id such as "  " is refused like a missing one.
    if (args->Interactive) return {};
    if (positional.empty() || cmd::TrimSpace(positional[0]).empty()) {
      return Error::New("must supply a valid rule ID argument or use interactive mode");
    }
    return {};
  };
  // The default is "" and not "monitor", so that RunCreateRule can tell an omitted type from a
  // given one and ask for it in interactive mode.
  c->Flags().String(&args->EnforcementType, "enforcement-type", "t", "",
                    Sprintf("how to enforce the generated rule: one of %s", Join(rules::EnforcementTypes(), ", ")));
  c->Flags().String(&args->ParamString, "parameters", "p", "", "a JSON or Rego object string of parameters for the rule");
  c->Flags().String(&args->ParamFile, "parameter-file", "f", "",
                    "the path to a file containing a JSON or Rego object of parameters for the rule");
  c->Flags().Bool(&args->Interactive, "interactive", "i", false, "interactively find a rule and show its details");
  c->Run = [args](cmdline::Command&, const cmdline::Args& positional) -> Error {
    // Works on a copy, so the id of this call does not stay behind in the values shared with the
    // flags. An id given in interactive mode skips the choice of rule but not the later questions.
    CreateRuleArgs a = *args;
    if (!positional.empty()) a.SelectedRule = positional[0];
    return RunCreateRule(a);
  };
  return c;
}

}  // namespace tarqo::create
