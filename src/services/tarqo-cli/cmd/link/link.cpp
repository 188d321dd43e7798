#include "services/tarqo-cli/cmd/link/link.h"

#include "services/tarqo-cli/api/client.h"
#include "services/tarqo-cli/cmd/configure/configure.h"
#include "utils/build_info.h"
#include "utils/sprintf.h"

namespace tarqo::link {

Error Login(const cmdline::Command& cmd, bool debug) {
  if (Error err = configure::InitUserConfig()) return Errorf("failed initialize configuration: %w", err);
  if (configure::GetOrganizationID().empty()) return Error::New("no organization id found");
  auto made = api::Client::New(configure::GetURL());
  if (!made.ok()) return Errorf("could not initialize Tarqo Orrim client: %w", made.error());
  api::Client client = std::move(*made);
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
  if (debug) api::GlobalClient().SetDebugLogging(true);
  return {};
}

std::unique_ptr<cmdline::Command> Cmd() {
  auto debug = std::make_shared<bool>(false);
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "link";
  c->Short = "Link connects your development workflow to the power of Tarqo Orrim";
  c->PersistentFlags().Bool(debug.get(), "debug", "", false, "shows details of API calls");
  c->PersistentPreRun = [debug](cmdline::Command& cmd, const cmdline::Args&) -> Error { return Login(cmd, *debug); };
  return c;
}

}  // namespace tarqo::link
