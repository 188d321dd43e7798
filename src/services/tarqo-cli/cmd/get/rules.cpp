// get rule: lists or shows policy-library rules.
#include "services/tarqo-cli/cmd/get/rules.h"

#include <algorithm>
#include <iostream>

#include "cmd/cmd.h"
#include "services/tarqo-cli/api/client.h"
#include "services/tarqo-cli/cmd/cmdutil/helpers.h"
#include "services/tarqo-cli/cmd/cmdutil/output.h"
#include "services/tarqo-cli/cmd/cmdutil/stdout.h"
#include "utils/ferrors/ferrors.h"
#include "utils/sprintf.h"
#include "utils/terminal.h"

namespace tarqo::get {

namespace {

// Prints policy-library rules, either as a list or as one rule with its parameters. The command
// gathers flags and the positional id into a GetRulesArgs, and RunGetRules turns them into
// filters, fetches the matching rules and picks the form: a single match goes to PrintRule,
// several go to PrintRules. Table output is buffered in a tab writer, so each table is flushed
// there first and on standard output second, which is where a write failure shows. Nested
// properties are flattened by printPropRow, which calls itself once per level with a longer dotted
// key.
std::string SystemTypeText(const rules::Rule& r) {
  return r.SystemTypeTag.empty() ? r.SystemTypeName : r.SystemTypeName + ":" + r.SystemTypeTag;
}

std::string BoolText(bool b) { return b ? "true" : "false"; }

Error UnknownOutput(std::string_view output) {
  // The accepted values come from the flag's own type text, so the message follows the flag and no
  // second list is kept here.
  return Errorf("unknown output type %q: must be one of %s", output, cmdutil::OutputFlag().Type());
}

// The key of a member below key.
std::string ChildKey(const std::string& key, const std::string& part) {
  // The root has an empty key and adds no leading dot: "" and "spec" give "spec", while "spec" and
  // "*" give "spec.*".
  return key.empty() ? part : key + "." + part;
}

// What the standard output could not take so far, once flushed.
Error StreamError() { return cmdutil::FlushStdout(); }

}  // namespace

Error PrintRules(const rules::RuleList& list, std::string_view output) {
  if (output == "json" || output == "yaml") {
    // Encoded once for both formats; the result is tested inside each branch so that the error
    // names the format asked for.
    auto text = rules::EncodeRuleList(list);
    if (output == "json") {
      if (!text.ok()) return Errorf("could not format digest list as JSON: %w", text.error());
      cmdutil::PrintJSONDocument(*text);
    } else {
      if (!text.ok()) return Errorf("could not format digest list as YAML: %w", text.error());
      cmdutil::Printj2y(*text, "");
    }
    return {};
  }
  // Tested before the heading row is written, so an unknown format prints no partial table.
  if (output != "table") return UnknownOutput(output);
  auto w = cmdutil::NewTabwriter();
  cmdutil::WriteTabRow(*w, {"SYSTEM TYPE", "ID", "TITLE"});
  for (const auto& [id, rules] : list) {
    for (const auto& r : rules) cmdutil::WriteTabRow(*w, {SystemTypeText(r), r.ID, r.Title});
  }
  // The writer must hand over its rows before StreamError flushes standard output, or the error
  // check would run before the rows had reached the stream.
  w->Flush();
  if (Error e = StreamError()) return Errorf("could not output rules data table: %w", e);
  return {};
}

Error PrintRule(const rules::Rule& rule) {
  // Read from the flag and not passed in, so a caller of RunGetRules that passes another output
  // changes the format of the list but not of a single rule.
  std::string output = cmdutil::OutputFlag().String();
  if (output == "json" || output == "yaml") {
    auto text = rules::EncodeRule(rule);
    if (output == "json") {
      if (!text.ok()) return Errorf("could not format digest list as JSON: %w", text.error());
      cmdutil::PrintJSONDocument(*text);
    } else {
      if (!text.ok()) return Errorf("could not format digest list as YAML: %w", text.error());
      cmdutil::Printj2y(*text, "");
    }
    return {};
  }
  if (output != "table") return UnknownOutput(output);
  // Fetched before the first line is printed, so a rule whose schema can't be had leaves no
  // half-written description behind.
  auto schema = rule.GetSchema();
  if (!schema.ok()) return Errorf("could not get schema: %w", schema.error());
  // The title is upper-cased before it is escaped, so that the escapes of
  // its controls read as written ("\x1b", not "\X1B").
  std::cout << EscapeTerminal(cmdutil::ToUpper(rule.Title)) << "\n"
            << EscapeTerminal(rule.Description, Layout::Kept) << "\n\n";
  std::cout << Sprintf("   SYSTEM TYPE: %s \n", EscapeTerminal(SystemTypeText(rule)));
  std::cout << Sprintf("   RULE ID:     %s\n", EscapeTerminal(rule.CallPath()));
  std::cout << "\n";
  // Parameters win when the schema has both; a schema with neither ends after the rule id, without
  // a PARAMETERS heading.
  if (schema->Parameters) {
    std::cout << "\nPARAMETERS\n----------\n";
    if (Error e = printParameters(*schema->Parameters)) return Errorf("could not print parameters: %w", e);
  } else if (schema->Property) {
    std::cout << "\nPARAMETERS\n----------\n";
    if (Error e = printProps(*schema->Property)) return Errorf("could not print properties: %w", e);
  }
  return {};
}

Error printParameters(const rules::ParameterList& params) {
  auto w = cmdutil::NewTabwriter();
  cmdutil::WriteTabRow(*w, {"NAME", "TYPE", "REQUIRED", "DETAILS"});
  for (const auto& p : params) cmdutil::WriteTabRow(*w, {p->Name(), p->Type(), BoolText(p->Required()), p->Label()});
  w->Flush();
  if (Error e = StreamError()) return e;
  return {};
}

Error printProps(const rules::Property& prop) {
  auto w = cmdutil::NewTabwriter();
  cmdutil::WriteTabRow(*w, {"KEY", "TYPE", "REQUIRED", "DETAILS"});
  // The root starts with an empty key, which keeps an object or array at the top from getting a
  // row of its own; a root of another kind is still written, with an empty KEY cell.
  if (Error e = printPropRow(*w, "", true, &prop)) return Errorf("could not print prop row: %w", e);
  w->Flush();
  if (Error e = StreamError()) return e;
  return {};
}

// Writes the row of prop and then, depth first, those of everything below it. An object "spec"
// with a required member "tags" that is an array of strings gives the rows "spec", "spec.tags" and
// "spec.tags.#". Rows go to the caller's writer, which the caller flushes once at the end so that
// all levels share one set of column widths.
Error printPropRow(tabwriter::Writer& w, const std::string& key, bool required, const rules::Property* prop) {
  // A missing property is no error and gives no row; this also covers an array or set without an
  // item type.
  if (!prop) return {};
  if (auto* obj = dynamic_cast<const rules::ObjectProperty*>(prop)) {
    if (!key.empty()) cmdutil::WriteTabRow(w, {key, "object", BoolText(required), obj->Description()});
    const auto& req = obj->Required();
    for (const auto& [name, member] : obj->Properties()) {
      std::string child = ChildKey(key, name);
      // Whether a member is required is recorded in the enclosing object's list of names, so it is
      // looked up here and handed down.
      bool isRequired = std::find(req.begin(), req.end(), name) != req.end();
      if (Error e = printPropRow(w, child, isRequired, member.get())) {
        return Errorf("could not print nested object property %s: %w", child, e);
      }
    }
    if (obj->AdditionalProperties()) {
      // "*" stands for any name not listed among the properties; no particular name can be
      // demanded, hence the false below.
      std::string child = ChildKey(key, "*");
      if (Error e = printPropRow(w, child, false, obj->AdditionalProperties().get())) {
        return Errorf("could not print %s additional object properties: %w", child, e);
      }
    }
    return {};
  }
  // Arrays and sets differ only in their error text, so both set these two variables and share the
  // code below; items stays null for any other kind.
  const std::shared_ptr<const rules::Property>* items = nullptr;
  std::string_view failure;
  if (auto* arr = dynamic_cast<const rules::ArrayProperty*>(prop)) {
    items = &arr->Items();
    failure = "could not print %s array items details: %w";
  } else if (auto* set = dynamic_cast<const rules::SetProperty*>(prop)) {
    items = &set->Items();
    failure = "could not print %s set items details: %w";
  }
  if (items) {
    // REQUIRED is left blank on the container's row, and its flag is passed on to the "#" row of
    // the items instead.
    if (!key.empty()) cmdutil::WriteTabRow(w, {key, prop->Type(), "", prop->Description()});
    if (Error e = printPropRow(w, ChildKey(key, "#"), required, items->get())) return Errorf(failure, key, e);
    return {};
  }
  cmdutil::WriteTabRow(w, {key, prop->Type(), BoolText(required), prop->Description()});
  return {};
}

Error RunGetRules(const GetRulesArgs& args, std::string_view output) {
  // A copy, because args is const and the filters from the flags are appended after the caller's
  // own.
  std::vector<rules::RuleListFilter> filters = args.AdditionalFilters;
  if (!args.SystemType.empty()) filters.push_back(rules::SystemTypeFilter(args.SystemType));
  if (!args.Namespace.empty()) {
    // A malformed namespace ends the run here, before the rules are requested.
    auto ns = rules::NamespaceFromString(args.Namespace);
    if (!ns.ok()) return Errorf("could not parse namespace %q: %w", args.Namespace, ns.error());
    filters.push_back(rules::PackagePrefixFilter(*ns));
  }
  // An id takes precedence: when both are given, the title is ignored.
  if (!args.RuleId.empty()) {
    filters.push_back(rules::IdFilter(args.RuleId));
  } else if (!args.Title.empty()) {
    filters.push_back(rules::TitleFilter(args.Title));
  }
  auto list = rules::GetRules(api::GlobalClient(), filters);
  if (!list.ok()) return Errorf("failed to get rule(s): %w", list.error());
  // With nothing to choose from there is nothing to ask.
  if (args.Interactive && !list->empty()) {
    std::string ref = rules::PromptRuleSelection(*list, "Select a rule to show details for:");
    std::cout << "\n";
    *list = rules::Filter(*list, rules::IdFilter(ref));
  }
  // After an interactive choice the list holds only what matches the chosen id, so it normally
  // takes the single-rule path.
  auto rule = rules::SingleRule(*list, false);
  if (rule.ok()) return PrintRule(*rule);
  // Only an empty result is reported as an error; any other failure to find a single rule falls
  // through to the list.
  if (Is(rule.error(), rules::ErrNoRulesFound())) return rule.error();
  return PrintRules(*list, output);
}

std::unique_ptr<cmdline::Command> cmdGetRules() {
  // Shared with the Run closure because the flags write into this object after the function has
  // returned.
  auto args = std::make_shared<GetRulesArgs>();
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "rule [flags] [id]";
  c->Aliases = {"rules"};
  c->Short = "Display policy library rule snippets";
  c->Long = cmd::lineFmt("", "", "Display policy library rule snippets.");
  c->Example = cmd::lineFmt("  ", "", R"(
    # List all rules
    > tarqo get rules

    # Return the details of a specific rule
    > tarqo get rule repository_unsafe_exact

    # Return the rules in a single system type
    > tarqo get rule --system-type terraform:2.0

    # Return the rules in a specific namespace
    > tarqo get rule --namespace library.v1.kubernetes.admission.storage

    # Return the rules that contain a substring in their title
    > tarqo get rule --title Pod:
  )");
  c->DisableFlagsInUseLine = true;
  c->Args = cmdline::ArbitraryArgs();
  cmdutil::AddOutputFlag(*c);
  c->Flags().String(&args->SystemType, "system-type", "", "",
                    "filter rules to a specific system type (e.g. kubernetes, terraform:2.0)");
  c->Flags().String(&args->Namespace, "namespace", "", "",
                    "filter rules to a specific namespace (e.g. global.systemtypes[\"terraform:2.0\"])");
  c->Flags().String(&args->Title, "title", "", "",
                    "filter rules to those with a title containing the provided string (e.g. \"Pods:\")");
  c->Flags().Bool(&args->Interactive, "interactive", "i", false, "interactively find a rule and show its details");
  c->Run = [args](cmdline::Command&, const cmdline::Args& positional) -> Error {
    // Works on a copy, so the positional id never ends up in the object bound to the flags. Only
    // the first positional argument is read.
    GetRulesArgs a = *args;
    if (!positional.empty()) a.RuleId = positional[0];
    a.Output = cmdutil::OutputFlag().String();
    return RunGetRules(a, a.Output);
  };
  return c;
}

}  // namespace tarqo::get
