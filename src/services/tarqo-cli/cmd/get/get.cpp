/*
 * Assembles the get command group, which has no Run of its own: the work lies in the children,
 * whose ownership passes to the group.
 */
#include "services/tarqo-cli/cmd/get/get.h"
#include "services/tarqo-cli/cmd/get/rules.h"

namespace tarqo::get {

std::unique_ptr<cmdline::Command> Cmd() {
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "get";
  c->Short = "List one or many resources";
  c->AddCommand(DecisionsCmd());
  c->AddCommand(cmdGetRules());
  c->AddCommand(SystemCmd());
  c->AddCommand(TimeseriesCmd());
  c->AddCommand(TokensCmd());
  c->AddCommand(UserCmd());
  c->AddCommand(SystemTypeCmd());
  return c;
}

}  // namespace tarqo::get
