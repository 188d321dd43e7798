// delete system: a system with everything in it.
#include <iostream>

#include "cmd/cmd.h"
#include "services/tarqo-cli/api/client.h"
#include "services/tarqo-cli/cmd/delete/delete.h"
#include "services/tarqo-cli/cmd/delete/internal.h"
#include "utils/terminal.h"
#include "utils/sprintf.h"

namespace tarqo::del {

std::unique_ptr<cmdline::Command> SystemCmd() {
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "system ID";
  c->Aliases = {"systems"};
  c->Short = "Delete an existing system";
  c->Long = cmd::lineFmt("", "", "Delete an existing system with the provided ID.");
  c->Example = cmd::lineFmt("  ", "", R"(
    # Delete a system
    > tarqo delete system 7c3e9d2a1f0b4c5d8e6f
  )");
  c->DisableFlagsInUseLine = true;
  // Run reads args[0] unchecked and depends on this test to have found one.
  c->Args = RequireId("must supply a valid system id");
  c->Run = [](cmdline::Command&, const cmdline::Args& args) -> Error {
    // An error leaves here, so the line below is written only after the service has accepted the
    // deletion.
    TARQO_RETURN_IF_ERROR(api::GlobalClient().DeleteSystem(args[0]));
    // The id is printed without quotes through %s, so control characters in it are escaped first
    // to keep them from acting on the terminal.
    std::cout << Sprintf("system %s deleted", EscapeTerminal(args[0])) << "\n" << std::flush;
    return {};
  };
  return c;
}

}  // namespace tarqo::del
