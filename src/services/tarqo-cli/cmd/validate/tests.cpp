// validate tests: how drafts change the results of the unit tests stored
// with a system or stack, for one of them or (--discover) for all that the
// local repository feeds.
#include <algorithm>
#include <charconv>
#include <iostream>

#include "apis/systems/v1/systems.h"
#include "cmd/cmd.h"
#include "json/decode.h"
#include "json/record.h"
#include "services/tarqo-cli/api/client.h"
#include "services/tarqo-cli/cmd/cmdutil/helpers.h"
#include "services/tarqo-cli/cmd/validate/internal.h"
#include "utils/sprintf.h"

namespace tarqo::validate {

namespace {

// Flag values for the tests command. The flags write into one shared instance, which the argument
// check and the run step both read.
struct TestsOptions {
  TestsParams params;
  bool discover = false;
  std::string branch;
  bool currentBranch = false;
};

// "<label> N: P pass, F failed, E errors".
std::string Totals(std::string_view label, int64_t count, int64_t passed, int64_t failed, int64_t errors) {
  return Sprintf("%s %d: %d pass, %d failed, %d errors", label, count, passed, failed, errors);
}

}  // namespace

namespace {

// The text form of a value as a lookup by path gives it ("" when absent).
std::string TextForm(const json::Json& v) {
  // Null and absent both become the empty string, so a caller that must tell them apart has to
  // test the value itself.
  if (!v || v.IsNull()) return "";
  if (v.IsString()) return std::string(v.Text());
  if (v.IsBool()) return v.BoolValue() ? "true" : "false";
  return jsonquery::Parse(v.MarshalJSON()).String();
}

// The integer form of a value as a lookup by path gives it (0 when absent).
int64_t IntForm(const json::Json& v) {
  if (!v || v.IsNull()) return 0;
  // The number's own digits are tried first, which keeps large int64 values exact. The whole text
  // must be consumed: 12 returns at once, while 1.5 stops at the point and 1e3 at the e, and both
  // go on to the library's conversion below.
  if (v.IsFloat()) {
    std::string_view t = v.Text();
    int64_t n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec == std::errc() && end == t.data() + t.size()) return n;
  }
  return jsonquery::Parse(v.MarshalJSON()).Int();
}

// A member of an object; absent for anything else.
json::Json Member(const json::Json& v, std::string_view name) {
  // Checking the kind first lets callers chain lookups: a missing location yields absent file, row
  // and col, which then read as an empty text and zeros.
  return v.IsObject() ? v.AsObject().Value(name) : json::Json();
}

// The members of one test result that its row shows.
struct TestRow {
  std::string name;
  std::string fail;  // the member's text form
  // True only for the JSON boolean true. This drives the counts, while the PASS cell is drawn from
  // the text form in fail.
  bool failed = false;
  // Unset when the member is absent, which the table prints as false; a member that is present is
  // printed in its own text form.
  std::optional<std::string> presenceChanged;
  std::string duration;  // the DURATION cell
  std::string file;
  int64_t row = 0, col = 0;
  std::string error;
};

TestRow ReadTestRow(const json::Json& item) {
  TestRow t;
  // An element that is no object still gives a row, with its fields at their defaults, so it
  // counts towards the total of its category.
  if (!item.IsObject()) return t;
  json::Object o = item.AsObject();
  t.name = TextForm(o.Value("name"));
  json::Json fail = o.Value("fail");
  t.fail = TextForm(fail);
  t.failed = fail.IsBool() && fail.BoolValue();
  if (json::Json changed = o.Value("presence_changed")) t.presenceChanged = TextForm(changed);
  json::Json duration = o.Value("duration");
  t.duration = cmdutil::NanosecondsCell(duration ? duration.MarshalJSON() : "");
  json::Json loc = o.Value("location");
  t.file = TextForm(Member(loc, "file"));
  t.row = IntForm(Member(loc, "row"));
  t.col = IntForm(Member(loc, "col"));
  t.error = TextForm(o.Value("error"));
  return t;
}

// The rows of a category: the elements of a list, a lone value as one row,
// nothing for null or absent.
std::vector<TestRow> ReadTestRows(const json::Json& list) {
  std::vector<TestRow> rows;
  if (!list || list.IsNull()) return rows;
  if (!list.IsArray()) {
    rows.push_back(ReadTestRow(list));
    return rows;
  }
  json::Array a = list.AsArray();
  rows.reserve(static_cast<size_t>(a.Len()));
  a.ForEach([&](int64_t, const json::File& e) { rows.push_back(ReadTestRow(e.AsJson())); });
  return rows;
}

// The sections of the answer's "result", in the order the answer holds
// them, each read once.
std::vector<std::pair<std::string, json::Json>> Sections(std::string_view body) {
  std::vector<std::pair<std::string, json::Json>> sections;
  json::Decoder d(body);
  Error err = d.UnmarshalObject([&](std::string_view name, json::Decoder& d) -> Error {
    if (name != "result") return d.Skip();
    return d.UnmarshalObject([&](std::string_view section, json::Decoder& d) -> Error {
      TARQO_ASSIGN_OR_RETURN(json::Json v, d.Decode());
      sections.emplace_back(section, std::move(v));
      return {};
    });
  });
  if (!err) return sections;
  // An answer of another shape shows what a lookup by path finds in it.
  sections.clear();
  // Sections gathered before the error were dropped above, so none appears twice. One whose text
  // cannot be decoded is kept as an absent value: its heading is still printed and its figures are
  // zero.
  jsonquery::Get(body, "result").ForEach([&](const cmdutil::ResultItem& name, const cmdutil::ResultItem& section) {
    auto v = json::DecodeText(section.raw);
    sections.emplace_back(name.str, v.ok() ? *v : json::Json());
    return true;
  });
  return sections;
}

// The figures of a category whose list reads as rows.
CategoryFigures FiguresOf(const json::Json& section, const std::string& category, const std::vector<TestRow>& rows) {
  // A row that both fails and errors counts as an error only.
  int64_t failedRows = 0, errorRows = 0;
  // Each row adds to at most one counter, so the two never overlap. Two rows, one with fail true
  // and an error text, the other with only fail true, give one error and one failure.
  for (const TestRow& r : rows) {
    if (!r.error.empty()) {
      errorRows++;
    } else if (r.failed) {
      failedRows++;
    }
  }
  CategoryFigures f;
  const int64_t failedCount = IntForm(Member(section, category + "_failed_count"));
  const int64_t errorsCount = IntForm(Member(section, category + "_errors_count"));
  // The larger of the reported count and the counted rows wins: a reported 3 beside one failing
  // row gives 3, a reported 0 beside two gives 2. As the row counters start at zero, a negative or
  // missing report cannot take the result below zero.
  f.failed = std::max(failedCount, failedRows);
  f.errors = std::max(errorsCount, errorRows);
  // Remembers which member supplied the figure, for the path in an error message; on a tie the
  // count member is named.
  f.failedFrom = failedCount >= failedRows ? category + "_failed_count" : category;
  f.errorsFrom = errorsCount >= errorRows ? category + "_errors_count" : category;
  // Shown as the largest total there is when the two do not add up; the
  // answer is then refused.
  const int64_t counted = cmdutil::AddCounts(f.failed, f.errors).value_or(INT64_MAX);
  // With all_count 2, three rows, one failure and one error, the candidates are 2, 3 and 2, so the
  // total is 3.
  f.total = std::max({IntForm(Member(section, category + "_count")), static_cast<int64_t>(rows.size()), counted});
  return f;
}

}  // namespace

