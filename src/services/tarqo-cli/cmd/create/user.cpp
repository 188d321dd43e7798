// create user: a new user, enabled, with a password given or asked for.
#include <iostream>

#include "cmd/cmd.h"
#include "services/tarqo-cli/api/client.h"
#include "services/tarqo-cli/cmd/create/create.h"
#include "services/tarqo-cli/cmd/create/internal.h"
#include "utils/sprintf.h"

namespace tarqo::create {

std::unique_ptr<cmdline::Command> UserCmd() {
  // Written by the flag, completed by Args and read by Run. The closures own it together, so the
  // pointer given to the flag stays valid.
  auto password = std::make_shared<std::string>();
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "user ID";
  c->Aliases = {"users"};
  c->Short = "Create a new user";
  c->Long = cmd::lineFmt("", "", "Create a new user.");
  c->Example = cmd::lineFmt("  ", "", R"(
    # Create a user; the password is asked for
    > tarqo create user alice

    # Create a user with a password
    > tarqo create user alice --password s3cr3t-passw0rd
  )");
  c->DisableFlagsInUseLine = true;
  c->Flags().String(password.get(), "password", "p", "", "password");
  // The id is tested first, so a missing one fails without asking for a password. The prompt
  // belongs to this step, which leaves Run with the password ready.
  c->Args = [password](cmdline::Command&, const cmdline::Args& args) -> Error {
    if (args.empty() || TrimSpace(args[0]).empty()) return Error::New("must supply a valid user id");
    *password = TrimSpace(*password);
    // The value is already trimmed, so a --password of blanks alone counts as not given and leads
    // to the prompt.
    if (password->empty()) {
      TARQO_ASSIGN_OR_RETURN(std::string asked, cmd::PromptWithConfirmation("password", true, "--password"));
      *password = TrimSpace(asked);
    }
    return {};
  };
  c->Run = [password](cmdline::Command&, const cmdline::Args& args) -> Error {
    // Written and flushed before the request, so the line announces an attempt; a failure follows
    // as the returned error.
    std::cout << Sprintf("creating user %q", args[0]) << "\n" << std::flush;
    return api::GlobalClient().CreateUser(args[0], true, {}, *password, "");
  };
  return c;
}

}  // namespace tarqo::create
