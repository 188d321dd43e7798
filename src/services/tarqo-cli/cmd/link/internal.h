// Operations the link commands share with one another (init runs the bundle
// sync, the build, the bundle update and the git set-up; test, validate and
// bundle update run the build first).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apis/systems/v1/systems.h"
#include "cmdline/command.h"
#include "services/tarqo-cli/cmd/link/transform.h"
#include "json/value.h"
#include "utils/ferrors/result.h"
#include "utils/time.h"

namespace tarqo::link {

// TARQO_LINK_EXPERIMENTAL_YAML is exactly "enable".
bool ExperimentalYAML();

// The pause between attempts of init's waits; tests replace it.
std::function<void(Duration)>& Sleep();

// ---- build ----
// Builds the YAML sources into .tarqo/rego (written afresh: the previous
// build stays until the new one is complete). Does nothing unless the
// experimental format is on, or for a "rego" project.
Error RunBuild(bool quiet);
std::unique_ptr<cmdline::Command> CmdBuild();

// ---- bundle ----
// Copies the project's Rego over its local bundle.
Error UpdateBundleFromLocal(bool quiet);
std::unique_ptr<cmdline::Command> CmdBundle();

// ---- config, global-config ----
// A JSON document printed as "json", "yaml", "table" or "jsonpath"; the
// filter is a dotted path ("#" for every element) or, for "jsonpath", the template.
Error PrintConfigInterface(std::string_view document, const std::string& filter, const std::string& output);
// PATH/VALUE rows of a value, paths starting at path.
Result<std::vector<std::vector<std::string>>> getConfigTableRows(const json::Json& value, const std::string& path);
std::unique_ptr<cmdline::Command> CmdConfig();
std::unique_ptr<cmdline::Command> CmdGlobalConfig();

// ---- git ----
// The system's record: "unable to connect with system %s: %w",
// "unable to read system configuration: %w".
Result<apis::systems::v1::SystemConfig> ReadSystem(const std::string& id);

// What the command line gathers for the git set-up.
struct GitSettings {
  std::string Repository;
  std::string Username;
  std::string Secret;  // HTTPS password or token, or SSH key passphrase
  std::string KeyPath;
  bool SkipPassphrase = false;
  bool Auto = false;
  std::string Commit;
  std::string Branch;
  std::string Tag;
  bool IsTerminal = true;  // questions may be asked
};
Error ConfigureGit(bool force, GitSettings settings);
Error UpdateGitReference(GitSettings settings);
std::unique_ptr<cmdline::Command> CmdConfigGit();

// ---- init ----
std::unique_ptr<cmdline::Command> CmdInit();

// ---- rules, test, validate ----
std::unique_ptr<cmdline::Command> CmdRules();
std::unique_ptr<cmdline::Command> CmdTest();
std::unique_ptr<cmdline::Command> CmdValidate();

}  // namespace tarqo::link
