#include "services/tarqo-cli/cmd/configure/configure.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>
#include <vector>

#include "cmd/cmd.h"
#include "nethttp/url.h"
#include "services/tarqo-cli/api/client.h"
#include "services/tarqo-cli/cmd/cmdutil/output.h"
#include "services/tarqo-cli/cmd/cmdutil/stdout.h"
#include "utils/ferrors/ferrors.h"
#include "utils/paths.h"
#include "utils/sprintf.h"
#include "utils/osfile.h"
#include "yaml/yaml.h"

namespace tarqo::configure {

namespace {

Result<std::string> Abs(const std::string& path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  char buf[4096];
  if (getcwd(buf, sizeof buf) == nullptr) return Errorf("getwd: %s", std::strerror(errno));
  return CleanPath(std::string(buf) + "/" + path);
}

std::string Dir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

std::string Base(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos || p.size() == 1 ? p : p.substr(slash + 1);
}


std::string Masked(const std::string& value, bool show) { return value.empty() || show ? value : "***"; }

// The base URL with a password in its user part hidden, unless secrets are to be shown.
std::string MaskedURL(const std::string& url, bool show) { return show ? url : nethttp::RedactURL(url); }

}  // namespace

Result<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return std::string(home);
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir && *found->pw_dir) {
    return std::string(found->pw_dir);
  }
  return Error::New("$HOME is not defined");
}

std::string& ConfigPath() {
  static auto* p = new std::string(".");
  return *p;
}

bool& DebugCalls() {
  static auto* b = new bool(false);
  return *b;
}

std::string& SavedOrganizationID() {
  static auto* s = new std::string();
  return *s;
}

std::string& SavedToken() {
  static auto* s = new std::string();
  return *s;
}

confstore::Store& Store() {
  static auto* s = new confstore::Store();
  return *s;
}

void UpdateConfigPath() {
  auto home = HomeDir();
  if (!home.ok()) {
    std::cout << "error locating home directory " << home.error().Message() << "\n" << std::flush;
    return;
  }
  ConfigPath() = CleanPath(*home + "/.tarqo/config");
}

Error InitConfiguration() {
  confstore::Store& store = Store();
  store.SetConfigType("yaml");
  const std::string& path = ConfigPath();
  struct stat st;
  if (stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    TARQO_ASSIGN_OR_RETURN(std::string abs, Abs(path));
    store.AddConfigPath(Dir(abs));
    store.SetConfigName(Base(abs));
  } else if (!path.empty()) {
    store.SetConfigFile(path);
  }
  store.SetEnvPrefix("TARQO");
  store.AutomaticEnv();
  Error err = store.ReadInConfig();
  if (err && As<confstore::ConfigFileNotFoundError>(err)) return {};
  if (!err) WarnAboutRepeatedKeys();
  return err;
}

void WarnAboutRepeatedKeys() {
  static auto* warned = new std::set<std::string>;
  const confstore::Store& store = Store();
  if (store.Warnings().empty() || !warned->insert(store.ConfigFileUsed()).second) return;
  std::string text;
  for (const std::string& w : store.Warnings()) text += Sprintf("Warning: %s: %s\n", store.ConfigFileUsed(), w);
  std::cerr << text << std::flush;
}

std::string GetOrganizationID() {
  std::string id = Store().GetString("organization_id");
  if (!id.empty()) return id;
  std::string url = Store().GetString("url");
  if (url.empty()) return "";
  auto parsed = nethttp::ParseURL(url);
  return parsed.ok() ? parsed->host : "";
}

std::string GetTenant() {
  std::string id = GetOrganizationID();
  return id.substr(0, id.find('.'));
}

std::string GetURL() {
  std::string url = Store().GetString("url");
  if (!url.empty()) return url;
  std::string id = Store().GetString("organization_id");
  return id.empty() ? "" : "https://" + id;
}

