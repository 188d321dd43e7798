// delete token: an access token.
#include <iostream>

#include "cmd/cmd.h"
#include "services/tarqo-cli/api/client.h"
#include "services/tarqo-cli/cmd/delete/delete.h"
#include "services/tarqo-cli/cmd/delete/internal.h"
#include "utils/sprintf.h"

namespace tarqo::del {

std::unique_ptr<cmdline::Command> TokenCmd() {
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "token ID";
  c->Aliases = {"tokens"};
  c->Short = "Delete a token";
  c->Long = cmd::lineFmt("", "", "Delete a token with the provided ID.");
  c->Example = cmd::lineFmt("  ", "", R"(
    # Delete a token
    > tarqo delete token some/token/id
  )");
  c->DisableFlagsInUseLine = true;
  // Ensures that args[0] exists and is not blank before Run uses it.
  c->Args = RequireId("must supply a valid token id");
  // The progress line goes to standard error, so standard output stays empty. It is flushed before
  // the request and therefore appears even when the deletion then fails; the service's error
  // becomes the command's result.
  c->Run = [](cmdline::Command&, const cmdline::Args& args) -> Error {
    std::cerr << Sprintf("deleting token %q", args[0]) << "\n" << std::flush;
    return api::GlobalClient().DeleteToken(args[0]);
  };
  return c;
}

}  // namespace tarqo::del
