/*
 * Assembles the validate command group: the parent gets no run step of its own here, only its
 * subcommands, the last three of which come from the deprecated namespace and stay available
 * beside the current ones.
 */
#include "services/tarqo-cli/cmd/validate/validate.h"

#include "services/tarqo-cli/cmd/validate/deprecated/deprecated.h"
#include "services/tarqo-cli/cmd/validate/internal.h"

namespace tarqo::validate {

std::unique_ptr<cmdline::Command> Cmd() {
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "validate";
  c->Short = "Validate policy changes";
  c->AddCommand(ComplianceCmd());
  c->AddCommand(TestsCmd());
  c->AddCommand(CmdValidateLocalCheck());
  c->AddCommand(LogreplayCmd());
  c->AddCommand(deprecated::MonitorCmd());
  c->AddCommand(deprecated::UnitTestCmd());
  c->AddCommand(deprecated::LogReplayCmd());
  return c;
}

}  // namespace tarqo::validate