// "host:8080" reads as a URL of the scheme "host", and "127.0.0.1:8080" as
// none at all, so both are told to need a scheme. A query or a fragment
// would end up inside every request's path, so they are refused by name.
Result<nethttp::URL> OrganizationURL(const std::string& text) {
  auto u = nethttp::ParseURL(text);
  // The parser gives the scheme in lower case.
  const std::string scheme = u.ok() ? u->scheme : "";
  bool web = scheme == "http" || scheme == "https";
  if (!web && text.find("://") == std::string::npos) {
    return Errorf("no scheme found in url: %s - must include an http scheme (https://)", text);
  }
  if (!u.ok()) return u.error();
  if (!web) return Errorf("unsupported scheme %q in url: %s - must be http or https", u->scheme, text);
  if (u->host.empty()) return Errorf("no host found in url: %s", text);
  std::vector<std::string> extras;
  if (!u->rawQuery.empty() || u->forceQuery) extras.push_back("the query ?" + u->rawQuery);
  if (!u->fragment.empty() || text.find('#') != std::string::npos) extras.push_back("the fragment #" + u->fragment);
  if (!extras.empty()) {
    return Errorf("url %s has %s: the organization URL takes no query or fragment", text,
                  extras.size() == 2 ? extras[0] + " and " + extras[1] : extras[0]);
  }
  return u;
}

Error CheckURL() {
  const std::string url = GetURL();
  if (url.empty()) return {};
  auto checked = OrganizationURL(url);
  return checked.ok() ? Error() : checked.error();
}

Error InitGlobalRestClient(const Context& ctx) {
  // A URL that cannot be used says why before anything else: without a
  // scheme it would read as no organization at all.
  TARQO_RETURN_IF_ERROR(CheckURL());
  std::string orgID = GetOrganizationID();
  if (orgID.empty()) return Error::New("no organization id found; please run `tarqo configure`");
  TARQO_ASSIGN_OR_RETURN(api::Client client, api::Client::New(GetURL()));
  // The shared builder's credentials stay with the service, as the client's do.
  api::GlobalRest().WithClient(api::NewServiceHTTPClient(client.BaseURL()));
  std::string token = Store().GetString("token");
  if (!token.empty()) {
    api::GlobalClient() = client.WithToken(ctx, token);
    api::GlobalRest().WithAuthBearerToken(token);
  } else {
    std::string username = Store().GetString("username");
    std::string password = Store().GetString("password");
    if (username.empty() || password.empty()) {
      return Error::New("no token, nor username/password found; please run `tarqo configure`");
    }
    TARQO_ASSIGN_OR_RETURN(api::Client loggedIn, client.WithUsernamePassword(username, password));
    api::GlobalClient() = std::move(loggedIn);
    api::GlobalRest().WithAuthBasic(username, password);
  }
  if (DebugCalls()) api::GlobalClient().SetDebugLogging(true);
  SavedOrganizationID() = orgID;
  SavedToken() = token;
  return {};
}

void PrintConfiguration(bool showSecrets) {
  // Secrets asked for are shown as they are, a URL's password too.
  std::optional<cmdutil::StdoutScope> secrets;
  if (showSecrets) secrets.emplace(cmdutil::Written::Secrets);
  auto w = cmdutil::NewTabwriter();
  cmdutil::WriteTabRow(*w, {"NAME", "VALUE"});
  cmdutil::WriteTabRow(*w, {"url", MaskedURL(GetURL(), showSecrets)});
  cmdutil::WriteTabRow(*w, {"token", Masked(Store().GetString("token"), showSecrets)});
  cmdutil::WriteTabRow(*w, {"username", Store().GetString("username")});
  cmdutil::WriteTabRow(*w, {"password", Masked(Store().GetString("password"), showSecrets)});
  w->Flush();
  std::cout << std::flush;
}

Error WriteConfigFile(const std::string& path, const std::string& text) {
  TARQO_ASSIGN_OR_RETURN(std::string abs, Abs(path));
  std::string dir = Dir(abs);
  if (Error err = MkdirAll(dir, 0700)) {
    return Errorf("failed to create config file: %w", Errorf("unable to create directory %s: %w", dir, err));
  }
  // A link keeps pointing at the file it names: the file behind it is
  // replaced, with the secrets' mode whatever the old one was.
  WriteThroughOptions o;
  o.perm = 0600;
  o.exactPerm = true;
  o.sync = true;
  if (Error err = cmdutil::WriteNamedFile(abs, text, o)) return Errorf("failed to create config file: %w", err);
  return {};
}