// Serves callers that have no rows at hand. It ends in the same FiguresOf that printTests uses, so
// the printed totals and the figures behind the command's outcome agree.
CategoryFigures categoryFigures(const json::Json& section, const std::string& category) {
  return FiguresOf(section, category, ReadTestRows(Member(section, category)));
}

// Adds the failures and errors of the sections to the caller's totals. After an error the totals
// may hold only part of the answer, so use them only when the call succeeds.
Error processTestsResult(std::string_view body, cmdutil::CountTotal* failures, cmdutil::CountTotal* errors) {
  // The decoder checks the answer's shape; the figures are those the tables show.
  apis::systems::v1::SystemsTestsResponse resp;
  if (Error err = json::Unmarshal(body, &resp)) return api::UnexpectedAnswer("tests answer", err);
  for (const auto& [name, section] : Sections(body)) {
    // The resolved category is left out, so its failures do not make the command fail. A category
    // the answer lacks adds zeros, which lets one loop serve both the all and the delta answers.
    for (const char* category : {"all", "new", "unchanged"}) {
      CategoryFigures f = categoryFigures(section, category);
      const std::string failedAt = "result." + name + "." + f.failedFrom;
      const std::string errorsAt = "result." + name + "." + f.errorsFrom;
      // A category whose total cannot be shown is refused as well.
      cmdutil::CountTotal shown("failures and errors");
      // This total covers a single category. It catches a pair such as INT64_MAX failures and 1
      // error, where each running total may still hold its own figure but the sum would not fit.
      shown.Add(f.failed, failedAt);
      shown.Add(f.errors, errorsAt);
      failures->Add(f.failed, failedAt);
      errors->Add(f.errors, errorsAt);
      for (const cmdutil::CountTotal* t : {&shown, failures, errors}) {
        if (t->Err()) return api::UnexpectedAnswer("tests answer", t->Err());
      }
    }
  }
  return {};
}

// Expects totals from a processTestsResult call that succeeded. Zero for both means no error; 2
// and 1 give "failed: 2 failures, 1 errors".
Error testsOutcome(const cmdutil::CountTotal& failures, const cmdutil::CountTotal& errors) {
  if (failures.Value() > 0 || errors.Value() > 0) {
    return Errorf("failed: %d failures, %d errors", failures.Value(), errors.Value());
  }
  return {};
}

namespace {

// The totals line of one category.
std::string CategoryTotals(std::string_view label, const CategoryFigures& f) {
  // total holds failed and errors, or is the largest total there is when
  // they do not add up: the difference never wraps.
  return Totals(label, f.total, std::max<int64_t>(f.total - f.failed - f.errors, 0), f.failed, f.errors);
}

}  // namespace

