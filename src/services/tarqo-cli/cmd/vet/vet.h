// `tarqo vet`: configuration files (JSON and YAML) checked against the
// policies of a system in a local agent runtime, the way one of the
// system's agents would decide. It runs without a login: the services and
// credentials come from the agent configuration file.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apis/meta/v1/meta.h"
#include "apis/systems/v1/systems.h"
#include "cmdline/command.h"
#include "decisions/decisions.h"
#include "json/record.h"
#include "services/tarqo-cli/api/opa/opa.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"

namespace tarqo::vet {

std::unique_ptr<cmdline::Command> Cmd();

struct vetCommandParams {
  std::string configFile = "opa-conf.yaml";
  std::string queryPath;
  bool offline = false;
  bool invert = false;
  std::string cacheDir = "~/.tarqo/cache";
  bool dryRun = false;
};

// One line of a verdict: "PASS", "FAIL", "ERROR", "UNKNOWN", or the name of
// a member of an object reason.
struct FileStatus {
  std::string Status;
  std::string Message;
};
TARQO_JSON_FIELDS(FileStatus, {"status", &T::Status}, {"message", &T::Message, json::OmitEmpty});

// The verdict of one file.
struct Report {
  std::string File;
  std::vector<FileStatus> Results;
};
TARQO_JSON_FIELDS(Report, {"file", &T::File}, {"results", &T::Results});

// The decision-mapping cache file of a system.
struct cachedMapping {
  std::optional<apis::meta::v1::ObjectMeta> Metadata;
  apis::systems::v1::DecisionMappings DecisionMappings;
};
TARQO_JSON_FIELDS(cachedMapping,
                  {"metadata", &T::Metadata, json::OmitEmpty},
                  {"decision_mappings", &T::DecisionMappings, json::OmitEmpty});

class ConfigChecker {
 public:
  // Every report, and whether every file was valid (the others are listed
  // in invalidFiles). A query path given to the checker that reaches no
  // package, rule or data of the bundles fails the run before any file is
  // evaluated.
  Result<std::pair<std::vector<Report>, bool>> Run(const Context& ctx, bool dryRun);

  // The sorted paths of the JSON and YAML files at or below location, their
  // values put into values.
  Result<std::vector<std::string>> collectConfigs(const std::string& location,
                                                  std::map<std::string, json::Json>* values);
  // The statuses of one decision and whether the file is valid.
  Result<std::pair<std::vector<FileStatus>, bool>> convertResult(const Context& ctx, const opa::Decision& d);
  Result<decisions::RuleMappings> getRuleMappings(const Context& ctx, const std::string& path);
  Result<std::optional<apis::systems::v1::DecisionMappings>> loadDecisionMappingsFromCache();
  // Writes the mappings of the system asked for as id.
  void saveDecisionMappingsFromCache(const std::string& id, const apis::systems::v1::SystemConfig& system);

  std::string queryPath;
  std::vector<std::string> locations;
  bool invert = false;
  opa::Manager* manager = nullptr;
  std::optional<decisions::RuleMappings> ruleMappings;
  // Empty: the decision-mapping cache is off.
  std::string decisionMappingsDir;
  // The files found not valid by Run, in report order.
  std::vector<std::string> invalidFiles;
  // Called with each directory after its names were read (tests).
  std::function<void(const std::string& dir)> afterList;
  // Called with the reports once every file is evaluated, before the
  // decisions still held are sent (which may take long): the command prints
  // its report there.
  std::function<void(const std::vector<Report>&)> onReports;
};

ConfigChecker NewConfigChecker(opa::Manager* manager, std::vector<std::string> locations, std::string queryPath,
                               bool invert, std::string cacheDir);

// A file's value: (value, supported extension). ".json": its first JSON
// value, numbers as written; ".yaml", ".yml": its first YAML document,
// numbers as floating-point values; other files are not read.
Result<std::pair<json::Json, bool>> loadFile(const std::string& path);
Result<json::Json> loadJSON(const std::string& path);
Result<json::Json> loadYAML(const std::string& path);

std::vector<FileStatus> convertReason(const std::optional<apis::analysis::v1::ReasonValue>& reason,
                                      const std::optional<apis::analysis::v1::AllowedValue>& allowed);
// Texts of a value: none for none, the texts of a list's elements, a text
// itself, else the value's JSON text.
std::vector<std::string> reasonStrings(const json::Json& v);

// Whether anything of the bundles lies at, above or below the "/" path: a
// package at or below it, a rule at, above (the path reads into the rule's
// value) or below it, or data at it or above it.
bool queryPathReachable(std::string_view path, const std::map<std::string, opa::Bundle>& bundles);

// A leading "~" as the home directory ("~" followed by anything but "/" is refused).
Result<std::string> expandHome(const std::string& path);

// The reports as "json", "yaml" or a table with its summary line.
void printReports(const std::string& output, const std::vector<Report>& reports);

}  // namespace tarqo::vet
