// get user: all users, or one user.
#include "cmd/cmd.h"
#include "services/tarqo-cli/api/client.h"
#include "services/tarqo-cli/cmd/cmdutil/output.h"
#include "services/tarqo-cli/cmd/get/get.h"

namespace tarqo::get {

namespace {

// An empty id means no user was named: "get users" reaches ListUsers, while "get user alice"
// reaches GetUser("alice").
Error RunUser(const std::string& id) {
  auto body = id.empty() ? api::GlobalClient().ListUsers() : api::GlobalClient().GetUser(id);
  // Must come before *body is read below, since a failed request holds an error and no body.
  if (!body.ok()) return body.error();
  // Both kinds of reply go through this one call, so a single user prints under the same ID and
  // ENABLED columns as the list.
  cmdutil::PrintResults(cmdutil::OutputFlag().String(), *body, "result", cmdutil::SortByField("id"),
                        {"ID", "ENABLED"}, [](const cmdutil::ResultItem& u) -> std::optional<cmdutil::Row> {
                          return cmdutil::Row{u.Get("id").str, u.Get("enabled").raw};
                        });
  return {};
}

}  // namespace

std::unique_ptr<cmdline::Command> UserCmd() {
  // Shared by the two callbacks below, which outlive this function: PreRun stores the ID and Run
  // reads it, so PreRun has to come first.
  auto id = std::make_shared<std::string>();
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "user [flags] [ID]";
  c->Aliases = {"users"};
  c->Short = "Display users";
  c->Long = cmd::lineFmt("", "", "Display all users or a specific user's details.");
  c->Example = cmd::lineFmt("  ", "", R"(
    # Display all users
    > tarqo get users

    # Display one user
    > tarqo get user alice
  )");
  c->DisableFlagsInUseLine = true;
  c->Args = cmdline::ArbitraryArgs();
  cmdutil::AddOutputFlag(*c);
  c->PreRun = [id](cmdline::Command&, const cmdline::Args& args) -> Error {
    // With no argument the string stays empty, which RunUser takes as a request for all users.
    if (!args.empty()) *id = args[0];
    return {};
  };
  c->Run = [id](cmdline::Command&, const cmdline::Args&) -> Error { return RunUser(*id); };
  return c;
}

}  // namespace tarqo::get
