// link rules search|use, link test and link validate compliance|decisions:
// the project's system type's library rules, and the project's Rego tried
// on the service in place of the system's policies.
#include <iostream>

#include "apis/system-types/v1/system_types.h"
#include "json/mismatch.h"
#include "json/record.h"
#include "services/tarqo-cli/cmd/cmdutil/output.h"
#include "services/tarqo-cli/cmd/create/rule.h"
#include "services/tarqo-cli/cmd/get/rules.h"
#include "services/tarqo-cli/cmd/link/config/config.h"
#include "services/tarqo-cli/cmd/link/content/files.h"
#include "services/tarqo-cli/cmd/link/content/types.h"
#include "services/tarqo-cli/cmd/link/internal.h"
#include "services/tarqo-cli/cmd/validate/validate.h"
#include "utils/sprintf.h"

namespace tarqo::link {

namespace {

// Allocated once and not destroyed, so the reference stays valid until the process ends. In this
// code the list only feeds the help text of --enforcement-type; the flag's value goes on to
// RunCreateRule as typed.
const std::vector<std::string>& EnforcementTypes() {
  static const auto* v = new std::vector<std::string>{"enforce", "monitor", "ignore"};
  return *v;
}

// Turns the flags into one GetRulesArgs and hands it to RunGetRules. A context takes the longest
// way: it is mapped to a library key, the key to that library's namespaces, and those to a filter
// on rule paths.
Error RunRulesSearch(const std::string& context, const std::string& ruleId, const std::string& ns, bool interactive,
                     const cmdline::Args& args) {
  get::GetRulesArgs a;
  auto type = config::FullyQualifiedSystemType();
  if (!type.ok()) return Errorf("could not get fully qualified type: %w", type.error());
  a.SystemType = *type;
  // Only the first argument becomes the title filter, so a search term of several words must be
  // quoted in the shell.
  if (!args.empty()) a.Title = args[0];
  // The system type settings are fetched and decoded only when a context was given; without one, a
  // failure there cannot stop the search.
  if (!context.empty()) {
    auto settings = config::GetSystemTypeSettings();
    if (!settings.ok()) return Errorf("could not get systemTypeSettings: %w", settings.error());
    apis::systemtypes::v1::SystemTypeInfo info;
    if (Error err = json::Unmarshal(std::string_view(*settings), &info)) {
      return Errorf("failed to decode system type JSON: %w", json::MismatchInWords(err, "the system type settings"));
    }
    // The context as typed is the fallback key. It stands when the project type has no row in the
    // supported types or the row has no entry for this context, so a library key can also be given
    // directly.
    std::string key = context;
    if (const content::SystemTypeLink* row = content::FindSupportedSystemType(config::Get("projectType"))) {
      auto mapped = row->ContextMap.find(context);
      if (mapped != row->ContextMap.end()) key = mapped->second;
    }
    auto libs = info.SystemType.Libraries.find(key);
    if (libs != info.SystemType.Libraries.end()) {
      std::vector<std::string> prefixes;
      for (const auto& ref : libs->second) prefixes.push_back(ref.Namespace);
      // The prefixes are captured by value because the filter runs inside RunGetRules, after this
      // block's vector is gone. With rfind limited to position 0 this is a plain prefix test:
      // "library.v1.kubernetes" accepts
      // "library.v1.kubernetes.admission.storage.v1.enforce_encrypt". A known key with an empty
      // library list gives a filter that rejects every rule, whereas an unknown key adds no
      // filter.
      a.AdditionalFilters.push_back([prefixes](const rules::Rule& r) {
        for (const std::string& p : prefixes) {
          if (r.Path.rfind(p, 0) == 0) return true;
        }
        return false;
      });
    } else {
      // Written to standard error to keep it apart from standard output. The search goes on
      // unfiltered, and the message names the key after mapping, which can differ from what the
      // user typed.
      std::cerr << Sprintf("WARNING: unknown context %q -- no context filter applied\n", key);
    }
  }
  a.Namespace = ns;
  a.RuleId = ruleId;
  a.Interactive = interactive;
  a.Output = cmdutil::OutputFlag().String();
  return get::RunGetRules(a, a.Output);
}

std::unique_ptr<cmdline::Command> CmdRulesSearch() {
  struct Options {
    std::string context, rule, ns;
    bool interactive = false;
  };
  // The flags write through raw pointers into these options, and the copy held by Run keeps them
  // alive after this function returns.
  auto o = std::make_shared<Options>();
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "search [search-term]";
  c->Short = "Find available library rules for the current Tarqo Link project";
  c->Flags().String(&o->context, "context", "c", "", "specify the file context when searching for rules");
  c->Flags().Bool(&o->interactive, "interactive", "i", false, "interactively find a rule and show its details");
  c->Flags().String(&o->rule, "rule", "r", "",
                    "filter rules to a specific rule ID (e.g. 'enforce_encrypt' or "
                    "'library.v1.kubernetes.admission.storage.v1.enforce_encrypt')");
  c->Flags().String(&o->ns, "namespace", "", "",
                    "filter rules to a specific namespace (e.g. global.systemtypes[\"terraform:2.0\"])");
  cmdutil::AddOutputFlag(*c);
  c->Run = [o](cmdline::Command&, const cmdline::Args& args) {
    return RunRulesSearch(o->context, o->rule, o->ns, o->interactive, args);
  };
  return c;
}

std::unique_ptr<cmdline::Command> CmdRulesUse() {
  struct Options {
    std::string enforcement, parameters, parameterFile;
    bool interactive = false;
  };
  auto o = std::make_shared<Options>();
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "use";
  c->Short = "Output the rego of an available library rule for use in your Tarqo Link project";
  std::string types;
  // The separator goes in front of every entry but the first, giving "enforce, monitor, ignore".
  for (const std::string& t : EnforcementTypes()) types += (types.empty() ? "" : ", ") + t;
  c->Flags().String(&o->enforcement, "enforcement-type", "t", "",
                    Sprintf("how to enforce the generated rule: one of %s", types));
  c->Flags().String(&o->parameters, "parameters", "p", "", "a JSON or Rego object string of parameters for the rule");
  c->Flags().String(&o->parameterFile, "parameter-file", "f", "",
                    "the path to a file containing a JSON or Rego object of parameters for the rule");
  c->Flags().Bool(&o->interactive, "interactive", "i", false, "interactively find a rule and show its details");
  // Interactive mode passes without a rule ID, which is why Run still has to test for empty
  // arguments. Otherwise the first argument needs at least one character that is not white space:
  // "use '  '" is refused.
  c->Args = [o](cmdline::Command&, const cmdline::Args& args) -> Error {
    if (o->interactive) return {};
    if (!args.empty() && args[0].find_first_not_of(" \t\n\r\v\f") != std::string::npos) return {};
    return Error::New("must supply a valid rule ID argument or use interactive mode");
  };
  c->Run = [o](cmdline::Command&, const cmdline::Args& args) -> Error {
    auto type = config::FullyQualifiedSystemType();
    if (!type.ok()) return Errorf("could not get fully qualified type: %w", type.error());
    create::CreateRuleArgs a;
    if (!args.empty()) a.SelectedRule = args[0];
    a.EnforcementType = o->enforcement;
    a.ParamString = o->parameters;
    a.ParamFile = o->parameterFile;
    a.Interactive = o->interactive;
    // The filter is built from the project's fully qualified type, the same value that rules
    // search passes as SystemType.
    a.AdditionalFilters = {rules::SystemTypeFilter(*type)};
    return create::RunCreateRule(a);
  };
  return c;
}

// The build, then the project's Rego files with their tests.
Result<std::map<std::string, std::string>> Drafts(const char* gatherFailure) {
  // The build comes first, so that a failed build ends the command before any file is gathered.
  if (Error err = RunBuild(true)) return Errorf("could not run build: %w", err);
  const std::string dir = config::GetRegoPath();
  std::map<std::string, std::string> files;
  // gatherFailure is a format string: callers must give it %s for the directory and then %w for
  // the error, in that order.
  if (Error err = content::GatherPolicyFiles(dir, true, &files)) return Errorf(gatherFailure, dir, err);
  return files;
}

}  // namespace

std::unique_ptr<cmdline::Command> CmdRules() {
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "rules";
  c->Short = "Find and generate rules based on the available rule libraries for the project system type";
  c->AddCommand(CmdRulesSearch());
  c->AddCommand(CmdRulesUse());
  return c;
}

std::unique_ptr<cmdline::Command> CmdTest() {
  // Shared by the two callbacks below: PreRun fills it and Run reads it, so Run depends on PreRun
  // having succeeded.
  auto params = std::make_shared<validate::TestsParams>();
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "test";
  c->Short = "Run your unit tests using the latest authored policies";
  cmdutil::AddOutputFlag(*c);
  // Building and gathering wait until the command is run; merely constructing it, as for help,
  // starts no build.
  c->PreRun = [params](cmdline::Command&, const cmdline::Args&) -> Error {
    TARQO_ASSIGN_OR_RETURN(params->Drafts, Drafts("could not gather the policy files from %s: %w"));
    params->All = true;
    return {};
  };
  c->Run = [params](cmdline::Command&, const cmdline::Args&) {
    return validate::RunValidateTests(cmdutil::OutputFlag().String(), config::Get("system"), *params);
  };
  return c;
}

std::unique_ptr<cmdline::Command> CmdValidate() {
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "validate";
  c->Short = "Validate your latest authored policies against your currently deployed system";

  auto compliance = std::make_shared<validate::ComplianceParams>();
  auto cc = std::make_unique<cmdline::Command>();
  cc->Use = "compliance";
  cc->Short = "Check for compliance violations against your latest authored polices for supported systems";
  cmdutil::AddOutputFlag(*cc);
  cc->PreRun = [compliance](cmdline::Command&, const cmdline::Args&) -> Error {
    TARQO_ASSIGN_OR_RETURN(compliance->Drafts, Drafts("could not get policy files from %s: %w"));
    compliance->All = true;
    // Each entry pairs a heading with a path. The first three paths start at 0, while MESSAGE is
    // path 1 on its own.
    compliance->Columns = {"TIMESTAMP=0.metadata.creationTimestamp", "NAMESPACE=0.metadata.namespace",
                           "NAME=0.metadata.name", "MESSAGE=1"};
    return {};
  };
  cc->Run = [compliance](cmdline::Command&, const cmdline::Args&) {
    return validate::RunValidateMonitor(cmdutil::OutputFlag().String(), config::Get("system"), *compliance);
  };
  // Ownership moves to the parent here, so cc must be fully set up before this line and not used
  // after it.
  c->AddCommand(std::move(cc));

  auto replay = std::make_shared<validate::LogreplayParams>();
  auto dc = std::make_unique<cmdline::Command>();
  dc->Use = "decisions";
  dc->Short = "Replay prior decisions against your latest authored polices to see how decisions will change";
  cmdutil::AddOutputFlag(*dc);
  dc->PreRun = [replay](cmdline::Command&, const cmdline::Args&) -> Error {
    // Replay takes the drafts in its Policies field, where the other two commands use Drafts.
    TARQO_ASSIGN_OR_RETURN(replay->Policies, Drafts("could not get policy files from %s: %w"));
    // RunLogReplay has no separate system argument, unlike RunValidateTests and
    // RunValidateMonitor, so the system travels in the parameters.
    replay->System = config::Get("system");
    replay->Summary = true;
    replay->Samples = true;
    replay->MaxSamples = -1;
    replay->CompareFullResults = true;
    // The assignment resets the list before the project's own columns are appended, so the two
    // fixed columns come first and a repeated call adds no duplicates. One configured log column
    // gives three in all.
    replay->Columns = {"ID=decision_id", "DECISION=new_result.outcome.decision_type"};
    for (const std::string& col : config::GetLogColumns()) replay->Columns.push_back(col);
    return {};
  };
  dc->Run = [replay](cmdline::Command&, const cmdline::Args&) {
    return validate::RunLogReplay(cmdutil::OutputFlag().String(), *replay);
  };
  c->AddCommand(std::move(dc));
  return c;
}

}  // namespace tarqo::link
