/*
 * Builds the link command group and does the work that comes before each of its commands. The
 * pre-run logs in first and installs the resulting client as the process-wide one, then loads the
 * project, except for the two commands that work without one. Commands that write also take the
 * project's lock before their own code runs, so two such runs do not interleave. The debug flag is
 * shared between the command tree and the pre-run, which reads it only when a command is executed.
 */
#include "services/tarqo-cli/cmd/link/link.h"

#include "services/tarqo-cli/api/client.h"
#include "services/tarqo-cli/cmd/configure/configure.h"
#include "services/tarqo-cli/cmd/link/config/config.h"
#include "services/tarqo-cli/cmd/link/config/lock.h"
#include "services/tarqo-cli/cmd/link/internal.h"
#include "utils/build_info.h"
#include "utils/fsops.h"
#include "utils/sprintf.h"

namespace tarqo::link {

// Builds the client in a local variable and installs it only at the end, so a failed login leaves
// the process-wide client as it was. Each check returns its own message, and a stored token is
// preferred to a username and password.
Error Login(const cmdline::Command& cmd, bool debug) {
  if (Error err = configure::InitUserConfig()) return Errorf("failed initialize configuration: %w", err);
  if (Error err = configure::CheckURL()) return Errorf("could not initialize Tarqo Orrim client: %w", err);
  if (configure::GetOrganizationID().empty()) return Error::New("no organization id found");
  auto made = api::Client::New(configure::GetURL());
  if (!made.ok()) return Errorf("could not initialize Tarqo Orrim client: %w", made.error());
  api::Client client = std::move(*made);
  // Must come before the login: the session request is sent by WithUsernamePassword and has to
  // carry this user agent already.
  client.SetUserAgent("tarqo-link/" + BuildIdentity());
  confstore::Store& store = configure::Store();
  std::string token = store.GetString("token");
  if (!token.empty()) {
    client = client.WithToken(cmd.Context(), token);
  } else {
    std::string username = store.GetString("username");
    std::string password = store.GetString("password");
    if (username.empty() || password.empty()) return Error::New("no token, nor username/password found");
    auto loggedIn = client.WithUsernamePassword(username, password);
    if (!loggedIn.ok()) return Errorf("could not initialize Tarqo Orrim client: %w", loggedIn.error());
    client = std::move(*loggedIn);
  }
  api::GlobalClient() = std::move(client);
  // Turned on after the login, so the session request itself is not traced.
  if (debug) api::GlobalClient().SetDebugLogging(true);
  return {};
}

namespace {

// The commands that write below the project (init and the build that test
// and validate run included): each holds the project's lock from before its
// first step, so that a second run on the project waits for the first.
bool Writes(const cmdline::Command& cmd) {
  // Full command paths are compared, so "bundle update" takes the lock while "bundle list" does
  // not. A new command that writes below the project has to be added here.
  for (std::string_view text : {"init", "build", "bundle update", "test", "validate", "validate compliance",
                                "validate decisions"}) {
    if (cmd.CommandPath() == Sprintf("tarqo link %s", text)) return true;
  }
  return false;
}

}  // namespace

Error PreRun(const cmdline::Command& cmd, bool debug) {
  TARQO_RETURN_IF_ERROR(Login(cmd, debug));
  // The two commands that work outside a project, by the name they were
  // called with and their full path.
  for (std::string_view text : {"init", "global-config read"}) {
    // Takes the last word of the entry: "read" from "global-config read", and "init" unchanged
    // because it has no blank.
    size_t blank = text.rfind(' ');
    std::string_view last = blank == std::string_view::npos ? text : text.substr(blank + 1);
    if (cmd.CalledAs() == last && cmd.CommandPath() == Sprintf("tarqo link %s", text)) {
      // init makes a project of the working directory.
      if (Writes(cmd)) {
        auto wd = fsops::Getwd();
        // If the working directory cannot be read, the lock is tried on "." instead; init then
        // reports the failure itself.
        TARQO_RETURN_IF_ERROR(config::LockProject(wd.ok() ? *wd : "."));
      }
      return {};
    }
  }
  if (Error err = config::LoadLinkConfig()) return Errorf("failed to initialize Tarqo Link: %w", err);
  // The root is known only after the project is loaded, so the lock cannot be taken earlier. It is
  // the project root that is locked, not the working directory.
  if (std::string root = config::Get("projectRoot"); !root.empty() && Writes(cmd)) {
    TARQO_RETURN_IF_ERROR(config::LockProject(root));
  }
  return {};
}

std::unique_ptr<cmdline::Command> Cmd() {
  // Shared with the pre-run lambda, which keeps the flag's storage alive after this function
  // returns.
  auto debug = std::make_shared<bool>(false);
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "link";
  c->Short = "Link connects your development workflow to the power of Tarqo Orrim";
  c->PersistentFlags().Bool(debug.get(), "debug", "", false, "shows details of API calls");
  c->PersistentPreRun = [debug](cmdline::Command& cmd, const cmdline::Args&) -> Error { return PreRun(cmd, *debug); };
  c->AddCommand(CmdBundle());
  c->AddCommand(CmdConfig());
  c->AddCommand(CmdGlobalConfig());
  c->AddCommand(CmdInit());
  c->AddCommand(CmdRules());
  c->AddCommand(CmdTest());
  c->AddCommand(CmdValidate());
  if (ExperimentalYAML()) c->AddCommand(CmdBuild());
  return c;
}

}  // namespace tarqo::link
