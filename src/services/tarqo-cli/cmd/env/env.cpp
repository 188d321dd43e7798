/*
 * Builds the command that prints the CLI's configuration, with a flag that asks for the secrets
 * too.
 */
#include "services/tarqo-cli/cmd/env/env.h"

#include "services/tarqo-cli/cmd/configure/configure.h"

namespace tarqo::env {

std::unique_ptr<cmdline::Command> Cmd() {
  auto show = std::make_shared<bool>(false);
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "env";
  c->Short = "View the Tarqo CLI environment configuration";
  c->Flags().Bool(show.get(), "show-secret", "", false, "Display secret configuration");
  // Capturing show by value keeps the flag's storage alive after Cmd returns.
  c->Run = [show](cmdline::Command&, const cmdline::Args&) -> Error {
    configure::PrintConfiguration(*show);
    return {};
  };
  return c;
}

}  // namespace tarqo::env
