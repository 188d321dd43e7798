/*
 * Builds the `support` command, also reachable as `sup`, and hangs the debug bundle command below
 * it; the caller owns the returned tree.
 */
#include "services/tarqo-cli/cmd/support/support.h"

#include "services/tarqo-cli/cmd/support/generate_debug_bundle/generate_debug_bundle.h"

namespace tarqo::support {

std::unique_ptr<cmdline::Command> Cmd() {
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "support";
  c->Short = "Support commands to help debug and troubleshoot Tarqo Orrim";
  c->Aliases = {"sup"};
  c->AddCommand(generate_debug_bundle::Cmd());
  return c;
}

}  // namespace tarqo::support
