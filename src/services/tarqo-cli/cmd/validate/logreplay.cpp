// validate logreplay: past decisions replayed by the service against draft
// policies, data and patches.
#include <algorithm>
#include <iostream>

#include "cmd/cmd.h"
#include "json/mismatch.h"
#include "json/record.h"
#include "services/tarqo-cli/api/client.h"
#include "services/tarqo-cli/cmd/validate/internal.h"
#include "utils/terminal.h"
#include "utils/paths.h"
#include "utils/sprintf.h"
#include "yaml/yaml.h"

namespace tarqo::validate {

namespace {

using apis::logreplay::v1::ReplayRequest;
using apis::logreplay::v1::ReplayScope;

// The last element of a file name.
std::string_view Base(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  // "a/b/" has been cut to "a/b" by now and gives "b". A lone "/" is returned whole, as cutting
  // after its slash would leave nothing.
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos || name.size() == 1 ? name : name.substr(slash + 1);
}

// A file as errors name it: `what` ("draft data file") and its name.
std::string Named(std::string_view what, const std::string& file) {
  return file == "-" ? Sprintf("%s from standard input", what) : Sprintf("%s %s", what, file);
}

// The first JSON value of a file, numbers kept as their text.
Result<json::Json> FirstValue(const std::string& file, std::string_view what) {
  TARQO_ASSIGN_OR_RETURN(std::string text, loadFile(file));
  json::Decoder d(text);
  auto v = d.Decode();
  if (!v.ok()) return Errorf("%s is not JSON: %w", Named(what, file), v.error());
  return v;
}

// A draft data file: its first JSON value, numbers kept as their text, or
// else its first YAML document. A file named *.yaml or *.yml is read as
// YAML only; any other (standard input too) as YAML only when it holds a
// mapping or a list, since nearly any text reads as a YAML scalar.
Result<json::Json> DataValue(const std::string& file) {
  constexpr std::string_view kWhat = "draft data file";
  TARQO_ASSIGN_OR_RETURN(std::string text, loadFile(file));
  // The ending is compared with case, so "data.YAML" does not count as a YAML name and is tried as
  // JSON first.
  const bool yamlName = file.ends_with(".yaml") || file.ends_with(".yml");
  if (!yamlName) {
    json::Decoder d(text);
    // JSON goes first because YAML would accept most JSON texts too, and this decoder keeps
    // numbers as written. Its error is dropped, as the text may still be YAML.
    if (auto v = d.Decode(); v.ok()) return v;
  }
  auto doc = yaml::Parse(text);
  if (yamlName) {
    if (!doc.ok()) return Errorf("%s is not YAML: %w", Named(kWhat, file), doc.error());
    return doc;
  }
  // The word "hello" is a YAML scalar and is refused here, while a lone 5 has already been
  // accepted as JSON above.
  if (doc.ok() && (doc->IsObject() || doc->IsArray())) return doc;
  return Errorf("%s holds neither JSON nor a YAML mapping or list", Named(kWhat, file));
}

// A file holding one JSON Patch document, checked and kept as read.
Result<json::JsonPatchSpec> ReadPatch(const std::string& file, std::string_view what) {
  TARQO_ASSIGN_OR_RETURN(json::Json doc, FirstValue(file, what));
  json::JsonPatchSpec spec;
  json::DecodeOptions keepNumbers;
  keepNumbers.useNumber = true;
  // The decoded value is read again into the patch form with useNumber set, so numbers inside the
  // operations keep their text on this second pass as well.
  Error err = json::MismatchInWords(json::Unmarshal(doc, &spec, keepNumbers), "the document");
  // The patch is built just to learn whether its operations hold, and is then discarded; the
  // caller gets the spec as read. It is tried only after a successful decode, so the first error
  // is the one reported.
  if (!err) err = json::NewPatch(spec).error();
  if (err) return Errorf("%s is not a JSON Patch document: %w", Named(what, file), err);
  return spec;
}

// Both "24h" and "2024-01-02T15:04:05Z" pass. The text itself is sent on unchanged, so nothing
// parsed here is kept.
bool ValidAge(const std::string& age) {
  return ParseDuration(age).ok() || Time::Parse(Time::RFC3339, age).ok();
}

}  // namespace

// This looks at the parameters alone and opens no file, so unreadable or malformed drafts come to
// light later, in replayParams. The command calls it before running, and the builders below rely
// on its checks.
Error validate(const LogreplayParams& p) {
  if (!p.System.empty() && !p.Stack.empty()) return Error::New("system and stack flags are mutually exclusive");
  int stdinRefs = 0;
  // One counter serves all four lists of files, because standard input can be read to its end only
  // once. The first "-" raises it to 1 and passes, the second to 2 and is refused; other names
  // leave it alone.
  auto stdinRef = [&](const std::string& file) { return file == "-" && ++stdinRefs > 1; };
  const Error twice = Error::New("more than one stdin file reference");
  for (const auto& [path, file] : p.Policies) {
    if (stdinRef(file)) return twice;
  }
  for (const auto& [path, file] : p.Data) {
    if (stdinRef(file)) return twice;
  }
  for (const std::string& file : p.Patches) {
    if (stdinRef(file)) return twice;
  }
  // Decision patches do not count here: given alone they end in this error, since no policy or
  // data would differ in the replay.
  if (p.Policies.empty() && p.Data.empty() && p.Patches.empty()) {
    return Error::New("no draft policies or data were given. Nothing to do");
  }
  for (const std::string& file : p.DecisionPatches) {
    if (stdinRef(file)) return twice;
  }
  // An empty age is allowed as a placeholder: it keeps the later ages in step with their scopes,
  // which buildScopes pairs by position.
  for (const std::string& age : p.MaxAges) {
    if (!age.empty() && !ValidAge(age)) return Errorf("invalid max_age string %s", age);
  }
  for (const std::string& age : p.MinAges) {
    if (!age.empty() && !ValidAge(age)) return Errorf("invalid min_age string %s", age);
  }
  return {};
}

// System is looked at first, but validate has refused having both, so the order decides nothing.
// With System "ab", "x/y.rego" becomes "systems/ab/x/y.rego".
std::string namespacePath(const LogreplayParams& p, std::string_view path) {
  if (!p.System.empty()) return Sprintf("systems/%s/%s", p.System, path);
  if (!p.Stack.empty()) return Sprintf("stacks/%s/%s", p.Stack, path);
  return std::string(path);
}

Result<std::map<std::string, std::string>> buildPolicies(const LogreplayParams& p) {
  std::map<std::string, std::string> out;
  for (const auto& [path, file] : p.Policies) {
    TARQO_ASSIGN_OR_RETURN(std::string text, loadFile(file));
    std::string key = namespacePath(p, path);
    // A package directory receives the file under its own name.
    if (pathExt(key) != ".rego" && pathExt(file) == ".rego") {
      // With system "ab", admission_control=admission_control.rego gives
      // "systems/ab/admission_control/admission_control.rego". Standard input has no name to add,
      // so with "-" the path is used as given and should itself end in ".rego". The key is empty
      // only for an empty path without system or stack, where a joining slash would be wrong.
      key = key.empty() ? std::string(Base(file)) : CleanPath(key + "/" + std::string(Base(file)));
    }
    // Two paths can lead to one key, such as "a" with file b.rego and "a/b.rego". The later in the
    // map's order, here "a/b.rego", replaces the earlier.
    out[key] = std::move(text);
  }
  return out;
}

// Draft data comes first in the list and the patch files follow in the order given, so a patch can
// refer to data placed by a draft when the list is applied in order.
Result<std::vector<json::JsonPatchSpec>> buildDataPatches(const LogreplayParams& p) {
  std::vector<json::JsonPatchSpec> out;
  for (const auto& [path, file] : p.Data) {
    TARQO_ASSIGN_OR_RETURN(json::Json value, DataValue(file));
    std::string target = namespacePath(p, path);
    // A JSON Pointer to a member starts with a slash, which namespacePath does not supply:
    // "systems/ab/x" becomes "/systems/ab/x".
    if (target.empty() || target[0] != '/') target = "/" + target;
    // Each data file becomes a patch document of its own with a single operation. In JSON Patch,
    // "add" on an existing object member replaces its value, so the draft works for new and for
    // present data.
    out.push_back({json::NewObject({{"op", json::String("add")}, {"path", json::String(target)}, {"value", value}})});
  }
  for (const std::string& file : p.Patches) {
    // The paths inside a patch file are kept as written; the system or stack prefix is not put
    // before them, so the file must spell them out in full.
    TARQO_ASSIGN_OR_RETURN(json::JsonPatchSpec spec, ReadPatch(file, "data patch file"));
    out.push_back(std::move(spec));
  }
  return out;
}

Result<std::vector<json::JsonPatchSpec>> buildDecisionPatches(const LogreplayParams& p) {
  std::vector<json::JsonPatchSpec> out;
  for (const std::string& file : p.DecisionPatches) {
    TARQO_ASSIGN_OR_RETURN(json::JsonPatchSpec spec, ReadPatch(file, "decision patch file"));
    out.push_back(std::move(spec));
  }
  return out;
}

std::vector<ReplayScope> buildScopes(const LogreplayParams& p) {
  // The four flag lists are read side by side, and the longest sets the number of scopes. Scopes
  // "a" and "b" with the one revision limit 5 give {a, 5} and {b} with no limit set. Without these
  // flags the list is empty.
  size_t n = std::max({p.ScopePaths.size(), p.MaxRevisions.size(), p.MaxAges.size(), p.MinAges.size()});
  std::vector<ReplayScope> out(n);
  for (size_t i = 0; i < n; i++) {
    // An empty path only holds its position. Passing it to namespacePath would turn it into
    // "systems/<id>/" and so set a path where none was given.
    if (i < p.ScopePaths.size() && !p.ScopePaths[i].empty()) out[i].Path = namespacePath(p, p.ScopePaths[i]);
    if (i < p.MaxRevisions.size()) out[i].MaxRevisions = p.MaxRevisions[i];
    if (i < p.MaxAges.size()) out[i].MaxAge = p.MaxAges[i];
    if (i < p.MinAges.size()) out[i].MinAge = p.MinAges[i];
  }
  return out;
}

// Files are read in a fixed order: policies, data with its patches, then decision patches. The
// first failure ends the build, so no partial request reaches the service. It expects parameters
// that validate has accepted.
Result<ReplayRequest> replayParams(const LogreplayParams& p) {
  ReplayRequest req;
  req.Duration = p.Duration.String();
  req.Scope = buildScopes(p);
  TARQO_ASSIGN_OR_RETURN(req.Policies, buildPolicies(p));
  TARQO_ASSIGN_OR_RETURN(req.DataPatches, buildDataPatches(p));
  TARQO_ASSIGN_OR_RETURN(req.DecisionPatches, buildDecisionPatches(p));
  req.MaxSamples = p.MaxSamples;
  req.SkipBatches = p.SkipBatches;
  req.CompareFullResults = p.CompareFullResults;
  // The flag is worded the other way round from the request's field, hence the negation: without
  // the flag, policies are declared deterministic.
  req.DeterministicPolicies = !p.NonDeterministicPolicies;
  return req;
}

void printSamples(const std::vector<cmdutil::ResultItem>& samples, const std::vector<std::string>& columns) {
  if (samples.empty()) {
    std::cout << "No samples found.\n" << std::flush;
    return;
  }
  cmdutil::Row header{"TIMESTAMP"};
  std::map<std::string, std::string> paths;  // by title; a repeated title reads the last path
  for (const std::string& column : columns) {
    size_t eq = column.find('=');
    // A second "=" leaves unclear where the title ends, so the column is reported and dropped
    // while the rest are still shown.
    if (eq != std::string::npos && column.find('=', eq + 1) != std::string::npos) {
      std::cout << "Invalid column " << EscapeTerminal(column) << "\n";
      continue;
    }
    // Without "=", find gives npos and substr returns the whole text, so title and path are the
    // same. "NAMESPACE=input.request.namespace" is split into the title NAMESPACE and the path
    // after it.
    std::string title = column.substr(0, eq);
    header.push_back(title);
    paths[title] = eq == std::string::npos ? column : column.substr(eq + 1);
  }
  cmdutil::Printtbl(samples, header, [&](const cmdutil::ResultItem& s) -> std::optional<cmdutil::Row> {
    cmdutil::Row row{cmdutil::ShortTime(s.Get("timestamp").String())};
    // The loop starts at 1 because the timestamp cell is already in the row. Titles after it were
    // entered in paths together with the header, so the lookup adds no empty entries.
    for (size_t i = 1; i < header.size(); i++) row.push_back(s.Get(paths[header[i]]).String());
    return row;
  });
}

// JSON and YAML print the result as received and pay no heed to the summary, samples and columns
// settings, which shape the table form alone.
Error RunLogReplay(std::string_view output, const LogreplayParams& params) {
  TARQO_ASSIGN_OR_RETURN(ReplayRequest req, replayParams(params));
  TARQO_ASSIGN_OR_RETURN(std::string body, api::GlobalClient().LogReplay(req));
  if (output == "json") {
    cmdutil::Printj(body, "result");
    return {};
  }
  if (output == "yaml") {
    cmdutil::Printj2y(body, "result");
    return {};
  }
  if (output != "table") {
    return Errorf("Unknown output type %s: must be one of %s", output, cmdutil::OutputFlag().Type());
  }
  std::vector<cmdutil::ResultItem> rows = cmdutil::Results(body, "result");
  if (params.Summary) {
    // The ERRORS cell adds two of the answer's counts: a sum that 64 bits
    // cannot hold refuses the answer before anything is shown.
    const bool list = jsonquery::Get(body, "result").IsArray();
    // This pass runs over all rows before the table starts, so a refused answer leaves no
    // half-printed summary. The place is spelled out for the error:
    // "result[1].stats.entries_failed" in a list, "result.stats.entries_failed" for a single
    // object.
    for (size_t i = 0; i < rows.size(); i++) {
      cmdutil::ResultItem stats = rows[i].Get("stats");
      cmdutil::CountTotal failedAll("failed entries and analysis errors");
      const std::string at = list ? Sprintf("result[%d].stats.", i) : "result.stats.";
      failedAll.Add(stats.Get("entries_failed").Int(), at + "entries_failed");
      failedAll.Add(stats.Get("analysis_errors").Int(), at + "analysis_errors");
      if (failedAll.Err()) return api::UnexpectedAnswer("logreplay answer", failedAll.Err());
    }
    cmdutil::Printtbl(
        rows, {"STARTED", "DURATION", "CHANGES", "DECISIONS", "SAMPLES", "ERRORS", "BATCHES"},
        [](const cmdutil::ResultItem& r) -> std::optional<cmdutil::Row> {
          cmdutil::ResultItem stats = r.Get("stats");
          int64_t changed = stats.Get("results_changed").Int();
          int64_t evaluated = stats.Get("entries_evaluated").Int();
          int64_t failed = stats.Get("entries_failed").Int();
          // With nothing evaluated the share is 0, which avoids a division by zero; 3 changes in 8
          // decisions print as "3 (37.50%)".
          double share = evaluated < 1 ? 0 : 100.0 * static_cast<double>(changed) / static_cast<double>(evaluated);
          cmdutil::ResultItem samples = r.Get("samples");
          // ERRORS shows failed entries before the slash and their sum with the analysis errors
          // after it: 2 and 3 give "2/5". The sum is dereferenced unchecked, relying on the pass
          // above to have refused one that does not fit.
          return cmdutil::Row{
              cmdutil::ShortTime(r.Get("started").String()),
              Duration(r.Get("duration").Int()).Round(Duration(1000000)).String(),
              Sprintf("%d (%.2f%%)", changed, share),
              Sprintf("%d/%d", evaluated, stats.Get("entries_observed").Int()),
              Sprintf("%d", samples.IsArray() ? samples.Array().size() : 0),
              Sprintf("%d/%d", failed, *cmdutil::AddCounts(failed, stats.Get("analysis_errors").Int())),
              Sprintf("%d/%d", stats.Get("batches_analyzed").Int(), stats.Get("batches_scheduled").Int())};
        });
    std::cout << "\n" << std::flush;
  }
  // Samples are taken from the first result alone, even when the summary lists several.
  if (params.Samples) {
    // Without a result there is no sample to show.
    printSamples(rows.empty() ? std::vector<cmdutil::ResultItem>() : rows.front().Get("samples").Array(),
                 params.Columns);
  }
  return {};
}

// The flags write through plain pointers into the shared parameters. The Args and Run closures
// both hold the shared pointer, which keeps those targets alive after this function returns.
std::unique_ptr<cmdline::Command> LogreplayCmd() {
  auto p = std::make_shared<LogreplayParams>();
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "logreplay";
  c->Short = "Replay decision logs with patched policies/data";
  c->Example = cmd::lineFmt("", "", R"(
    # Replay decisions for 10s with policy draft from stdin, obtain up to 15 samples
    > tarqo validate logreplay -d 10s -s 15 -p path/to/module.rego=-

    # Replay decisions for the given system ID
    > tarqo validate logreplay -p admission_control=admission_control.rego --system e2328641e1b74e4eb0601347e87d89bb

    # Replay decisions with 2 draft modules
    > tarqo validate logreplay -p path/to/package=file.rego -p path/to/module.rego=file2.rego

    # Replay decisions with modified data
    > tarqo validate logreplay --data path/to/data/namespace=file.json --patches file.jsonpatch

    # For each returned sample, print 2 additional columns: one self-titled and another is NAMESPACE
    > tarqo validate logreplay -p admission_control=admission_control.rego --system e2328641e1b74e4eb0601347e87d89bb -c new_result.response.allowed -c NAMESPACE=input.request.namespace)");
  c->Args = [p](cmdline::Command& cmd, const cmdline::Args&) -> Error {
    TARQO_RETURN_IF_ERROR(validate(*p));
    // Asking for columns implies showing samples, but an explicit samples flag, even one set to
    // false, is left as the user gave it.
    if (cmd.Flags().Changed("columns") && !cmd.Flags().Changed("samples")) p->Samples = true;
    return {};
  };
  c->Run = [p](cmdline::Command&, const cmdline::Args&) -> Error {
    return RunLogReplay(cmdutil::OutputFlag().String(), *p);
  };
  cmdline::FlagSet& f = c->Flags();
  // The value itself starts at zero and is sent that way; "auto" is just the text given for the
  // default. The same split between value and text holds for the other DefValue settings here.
  f.Duration(&p->Duration, "duration", "d", Duration(), "maximum replay duration").DefValue = "auto";
  f.StringToString(&p->Policies, "policies", "p", {}, "draft policies (path=rego file)").DefValue = "none";
  f.StringToString(&p->Data, "data", "", {}, "draft data (path=json/yaml file)").DefValue = "none";
  f.StringSlice(&p->Patches, "patches", "", {}, "data patches (JSON Patch path=file)");
  f.StringSlice(&p->DecisionPatches, "decision-patches", "", {},
                "patches to apply to decision JSONs prior to evaluation (JSON Patch path=file)");
  // Revisions, max-age, min-age and scope belong together by position: the second value of one
  // goes with the second of the others.
  f.IntSlice(&p->MaxRevisions, "revisions", "", {}, "maximum revisions number to go back from the latest revision")
      .DefValue = "0";
  f.StringSlice(&p->MaxAges, "max-age", "", {}, "maximum decision age (relative duration or absolute time string)");
  f.StringSlice(&p->MinAges, "min-age", "", {}, "minimum decision age (relative duration or absolute time string)");
  f.StringSlice(&p->ScopePaths, "scope", "", {}, "decisions path scope");
  f.StringSlice(&p->SkipBatches, "skip", "", {}, "decision batch IDs to skip");
  // The prefix is also put before non-empty scope paths, through buildScopes. Giving a stack as
  // well is refused by validate.
  f.String(&p->System, "system", "", "", "system ID to prefix all draft policy and data paths with");
  f.String(&p->Stack, "stack", "", "", "stack ID to prefix all draft policy and data paths with");
  f.Int64(&p->MaxSamples, "max-samples", "s", -1, "maximum number of change samples to get").DefValue = "auto";
  f.Bool(&p->CompareFullResults, "full", "", false,
         "compare full results rather than significant fields only (for results of certain system types)");
  f.Bool(&p->NonDeterministicPolicies, "non-deterministic-policies", "n", false,
         "policies may produce different results for the same input/data; disable decisions cache");
  // The summary is on and the samples are off by default; with both off, the table form prints
  // nothing.
  f.Bool(&p->Summary, "summary", "", true, "print replay summary");
  f.Bool(&p->Samples, "samples", "S", false, "print change samples");
  f.StringSlice(&p->Columns, "columns", "c", {},
                "columns to show in for the change samples (json.key.path or TITLE=json.key.path)");
  cmdutil::AddOutputFlag(*c);
  return c;
}

}  // namespace tarqo::validate
