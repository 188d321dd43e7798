/*
 * Joins the four child commands under one parent that has no Run of its own, so deleting is left
 * to the children.
 */
#include "services/tarqo-cli/cmd/delete/delete.h"

#include "cmd/cmd.h"

namespace tarqo::del {

std::unique_ptr<cmdline::Command> Cmd() {
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "delete";
  c->Short = "Delete a resource";
  c->AddCommand(SystemCmd());
  c->AddCommand(TokenCmd());
  c->AddCommand(UserCmd());
  c->AddCommand(SystemTypeCmd());
  return c;
}

}  // namespace tarqo::del
