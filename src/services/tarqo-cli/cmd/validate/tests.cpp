// validate tests: how drafts change the results of the unit tests stored
// with a system or stack, for one of them or (--discover) for all that the
// local repository feeds.
#include <algorithm>
#include <iostream>

#include "apis/systems/v1/systems.h"
#include "cmd/cmd.h"
#include "json/record.h"
#include "services/tarqo-cli/api/client.h"
#include "services/tarqo-cli/cmd/validate/internal.h"
#include "utils/sprintf.h"

namespace tarqo::validate {

namespace {

struct TestsOptions {
  TestsParams params;
  bool discover = false;
  std::string branch;
  bool currentBranch = false;
};

// "<label> N: P pass, F failed, E errors".
std::string Totals(std::string_view label, int64_t count, int64_t failed, int64_t errors) {
  return Sprintf("%s %d: %d pass, %d failed, %d errors", label, count, count - failed - errors, failed, errors);
}

// The totals line of a count mode from the counts of one category.
std::string CategoryTotals(std::string_view label, const cmdutil::ResultItem& section, const std::string& category) {
  return Totals(label, section.Get(category + "_count").Int(), section.Get(category + "_failed_count").Int(),
                section.Get(category + "_errors_count").Int());
}

}  // namespace

Error processTestsResult(std::string_view body, int64_t* failures, int64_t* errors) {
  apis::systems::v1::SystemsTestsResponse resp;
  if (Error err = json::Unmarshal(body, &resp)) return Errorf("unexpected API response format: %w", err);
  for (const auto& [name, v] : resp.Result) {
    *failures += v.AllFailedCount + v.NewFailedCount + v.UnchangedFailedCount;
    *errors += v.AllErrorsCount + v.NewErrorsCount + v.UnchangedErrorsCount;
    for (const auto* list : {&v.All, &v.New, &v.Unchanged}) {
      for (const auto& r : *list) {
        // An erroring test counts as an error only.
        if (!r.Error.empty()) {
          ++*errors;
        } else if (r.Fail) {
          ++*failures;
        }
      }
    }
  }
  return {};
}

void printTests(std::string_view title, std::vector<cmdutil::ResultItem> rows, bool changeColumn, bool isNew,
                int maxRows) {
  if (!title.empty()) std::cout << title << ":\n\n";
  cmdutil::Row header{"NAME", "PASS"};
  if (changeColumn) header.push_back(isNew ? "NEW TEST" : "REMOVED TEST");
  header.insert(header.end(), {"DURATION", "LOCATION", "ERROR"});
  std::sort(rows.begin(), rows.end(), [](const cmdutil::ResultItem& a, const cmdutil::ResultItem& b) {
    return a.Get("name").String() < b.Get("name").String();
  });
  if (rows.empty()) {
    std::cout << "No test results found.\n\n" << std::flush;
    return;
  }
  int64_t failed = 0, errors = 0;
  for (const cmdutil::ResultItem& r : rows) {
    if (r.Get("fail").type == jsonquery::Type::True) failed++;
    if (!r.Get("error").String().empty()) errors++;
  }
  const int64_t count = static_cast<int64_t>(rows.size());
  if (maxRows >= 1 && static_cast<size_t>(maxRows) < rows.size()) rows.resize(static_cast<size_t>(maxRows));
  cmdutil::Printtbl(rows, header, [&](const cmdutil::ResultItem& r) -> std::optional<cmdutil::Row> {
    cmdutil::Row row{r.Get("name").String(), r.Get("fail").String() == "false" ? "true" : "false"};
    if (changeColumn) {
      cmdutil::ResultItem changed = r.Get("presence_changed");
      row.push_back(changed.Exists() ? changed.String() : "false");
    }
    row.push_back(Duration(r.Get("duration").Int()).String());
    row.push_back(Sprintf("%s %d:%d", r.Get("location.file").String(), r.Get("location.row").Int(),
                          r.Get("location.col").Int()));
    std::string error = r.Get("error").String();
    row.push_back(error.empty() ? "  -" : error);
    return row;
  });
  std::cout << "\n" << Totals("Total", count, failed, errors) << "\n\n" << std::flush;
}

void printAllTests(std::string_view body, const std::string& mode, const TestsParams& params) {
  jsonquery::Get(body, "result").ForEach([&](const cmdutil::ResultItem& name, const cmdutil::ResultItem& section) {
    printHeading(name.str);
    if (mode == "all") {
      printTests("", section.Get("all").Array(), false, false, params.MaxRows);
    } else if (mode == "delta") {
      if (!params.NoNew) printTests("New tests/failures", section.Get("new").Array(), true, true, params.MaxRows);
      if (!params.NoResolved) {
        printTests("Resolved tests/failures", section.Get("resolved").Array(), true, false, params.MaxRows);
      }
      if (!params.NoUnchanged) {
        printTests("Unchanged tests", section.Get("unchanged").Array(), false, false, params.MaxRows);
      }
    } else if (mode == "all-count") {
      std::cout << CategoryTotals("Total", section, "all") << "\n";
    } else {
      std::cout << CategoryTotals("Total new tests/failures", section, "new") << "\n"
                << CategoryTotals("Total resolved tests/failures", section, "resolved") << "\n"
                << CategoryTotals("Total unchanged tests/failures", section, "unchanged") << "\n";
    }
    return true;
  });
  std::cout << std::flush;
}

Error RunValidateTests(std::string_view output, std::string_view id, const TestsParams& params) {
  TARQO_ASSIGN_OR_RETURN(std::optional<DraftMap> drafts, draftMap(params.Drafts, id, params.IsStack));
  const std::string mode = validationMode(params.All, params.Count);
  TARQO_ASSIGN_OR_RETURN(std::string body,
                         api::GlobalClient().Tests(id, params.IsStack, mode, params.PolicyType, drafts));
  if (output == "json") {
    cmdutil::Printj(body, "result");
  } else if (output == "yaml") {
    cmdutil::Printj2y(body, "result");
  } else {
    printAllTests(body, mode, params);
  }
  int64_t failures = 0, errors = 0;
  TARQO_RETURN_IF_ERROR(processTestsResult(body, &failures, &errors));
  if (failures + errors > 0) return Errorf("failed: %d failures, %d errors", failures, errors);
  return {};
}

std::unique_ptr<cmdline::Command> TestsCmd() {
  auto o = std::make_shared<TestsOptions>();
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "tests ID or tests --discover";
  c->Short = "Execute system/stack unit tests";
  c->Long =
      "Execute unit tests on Tarqo Orrim using local files as drafts.\n"
      "\n"
      "In the --discover mode, the command uses locally checked out git repo as a source of information to obtain "
      "the list of \n"
      "systems/stacks to test as well as the drafts (uncommitted changes). For this mode to work, there must be a "
      "local clone\n"
      "of the remote repo synchronized with one or more systems. The command will scan all the systems/stacks "
      "looking for any \n"
      "system or stack synced with the remote URL (or, optionally, remote URL + branch name) of the currently "
      "checked out HEAD\n"
      "and then use local uncommitted changes as the source of drafts for those systems/stacks.";
  c->Example = cmd::lineFmt("  ", "", R"(
    # Identify test violations for a system.
    > tarqo validate tests da8a625c108848c696b824b5666cd8b7 -ppolicy/com.tarqo.kubernetes.validating/rules/rules/validating.rego=draft.rego -tvalidating

    # Identify test violations for all systems and stack stored in the checked out git repo (current folder is in the repo)
    > tarqo validate tests --discover

    # Identify test violations for mutating rules for all systems and stack stored in the checked out git repo and set to the current branch
    > tarqo validate tests --discover /path/to/repo -b -tmutating

    # Identify test violations for all systems and stack stored in the checked out git repo and set to the given branch
    > tarqo validate tests --discover /path/to/repo --branch testing)");
  c->Args = [o](cmdline::Command&, const cmdline::Args& args) -> Error {
    if (args.size() > 1) return Error::New("too many arguments");
    if (!o->discover && (args.empty() || cmd::TrimSpace(args[0]).empty())) {
      return Error::New("must supply a valid system/stack ID");
    }
    if ((!o->branch.empty() || o->currentBranch) && !o->discover) {
      return Error::New("--branch and --current-branch flags are only available in --discover mode");
    }
    if (o->currentBranch && !o->branch.empty()) return Error::New("either --branch or --current-branch can be specified");
    if (o->discover && o->params.IsStack) return Error::New("--stack flag is not available in --discover mode");
    return checkDrafts(o->params.Drafts);
  };
  c->Run = [o](cmdline::Command&, const cmdline::Args& args) -> Error {
    std::string output = cmdutil::OutputFlag().String();
    if (o->discover) {
      // An empty filter means the checked-out branch.
      std::optional<std::string> branch = o->currentBranch ? std::string() : o->branch;
      return runValidateTestsDiscoveryMode(output, args.empty() ? "." : args[0], branch, o->params);
    }
    return RunValidateTests(output, args[0], o->params);
  };
  TestsParams& p = o->params;
  cmdline::FlagSet& f = c->Flags();
  f.Bool(&p.IsStack, "stack", "", false, "run tests validation on the stack with supplied ID");
  f.Bool(&p.All, "all", "", false, "print all violations rather than delta");
  f.Bool(&p.Count, "count", "", false, "only print test counts");
  f.Bool(&p.NoNew, "no-new", "", false, "do not show new tests");
  f.Bool(&p.NoUnchanged, "no-unchanged", "", false, "do not show unchanged tests");
  f.Bool(&p.NoResolved, "no-resolved", "", false, "do not show resolved tests");
  f.Int(&p.MaxRows, "max-rows", "n", 0, "maximum number of rows to show in each category");
  f.String(&p.PolicyType, "policy-type", "t", "", "limit to the supplied policy type (e.g. \"validating\", \"mutating\")");
  f.StringToString(&p.Drafts, "drafts", "p", {}, "draft policies (path=rego file)").DefValue = "none";
  f.Bool(&o->discover, "discover", "d", false,
         "run unit tests for all systems/stacks backed by git with automatically discovered drafts");
  f.String(&o->branch, "branch", "", "", "check only systems/stacks tracking the specified branch");
  f.Bool(&o->currentBranch, "current-branch", "b", false, "check only systems/stacks tracking the current branch");
  cmdutil::AddOutputFlag(*c);
  return c;
}

}  // namespace tarqo::validate
