/*
 * Checks configuration files against a policy evaluated locally and prints a verdict for each. Cmd
 * turns the flags into a manager and a ConfigChecker, whose Run first loads the files, then
 * fetches discovery settings and bundles, settles the query path and evaluates file by file.
 * convertResult maps each decision to status lines plus a valid flag; object results also need the
 * system's decision mappings, taken from memory, then the disk cache, then the service. Cache
 * trouble mostly ends in a warning, while a failed lookup of the mappings ends the run. The
 * reports go to onReports, and the paths that failed gather in invalidFiles for the final error.
 */
#include "services/tarqo-cli/cmd/vet/vet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <set>
#include <variant>

#include "agent/logging.h"
#include "agent/runtime.h"
#include "json/decode.h"
#include "json/mismatch.h"
#include "json/regoast/ast.h"
#include "services/tarqo-cli/cmd/cmdutil/output.h"
#include "tabwriter/tabwriter.h"
#include "utils/osfile.h"
#include "utils/paths.h"
#include "utils/sprintf.h"
#include "utils/terminal.h"
#include "yaml/yaml.h"

namespace tarqo::vet {

namespace {

namespace analysis = apis::analysis::v1;
namespace systems = apis::systems::v1;

// Warnings go to stderr so that a JSON or YAML report on stdout stays parseable.
void warn(const std::string& line) { std::cerr << line << "\n"; }

bool endsWith(std::string_view s, std::string_view suffix) {
  // The size test must come first: with a shorter s the unsigned subtraction would wrap and substr
  // would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A system id that names one file of the cache directory and nothing else.
bool safeFileName(const std::string& id) {
  // The explicit length 3 keeps the NUL character in the set; built from the bare literal, the
  // string would end before it.
  return !id.empty() && id != "." && id != ".." && id.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// The message of a value that is not a verdict.
std::string textForm(const json::Json& v) {
  // A text is returned as it is, since its JSON form would add quotes and escapes to the message.
  if (v.IsString()) return std::string(v.Text());
  return v.MarshalJSON();
}

// Whether the reference can reach the decision's "input" member: a path
// that starts with another member name cannot; anything else may.
bool readsInput(const references::Reference& r) {
  if (r.Path.empty()) return true;
  // get_if gives null when the first segment is not a fixed name, and that counts as reaching the
  // input. So input.user gives true, result.allowed gives false, and a doubtful case costs a
  // conversion rather than losing data.
  const auto* name = std::get_if<std::string>(&r.Path.front());
  return !name || *name == "input";
}

// One mapping that may reach the input is enough. convertResult relies on this to leave the input
// out of the log entry, so a new kind of mapping has to be tested here as well.
bool readsInput(const decisions::RuleMappings& m) {
  if (m.Allowed && readsInput(m.Allowed->ParsedPath)) return true;
  if (m.Reason && readsInput(m.Reason->ParsedPath)) return true;
  return std::any_of(m.Columns.begin(), m.Columns.end(),
                     [](const decisions::ColumnMapping& c) { return readsInput(c.ParsedPath); });
}

// The result members the mappings can read below "result": nullopt when
// they may read any.
std::optional<std::set<std::string, std::less<>>> resultMembers(const decisions::RuleMappings& m) {
  // "outcome" is kept whatever the mappings name, because the mapping code looks at it on its own
  // account.
  std::set<std::string, std::less<>> names{"outcome"};
  bool all = false;
  auto add = [&](const references::Reference& r) {
    if (r.Path.empty()) {
      // An empty path that parsed stands for the whole decision and so needs every result member;
      // one that failed to parse reads nothing and adds nothing.
      all = all || !r.Err;
      return;
    }
    const auto* first = std::get_if<std::string>(&r.Path[0]);
    // A path starting at another named member, such as input.user, never enters the result.
    if (first && *first != "result") return;
    // A path that stops at "result" reads the object as a whole, so no member may be dropped.
    if (r.Path.size() < 2) {
      all = true;
      return;
    }
    const auto* member = std::get_if<std::string>(&r.Path[1]);
    // Narrowing needs both segments to be fixed names: result.allowed.code adds "allowed". If
    // either is not a name, the member can't be told in advance and the full result is kept.
    if (first && member) {
      names.insert(*member);
    } else {
      all = true;
    }
  };
  if (m.Allowed) add(m.Allowed->ParsedPath);
  if (m.Reason) add(m.Reason->ParsedPath);
  for (const decisions::ColumnMapping& c : m.Columns) add(c.ParsedPath);
  if (all) return std::nullopt;
  return names;
}

// An object result as JSON, holding the members the mappings can read.
Result<json::Json> mappedResult(const rego::Value& v, const decisions::RuleMappings& m) {
  auto names = resultMembers(m);
  // Without a known set of names nothing may be left out, so the whole value is converted.
  if (!names) return json::OpaValueToJSON(v);
  std::vector<std::pair<std::string, json::File>> members;
  for (const auto& item : v.Items()) {
    // Keys other than texts take the general path, which settles how they read as names.
    if (!item.first.value.Is(rego::Kind::String)) return json::OpaValueToJSON(v);
    // Skipping before the conversion is what saves the work: a large member that no mapping names
    // is never turned into JSON. A name the result lacks is simply absent from the new object.
    if (!names->contains(item.first.value.Str())) continue;
    TARQO_ASSIGN_OR_RETURN(json::Json val, json::OpaValueToJSON(item.second.value));
    members.emplace_back(item.first.value.Str(), std::move(val));
  }
  return json::Json(json::NewObject(std::move(members)));
}

// The segments of a "/" path: leading and trailing "/" dropped, empty
// segments inside kept ("rules/main" gives rules, main).
std::vector<std::string> pathSegments(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Both "" and "/" end up as an empty list, which queryPathReachable takes as the root.
  std::vector<std::string> out;
  if (path.empty()) return out;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    // When no slash is left, npos serves as the length and takes the rest. For "rules/main" the
    // first slash is at 5, giving "rules", then start becomes 6 and the rest is "main". For "a//b"
    // the middle segment is an empty text.
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// Whether one of the two paths starts with the other.
bool onOnePath(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Comparing only the shorter length keeps std::equal from reading past the end of b. An empty
  // list lies on one path with any other: {rules} and {rules, main} match, {rules, main} and
  // {rules, test} do not.
  size_t n = std::min(a.size(), b.size());
  return std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin());
}

// Appends the text terms of terms from `from` on, up to the first term that
// is no text.
void appendTexts(const std::vector<rego::Term>& terms, size_t from, std::vector<std::string>* out) {
  // Stopping at the first variable or other non-text term leaves a shorter prefix, which matches
  // more queries. A rule with a dynamic key is therefore taken as reachable for whatever follows
  // its fixed part.
  for (size_t i = from; i < terms.size() && terms[i].value.Is(rego::Kind::String); i++) {
    out->push_back(terms[i].value.Str());
  }
}

}  // namespace

bool queryPathReachable(std::string_view path, const std::map<std::string, opa::Bundle>& bundles) {
  const std::vector<std::string> query = pathSegments(path);
  // The root is taken as reachable without looking at the bundles.
  if (query.empty()) return true;
  for (const auto& [name, b] : bundles) {
    for (const auto& mf : b.modules) {
      std::vector<std::string> pkg;
      // Index 1 skips the leading data root of a package path, which query paths such as
      // "rules/main" do not contain.
      appendTexts(mf.parsed.package.path, 1, &pkg);
      // A package at or below the path.
      if (pkg.size() >= query.size() && onOnePath(pkg, query)) return true;
      // What passes here is a package strictly above the query, so only its rules can still
      // decide. A package off the path is skipped.
      if (!onOnePath(pkg, query)) continue;
      for (const rego::Rule& r : mf.parsed.rules) {
        if (r.head.ref.empty()) continue;
        const rego::Value& head = r.head.ref[0].value;
        if (!head.Is(rego::Kind::Var) && !head.Is(rego::Kind::String)) continue;
        std::vector<std::string> rule = pkg;
        rule.push_back(head.Str());
        // The full rule path is the package, the head name and the fixed texts after it. With
        // package rules and rule main, the query "rules/main/x" matches because {rules, main} is a
        // prefix of it, that is, the query reads into the rule's value.
        appendTexts(r.head.ref, 1, &rule);
        if (onOnePath(rule, query)) return true;
      }
    }
    // Data at the path, or a value above it that the path reads into.
    const rego::Value* v = &b.data;
    // Follows the query down the bundle's data. With data {"a": {"b": 1}}, "a/b" ends on a member
    // and is reachable, "a/x" finds no member and moves on to the next bundle, and "a/b/c" meets
    // the number 1 at i = 2 and counts as reading into it.
    for (size_t i = 0; i < query.size(); i++) {
      if (!v->Is(rego::Kind::Object)) {
        // The test on i leaves out a data root that is itself no object: no segment has been
        // matched yet at that point.
        if (i > 0) return true;
        break;
      }
      const rego::Term* member = v->Get(rego::Value::String(query[i]));
      if (member == nullptr) break;
      v = &member->value;
      if (i + 1 == query.size()) return true;
    }
  }
  return false;
}

// The checker keeps the bare manager pointer without owning it, so the manager must outlive every
// call on the checker.
ConfigChecker NewConfigChecker(opa::Manager* manager, std::vector<std::string> locations, std::string queryPath,
                               bool invert, std::string cacheDir) {
  ConfigChecker c;
  c.queryPath = std::move(queryPath);
  c.locations = std::move(locations);
  c.invert = invert;
  c.manager = manager;
  if (!cacheDir.empty()) {
    // On failure decisionMappingsDir stays empty, which makes both loading and saving return
    // early. The run goes on without this cache.
    std::string dir = cacheDir + "/decision-mappings";
    // Kept like the bundle cache: never reached, read or written through a link below the cache folder.
    if (auto root = opa::OpenCacheDir(dir, true); !root.ok()) {
      warn(Sprintf("Cannot create decision-mappings cache folder: %s. Disabling cache", root.error().Message()));
    } else {
      c.decisionMappingsDir = std::move(dir);
    }
  }
  return c;
}

Result<std::string> expandHome(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  // "~" and "~/x" are expanded, while "~name" would need a user lookup and is refused.
  if (path.size() > 1 && path[1] != '/') return Error::New("cannot expand user-specific home dir");
  const char* home = std::getenv("HOME");
  // An empty HOME is refused like a missing one: otherwise "~/.tarqo/cache" would turn into
  // "/.tarqo/cache" at the file system root.
  if (!home || !*home) return Error::New("$HOME is not defined");
  return std::string(home) + path.substr(1);
}

// Files are found by walking: a FIFO among them would block the run.
Result<json::Json> loadJSON(const std::string& path) {
  TARQO_ASSIGN_OR_RETURN(std::string text, ReadRegularFile(path));
  json::Decoder d(text);
  return d.Decode();
}

Result<json::Json> loadYAML(const std::string& path) {
  TARQO_ASSIGN_OR_RETURN(std::string text, ReadRegularFile(path));
  TARQO_ASSIGN_OR_RETURN(json::Json v, yaml::Parse(text));
  // As 64-bit floats, integers beyond 2^53 may be rounded: 9007199254740993 has no exact form.
  // JSON files don't go through this step.
  return json::detail::NumbersToFloat64(v);
}

Result<std::pair<json::Json, bool>> loadFile(const std::string& path) {
  // The suffix test is case-sensitive, so "A.JSON" is not picked up.
  if (endsWith(path, ".json")) {
    TARQO_ASSIGN_OR_RETURN(json::Json v, loadJSON(path));
    return std::pair{v, true};
  }
  if (endsWith(path, ".yaml") || endsWith(path, ".yml")) {
    TARQO_ASSIGN_OR_RETURN(json::Json v, loadYAML(path));
    return std::pair{v, true};
  }
  // Another extension is no error: the false flag tells collectConfigs to pass over the file
  // without a warning, even when it was named on the command line.
  return std::pair{json::Json(), false};
}

Result<std::vector<std::string>> ConfigChecker::collectConfigs(const std::string& location,
                                                               std::map<std::string, json::Json>* values) {
  std::vector<std::string> paths;
  // A failure below the location skips that entry; at the location it ends the run.
  auto failed = [&](const std::string& path, const Error& err) -> Error {
    // Only a path equal to the location yields a real error; the empty Error returned otherwise
    // tells walk to carry on with the next entry.
    if (path == location) return Errorf("error reading path %s: %w", path, err);
    warn(Sprintf("Cannot read %s: %s. Skipping.", path, err.Message()));
    return {};
  };
  std::function<Error(const std::string&)> walk = [&](const std::string& path) -> Error {
    // Under lstat a link to a directory is not a directory, so a cycle of links below the location
    // can't make the walk recurse without end.
    struct stat st;
    // The named location may be a link; links below it are not followed into directories.
    int rc = path == location ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return failed(path, Errorf("lstat %s: %s", path, ErrnoText(errno)));
    if (S_ISDIR(st.st_mode)) {
      auto names = ReadDirNames(path);
      if (!names.ok()) return failed(path, names.error());
      if (afterList) afterList(path);
      for (const std::string& n : *names) {
        if (Error err = walk(CleanPath(path + "/" + n))) return err;
      }
      return {};
    }
    auto loaded = loadFile(path);
    if (!loaded.ok()) return failed(path, loaded.error());
    if (loaded->second) {
      (*values)[path] = loaded->first;
      paths.push_back(path);
    }
    return {};
  };
  if (Error err = walk(location)) return err;
  // Sorting makes the report order independent of the order in which the directory lists its
  // names.
  std::sort(paths.begin(), paths.end());
  return paths;
}

Result<std::pair<std::vector<Report>, bool>> ConfigChecker::Run(const Context& ctx, bool dryRun) {
  std::vector<std::string> files;
  std::map<std::string, json::Json> values;
  for (const std::string& location : locations) {
    TARQO_ASSIGN_OR_RETURN(std::vector<std::string> found, collectConfigs(location, &values));
    // Locations keep their command-line order and duplicates stay: for "dir dir/a.json" the file
    // is evaluated and reported twice, from one entry in values.
    files.insert(files.end(), found.begin(), found.end());
  }
  TARQO_ASSIGN_OR_RETURN(opa::DiscoveryConfig discovery, opa::Discover(ctx, *manager, queryPath));
  TARQO_ASSIGN_OR_RETURN(auto bundles, discovery.GetBundles(ctx));
  // The path given by the caller wins, then the default decision of the discovery configuration,
  // then "rules/main". Only the first of these is checked for reachability below.
  std::string path = queryPath;
  if (path.empty()) path = discovery.config.defaultDecision.value_or("");
  if (path.empty()) path = "rules/main";
  // A path that was asked for and leads nowhere would pass every file.
  if (!queryPath.empty() && !queryPathReachable(queryPath, bundles)) {
    return Errorf("query path %q (--path) reaches no package, rule or data of the system's bundles", queryPath);
  }

  std::vector<Report> reports;
  // Cleared so that a second Run on the same checker does not report the files of the first.
  invalidFiles.clear();
  // Shared by both modes; a null logger means that no decision is recorded.
  auto evaluate = [&](opa::DecisionLogger* logger) -> Error {
    TARQO_ASSIGN_OR_RETURN(opa::EvalFunc eval, manager->Query(ctx, path, bundles));
    for (const std::string& file : files) {
      opa::Decision d = eval(json::AST(values[file]));
      // A decision that can't be logged only draws a warning, and the file still gets its verdict.
      if (logger && logger->Log(ctx, d)) warn(Sprintf("cannot log decision for file %s", file));
      // An error here, such as mappings that can't be obtained, ends the whole run before
      // onReports is called. A policy that failed on one file is different: it comes back as an
      // ERROR status and the loop goes on.
      TARQO_ASSIGN_OR_RETURN(auto verdict, convertResult(ctx, d));
      if (!verdict.second) invalidFiles.push_back(file);
      reports.push_back({file, std::move(verdict.first)});
    }
    if (onReports) onReports(reports);
    return {};
  };
  if (dryRun) {
    if (Error err = evaluate(nullptr)) return err;
  } else {
    // The evaluation runs inside LogDecisions, so an error returned from here may follow a report
    // that was already printed.
    Error err = manager->LogDecisions(
        ctx, [&](opa::DecisionLogger& logger) { return evaluate(&logger); }, discovery.config.decisionLogs);
    if (err) return err;
  }
  return std::pair{std::move(reports), invalidFiles.empty()};
}

Result<std::pair<std::vector<FileStatus>, bool>> ConfigChecker::convertResult(const Context& ctx,
                                                                             const opa::Decision& d) {
  using Statuses = std::vector<FileStatus>;
  // A failed evaluation makes the file invalid whatever invert says.
  if (d.error) return std::pair{Statuses{{"ERROR", Sprintf("error checking config: %v", d.error)}}, false};
  // Starting from true makes an undefined or null result and an empty list pass, or fail when
  // invert is set.
  bool verdict = true;
  if (d.results) {
    // An object result is read through the decision mappings, which look at
    // "outcome" and the members they name only: the rest is not converted.
    std::optional<decisions::RuleMappings> mappings;
    json::Json result;
    // Only object results need mappings, so a policy answering with a boolean or a list works
    // without any lookup of the system. The object branch further down dereferences mappings and
    // relies on their being set here.
    if (d.results->Is(rego::Kind::Object)) {
      TARQO_ASSIGN_OR_RETURN(mappings, getRuleMappings(ctx, d.path));
      TARQO_ASSIGN_OR_RETURN(result, mappedResult(*d.results, *mappings));
    } else {
      TARQO_ASSIGN_OR_RETURN(result, json::OpaValueToJSON(*d.results));
    }
    if (result.IsArray() && result.AsArray().Len() > 0) {
      json::Array list = result.AsArray();
      Statuses failures;
      for (int64_t i = 0; i < list.Len(); i++) {
        json::Json e = list.Value(i);
        // A tuple such as ["too open", {...}] is reduced to its first element, so its message is
        // "too open".
        if (e.IsArray() && e.AsArray().Len() > 0) e = e.AsArray().Value(0);
        if (e.IsBool()) {
          verdict = e.BoolValue();
          // A boolean equal to invert is a failing one and ends the scan, so later elements add no
          // messages. With invert off, [[false, "x"], "y"] stops at false and gives one FAIL
          // without text.
          if (verdict == invert) break;
        } else {
          failures.push_back({"FAIL", textForm(e)});
        }
      }
      // Messages win over any boolean in the list and ignore invert: ["m1", ["m2", 7]] gives two
      // FAIL lines, m1 and m2.
      if (!failures.empty()) return std::pair{std::move(failures), false};
    } else if (result.IsBool()) {
      verdict = result.BoolValue();
    } else if (result.IsObject()) {
      // The decision is put in the form of a log entry because LogEntryToDecision applies the
      // mappings to such entries.
      analysis::LogEntry entry;
      entry.Path = d.path;
      entry.Query = d.query;
      // The input is converted back only when a mapping can read it: it is the costliest part of the entry.
      if (d.input && readsInput(*mappings)) {
        TARQO_ASSIGN_OR_RETURN(entry.Input, json::OpaValueToJSON(*d.input));
      }
      entry.Result = result;
      analysis::Decision decision = decisions::LogEntryToDecision(&*mappings, entry);
      if (decision.Allowed && !decision.Allowed->Error.empty()) {
        return std::pair{Statuses{{"ERROR", decision.Allowed->Error}}, false};
      }
      // Without an allowed value there is no verdict to judge by; the file is shown as UNKNOWN but
      // counts as valid and does not fail the run.
      if (!decision.Allowed || !decision.Allowed->Value) return std::pair{Statuses{{"UNKNOWN", ""}}, true};
      bool allowed = *decision.Allowed->Value;
      // The flag comes from the mapped value alone: invert has no effect on object results.
      return std::pair{convertReason(decision.Reason, decision.Allowed), allowed};
    }
  }
  // With invert off, true passes and false fails; with invert on, true fails and false passes.
  if (verdict != invert) return std::pair{Statuses{{"PASS", ""}}, true};
  return std::pair{Statuses{{"FAIL", ""}}, false};
}

std::vector<FileStatus> convertReason(const std::optional<analysis::ReasonValue>& reason,
                                      const std::optional<analysis::AllowedValue>& allowed) {
  std::vector<FileStatus> out;
  if (reason && reason->Error.empty() && reason->OriginalValue.IsObject()) {
    json::Object obj = reason->OriginalValue.AsObject();
    // Each named member becomes the status of its own lines: {"enforced": ["a", "b"], "monitored":
    // "c"} gives enforced a, enforced b and monitored c.
    for (const std::string& name : obj.Names()) {
      if (name.empty()) continue;
      for (std::string& text : reasonStrings(obj.Value(name))) out.push_back({name, std::move(text)});
    }
    // An object without any text, such as {"enforced": []}, falls through to the plain PASS or
    // FAIL line, so a file is never left without a status.
    if (!out.empty()) return out;
  }
  bool ok = allowed && allowed->Value.value_or(false);
  std::string message;
  // An error in the reason only changes the message; PASS or FAIL still follows from allowed.
  if (reason) message = reason->Error.empty() ? reason->Value : "ERROR: " + reason->Error;
  out.push_back({ok ? "PASS" : "FAIL", std::move(message)});
  return out;
}

std::vector<std::string> reasonStrings(const json::Json& v) {
  if (v.IsAbsent() || v.IsNull()) return {};
  if (v.IsArray()) {
    std::vector<std::string> out;
    json::Array list = v.AsArray();
    for (int64_t i = 0; i < list.Len(); i++) {
      // The recursion flattens nested lists and drops nulls at every depth: ["a", ["b", null], 3]
      // gives a, b and 3.
      for (std::string& s : reasonStrings(list.Value(i))) out.push_back(std::move(s));
    }
    return out;
  }
  return {textForm(v)};
}

Result<decisions::RuleMappings> ConfigChecker::getRuleMappings(const Context& ctx, const std::string& path) {
  // Once set, the mappings are returned whatever path is passed. That fits Run, which queries one
  // path; using one checker for several paths would need a store per path.
  if (ruleMappings) return *ruleMappings;
  // A readable cache file is used without asking the service whether the mappings have changed.
  TARQO_ASSIGN_OR_RETURN(std::optional<systems::DecisionMappings> mappings, loadDecisionMappingsFromCache());
  if (!mappings) {
    if (manager->Offline) {
      return Error::New("Decision mappings are not present in cache and cannot be retrieved in offline mode");
    }
    TARQO_ASSIGN_OR_RETURN(std::string id, manager->GetSystemID());
    TARQO_ASSIGN_OR_RETURN(systems::SystemConfig system, manager->GetSystem(ctx));
    mappings = system.SystemParameters.DecisionMappings;
    saveDecisionMappingsFromCache(id, system);
  }
  // The entry for the exact path goes before the general one. With neither, m stays
  // default-constructed and is remembered like any other.
  auto it = mappings->find(path);
  if (it == mappings->end()) it = mappings->find("");
  decisions::RuleMappings m;
  if (it != mappings->end()) m = decisions::NewRuleMappings(it->second.Allowed, it->second.Reason, it->second.Columns);
  ruleMappings = m;
  return m;
}

Result<std::optional<systems::DecisionMappings>> ConfigChecker::loadDecisionMappingsFromCache() {
  if (decisionMappingsDir.empty()) return std::optional<systems::DecisionMappings>();
  TARQO_ASSIGN_OR_RETURN(std::string id, manager->GetSystemID());
  // The id becomes part of a file name, so one with a separator in it could lead out of the cache
  // folder.
  if (!safeFileName(id)) {
    warn(Sprintf("system id %q cannot name a decision-mappings cache file. Ignoring the cache", id));
    return std::optional<systems::DecisionMappings>();
  }
  const std::string name = id + ".json";
  const std::string file = decisionMappingsDir + "/" + name;
  // A link, at the folder or the file, is unreadable: never followed.
  auto root = opa::OpenCacheDir(decisionMappingsDir, false);
  struct stat st;
  // A missing file is the normal first run and stays silent, whereas other failures warn below.
  // errno is only meaningful because it is read right after fstatat failed.
  if (root.ok() && ::fstatat(root->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    return std::optional<systems::DecisionMappings>();
  }
  // Reading through the directory handle ties the file to the folder just opened; the full path is
  // passed along as well. A folder that could not be opened ends in the same warning as an
  // unreadable file.
  auto text = root.ok() ? ReadRegularFileAt(root->fd(), name, file) : Result<std::string>(root.error());
  if (!text.ok()) {
    warn(Sprintf("cannot read decision-mappings cache file %s. Ignoring", file));
    return std::optional<systems::DecisionMappings>();
  }
  cachedMapping cached;
  json::DecodeOptions opts;
  opts.useNumber = true;
  if (Error err = json::Unmarshal(std::string_view(*text), &cached, opts)) {
    warn(Sprintf("invalid decision-mappings cache file %s: %s. Ignoring", file,
                 json::MismatchInWords(err, "the file").Message()));
    return std::optional<systems::DecisionMappings>();
  }
  return std::optional<systems::DecisionMappings>(std::move(cached.DecisionMappings));
}

void ConfigChecker::saveDecisionMappingsFromCache(const std::string& id, const systems::SystemConfig& system) {
  if (decisionMappingsDir.empty()) return;
  // The file is the one the next run for this system reads: named by the
  // id asked for, whatever the answer says.
  if (!safeFileName(id)) {
    warn(Sprintf("system id %q cannot name a decision-mappings cache file. Ignoring the cache", id));
    return;
  }
  // The metadata is stored beside the mappings, but loading hands back the mappings only.
  cachedMapping cached{system.Metadata, system.SystemParameters.DecisionMappings};
  auto text = json::Encode(cached);
  if (!text.ok()) {
    warn("cannot encode decision mappings. This should never happen");
    return;
  }
  // Whole or not at all, also for another run reading it meanwhile; a link there is replaced.
  const std::string name = id + ".json";
  auto root = opa::OpenCacheDir(decisionMappingsDir, false);
  Error err = root.ok() ? opa::PutCacheFile(*root, root->fd(), name, *text, 0640, decisionMappingsDir + "/" + name)
                        : root.error();
  // Failing to save does not fail the run: the mappings are already in memory, and a later run can
  // fetch them again.
  if (err) warn(Sprintf("cannot save decision mappings to cache: %s", err.Message()));
}

void printReports(const std::string& output, const std::vector<Report>& reports) {
  if (output == "json" || output == "yaml") {
    // With no reports, or if encoding fails, the document is null, so the output remains valid
    // JSON or YAML.
    std::string text = reports.empty() ? "null" : json::Encode(reports).value_or("null");
    if (output == "json") {
      cmdutil::PrintJSONDocument(text);
      return;
    }
    // YAML is derived from the JSON text, so both formats carry the same fields, including the
    // omission of empty messages.
    auto doc = json::DecodeText(text);
    cmdutil::PrintDocument(cmdutil::MarshalYAML(doc.ok() ? *doc : json::Null()));
    return;
  }
  auto w = cmdutil::NewTabwriter();
  cmdutil::WriteTabRow(*w, {"FILE", "STATUS", "MESSAGE"});
  std::map<std::string, int> counts;
  for (const Report& r : reports) {
    for (const FileStatus& s : r.Results) {
      cmdutil::WriteTabRow(*w, {r.File, s.Status, s.Message});
      // Lines are counted, not files: a file with three failure messages adds 3 to FAIL.
      counts[s.Status]++;
    }
  }
  // The table is flushed before the summary is written, since column widths are only known once
  // all rows are in.
  w->Flush();
  if (counts.empty()) {
    std::cout << std::flush;
    return;
  }
  std::string line;
  // PASS is put first and the rest follow in the map's sorted order, for example "3 PASS, 1 ERROR,
  // 2 FAIL".
  if (auto pass = counts.find("PASS"); pass != counts.end()) line = Sprintf("%d PASS", pass->second);
  for (const auto& [status, n] : counts) {
    if (status == "PASS") continue;
    if (!line.empty()) line += ", ";
    line += Sprintf("%d %s", n, status);
  }
  std::cout << "\n" << line << "\n" << std::flush;
}

std::unique_ptr<cmdline::Command> Cmd() {
  // Shared ownership keeps the parameters alive after Cmd returns: the flags write through
  // pointers into them and the Run callback holds a copy of the pointer.
  auto p = std::make_shared<vetCommandParams>();
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "vet path1 path2";
  c->Short = "Vet all configs in given locations";
  c->Long =
      "Validate all config files in given locations with configured Tarqo Orrim system policies.\n\n"
      "vet command accepts list of space separated files and folders in the command line.\n"
      "It collects all JSON and YAML configs from that list and validates them by querying\n"
      "some system rule with config passed in input object. Command uses default rule\n"
      "obtained from the discovery bundle config for validation but this can be overridden with -p flag.\n"
      "In addition to the printed report, rule outcome can be found in decision logs.\n\n"
      "Validation rule response must be in one of the following formats:\n"
      "* object (JSON document). System decision mappings are used to extract \"allowed\" and \"reason\" fields.\n"
      "  OPA config must have \"system-id\" label and proper \"tarqo\" service configured with valid auth token.\n"
      "* boolean (true/false) - true means the config is valid, false otherwise.\n"
      "  -i command line flags inverts this logic.\n"
      "* list of string error messages. Non-empty list means the config is not valid.\n"
      "* list of tuples [message, objects...]. First tuple element used as as an error message.\n"
      "  Remaining information will be available in the decision logs.\n"
      "* [boolean, objects...] tuple. First element is used to identify if the config is valid or not.\n"
      "  Remaining information can be seen in the decision logs.\n"
      "  Boolean flag interpretation is subject to the -i flag.\n"
      "* null/undefined result means the config is valid (or invalid if the -i flag is specified).\n\n"
      "opa-conf.yaml file must be present in the current directory or at location specified by the --opaconfig\n"
      "flag (full path with file name)\n";
  c->Example = "  > tarqo vet -p rules/main -i file1.json file2.yaml directory";
  // The defaults for the configuration file and the cache folder also stand in vetCommandParams,
  // so a change has to be made in both places.
  c->Flags().String(&p->configFile, "opaconfig", "c", "opa-conf.yaml", "OPA config file name");
  c->Flags().Bool(&p->offline, "offline", "", false, "offline mode");
  c->Flags().Bool(&p->dryRun, "dry-run", "", false, "validate configs without producing decision logs");
  c->Flags().String(&p->cacheDir, "cache", "", "~/.tarqo/cache",
                    "bundles cache location. Empty string value disables cache");
  c->Flags().Bool(&p->invert, "invert", "i", false,
                  "assume true/null/undefined rule result as INVALID. Useful when such a result indicates the "
                  "presence of violations");
  c->Flags().String(&p->queryPath, "path", "p", "", "override default query path");
  cmdutil::AddOutputFlag(*c);
  c->Run = [p](cmdline::Command& cmd, const cmdline::Args& args) -> Error {
    if (args.empty()) return Error::New("nothing to check");
    // The default holds a literal "~" that no shell has expanded. An empty value passes through
    // unchanged and turns the cache off.
    TARQO_ASSIGN_OR_RETURN(std::string cacheDir, expandHome(p->cacheDir));
    // Offline there is no other source for the bundles, so an empty cache setting is refused
    // before the runtime is built.
    if (p->offline && cacheDir.empty()) return Error::New("bundle caching is required for offline mode");
    TARQO_ASSIGN_OR_RETURN(std::string configFile, expandHome(p->configFile));
    agent::RuntimeParams params;
    params.configFile = configFile;
    TARQO_ASSIGN_OR_RETURN(std::unique_ptr<agent::Runtime> runtime, agent::NewRuntime(params));

    agent::logging::Default().Discard();
    std::unique_ptr<opa::Manager> manager = opa::NewManager(std::move(runtime), p->offline, cacheDir);
    // The manager is declared before the checker and so destroyed after it, which the checker's
    // bare pointer needs.
    ConfigChecker checker = NewConfigChecker(manager.get(), args, p->queryPath, p->invert, cacheDir);
    // The report comes before the decision logs are uploaded.
    checker.onReports = [](const std::vector<Report>& reports) {
      printReports(cmdutil::OutputFlag().String(), reports);
    };
    TARQO_ASSIGN_OR_RETURN(auto result, checker.Run(cmd.Context(), p->dryRun));
    if (!result.second) {
      // A file reached from two locations is named once; names are shown escaped.
      std::string names;
      std::set<std::string> named;
      for (const std::string& file : checker.invalidFiles) {
        if (!named.insert(file).second) continue;
        names += (names.empty() ? "" : ", ") + EscapeTerminal(file);
      }
      // Returned as an error so that the command fails even though evaluation itself went well and
      // the report is out.
      return Errorf("some of the input files were not valid: %s", names);
    }
    return {};
  };
  return c;
}

}  // namespace tarqo::vet