// Reads the rows once and derives both the table and the totals from them. isNew matters only
// together with changeColumn, where it picks the column heading.
void printTests(std::string_view title, const json::Json& section, const std::string& category, bool changeColumn,
                bool isNew, int maxRows) {
  if (!title.empty()) std::cout << title << ":\n\n";
  // Must outlive the sorted list below, which holds views and pointers into these rows, so the
  // vector may not change once that list is built.
  const std::vector<TestRow> rows = ReadTestRows(Member(section, category));
  // Taken before the list is cut to maxRows, so the totals line also covers the rows that are not
  // shown.
  const CategoryFigures figures = FiguresOf(section, category, rows);
  if (rows.empty() && figures.total == 0) {
    std::cout << "No test results found.\n\n" << std::flush;
    return;
  }
  // Counts without a list: the totals alone.
  if (rows.empty()) {
    std::cout << CategoryTotals("Total", figures) << "\n\n" << std::flush;
    return;
  }
  // Sorted by name through contiguous keys.
  std::vector<std::pair<std::string_view, const TestRow*>> sorted;
  sorted.reserve(rows.size());
  for (const TestRow& r : rows) sorted.emplace_back(r.name, &r);
  // Only names are compared, and std::sort is not stable, so rows with equal names may come out in
  // either order.
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // The cut comes after sorting and so keeps the first names: with maxRows 2, rows c, a and b show
  // a and b. Zero or a negative value shows all rows.
  if (maxRows >= 1 && static_cast<size_t>(maxRows) < sorted.size()) sorted.resize(static_cast<size_t>(maxRows));
  auto w = cmdutil::NewTabwriter();
  cmdutil::Row header{"NAME", "PASS"};
  if (changeColumn) header.push_back(isNew ? "NEW TEST" : "REMOVED TEST");
  header.insert(header.end(), {"DURATION", "LOCATION", "ERROR"});
  cmdutil::WriteTabRow(*w, header);
  cmdutil::Row row;
  for (const auto& [name, r] : sorted) {
    // PASS is true only when the fail member reads false; an absent fail, being the empty text,
    // shows false.
    row = {r->name, r->fail == "false" ? "true" : "false"};
    if (changeColumn) row.push_back(r->presenceChanged.value_or("false"));
    row.push_back(r->duration);
    row.push_back(r->file + " " + std::to_string(r->row) + ":" + std::to_string(r->col));
    row.push_back(r->error.empty() ? "  -" : r->error);
    cmdutil::WriteTabRow(*w, row);
  }
  w->Flush();
  std::cout << "\n" << CategoryTotals("Total", figures) << "\n\n" << std::flush;
}

void printAllTests(std::string_view body, const std::string& mode, const TestsParams& params) {
  for (const auto& [name, value] : Sections(body)) {
    printHeading(name);
    const json::Json& section = value;  // a name clang 14 lets a lambda capture
    auto table = [&](std::string_view title, const std::string& category, bool changeColumn, bool isNew) {
      printTests(title, section, category, changeColumn, isNew, params.MaxRows);
    };
    if (mode == "all") {
      table("", "all", false, false);
    } else if (mode == "delta") {
      // The three switches hide tables in this mode only. New and unchanged tests that are hidden
      // still count towards the command's outcome.
      if (!params.NoNew) table("New tests/failures", "new", true, true);
      if (!params.NoResolved) table("Resolved tests/failures", "resolved", true, false);
      if (!params.NoUnchanged) table("Unchanged tests", "unchanged", false, false);
    } else if (mode == "all-count") {
      std::cout << CategoryTotals("Total", categoryFigures(section, "all")) << "\n";
    } else {
      std::cout << CategoryTotals("Total new tests/failures", categoryFigures(section, "new")) << "\n"
                << CategoryTotals("Total resolved tests/failures", categoryFigures(section, "resolved")) << "\n"
                << CategoryTotals("Total unchanged tests/failures", categoryFigures(section, "unchanged")) << "\n";
    }
  }
  std::cout << std::flush;
}

// Works in the order drafts, mode, request, print, verdict. Nothing is printed if the drafts
// cannot be prepared or the request fails.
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
  // The verdict comes after printing, so the results stay visible when tests fail, and also when
  // the answer is then refused.
  cmdutil::CountTotal failures("failures"), errors("errors");
  TARQO_RETURN_IF_ERROR(processTestsResult(body, &failures, &errors));
  return testsOutcome(failures, errors);
}

std::unique_ptr<cmdline::Command> TestsCmd() {
  // Held by shared pointer because the flags below are given addresses inside it: the copies
  // captured by the two closures keep it alive along with the command.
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
    > tarqo validate tests --discover path/to/repo -b -tmutating

    # Identify test violations for all systems and stack stored in the checked out git repo and set to the given branch
    > tarqo validate tests --discover path/to/repo --branch testing)");
  c->Args = [o](cmdline::Command&, const cmdline::Args& args) -> Error {
    if (args.size() > 1) return Error::New("too many arguments");
    // A blank ID counts as missing. Outside --discover the run step reads args[0] without looking
    // at the size, so it depends on this check.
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
