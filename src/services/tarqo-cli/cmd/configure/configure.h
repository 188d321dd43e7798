// The user configuration (a YAML file with TARQO_ environment overrides),
// the login that fills the process-wide API client, and the `configure`
// command that asks for the values, checks them against the service and
// writes the file.
#pragma once

#include <memory>
#include <string>

#include "cmdline/command.h"
#include "nethttp/url.h"
#include "confstore/confstore.h"
#include "utils/context.h"
#include "utils/ferrors/error.h"
#include "utils/ferrors/result.h"

namespace tarqo::configure {

// The configuration file: "config" in ".tarqo" under the home directory
// after UpdateConfigPath, "." before; the root's --config replaces it.
std::string& ConfigPath();
// The root's --debug: turns on the call tracing of the process-wide client.
bool& DebugCalls();
// The organization id and the configured token of the login, kept for
// commands that call the service by other means.
std::string& SavedOrganizationID();
std::string& SavedToken();
// The process-wide configuration store.
confstore::Store& Store();

// The user's home directory: HOME when set, else the user database's;
// "$HOME is not defined" when neither gives one.
Result<std::string> HomeDir();

// Sets ConfigPath from the home directory (HOME first); when there is none,
// prints "error locating home directory" and the reason on the standard
// output and leaves ConfigPath as it is.
void UpdateConfigPath();

// Loads the file named by ConfigPath into the store (as YAML whatever its
// name; when it is missing, a file of the same base name with a known
// extension beside it), with the TARQO_ environment overrides. A missing
// file is no error; a broken one is.
Error InitConfiguration();
// The same, under the name the link commands use.
inline Error InitUserConfig() { return InitConfiguration(); }
// Names on the standard error stream what the file the store read last
// gives more than once ("Warning: FILE: key ..."), once per file and
// process; the file still works as it did.
void WarnAboutRepeatedKeys();

// "organization_id", else the host (and port) of "url".
std::string GetOrganizationID();
// The organization id up to its first ".".
std::string GetTenant();
// "url", else "https://" and "organization_id", else "".
std::string GetURL();

// The organization URL as given (to configure, or as "url"): an http or
// https address with a host and no query or fragment. Otherwise an error
// that says what is wrong in plain words: the missing scheme, another
// scheme, the missing host, the query, the fragment.
Result<nethttp::URL> OrganizationURL(const std::string& text);

// GetURL checked with OrganizationURL; none when it is empty.
Error CheckURL();

// The login of the root's pre-run: CheckURL first, then a client over
// GetURL with the token ("token") or a session login ("username",
// "password"), tracing when DebugCalls is on; fills GlobalClient, the
// credentials of GlobalRest, SavedOrganizationID and SavedToken.
Error InitGlobalRestClient(const Context& ctx);

// The `env` table (NAME, VALUE: url, token, username, password), secrets
// shown as "***" unless asked for.
void PrintConfiguration(bool showSecrets);

// Writes the configuration text to path atomically with WriteFileThrough
// (utils/osfile.h): mode 0600, flushed to disk, a link followed to the file
// it names (the directory is made with mode 0700 when missing).
Error WriteConfigFile(const std::string& path, const std::string& text);

std::unique_ptr<cmdline::Command> Cmd();

}  // namespace tarqo::configure
