#include "services/tarqo-cli/cmd/delete/delete.h"

namespace tarqo::del {

std::unique_ptr<cmdline::Command> Cmd() {
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "delete";
  c->Short = "Delete a resource";
  return c;
}

}  // namespace tarqo::del
