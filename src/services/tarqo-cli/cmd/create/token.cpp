// create token: a new access token, shown once.
#include <iostream>

#include "apis/tokens/v1/tokens.h"
#include "cmd/cmd.h"
#include "services/tarqo-cli/api/client.h"
#include "services/tarqo-cli/cmd/cmdutil/helpers.h"
#include "services/tarqo-cli/cmd/cmdutil/stdout.h"
#include "services/tarqo-cli/cmd/create/create.h"
#include "services/tarqo-cli/cmd/create/internal.h"
#include "utils/sprintf.h"
#include "utils/time.h"

namespace tarqo::create {

std::unique_ptr<cmdline::Command> TokenCmd() {
  // One token object passes through the whole command: the flags fill in description, TTL and
  // paths, Args rewrites the TTL, and Run adds the id and sends it. The closures share ownership,
  // which keeps the flags' raw pointers valid.
  auto token = std::make_shared<apis::tokens::v1::Token>();
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "token ID [--description=DESC] [--ttl=TTL] [--path=PATH [--path=PATH]...]";
  c->Aliases = {"token"};
  c->Short = "Create an access token";
  c->Long = cmd::lineFmt("", "", R"(
    Create a new access token and display it.

    Valid units for TTL are "ns", "us", "ms", "s", "m", "h", "d" (days),
    "w" (weeks) and "y" (years). The token is displayed only once: it
    cannot be retrieved again after it has been created.
  )");
  c->Example = cmd::lineFmt("  ", "", R"(
    # Create a token with a description
    > tarqo create token my-token --description "CI pipeline token"

    # Create a token that expires after 48 hours
    > tarqo create token my-token --ttl 48h

    # Create a token that may access two paths only
    > tarqo create token my-token --path "^/v1/systems" --path "^/v1/data"
  )");
  c->DisableFlagsInUseLine = true;
  c->Flags().String(&token->Description, "description", "d", "", "token description");
  // The default goes through the same parsing in Args as a typed value: 3650 days, or 87600 hours.
  c->Flags().String(&token->TTL, "ttl", "l", "3650d", "token time to live (ttl)");
  // Without --path the list holds the single pattern ".*".
  c->Flags().StringSlice(&token->Paths, "path", "p", {".*"}, "token access path");
  // More than a check: it also puts the TTL into the form that is sent, so it has to run before
  // Run. Arguments after the first are not looked at.
  c->Args = [token](cmdline::Command&, const cmdline::Args& args) -> Error {
    // Trimming serves the test only; Run sends the id as it was typed.
    if (args.empty() || TrimSpace(args[0]).empty()) return Error::New("must supply a valid token id");
    auto ttl = cmdutil::ParseDuration(token->TTL);
    if (!ttl.ok()) return Error::New("invalid TTL");
    // Days, weeks and years are turned into nanoseconds and written back as duration text, so "2d"
    // and "48h" send the same value.
    token->TTL = Duration(ttl->Nanoseconds()).String();
    return {};
  };
  c->Run = [token](cmdline::Command&, const cmdline::Args& args) -> Error {
    token->Id = args[0];
    // A failed request returns here, before anything is written to standard output.
    TARQO_ASSIGN_OR_RETURN(std::string secret, api::GlobalClient().CreateToken(*token));
    // The secret is shown only now: an answer without one leaves a token nobody can use.
    if (secret.empty()) {
      return Errorf("token %q was created, but the service sent back no secret: delete it and create it again",
                    token->Id);
    }
    // The secret as sent, for a script to keep: shown escaped only on a terminal.
    cmdutil::PrintDocument(secret + "\n");
    return {};
  };
  return c;
}

}  // namespace tarqo::create
