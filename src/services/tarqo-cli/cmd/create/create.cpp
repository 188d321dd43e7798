/*
 * Builds the `create` command group: one parent that does no work itself and takes its children in
 * the order help shows them.
 */
#include "services/tarqo-cli/cmd/create/create.h"
#include "services/tarqo-cli/cmd/create/rule.h"

namespace tarqo::create {

std::unique_ptr<cmdline::Command> Cmd() {
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "create";
  c->Short = "Create a resource";
  c->AddCommand(cmdCreateRule());
  c->AddCommand(SystemCmd());
  c->AddCommand(TokenCmd());
  c->AddCommand(UserCmd());
  c->AddCommand(SystemTypeCmd());
  return c;
}

}  // namespace tarqo::create
