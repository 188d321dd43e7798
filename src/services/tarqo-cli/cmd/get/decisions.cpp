// get decisions: the last decision log entries, with a column per decision
// mapping key.
#include <algorithm>
#include <set>

#include "cmd/cmd.h"
#include "services/tarqo-cli/api/client.h"
#include "services/tarqo-cli/api/inputs.h"
#include "services/tarqo-cli/cmd/cmdutil/helpers.h"
#include "services/tarqo-cli/cmd/cmdutil/output.h"
#include "services/tarqo-cli/cmd/get/get.h"
#include "services/tarqo-cli/cmd/get/internal.h"

namespace tarqo::get {

namespace {

struct DecisionsOptions {
  std::vector<std::string> results;
  std::string search;
  std::string system;
  bool wide = false;
};

// Compares exactly, so the caller has to lower the case first: "Denied" is known only as "denied".
bool KnownResultKind(const std::string& lower) {
  static const char* const kKinds[] = {"allowed", "allow", "denied", "deny", "errors", "error", "advice", "unknown"};
  for (const char* k : kKinds) {
    if (lower == k) return true;
  }
  return false;
}

Error RunDecisions(const DecisionsOptions& o) {
  // Checks the kinds before any request is sent. The lower-case copy serves this check alone:
  // PostLog gets the list as typed, including the empty entries skipped here.
  for (const std::string& r : o.results) {
    std::string lower = LowerASCII(r);
    if (lower.empty()) continue;
    if (!KnownResultKind(lower)) return Error::New("result type has to be either allowed, denied or errors");
  }
  TARQO_ASSIGN_OR_RETURN(std::string body,
                         api::GlobalClient().PostLog(api::GetLogInput{o.system, o.results, o.search}));
  // The keys are sorted, without duplicates, and gathered from all decisions in the answer, so
  // every row can share one header.
  TARQO_ASSIGN_OR_RETURN(std::vector<std::string> keys, DecisionColumnKeys(body));

  cmdutil::Row header{"TIMESTAMP", "SYSTEM ID"};
  for (const std::string& k : keys) header.push_back(cmdutil::ToUpper(k));
  if (o.wide) header.push_back("DECISION ID");

  bool wide = o.wide;
  // The callback refers to the local keys, so it must be called only while this function runs.
  cmdutil::PrintResults(
      cmdutil::OutputFlag().String(), body, "result.items", cmdutil::SortByLogTimestamp, header,
      [&keys, wide](const cmdutil::ResultItem& item) -> std::optional<cmdutil::Row> {
        cmdutil::Row row{LogTime(item.Get("timestamp").String()), item.Get("labels.system-id").String()};
        // Indexed by key for the lookups below; if a decision has a key twice, the last value
        // stays.
        std::map<std::string, std::string> values;
        for (const cmdutil::ResultItem& col : item.Get("columns").Array()) {
          values[col.Get("key").String()] = col.Get("value").String();
        }
        // Cells follow the header's order. With keys a and b, a decision that has only b gets an
        // empty cell under A; leaving it out would move its value into the wrong column.
        for (const std::string& k : keys) {
          auto it = values.find(k);
          row.push_back(it == values.end() ? "" : it->second);
        }
        // Must match the header, where the decision ID is last as well.
        if (wide) row.push_back(item.Get("decision_id").String());
        return row;
      });
  return {};
}

}  // namespace

std::unique_ptr<cmdline::Command> DecisionsCmd() {
  // Shared by the flags, which write to it, and by Run, which holds it after this function has
  // returned.
  auto opts = std::make_shared<DecisionsOptions>();
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "decisions [flags]";
  c->Aliases = {"decision"};
  c->Short = "Print decision logs";
  c->Long = cmd::lineFmt("", "", "Print the last 100 system decision log entries.");
  c->Example = cmd::lineFmt("  ", "", R"(
    # Print the last decision log entries
    > tarqo get decisions

    # Print the last decision log entries of one system
    > tarqo get decisions --system 7c3e9d2a1f0b4c5d8e6f

    # Print the last allowed decisions
    > tarqo get decisions --result allowed

    # Print the last decisions that mention pod
    > tarqo get decisions --search pod
  )");
  c->DisableFlagsInUseLine = true;
  c->Args = cmdline::ArbitraryArgs();
  c->Flags().StringSlice(&opts->results, "result", "r", {},
                         "filter results to this type (allowed, denied, errors, advice, unknown)");
  c->Flags().String(&opts->search, "search", "", "", "search query");
  c->Flags().String(&opts->system, "system", "s", "", "filter results to this system");
  c->Flags().Bool(&opts->wide, "wide", "w", false, "display more table columns");
  cmdutil::AddOutputFlag(*c);
  c->Run = [opts](cmdline::Command&, const cmdline::Args&) -> Error { return RunDecisions(*opts); };
  return c;
}

}  // namespace tarqo::get
