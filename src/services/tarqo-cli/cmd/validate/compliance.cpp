// validate compliance: how drafts change the violations of a system's or
// stack's monitor policies; and the draft handling shared with the tests.
#include <algorithm>
#include <iostream>

#include "apis/systems/v1/systems.h"
#include "cmd/cmd.h"
#include "json/record.h"
#include "services/tarqo-cli/api/client.h"
#include "services/tarqo-cli/cmd/cmdutil/counts.h"
#include "services/tarqo-cli/cmd/validate/internal.h"
#include "utils/sprintf.h"
#include "utils/terminal.h"

namespace tarqo::validate {

namespace {

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool Given(const cmdutil::ResultItem& v) { return v.Exists() && v.type != jsonquery::Type::Null; }

// The service's count of a category's violations; 0 without one.
int64_t CountField(const cmdutil::ResultItem& section, const std::string& category) {
  cmdutil::ResultItem count = section.Get(category + "_count");
  return count.type == jsonquery::Type::Number ? count.Int() : 0;
}

// The violations of a category: the larger of the service's count and the
// length of its list (a list may be cut short, a count missing). The table
// (which takes the larger itself), the count lines and the closing error
// all use it.
int64_t CategorySize(const cmdutil::ResultItem& section, const std::string& category) {
  return std::max(CountField(section, category), static_cast<int64_t>(section.Get(category).Array().size()));
}

// The member that gives a category's size: its count, unless the list is longer.
std::string SizeMember(const cmdutil::ResultItem& section, const std::string& category) {
  return CountField(section, category) >= static_cast<int64_t>(section.Get(category).Array().size())
             ? category + "_count"
             : category;
}

// A count line's figure: the category's size, empty when the service sent
// neither count nor list, a count that is no number as it came (the answer
// is refused after the tables).
std::string CountText(const cmdutil::ResultItem& section, const std::string& category) {
  cmdutil::ResultItem count = section.Get(category + "_count");
  if (Given(count) && count.type != jsonquery::Type::Number) return count.String();
  if (!Given(count) && !Given(section.Get(category))) return "";
  return std::to_string(CategorySize(section, category));
}

}  // namespace

std::string_view pathExt(std::string_view path) {
  size_t dot = path.find_last_of("./");
  if (dot == std::string_view::npos || path[dot] != '.') return {};
  return path.substr(dot);
}

Result<std::string> loadFile(const std::string& name) { return cmd::ReadFileOrStdin(name); }

std::string validationMode(bool all, bool count) {
  if (all) return count ? "all-count" : "all";
  return count ? "delta-count" : "delta";
}

Error checkDrafts(const DraftMap& drafts) {
  int stdinRefs = 0;
  for (const auto& [path, file] : drafts) {
    if (pathExt(path) != ".rego") return Error::New("--drafts path requires .rego file");
    if (file == "-" && ++stdinRefs > 1) return Error::New("more than one stdin file reference");
  }
  return {};
}

std::string draftKey(std::string_view path, std::string_view id, bool isStack) {
  if (StartsWith(path, "/")) return std::string(path.substr(1));
  if (isStack && !StartsWith(path, "stacks/")) return Sprintf("stacks/%s/%s", id, path);
  if (!isStack && !StartsWith(path, "systems/")) return Sprintf("systems/%s/%s", id, path);
  return std::string(path);
}

Result<std::optional<DraftMap>> draftMap(const DraftMap& drafts, std::string_view id, bool isStack) {
  if (drafts.empty()) return std::optional<DraftMap>();
  DraftMap out;
  for (const auto& [path, file] : drafts) {
    TARQO_ASSIGN_OR_RETURN(std::string text, loadFile(file));
    out[draftKey(path, id, isStack)] = std::move(text);
  }
  return std::optional<DraftMap>(std::move(out));
}

void printHeading(std::string_view name) {
  // The name comes from the service: shown escaped, underlined to its shown length.
  const std::string shown = EscapeTerminal(name);
  std::cout << "\n" << shown << "\n" << std::string(shown.size(), '=') << "\n\n";
}

Error RunValidateMonitor(std::string_view output, std::string_view id, const ComplianceParams& params) {
  TARQO_ASSIGN_OR_RETURN(std::optional<DraftMap> drafts, draftMap(params.Drafts, id, params.IsStack));
  const std::string mode = validationMode(params.All, params.Count);
  apis::systems::v1::SystemsComplianceRequest req;
  req.ComplianceParameters.PolicyType = params.PolicyType;
  req.Mode = mode;
  req.Drafts = std::move(drafts);
  TARQO_ASSIGN_OR_RETURN(std::string body, api::GlobalClient().Compliance(id, params.IsStack, req));

  if (output == "json") {
    cmdutil::Printj(body, "result");
  } else if (output == "yaml") {
    cmdutil::Printj2y(body, "result");
  } else {
    jsonquery::Get(body, "result").ForEach([&](const cmdutil::ResultItem& name, const cmdutil::ResultItem& section) {
      printHeading(name.str);
      auto collection = [&](std::string_view title, const std::string& category) {
        cmdutil::PrintCollection(title, section.Get(category).Array(), params.Columns, params.MaxRows,
                                 CountField(section, category));
      };
      if (mode == "all") {
        collection("", "all");
      } else if (mode == "delta") {
        if (!params.NoNew) collection("New violations", "new");
        if (!params.NoResolved) collection("Resolved violations", "resolved");
        if (!params.NoUnchanged) collection("Unchanged", "unchanged");
      } else if (mode == "all-count") {
        std::cout << "Total violations: " << CountText(section, "all") << "\n";
      } else {
        std::cout << "Total new violations: " << CountText(section, "new") << "\n"
                  << "Total resolved violations: " << CountText(section, "resolved") << "\n"
                  << "Total unchanged violations: " << CountText(section, "unchanged") << "\n";
      }
      return true;
    });
    std::cout << std::flush;
  }

  // What remains counts, whatever was printed; resolved violations do not.
  // The service's count and its list describe the same violations: the
  // larger of the two counts each once (a list may be cut short, a count
  // may be missing).
  apis::systems::v1::SystemsComplianceResponse resp;
  if (Error err = json::Unmarshal(body, &resp)) return api::UnexpectedAnswer("compliance answer", err);
  cmdutil::CountTotal violations("violations");
  jsonquery::Get(body, "result").ForEach([&](const cmdutil::ResultItem& name, const cmdutil::ResultItem& section) {
    for (const char* category : {"all", "new", "unchanged"}) {
      violations.Add(CategorySize(section, category), Sprintf("result.%s.%s", name.str, SizeMember(section, category)));
    }
    return !violations.Err();
  });
  if (violations.Err()) return api::UnexpectedAnswer("compliance answer", violations.Err());
  if (violations.Value() > 0) return Errorf("%d violations", violations.Value());
  return {};
}

std::unique_ptr<cmdline::Command> ComplianceCmd() {
  auto p = std::make_shared<ComplianceParams>();
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "compliance ID [flags]";
  c->Short = "Monitor a system/stack for policy violations";
  c->Long = "Display policy violations for the current state of the system/stack.";
  c->Example = cmd::lineFmt("  ", "", R"(
    # Identify the policy violations for a system.
    > tarqo validate compliance da8a625c108848c696b824b5666cd8b7 -ppolicy/com.tarqo.kubernetes.validating/rules/rules/validating.rego=draft.rego -cNAME=0.metadata.name -cMESSAGE=1 -tvalidating)");
  c->Args = [p](cmdline::Command&, const cmdline::Args& args) -> Error {
    if (args.empty() || cmd::TrimSpace(args[0]).empty()) return Error::New("must supply a valid system/stack ID");
    return checkDrafts(p->Drafts);
  };
  c->Run = [p](cmdline::Command&, const cmdline::Args& args) -> Error {
    return RunValidateMonitor(cmdutil::OutputFlag().String(), args[0], *p);
  };
  cmdline::FlagSet& f = c->Flags();
  f.Bool(&p->IsStack, "stack", "", false, "run compliance validation on the stack with supplied ID");
  f.Bool(&p->All, "all", "", false, "print all violations rather than delta");
  f.Bool(&p->Count, "count", "", false, "only print violation counts");
  f.Bool(&p->NoNew, "no-new", "", false, "do not show new violations");
  f.Bool(&p->NoUnchanged, "no-unchanged", "", false, "do not show unchanged violations");
  f.Bool(&p->NoResolved, "no-resolved", "", false, "do not show resolved violations");
  f.Int(&p->MaxRows, "max-rows", "n", 0, "maximum number of rows to show in each category");
  f.String(&p->PolicyType, "policy-type", "t", "",
           "limit to the supplied policy type (e.g. \"validating\", \"mutating\")");
  f.StringToString(&p->Drafts, "drafts", "p", {}, "draft policies (path=rego file)").DefValue = "none";
  f.StringSlice(&p->Columns, "columns", "c", {"MESSAGE=1"},
                "columns to show for each violation (json.key.path or TITLE=json.key.path)");
  cmdutil::AddOutputFlag(*c);
  return c;
}

}  // namespace tarqo::validate
