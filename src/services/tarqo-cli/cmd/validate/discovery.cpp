// validate tests --discover: the systems and stacks synchronised with the
// local repository, each tested with the files of its directory as drafts.

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <set>

#include "apis/stacks/v1/stacks.h"
#include "apis/systems/v1/systems.h"
#include "git/repository.h"
#include "json/record.h"
#include "services/tarqo-cli/api/client.h"
#include "services/tarqo-cli/cmd/validate/internal.h"
#include "utils/fsops.h"
#include "utils/osfile.h"
#include "utils/paths.h"
#include "utils/sprintf.h"
#include "utils/terminal.h"

namespace tarqo::validate {

namespace {

// Whether an origin belongs to the local checkout (and, with a filter, to that branch).
bool Tracks(const apis::git::v1::GitRepoConfig& origin, const std::vector<std::string>& remoteURLs,
            const std::optional<std::string>& filter) {
  // Without a filter the branch plays no part. With one, an origin that names no reference counts
  // as refs/heads/master, so the filter "refs/heads/main" passes it over. The texts must be equal
  // in full, which is why listSystemsStacks completes short branch names before it calls this.
  if (filter) {
    const std::string& ref = origin.Reference.empty() ? "refs/heads/master" : origin.Reference;
    if (ref != *filter) return false;
  }
  // The URL must equal one of the remote URLs character for character; two spellings of the same
  // repository do not match.
  return std::find(remoteURLs.begin(), remoteURLs.end(), origin.URL) != remoteURLs.end();
}

// std::sort may reorder equal elements, but RefuseRepeats has run on the records before, so no two
// ids are equal here and the order is the same on every run.
void SortById(std::vector<systemStack>& entries) {
  std::sort(entries.begin(), entries.end(), [](const systemStack& a, const systemStack& b) { return a.id < b.id; });
}

// The ".rego" files below dir, keyed by their path below it (after the
// prefix). Links are never followed, only regular files are read, and
// hidden entries are passed over, folders with all they hold.
Error ScanDir(const std::string& dir, const std::string& keyPrefix, DraftMap* files) {
  // The closing slash belongs to the part cut off below, so that a relative path has no leading
  // one: with dir "/repo/policy", the file "/repo/policy/a/b.rego" gives "a/b.rego".
  const std::string below = dir.ends_with('/') ? dir : dir + "/";
  return fsops::Walk(dir, [&](const fsops::WalkEntry& e) -> Error {
    // The starting directory is settled ahead of the hidden-name test, so a dir whose own name
    // begins with "." is still scanned. An error on it, or its being no directory, fails the scan.
    if (e.path == dir) return e.err ? e.err : e.isDir ? Error() : fsops::PathError("open", dir, ENOTDIR);
    // This stands before the error check, so a hidden folder that cannot be read does not fail the
    // scan.
    if (fsops::Base(e.path).starts_with('.')) return e.isDir ? fsops::SkipDir() : Error();
    // A folder that cannot be read fails the scan; an entry gone meanwhile is passed over.
    if (e.err) return e.isDir ? e.err : Error();
    // A folder named "x.rego" is not taken as a draft, but the walk still goes down into it, since
    // no SkipDir is returned.
    if (!e.isRegular || pathExt(e.path) != ".rego") return {};
    // The prefix "systems/ab" makes "a/b.rego" the key "systems/ab/a/b.rego"; with an empty prefix
    // the relative path is the key as it stands.
    const std::string rel = e.path.substr(below.size());
    (*files)[keyPrefix.empty() ? rel : CleanPath(keyPrefix + "/" + rel)] = e.path;
    return {};
  });
}

// Each system and stack is listed once: one listed twice would be tested
// twice, and the JSON form, one member per entry, would keep only one of
// the two outcomes while the exit status told the other.
template <class Record>
Error RefuseRepeats(const std::vector<Record>& records, std::string_view list, std::string_view kind) {
  // The views point into the records' own ids, so the records must stay unchanged while the set is
  // in use.
  std::set<std::string_view> seen;
  for (const Record& r : records) {
    if (!seen.insert(r.Id).second) return Errorf("unexpected %s: %s %q is listed more than once", list, kind, r.Id);
  }
  return {};
}

// An entry's name in the JSON form.
std::string MemberName(const systemStack& e) { return (e.isStack ? "stacks/" : "systems/") + e.id; }

}  // namespace

// Systems and stacks are fetched one after the other, and a failure in either gives up the whole
// list, so a caller does not get the systems without the stacks.
Result<std::vector<systemStack>> listSystemsStacks(const std::vector<std::string>& remoteURLs,
                                                   const std::optional<std::string>& branch) {
  TARQO_ASSIGN_OR_RETURN(std::string systemsBody, api::GlobalClient().GetSystem("", false));
  std::optional<std::string> filter = branch;
  // "main" becomes "refs/heads/main", while a name holding a slash is taken as a full reference
  // already. An empty filter stays empty and would match no origin; runValidateTestsDiscoveryMode
  // puts the checked-out branch in its place beforehand.
  if (filter && !filter->empty() && filter->find('/') == std::string::npos) *filter = "refs/heads/" + *filter;

  apis::systems::v1::SystemsListResponse systems;
  if (Error err = json::Unmarshal(systemsBody, &systems)) {
    return api::UnexpectedAnswer("systems list", err);
  }
  // The check covers the whole answer before filtering, so a repeated id refuses the list even
  // when its origin is in another repository.
  TARQO_RETURN_IF_ERROR(RefuseRepeats(systems.Result, "systems list", "system"));
  std::vector<systemStack> out;
  for (const auto& s : systems.Result) {
    const auto& sc = s.SystemParameters.SourceControl;
    // Source control and its origin are both optional, so each is tested before it is
    // dereferenced; a system lacking either is left out.
    if (!sc || !sc->Origin || !Tracks(*sc->Origin, remoteURLs, filter)) continue;
    // The path is stored as the service gave it. Whoever opens it must first pass it through
    // confinedDir, as discoveredDrafts does.
    out.push_back({s.Id, false, sc->Origin->Path});
  }
  SortById(out);

  TARQO_ASSIGN_OR_RETURN(std::string stacksBody, api::GlobalClient().GetStack(""));
  apis::stacks::v1::StacksListResponse stacks;
  if (Error err = json::Unmarshal(stacksBody, &stacks)) {
    return api::UnexpectedAnswer("stacks list", err);
  }
  TARQO_RETURN_IF_ERROR(RefuseRepeats(stacks.Result, "stacks list", "stack"));
  std::vector<systemStack> stackEntries;
  for (const auto& s : stacks.Result) {
    const auto& sc = s.StackParameters.SourceControl;
    if (!sc || !sc->OriginRepo || !Tracks(*sc->OriginRepo, remoteURLs, filter)) continue;
    stackEntries.push_back({s.Id, true, sc->OriginRepo->Path});
  }
  SortById(stackEntries);
  out.insert(out.end(), stackEntries.begin(), stackEntries.end());
  return out;
}

Result<std::string> confinedDir(const std::string& root, const std::string& path, std::string_view owner) {
  std::optional<std::string> dir = DirInside(root, path);
  if (!dir) return Errorf("origin path %q of %s is outside the repository", path, owner);
  return *dir;
}

Error scanModules(const std::string& dir, const std::string& prefix, DraftMap* files) {
  return ScanDir(dir, prefix, files);
}

// The map changes meaning on the way: its values are file names until all keys are settled, then
// texts. A file replaced by a given draft is therefore not read at all.
Result<std::optional<DraftMap>> discoveredDrafts(const std::string& worktreeRoot, const systemStack& entry,
                                                 const TestsParams& params) {
  std::string owner = Sprintf("%s %s", entry.isStack ? "stack" : "system", entry.id);
  TARQO_ASSIGN_OR_RETURN(std::string dir, confinedDir(worktreeRoot, entry.pathPrefix, owner));
  DraftMap files;
  TARQO_RETURN_IF_ERROR(scanModules(dir, entry.isStack ? "" : "systems/" + entry.id, &files));
  // The given drafts are entered after the scan, so one with the same key takes the place of the
  // file found on disk.
  for (const auto& [key, file] : params.Drafts) files[key] = file;
  if (files.empty()) return std::optional<DraftMap>();
  for (auto& [key, file] : files) {
    // The first file that cannot be loaded fails the entry, so its tests do not run with a part of
    // the drafts.
    TARQO_ASSIGN_OR_RETURN(std::string text, loadFile(file));
    file = std::move(text);  // the name gives way to the text
  }
  return std::optional<DraftMap>(std::move(files));
}

Result<std::string> testSystemStack(const std::string& worktreeRoot, const systemStack& entry,
                                    const TestsParams& params) {
  TARQO_ASSIGN_OR_RETURN(std::optional<DraftMap> drafts, discoveredDrafts(worktreeRoot, entry, params));
  return api::GlobalClient().Tests(entry.id, entry.isStack, validationMode(params.All, params.Count),
                                   params.PolicyType, drafts);
}

Error runValidateTestsDiscoveryMode(std::string_view output, const std::string& dir,
                                    const std::optional<std::string>& branch, const TestsParams& params) {
  TARQO_ASSIGN_OR_RETURN(std::shared_ptr<git::Repository> repo, git::PlainOpenDetect(dir));
  std::string head = repo->HeadRef();
  // HEAD must name a reference even when a branch was given or no filter is wanted.
  if (head.empty()) return git::ErrReferenceNotFound();
  TARQO_ASSIGN_OR_RETURN(std::vector<git::Remote> remotes, repo->Remotes());
  std::vector<std::string> urls;
  // One remote may have several URLs; an origin matching any of them counts as this repository.
  for (const git::Remote& r : remotes) urls.insert(urls.end(), r.URLs.begin(), r.URLs.end());
  std::optional<std::string> filter = branch;
  // An absent branch stays absent and turns filtering off; only a present but empty one becomes
  // the checked-out branch.
  if (filter && filter->empty()) filter = head;
  TARQO_ASSIGN_OR_RETURN(git::Worktree worktree, repo->Worktree());
  TARQO_ASSIGN_OR_RETURN(std::vector<systemStack> entries, listSystemsStacks(urls, filter));

  const std::string mode = validationMode(params.All, params.Count);
  Error remembered;
  cmdutil::CountTotal failures("failures"), errors("errors");
  // After the first error nothing more is counted: that error is the result.
  auto count = [&](std::string_view body) {
    if (remembered) return;
    if (Error err = processTestsResult(body, &failures, &errors)) remembered = err;
  };

  if (output == "table") {
    if (entries.empty()) std::cout << "No systems or stacks found.\n";
    for (const systemStack& e : entries) {
      std::string heading = Sprintf("%s %s", e.isStack ? "Stack" : "System", EscapeTerminal(e.id));
      // The flush puts the heading out before the request, so it can be read while the tests run.
      std::cout << heading << "\n" << std::string(heading.size(), '-') << "\n" << std::flush;
      // In the table form a failed request ends the command here and later entries are not tested,
      // unlike in the other forms below.
      TARQO_ASSIGN_OR_RETURN(std::string body, testSystemStack(worktree.Root, e, params));
      // The tables are printed before counting, so an answer whose counts are refused is still
      // shown.
      printAllTests(body, mode, params);
      count(body);
    }
    std::cout << std::flush;
  } else {
    json::Object results = json::NewObject();
    for (const systemStack& e : entries) {
      auto body = testSystemStack(worktree.Root, e, params);
      if (!body.ok()) {
        // The message stands in for the result, so one failing entry does not hide the others. The
        // first such error is kept and becomes the command's result after printing.
        results.Set(MemberName(e), json::String(body.error().Message()));
        if (!remembered) remembered = body.error();
        continue;
      }
      json::Object answer;
      // An answer that does not decode ends the command with nothing printed, as the results are
      // written only after the loop.
      if (Error err = json::Unmarshal(*body, &answer)) return api::UnexpectedAnswer("tests answer", err);
      json::Json result = answer.Value("result");
      results.Set(MemberName(e), result ? result : json::Null());
      count(*body);
    }
    std::string text = results.MarshalJSON();
    if (output == "json") {
      cmdutil::Printj(text, "");
    } else if (output == "yaml") {
      cmdutil::Printj2y(text, "");
    } else {
      return Errorf("unknown output mode %s", output);
    }
  }
  // An error comes before the totals because counting stopped at it, which leaves them incomplete.
  if (remembered) return remembered;
  return testsOutcome(failures, errors);
}

}  // namespace tarqo::validate
