// delete user: a user.
#include <iostream>

#include "cmd/cmd.h"
#include "services/tarqo-cli/api/client.h"
#include "services/tarqo-cli/cmd/delete/delete.h"
#include "services/tarqo-cli/cmd/delete/internal.h"
#include "utils/sprintf.h"

namespace tarqo::del {

std::unique_ptr<cmdline::Command> UserCmd() {
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "user ID";
  c->Aliases = {"users"};
  c->Short = "Delete an user";
  c->Long = cmd::lineFmt("", "", "Delete an user with the provided ID.");
  c->Example = cmd::lineFmt("  ", "", R"(
    # Delete a user
    > tarqo delete user some_id
  )");
  c->DisableFlagsInUseLine = true;
  // Ensures that args[0] exists and is not blank before Run uses it.
  c->Args = RequireId("must supply a valid user id");
  // The line is written to standard output before the request, so it reports the attempt and not
  // the outcome. Whether the user was deleted shows only in the error returned.
  c->Run = [](cmdline::Command&, const cmdline::Args& args) -> Error {
    std::cout << Sprintf("deleting user %q", args[0]) << "\n" << std::flush;
    return api::GlobalClient().DeleteUser(args[0]);
  };
  return c;
}

}  // namespace tarqo::del
