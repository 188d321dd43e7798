/*
 * Finds the project that the working directory belongs to and answers questions about it from the
 * process-wide store. LoadLinkConfig has to run first: it merges the project file into the store
 * and sets "projectRoot", on which the path accessors build. It also checks the policy path, so
 * that folders replaced later lie inside the project. The accessors read the store afresh on each
 * call and keep no copy. The last group of functions asks the service about the system named in
 * the project, each call making a new request.
 */
#include "services/tarqo-cli/cmd/link/config/config.h"

#include <sys/stat.h>

#include "json/mismatch.h"
#include "json/record.h"
#include "jsonquery/jsonquery.h"
#include "services/tarqo-cli/api/client.h"
#include "services/tarqo-cli/cmd/configure/configure.h"
#include "utils/ferrors/ferrors.h"
#include "utils/fsops.h"
#include "utils/osfile.h"
#include "utils/paths.h"
#include "utils/sprintf.h"

namespace tarqo::link::config {

TARQO_JSON_DEFINE_FIELDS(TargetSystem,
                         {"name", &T::Name},
                         {"systemId", &T::SystemId},
                         {"defaultSource", &T::DefaultSource});

// "version" is written even when empty, while the other keys are left out if they have no value.
// The key for Kind is "projectType", so the two names have to be kept apart when editing.
TARQO_JSON_DEFINE_FIELDS(ConfigFile,
                         {"version", &T::ConfigVersion},
                         {"name", &T::Name, json::OmitEmpty},
                         {"system", &T::System, json::OmitEmpty},
                         {"projectType", &T::Kind, json::OmitEmpty},
                         {"projectFormat", &T::ProjectFormat, json::OmitEmpty},
                         {"policyPath", &T::PolicyPath, json::OmitEmpty},
                         {"logColumns", &T::LogColumns, json::OmitEmpty},
                         {"targets", &T::Targets, json::OmitEmpty},
                         {"defaultTarget", &T::DefaultTarget, json::OmitEmpty});

std::string Get(const std::string& key) { return configure::Store().GetString(key); }

// Checks the text of the path first and the real location second. The first test catches what is
// visible in the path itself, the second what only symbolic links reveal. An empty path passes the
// first test and stands for the project root.
Error CheckPolicyPath(const std::string& root, const std::string& policyPath) {
  std::string clean = CleanPath(policyPath);
  // Cleaning comes first so that a climb hidden in the middle shows at the front: "a/../../b"
  // becomes "../b" and is refused. The slash in "../" matters, since a folder called "..data" is a
  // valid name inside the project.
  if ((!policyPath.empty() && policyPath[0] == '/') || clean == ".." || clean.rfind("../", 0) == 0) {
    return Errorf("invalid policyPath %q: must be a relative path inside the project", policyPath);
  }
  // The folders the link commands replace and fill, with the links on the
  // way resolved: a link (a cloned repository can carry one) must not take
  // them out of the project.
  for (const std::string& rel : {clean, fsops::Join(clean, "src"), fsops::Join(clean, "bundle")}) {
    ResolvedPath where = ResolveBelow(root, rel);
    if (!where.inside) {
      return Errorf("invalid policyPath %q: %s leads to %s, outside the project %s", policyPath, rel, where.real,
                    where.realRoot);
    }
  }
  return {};
}

namespace {

// Whether the path names a regular file (following symbolic links).
bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether two paths name the same directory: by name, or by identity when
// one of them reaches it through a symbolic link.
bool SameDir(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat sa, sb;
  // Device and inode together identify a directory, since an inode number alone can repeat on
  // another file system. If either path cannot be examined, the two count as different.
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

// If the home directory cannot be determined, the answer is false.
bool IsHomeDir(const std::string& dir) {
  auto home = fsops::UserHomeDir();
  return home.ok() && SameDir(dir, CleanPath(*home));
}

Error LoadLinkConfig() {
  confstore::Store& store = configure::Store();
  // The file is called just "config", with no extension to tell its format, so the type is set
  // explicitly.
  store.SetConfigType("yaml");
  auto wd = fsops::Getwd();
  if (!wd.ok()) return Errorf("could not get the current working directory: %w", wd.error());
  auto home = fsops::UserHomeDir();
  if (!home.ok()) return Errorf("could not get the home directory: %w", home.error());
  std::string homeDir = CleanPath(*home);
  std::string dir = *wd;
  // The home directory is never a project (its .tarqo/config is the user
  // configuration), and the search never climbs into it or above it. A
  // .tarqo without a config file is passed over.
  while (!SameDir(dir, homeDir)) {
    std::string file = fsops::Join(fsops::Join(dir, ".tarqo"), "config");
    if (IsRegularFile(file)) {
      // The nearest project file ends the search. If it cannot be merged or its policy path is
      // refused, the error is returned and no folder further up is tried.
      store.Set("projectRoot", dir);
      store.SetConfigFile(file);
      if (Error err = store.MergeInConfig(); err && !As<confstore::ConfigFileNotFoundError>(err)) {
        return Errorf("could not merge in Tarqo Link config: %w", err);
      }
      configure::WarnAboutRepeatedKeys();
      // The check has to follow the merge, because policyPath is read from the merged store.
      return CheckPolicyPath(dir, Get("policyPath"));
    }
    std::string parent = fsops::Dir(dir);
    // The root directory is its own parent, so this ends the search when the working directory is
    // not below home. From /work/app/src the folders tried are /work/app/src, /work/app, /work and
    // /.
    if (parent == dir) break;
    dir = parent;
  }
  return Error::New(
      "could not find root project directory: if you have not initialized a project yet, run 'tarqo link init'");
}

// With projectRoot "/work/app" and policyPath "policy", the sources are in /work/app/policy/src
// and the bundle in /work/app/policy/bundle, while the build target is /work/app/.tarqo/rego and
// does not depend on policyPath.
std::string GetAuthorizationPath() { return fsops::Join(Get("projectRoot"), Get("policyPath")); }
std::string GetSrcPath() { return fsops::Join(GetAuthorizationPath(), "src"); }
std::string GetBundlePath() { return fsops::Join(GetAuthorizationPath(), "bundle"); }
std::string GetBuildTarget() { return fsops::Join(fsops::Join(Get("projectRoot"), ".tarqo"), "rego"); }
std::string GetRegoPath() { return Get("projectFormat") == "rego" ? GetSrcPath() : GetBuildTarget(); }

std::vector<std::string> GetLogColumns() {
  std::vector<std::string> out;
  // A true result is an error. Clearing the list drops columns that may have been decoded before
  // the failure.
  if (configure::Store().UnmarshalKey("logColumns", &out)) out.clear();
  return out;
}

std::map<std::string, TargetSystem> GetPromotionTargets() {
  std::vector<TargetSystem> list;
  std::map<std::string, TargetSystem> out;
  if (configure::Store().UnmarshalKey("targets", &list)) return out;
  // The move happens only in the assignment, after t.Name has been used to find or create the
  // entry, so the key is intact.
  for (TargetSystem& t : list) out[t.Name] = std::move(t);
  return out;
}

// Returns a target's name, not its system id. The name is not looked up here, so a default that
// names no configured target is reported by PromoteBundle.
Result<std::string> GetDefaultTarget(const std::string& source) {
  if (!source.empty()) {
    auto targets = GetPromotionTargets();
    auto it = targets.find(source);
    if (it == targets.end()) {
      return Errorf("unknown source %q - add %q to your project configuration as a target before trying again", source,
                    source);
    }
    if (it->second.DefaultSource.empty()) return Errorf("no default target defined for the source %q", source);
    return it->second.DefaultSource;
  }
  std::string target = Get("defaultTarget");
  if (target.empty()) return Error::New("no default target defined for the base system");
  return target;
}

// Passing through ConfigFile acts as a filter: the store also holds the user configuration, and
// only the project keys declared there reach the output.
Result<std::string> MarshalConfig() {
  ConfigFile cfg;
  if (Error err = configure::Store().Unmarshal(&cfg)) {
    return Errorf("could not unmarshal config: %w", json::MismatchInWords(err, "the configuration"));
  }
  auto text = json::Encode(cfg);
  if (!text.ok()) return Errorf("could not marshal config: %w", text.error());
  return *text;
}

namespace {

Result<std::string> SystemBody() {
  auto body = api::GlobalClient().GetSystem(Get("system"), false);
  if (!body.ok()) return Errorf("getting system: %w", body.error());
  return *body;
}

}  // namespace

Result<std::string> FullyQualifiedSystemType() {
  TARQO_ASSIGN_OR_RETURN(std::string body, SystemBody());
  jsonquery::Result type = jsonquery::Get(body, "result.type");
  // A missing type, one that is not a string and an empty one all give the same error, so callers
  // never receive an empty type.
  if (type.type != jsonquery::Type::String || type.str.empty()) {
    return Errorf("could not get system type for system %q", Get("system"));
  }
  return type.str;
}

Result<std::string> GetSystemSettings() {
  TARQO_ASSIGN_OR_RETURN(std::string body, SystemBody());
  // The text is returned as raw JSON, not decoded. An answer without "result" gives an empty
  // string and no error, so callers have to allow for that.
  auto raw = jsonquery::RawAt(body, "result");
  return raw ? std::string(*raw) : std::string();
}

// Needs two requests: the first learns the type of the project's system, the second fetches that
// type's settings.
Result<std::string> GetSystemTypeSettings() {
  TARQO_ASSIGN_OR_RETURN(std::string type, FullyQualifiedSystemType());
  auto body = api::GlobalClient().GetSystemTypes(type);
  if (!body.ok()) return Errorf("getting system type: %w", body.error());
  auto raw = jsonquery::RawAt(*body, "result");
  return raw ? std::string(*raw) : std::string();
}

}  // namespace tarqo::link::config
