/*
 * Builds three older validate commands: replaying decision logs against a draft policy, listing
 * monitoring failures, and running policy unit tests. Each command checks its arguments, calls the
 * service through the global client and hands the JSON answer to the shared result printer, which
 * picks the output form. Drafts are sent as a map from module key to text, where the key is
 * derived from the package declared in the file and not from its path. Only the unit tests turn
 * what they find into an error; the other two succeed whenever the answer could be fetched. The
 * unit tests run either for one system or for every system whose source path holds policy files
 * below the working directory.
 */
#include "services/tarqo-cli/cmd/validate/deprecated/deprecated.h"

#include <algorithm>
#include <iostream>

#include "apis/logreplay/v1/logreplay.h"
#include "apis/systems/v1/systems.h"
#include "cmd/cmd.h"
#include "json/record.h"
#include "rego/syntax/parser.h"
#include "services/tarqo-cli/api/client.h"
#include "services/tarqo-cli/cmd/cmdutil/helpers.h"
#include "services/tarqo-cli/cmd/cmdutil/output.h"
#include "utils/fsops.h"
#include "utils/osfile.h"
#include "utils/paths.h"
#include "utils/sprintf.h"

namespace tarqo::validate::deprecated {

namespace {

// True for a missing ID and for one made of blanks only. Run reads args[0] unchecked, so the Args
// checks below must refuse an empty list first.
bool Blank(const cmdline::Args& args) { return args.empty() || cmd::TrimSpace(args[0]).empty(); }

// Only the JSON value true counts: an absent field, null or the text "true" all read "not
// allowed".
std::string Allowed(const cmdutil::ResultItem& v) { return v.type == jsonquery::Type::True ? "allowed" : "not allowed"; }

// The error a test result reports: its text, or the JSON of any other
// value; "" for none (absent, null, false or an empty text).
std::string ErrorText(const cmdutil::ResultItem& r) {
  cmdutil::ResultItem e = r.Get("error");
  switch (e.type) {
    case jsonquery::Type::Absent:
    case jsonquery::Type::Null:
    case jsonquery::Type::False: return "";
    case jsonquery::Type::String: return e.str;
    // Numbers, true, arrays and objects give their JSON text, which is never empty, so even 0 or
    // {} marks the result as an error.
    default: return e.raw;
  }
}

// "error" for a result with an error (whether it failed too or not),
// "fail" for a failed one, else "pass".
std::string Status(const cmdutil::ResultItem& r) {
  // The error test has to come first: a result with both an error and fail set is then an error
  // only, and Count adds it once.
  if (!ErrorText(r).empty()) return "error";
  return r.Get("fail").type == jsonquery::Type::True ? "fail" : "pass";
}

// Failures and errors of the results of one answer, each result counted once.
struct Outcome {
  // Since no result is in both counters, their sum is the number of results that did not pass.
  int64_t failures = 0;
  int64_t errors = 0;
};
// Works from the answer itself and not from printed rows, so the outcome is the same in every
// output form.
Outcome Count(std::string_view body) {
  Outcome o;
  for (const cmdutil::ResultItem& r : cmdutil::Results(body, "result")) {
    std::string status = Status(r);
    if (status == "error") {
      o.errors++;
    } else if (status == "fail") {
      o.failures++;
    }
  }
  return o;
}

// The test results of a system: NAME, STATUS, DURATION (and SYSTEM ID with
// a system), and ERROR when a result has one. Returns the failures and
// errors among them.
Outcome PrintTestResults(std::string_view output, std::string_view body, const std::string& system) {
  cmdutil::Row header{"NAME", "STATUS", "DURATION"};
  if (!system.empty()) header.push_back("SYSTEM ID");
  // Counted before printing because the header, fixed before the first row, must already know
  // whether an ERROR column is needed.
  const Outcome outcome = Count(body);
  const bool errorColumn = outcome.errors > 0;
  if (errorColumn) header.push_back("ERROR");
  cmdutil::PrintResults(output, body, "result", cmdutil::SortByField("name"), header,
                        [&](const cmdutil::ResultItem& r) -> std::optional<cmdutil::Row> {
                          cmdutil::ResultItem d = r.Get("duration");
                          // Cells follow the order of the header, and the two optional ones below
                          // use the same conditions as their titles; change them together or the
                          // columns shift.
                          cmdutil::Row row{r.Get("name").String(), Status(r),
                                           cmdutil::NanosecondsCell(d.Exists() ? d.raw : "")};
                          if (!system.empty()) row.push_back(system);
                          if (errorColumn) row.push_back(ErrorText(r));
                          return row;
                        });
  return outcome;
}

// The ".rego" files below dir in lexical order; folders that cannot be
// read contribute nothing, links are not followed and only regular files taken.
void WalkRego(const std::string& dir, std::vector<std::string>* out) {
  (void)fsops::Walk(dir, [&](const fsops::WalkEntry& e) -> Error {
    // Returning no error for an entry that could not be read lets the walk go on. The entry for
    // dir itself is not taken, even when its name ends in ".rego".
    if (e.path != dir && !e.err && e.isRegular && e.path.ends_with(".rego")) out->push_back(e.path);
    return {};
  });
}

// Module key to text for each file ("-" is standard input). The first file
// of a package takes its key; a later one of the same package (a test file
// beside its policy, say) goes in the same directory under its own file
// name, or that name with "_2", "_3"... when taken, so that none is lost.
Result<std::map<std::string, std::string>> Modules(std::string_view system, const std::vector<std::string>& files) {
  // Example for system s1: a.rego and a_test.rego both declare package x.y. The first gets
  // systems/s1/x/y/y.rego, the second finds that taken and gets systems/s1/x/y/a_test.rego.
  // Another a_test.rego of that package from a different folder becomes a_test_2.rego.
  std::map<std::string, std::string> modules;
  for (const std::string& file : files) {
    TARQO_ASSIGN_OR_RETURN(std::string text, cmd::ReadFileOrStdin(file));
    TARQO_ASSIGN_OR_RETURN(std::string key, keyName(system, text));
    // Also true when an earlier file was renamed onto the key this package would get; the newcomer
    // then moves aside in the same way.
    if (modules.contains(key)) {
      const std::string dir = key.substr(0, key.rfind('/') + 1);
      std::string stem = file == "-" ? "stdin" : fsops::Base(file);
      // The length test leaves a file called just ".rego" its name, as cutting it would leave an
      // empty stem.
      if (stem.size() > 5 && stem.ends_with(".rego")) stem.resize(stem.size() - 5);
      key = dir + stem + ".rego";
      for (int n = 2; modules.contains(key); n++) key = Sprintf("%s%s_%d.rego", dir, stem, n);
    }
    // The key is free by now, so this adds a module and never overwrites one.
    modules[key] = std::move(text);
  }
  return modules;
}

}  // namespace

// Derives a module's key from its package: for system s1, package policy.validating gives
// systems/s1/policy/validating/validating.rego, the last part serving as directory and file name.
// Text that does not parse is an error, so a broken draft is caught here before it is sent.
Result<std::string> keyName(std::string_view system, std::string_view text) {
  rego::ParserOptions opts;
  // The text is read by the rules of Rego v0, whatever syntax the author had in mind.
  opts.version = rego::RegoVersion::V0;
  TARQO_ASSIGN_OR_RETURN(rego::Module module, rego::ParseModule("", text, opts));
  std::string key = Sprintf("systems/%s", system);
  std::string last;
  const auto& path = module.package.path;
  // Starts at 1 because a parsed package path begins with the root term data, which is no part of
  // the key.
  for (size_t i = 1; i < path.size(); i++) {
    // A string term gives its bare text; String() is the fallback for other kinds of term.
    last = path[i].kind() == rego::Kind::String ? path[i].value.Str() : path[i].String();
    key += "/" + last;
  }
  return key + "/" + last + ".rego";
}

// Replays logged decisions with one draft and prints old and new results side by side. A changed
// decision is shown but is no error.
Error runValidateLogReplay(std::string_view output, std::string_view system, const std::string& file,
                           Duration lookBack, int maxSamples) {
  TARQO_ASSIGN_OR_RETURN(std::string text, cmd::ReadFileOrStdin(file));
  // The key has to be taken while text is still whole, as it is moved into the request below.
  TARQO_ASSIGN_OR_RETURN(std::string key, keyName(system, text));
  apis::logreplay::v1::ReplayRequest req;
  req.Duration = lookBack.String();
  req.MaxSamples = maxSamples;
  req.Policies[key] = std::move(text);
  req.DeterministicPolicies = false;
  TARQO_ASSIGN_OR_RETURN(std::string body, api::GlobalClient().LogReplay(req));
  cmdutil::PrintResults(output, body, "result.samples", cmdutil::SortByLogTimestamp,
                        {"TIMESTAMP", "NAMESPACE", "USERNAME", "OPERATION", "KIND", "NEW RESULT", "OLD RESULT",
                         "OLD REASON"},
                        [](const cmdutil::ResultItem& s) -> std::optional<cmdutil::Row> {
                          // The new columns read new_result and the old ones result; the reason is
                          // that of the old decision.
                          return cmdutil::Row{cmdutil::ShortTime(s.Get("timestamp").String()),
                                              s.Get("input.request.namespace").String(),
                                              s.Get("input.request.userInfo.username").String(),
                                              s.Get("input.request.operation").String(),
                                              s.Get("input.request.kind.kind").String(),
                                              Allowed(s.Get("new_result.response.allowed")),
                                              Allowed(s.Get("result.response.allowed")),
                                              s.Get("result.response.status.reason").String()};
                        });
  return {};
}

// Lists the monitoring failures the service holds for a system. Unlike the compliance command it
// returns success even when there are some.
Error RunValidateMonitor(std::string_view output, std::string_view system) {
  TARQO_ASSIGN_OR_RETURN(std::string body, api::GlobalClient().Monitor(system));
  cmdutil::PrintResults(output, body, "result.monitoring_failure", nullptr, {"NAMESPACE", "NAME", "KIND", "MESSAGE"},
                        [](const cmdutil::ResultItem& f) -> std::optional<cmdutil::Row> {
                          // An offending object and its message; anything else shows empty cells.
                          if (!f.IsArray() || f.Array().size() < 2) return cmdutil::Row{"", "", "", ""};
                          // Each failure is an array with the object first and its message second,
                          // as in [{"kind": "Pod", ...}, "text"].
                          cmdutil::ResultItem object = f.Get("0");
                          cmdutil::ResultItem message = f.Get("1");
                          // A message that is not a string leaves its cell empty while the
                          // object's cells are still filled.
                          return cmdutil::Row{object.Get("metadata.namespace").String(),
                                              object.Get("metadata.name").String(), object.Get("kind").String(),
                                              message.type == jsonquery::Type::String ? message.str : ""};
                        });
  return {};
}

// Without files the tests stored for the system are run; with files, those are sent as drafts.
// Both answers go through the same printing and counting.
Error runValidateUnitTest(std::string_view output, std::string_view system, const std::vector<std::string>& files) {
  std::string body;
  if (files.empty()) {
    TARQO_ASSIGN_OR_RETURN(body, api::GlobalClient().GetData(Sprintf("systems/%s/test", system), true));
  } else {
    // All files are read and parsed before the request, so one bad file stops the command with
    // nothing sent.
    TARQO_ASSIGN_OR_RETURN(auto modules, Modules(system, files));
    TARQO_ASSIGN_OR_RETURN(body, api::GlobalClient().PostDataTest(system, modules));
  }
  // Failing and erroring tests fail the command, in every output form.
  const Outcome o = PrintTestResults(output, body, "");
  if (o.failures + o.errors > 0) return Errorf("failed: %d failures, %d errors", o.failures, o.errors);
  return {};
}

// Tests each system in the list against its own files in the working tree, one request per system.
// Failed tests are collected so that later systems still run, while a file, parse or service error
// ends the run at once.
Error runValidateUnitTestForRepo(std::string_view output) {
  TARQO_ASSIGN_OR_RETURN(std::string listBody, api::GlobalClient().GetSystem("", false));
  apis::systems::v1::SystemsListResponse systems;
  if (Error err = json::Unmarshal(listBody, &systems)) return api::UnexpectedAnswer("systems list", err);
  // One entry per failed or erroring result, so a system may appear several times.
  std::vector<std::pair<std::string, std::string>> failed;  // system id, directory
  for (const auto& s : systems.Result) {
    const auto& sc = s.SystemParameters.SourceControl;
    // A system without an origin path names no directory to search and is passed over.
    if (!sc || !sc->Origin || sc->Origin->Path.empty()) continue;
    const std::string& path = sc->Origin->Path;
    // Only files inside the working directory go out as drafts.
    if (!DirInside(".", path)) {
      return Errorf("origin path %q of %s is outside the repository", path, "system " + s.Id);
    }
    std::vector<std::string> files;
    // The path is taken relative to the working directory, so the command has to be started at the
    // root of the repository.
    WalkRego(CleanPath(path), &files);
    // Without policy files there is nothing to send as a draft, so no request is made.
    if (files.empty()) continue;
    TARQO_ASSIGN_OR_RETURN(auto modules, Modules(s.Id, files));
    TARQO_ASSIGN_OR_RETURN(std::string body, api::GlobalClient().PostDataTest(s.Id, modules));
    // The system's ID is passed on here, which adds the SYSTEM ID column and tells the tables of
    // several systems apart.
    const Outcome o = PrintTestResults(output, body, s.Id);
    std::cout << "\n" << std::flush;
    // Failing and erroring tests fail the command in every output form,
    // each result naming its system once.
    for (int64_t i = 0; i < o.failures + o.errors; i++) failed.emplace_back(s.Id, path);
  }
  if (failed.empty()) return {};
  std::string msg = "Tests failed for ";
  for (const auto& [id, dir] : failed) msg += Sprintf("system id %s in directory %s,", id, dir);
  // Drops the comma after the last entry. The list is not empty here, so the character removed is
  // always that comma.
  msg.pop_back();
  return Error::New(msg);
}

std::unique_ptr<cmdline::Command> LogReplayCmd() {
  struct Options {
    std::string file;
    Duration lookBack;
    int maxSamples = 5;
  };
  // Shared between the flags, which write through raw pointers, and Run, whose copy keeps the
  // options alive as long as the command.
  auto o = std::make_shared<Options>();
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "log-replay ID --file=PATH";
  c->Aliases = {"lr"};
  c->Short = "Replay decision logs";
  c->Long = cmd::lineFmt("", "", Sprintf(R"(
    Replay decision logs against a provided draft policy.

    To read a file from stdin use; '--file %s')", "-"));
  c->Example = cmd::lineFmt("", "", R"(
    # Execute earlier decisions against the provided file.rego
    > tarqo validate log-replay cdadb7f0014c4c7da273a7706eec81aa --file admission.rego)");
  c->Deprecated = "please use \"logreplay\" command instead";
  c->DisableFlagsInUseLine = true;
  c->Args = [](cmdline::Command&, const cmdline::Args& args) -> Error {
    return Blank(args) ? Error::New("must supply a valid system id") : Error();
  };
  c->Run = [o](cmdline::Command&, const cmdline::Args& args) -> Error {
    return runValidateLogReplay(cmdutil::OutputFlag().String(), args[0], o->file, o->lookBack, o->maxSamples);
  };
  // Registered first, because the call further down marks this flag as required by its name.
  c->Flags().String(&o->file, "file", "f", "", "draft policy file");
  c->Flags().Duration(&o->lookBack, "look-back", "b", Duration(5'000'000'000),
                      "how far into the past should we replay decisions");
  c->Flags().Int(&o->maxSamples, "max-samples", "s", 5, "maximum number of samples to use");
  cmdutil::AddOutputFlag(*c);
  (void)c->MarkFlagRequired("file");
  return c;
}

// Takes no options of its own: the ID and the output form are all that Run passes on.
std::unique_ptr<cmdline::Command> MonitorCmd() {
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "monitor ID [flags]";
  c->Short = "Monitor a system for policy violations";
  c->Long = "Display policy violations for the current state of the system.";
  c->Example = cmd::lineFmt("  ", "", R"(
    # Identify the policy violations for a system.
    > tarqo validate monitor cdadb7f0014c4c7da273a7706eec81aa)");
  c->Deprecated = "please use \"compliance\" command instead";
  c->DisableFlagsInUseLine = true;
  c->Args = [](cmdline::Command&, const cmdline::Args& args) -> Error {
    return Blank(args) ? Error::New("must supply a valid system id") : Error();
  };
  c->Run = [](cmdline::Command&, const cmdline::Args& args) -> Error {
    return RunValidateMonitor(cmdutil::OutputFlag().String(), args[0]);
  };
  cmdutil::AddOutputFlag(*c);
  return c;
}

// One command with two modes: a given system with optional files, or discovery over all systems.
// In discovery mode an ID or --file values are accepted but not used.
std::unique_ptr<cmdline::Command> UnitTestCmd() {
  struct Options {
    std::vector<std::string> files;
    bool discover = false;
  };
  auto o = std::make_shared<Options>();
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "unit-test ID [flags]";
  c->Aliases = {"test", "ut"};
  c->Short = "Execute system unit tests";
  c->Long = cmd::lineFmt("", "", R"(
    Execute unit tests on Tarqo Orrim using local files as drafts.

    The local draft policies can be auto discovered or manually specified.

    Discovery mode is enabled by the flag --discover. In this mode, tests for systems
    are discovered by directory structure. That is, we assume all files 'clusters/prod/*'
    belong to a system configured with the path prefix 'clusters/prod'. This command
    must be executed at the root of a policy repository.)");
  c->Example = cmd::lineFmt("  ", "", R"(
    # Execute unit tests for all systems using local files as drafts
    > tarqo validate unit-test --discover

    # Execute units tests using policies on Tarqo Orrim and one or more local files
    # as drafts
    > tarqo validate unit-test cdadb7f0014c4c7da273a7706eec81aa -f test/test.rego
    > tarqo validate unit-test cdadb7f0014c4c7da273a7706eec81aa --file some/file.rego --file test/test.rego

    # Read a file from stdin
    > tarqo validate unit-test cdadb7f0014c4c7da273a7706eec81aa --file - < some/file.rego

    # Execute unit tests for policies stored on Tarqo Orrim
    > tarqo validate unit-test cdadb7f0014c4c7da273a7706eec81aa)");
  c->Deprecated = "please use \"validate tests\" command instead";
  c->DisableFlagsInUseLine = true;
  c->Args = [o](cmdline::Command&, const cmdline::Args& args) -> Error {
    // The ID may be missing only in discovery mode, which takes its systems from the service.
    if (!o->discover && Blank(args)) return Error::New("must supply a valid system id when not using discovery mode");
    return {};
  };
  c->Run = [o](cmdline::Command&, const cmdline::Args& args) -> Error {
    std::string output = cmdutil::OutputFlag().String();
    // Discovery has to be tested before args[0] is read, since the list may be empty in that mode.
    if (o->discover) return runValidateUnitTestForRepo(output);
    return runValidateUnitTest(output, args[0], o->files);
  };
  c->Flags().StringSlice(&o->files, "file", "f", {}, "unit test a rego file");
  c->Flags().Bool(&o->discover, "discover", "d", false,
                  "run all unit tests for systems backed by git using local file");
  cmdutil::AddOutputFlag(*c);
  return c;
}

}  // namespace tarqo::validate::deprecated
