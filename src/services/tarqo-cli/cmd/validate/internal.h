// The pieces of the validate commands, for their files and tests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/logreplay/v1/logreplay.h"
#include "services/tarqo-cli/cmd/cmdutil/counts.h"
#include "services/tarqo-cli/cmd/cmdutil/output.h"
#include "services/tarqo-cli/cmd/validate/validate.h"
#include "utils/context.h"
#include "utils/time.h"

namespace tarqo::validate {

using DraftMap = std::map<std::string, std::string>;

// The commands of the group, one file each.
std::unique_ptr<cmdline::Command> ComplianceCmd();
std::unique_ptr<cmdline::Command> TestsCmd();
std::unique_ptr<cmdline::Command> LogreplayCmd();

// ---- drafts ----

// The extension of a path's last segment, from its last "."; "" without one.
std::string_view pathExt(std::string_view path);

// "delta", "all", "delta-count" or "all-count".
std::string validationMode(bool all, bool count);
// Every draft path ends in ".rego" ("--drafts path requires .rego file") and
// at most one file is "-" ("more than one stdin file reference").
Error checkDrafts(const DraftMap& drafts);
// The key of a draft path in the tenant's policy store: a leading "/" is cut
// and nothing added; otherwise "systems/<id>/" (or "stacks/<id>/") is put in
// front unless the path already starts with "systems/" ("stacks/").
std::string draftKey(std::string_view path, std::string_view id, bool isStack);
// The map sent to the service, key to Rego text; none without drafts.
Result<std::optional<DraftMap>> draftMap(const DraftMap& drafts, std::string_view id, bool isStack);

// ---- tests ----

// The figures of one category of a section ("all", "new", ...): each the
// larger of the service's count and what the list holds (a list may be cut
// short, a count missing), a result that fails and errors counting as an
// error only; the total is at least the failed and errors together. The
// tables, the count lines and the closing error all use them.
struct CategoryFigures {
  int64_t total = 0;
  int64_t failed = 0;
  int64_t errors = 0;
  // The members that gave failed and errors: the count, or the list when it
  // holds more ("new_failed_count", "new").
  std::string failedFrom, errorsFrom;
};
CategoryFigures categoryFigures(const json::Json& section, const std::string& category);
// Adds the failures and errors of a tests answer over all sections,
// resolved ones left out; "unexpected tests answer: ..." when it does not
// decode or its counts do not add up in 64 bits.
Error processTestsResult(std::string_view body, cmdutil::CountTotal* failures, cmdutil::CountTotal* errors);
// "failed: %d failures, %d errors" when there are any.
Error testsOutcome(const cmdutil::CountTotal& failures, const cmdutil::CountTotal& errors);
// Every section of a tests answer as tables, by mode.
void printAllTests(std::string_view body, const std::string& mode, const TestsParams& params);
// One category of a section: its list as a table sorted by name, at most
// maxRows rows, and the totals of its figures (the totals alone for counts
// without a list). changeColumn adds "NEW TEST" (isNew) or "REMOVED TEST".
void printTests(std::string_view title, const json::Json& section, const std::string& category, bool changeColumn,
                bool isNew, int maxRows);
// The empty line, section name and "=" line above each section.
void printHeading(std::string_view name);

// ---- discovery ----

// A system or stack synchronised with the local repository.
struct systemStack {
  std::string id;
  bool isStack = false;
  std::string pathPrefix;  // its directory in the repository
};

// The systems, then the stacks, whose origin names one of the remote URLs
// and (with a filter) the branch; each part sorted by id.
Result<std::vector<systemStack>> listSystemsStacks(const std::vector<std::string>& remoteURLs,
                                                   const std::optional<std::string>& branch);
// The directory of an entry's origin path below the worktree's root; a path
// leading out of it fails with "origin path %q of %s is outside the repository".
Result<std::string> confinedDir(const std::string& root, const std::string& path, std::string_view owner);
// The ".rego" files below dir, key (prefix joined with the relative path) to
// the file's name on disk. Names starting with "." are skipped; only regular
// files and directories are taken, symbolic links never followed.
Error scanModules(const std::string& dir, const std::string& prefix, DraftMap* files);
// The drafts of one entry: its files in the worktree and the given drafts,
// key to text; none when there are none.
Result<std::optional<DraftMap>> discoveredDrafts(const std::string& worktreeRoot, const systemStack& entry,
                                                 const TestsParams& params);
// Runs the tests of one entry with its files in the worktree as drafts.
Result<std::string> testSystemStack(const std::string& worktreeRoot, const systemStack& entry,
                                    const TestsParams& params);
// The tests of every system and stack that the repository holding dir
// feeds. branch: none, no filter; empty, the checked-out branch.
Error runValidateTestsDiscoveryMode(std::string_view output, const std::string& dir,
                                    const std::optional<std::string>& branch, const TestsParams& params);

// ---- check-local ----

// The absolute form of a directory's path; "provided path %q is not a
// directory" for anything else.
Result<std::string> verifyDirectory(const std::string& path);
// Runs the checks of dir's checks file within the timeout, writes the
// outputs of the checks that completed to outputPath (when given) and
// prints the failed and warned checks; "%d %s Failed" when any failed.
Error runCheck(const Context& ctx, const std::string& dir, const std::string& outputPath, Duration timeout,
               bool debug);
std::unique_ptr<cmdline::Command> CmdValidateLocalCheck();

// ---- logreplay ----

Error validate(const LogreplayParams& p);
// "systems/<System>/<path>", "stacks/<Stack>/<path>" or the path as it is.
std::string namespacePath(const LogreplayParams& p, std::string_view path);
Result<std::map<std::string, std::string>> buildPolicies(const LogreplayParams& p);
Result<std::vector<json::JsonPatchSpec>> buildDataPatches(const LogreplayParams& p);
Result<std::vector<json::JsonPatchSpec>> buildDecisionPatches(const LogreplayParams& p);
std::vector<apis::logreplay::v1::ReplayScope> buildScopes(const LogreplayParams& p);
Result<apis::logreplay::v1::ReplayRequest> replayParams(const LogreplayParams& p);
// TIMESTAMP and the extra columns of each change sample.
void printSamples(const std::vector<cmdutil::ResultItem>& samples, const std::vector<std::string>& columns);

}  // namespace tarqo::validate
