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
  root->AddCommand(configure::Cmd());
  root->AddCommand(create::Cmd());
  root->AddCommand(del::Cmd());
  root->AddCommand(diff::Cmd());
  root->AddCommand(env::Cmd());
  root->AddCommand(get::Cmd());
  root->AddCommand(link::Cmd());
  root->AddCommand(support::Cmd());
  root->AddCommand(test::Cmd());
  root->AddCommand(validate::Cmd());
  root->AddCommand(version::Cmd());
  root->AddCommand(vet::Cmd());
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
