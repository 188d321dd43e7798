#include "services/tarqo-cli/cmd/root.h"

#include "cmd/cmd.h"
#include "services/tarqo-cli/cmd/configure/configure.h"
#include "services/tarqo-cli/cmd/create/create.h"
#include "services/tarqo-cli/cmd/delete/delete.h"
#include "services/tarqo-cli/cmd/diff/diff.h"
#include "services/tarqo-cli/cmd/env/env.h"
#include "services/tarqo-cli/cmd/get/get.h"
#include "services/tarqo-cli/cmd/link/link.h"
#include "services/tarqo-cli/cmd/support/support.h"
#include "services/tarqo-cli/cmd/test/test.h"
#include "services/tarqo-cli/cmd/validate/validate.h"
#include "services/tarqo-cli/cmd/version/version.h"
#include "services/tarqo-cli/cmd/vet/vet.h"
#include "utils/sprintf.h"

namespace tarqo::cli {

namespace {

Error PreRun(cmdline::Command& cmd, const cmdline::Args&) {
  if (Error err = configure::InitConfiguration()) return Errorf("failed to initialize configuration: %w", err);
  // These run without a login.
  const std::string name = cmd.Name();
  if (name == "configure" || name == "env" || name == "version" || name == "vet") return {};
  return configure::InitGlobalRestClient(cmd.Context());
}

}  // namespace

std::unique_ptr<cmdline::Command> cmdTarqo() {
  auto root = std::make_unique<cmdline::Command>();
  root->Use = "tarqo";
  root->Short = "tarqo contains commands to manage and interact with Tarqo Orrim.";
  root->PersistentFlags().String(&configure::ConfigPath(), "config", "", configure::ConfigPath(),
                                 "configuration file location");
  root->PersistentFlags().Bool(&configure::DebugCalls(), "debug", "", false, "shows details of API calls");
  root->PersistentPreRun = PreRun;
  // A group is built only when the command line reaches it: building all of
  // them, with their flags and help texts, took a tenth of every start. The
  // root's help, lookup and suggestions read these summaries, which match
  // what each Cmd sets (the root's tests build every group and compare).
  struct Group {
    const char* use;
    const char* shortText;
    std::vector<std::string> aliases;
    bool hidden;
    std::unique_ptr<cmdline::Command> (*build)();
  };
  const Group groups[] = {
      {"configure", "Create a configuration file", {"config"}, false, configure::Cmd},
      {"create", "Create a resource", {}, false, create::Cmd},
      {"delete", "Delete a resource", {}, false, del::Cmd},
      {"diff", "Show difference between current and initial state of resource", {}, true, diff::Cmd},
      {"env", "View the Tarqo CLI environment configuration", {}, false, env::Cmd},
      {"get", "List one or many resources", {}, false, get::Cmd},
      {"link", "Link connects your development workflow to the power of Tarqo Orrim", {}, false, link::Cmd},
      {"support", "Support commands to help debug and troubleshoot Tarqo Orrim", {"sup"}, false, support::Cmd},
      {"test", "System types testing", {}, true, test::Cmd},
      {"validate", "Validate policy changes", {}, false, validate::Cmd},
      {"version", "Print the version information", {}, false, version::Cmd},
      {"vet path1 path2", "Vet all configs in given locations", {}, false, vet::Cmd},
  };
  for (const Group& g : groups) {
    auto summary = std::make_unique<cmdline::Command>();
    summary->Use = g.use;
    summary->Short = g.shortText;
    summary->Aliases = g.aliases;
    summary->Hidden = g.hidden;
    root->AddLazyCommand(std::move(summary), g.build);
  }
  return root;
}

namespace {

// Every root built lives until the process ends (flags bound to process-wide
// values point into it) and is never destroyed; held here, it stays reachable.
std::vector<cmdline::Command*>& Roots() {
  static auto* roots = new std::vector<cmdline::Command*>();
  return *roots;
}

}  // namespace

Error Execute(std::vector<std::string> args) {
  cmdline::Command* root = Roots().emplace_back(cmdTarqo().release());
  root->SetArgs(std::move(args));
  return root->Execute();
}

}  // namespace tarqo::cli