namespace {

struct Options {
  std::string url;
  std::string token;
  std::string username;
  std::string password;
  std::string configPath;
};

Error Run(const Context& ctx, Options& o) {
  if (o.url.empty()) {
    TARQO_ASSIGN_OR_RETURN(o.url, cmd::Prompt("organization URL", false, "--url"));
    if (o.url.empty()) return Error::New("organization URL is required");
  }
  TARQO_ASSIGN_OR_RETURN(nethttp::URL u, OrganizationURL(o.url));
  u.path.clear();
  u.rawPath.clear();
  std::string orgID = u.host;
  std::string baseURL = u.String();

  if (o.token.empty() && o.username.empty() && o.password.empty()) {
    TARQO_ASSIGN_OR_RETURN(o.token, cmd::PromptWithConfirmation("access token", true,
                                                                "--access-token, or --username and --password"));
  }
  if (o.username.empty() && o.token.empty()) {
    TARQO_ASSIGN_OR_RETURN(o.username, cmd::Prompt("username", false, "--username"));
  }
  if (o.password.empty() && o.token.empty()) {
    TARQO_ASSIGN_OR_RETURN(o.password, cmd::PromptWithConfirmation("password", true, "--password"));
  }
  if (o.token.empty() && (o.username.empty() || o.password.empty())) {
    return Error::New("token or both username and password is required");
  }

  // The credentials must work before they are written.
  TARQO_ASSIGN_OR_RETURN(api::Client client, api::Client::New(baseURL));
  rest::Rest check = api::GlobalRest().Clone();
  check.WithClient(api::NewServiceHTTPClient(client.BaseURL()));
  if (!o.token.empty()) {
    check.WithAuthBearerToken(o.token);
    client = client.WithToken(ctx, o.token);
  } else {
    check.WithAuthBasic(o.username, o.password);
    TARQO_ASSIGN_OR_RETURN(client, client.WithUsernamePassword(o.username, o.password));
  }
  TARQO_RETURN_IF_ERROR(client.Session());
  TARQO_RETURN_IF_ERROR(check.WithUrl(baseURL, {"v1", "session"}).WithMethod("GET").Execute(ctx));

  yaml::Node file = yaml::Node::Mapping();
  auto add = [&](const char* key, const std::string& value) {
    if (!value.empty()) file.Add(key, yaml::Node::String(value));
  };
  add("organization_id", orgID);
  add("token", o.token);
  add("username", o.username);
  add("password", o.password);
  add("url", baseURL);
  std::string text = file.Items().empty() ? "{}\n" : yaml::Write(file);
  return WriteConfigFile(o.configPath, text);
}

}  // namespace

std::unique_ptr<cmdline::Command> Cmd() {
  auto opts = std::make_shared<Options>();
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "configure";
  c->Aliases = {"config"};
  c->Short = "Create a configuration file";
  c->DisableFlagsInUseLine = true;
  c->Long = cmd::lineFmt("", "", R"(
    Create a configuration file.

    If this command is run with no arguments, you will be prompted for
    configuration values such as your organization URL, your access
    token and your username and password. Only either a token or
    username and password needs to be provided.

    Note: the values you provide will be written (in plaintext) to the
    configuration file ()" + ConfigPath() + R"().
    Old file will be overwritten.
  )");
  c->Example = cmd::lineFmt("  ", "", R"(
    # Configure with prompts
    > tarqo configure

    # Configure with a supplied access token
    > tarqo configure -i https://acme.tarqo.example.com -t 8c5d3b1a...

    # Configure with supplied username and password
    > tarqo configure -i https://acme.tarqo.example.com -u alice -p s3cr3t
  )");
  c->Flags().String(&opts->url, "url", "i", "", "your organization URL");
  c->Flags().String(&opts->token, "access-token", "t", "", "your access token");
  c->Flags().String(&opts->username, "username", "u", "", "your username");
  c->Flags().String(&opts->password, "password", "p", "", "your password");
  c->Flags().String(&opts->url, "organization-id", "", "", "your organization ID or URL").Hidden = true;
  c->PreRun = [opts](cmdline::Command&, const cmdline::Args&) -> Error {
    opts->configPath = ConfigPath();
    opts->url = cmd::TrimSpace(opts->url);
    opts->token = cmd::TrimSpace(opts->token);
    opts->username = cmd::TrimSpace(opts->username);
    opts->password = cmd::TrimSpace(opts->password);
    return {};
  };
  c->Run = [opts](cmdline::Command& self, const cmdline::Args&) -> Error { return Run(self.Context(), *opts); };
  return c;
}

}  // namespace tarqo::configure
