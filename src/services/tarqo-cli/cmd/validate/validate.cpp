#include "services/tarqo-cli/cmd/validate/validate.h"

#include "cmd/cmd.h"
#include "services/tarqo-cli/cmd/validate/deprecated/deprecated.h"
#include "services/tarqo-cli/cmd/validate/internal.h"

namespace tarqo::validate {

namespace {

// check-local is not in this build yet; it stays out of the listings.
std::unique_ptr<cmdline::Command> CheckLocalCmd() {
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "check-local";
  c->Aliases = {"cl"};
  c->Short = "Execute policies against a local git repository";
  c->Hidden = true;
  cmd::NotInThisBuild(*c);
  return c;
}

}  // namespace

std::unique_ptr<cmdline::Command> Cmd() {
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "validate";
  c->Short = "Validate policy changes";
  c->AddCommand(ComplianceCmd());
  c->AddCommand(TestsCmd());
  c->AddCommand(CheckLocalCmd());
  c->AddCommand(LogreplayCmd());
  c->AddCommand(deprecated::MonitorCmd());
  c->AddCommand(deprecated::UnitTestCmd());
  c->AddCommand(deprecated::LogReplayCmd());
  return c;
}

}  // namespace tarqo::validate
