// The project of a link: the upward search for ".tarqo/config", the project
// file's record, and the accessors through which every link command reads
// the project from the process-wide configuration store (the project keys
// are merged over the user configuration; TARQO_<KEY> overrides both, and
// "projectRoot", set at load time, wins over everything).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "json/record_decl.h"
#include "utils/ferrors/result.h"

namespace tarqo::link::config {

// One promotion target.
struct TargetSystem {
  std::string Name;
  std::string SystemId;
  std::string DefaultSource;  // where bundles taken from this target go by default
};
TARQO_JSON_DECLARE_FIELDS(TargetSystem);

// The project file, ".tarqo/config".
struct ConfigFile {
  std::string ConfigVersion;
  std::string Name;
  std::string System;
  std::string Kind;           // short system type name
  std::string ProjectFormat;  // "rego" or "yaml"
  std::string PolicyPath;     // relative to the project root
  std::vector<std::string> LogColumns;
  std::vector<TargetSystem> Targets;
  std::string DefaultTarget;
};
TARQO_JSON_DECLARE_FIELDS(ConfigFile);

// Searches from the working directory upwards for a ".tarqo/config" that is
// a regular file and merges it into the store, setting "projectRoot". A
// ".tarqo" without one is passed over. The home directory (whose
// ".tarqo/config" is the user configuration) and everything above it are
// never searched: "could not find root project directory..." when no project
// is found. The policy path must be relative and stay inside the project
// (CheckPolicyPath).
Error LoadLinkConfig();
// Whether dir is the home directory, which is never a project.
bool IsHomeDir(const std::string& dir);

// The policy path check of a project at root: "invalid policyPath %q: must
// be a relative path inside the project" for an absolute path or one that
// climbs out; "invalid policyPath %q: %s leads to %s, outside the project %s"
// when the path, its "src" or its "bundle" (as far as they exist) really lie
// outside root's real location once symbolic links are resolved.
Error CheckPolicyPath(const std::string& root, const std::string& policyPath);

// A project key as text.
std::string Get(const std::string& key);

std::string GetAuthorizationPath();  // projectRoot/policyPath
std::string GetSrcPath();            // .../src
std::string GetBundlePath();         // .../bundle
std::string GetBuildTarget();        // projectRoot/.tarqo/rego
// The sources for the "rego" format, else the build target.
std::string GetRegoPath();

// The project's decision-log columns ("logColumns"); none when undecodable.
std::vector<std::string> GetLogColumns();

// Targets by name; a later entry of a name wins; an undecodable key gives none.
std::map<std::string, TargetSystem> GetPromotionTargets();
// The default target of a source target, or of the project's own system
// when the source is empty.
Result<std::string> GetDefaultTarget(const std::string& source);

// The project keys as the project file's JSON.
Result<std::string> MarshalConfig();

// The type of the project's system on the service, e.g. "template.envoy:2.1".
Result<std::string> FullyQualifiedSystemType();
// The raw "result" of the system, and of its system type.
Result<std::string> GetSystemSettings();
Result<std::string> GetSystemTypeSettings();

}  // namespace tarqo::link::config
