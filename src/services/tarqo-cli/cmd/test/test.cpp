#include "services/tarqo-cli/cmd/test/test.h"

#include "cmd/cmd.h"
#include "services/tarqo-cli/cmd/test/internal.h"

namespace tarqo::test {

namespace {

std::unique_ptr<cmdline::Command> SystemTypeCmd() {
  auto params = std::make_shared<testParams>();
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "system-type TYPE PATH";
  c->DisableFlagsInUseLine = true;
  c->Short = "e2e tests for system type";
  c->Example = "  > tarqo test system-type template.typename:1.0 tests/";
  c->Flags().String(&params->configPath, "test-config", "c", "", "test config path");
  c->Flags().String(&params->saveBundlePath, "save-bundles", "", "", "save bundles to this file directory");
  c->Flags().Bool(&params->saveBase, "save-base", "", false, "save base bundle");
  c->Flags().Bool(&params->noCleanup, "no-cleanup", "n", false, "do not delete created system/stacks");
  c->Flags().Bool(&params->verbose, "verbose", "v", false, "set verbose reporting mode");
  // The checks come before the login.
  c->Args = [params](cmdline::Command&, const cmdline::Args& args) { return checkArgs(args, *params); };
  c->Run = [params](cmdline::Command& cmd, const cmdline::Args& args) -> Error {
    testRunner runner(*params);
    return runner.Run(cmd.Context(), args[0], args[1]);
  };
  return c;
}

}  // namespace

std::unique_ptr<cmdline::Command> Cmd() {
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "test";
  c->Short = "System types testing";
  c->Hidden = true;
  c->AddCommand(SystemTypeCmd());
  return c;
}

}  // namespace tarqo::test
