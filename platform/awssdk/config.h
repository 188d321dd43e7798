// Client configuration and sessions. A configuration names the region, the
// endpoint, the credentials, the HTTP client and the addressing switches;
// empty fields are unset. A session merges configurations in order and
// fills what is still unset with the defaults.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "awssdk/credentials.h"
#include "nethttp/client.h"

namespace awssdk {

struct Config {
  std::string Region;
  std::string Endpoint;
  std::shared_ptr<awssdk::Credentials> Credentials;
  std::shared_ptr<nethttp::Client> HTTPClient;
  std::optional<bool> DisableSSL;
  std::optional<bool> S3ForcePathStyle;

  // Takes every field that other sets.
  void MergeIn(const Config& other);
};

// The credentials a session uses when none are configured: the environment
// variables, then the remote provider (remote.h).
std::shared_ptr<awssdk::Credentials> DefaultCredentials(const std::shared_ptr<nethttp::Client>& client);

struct Session {
  Config config;
  // A copy whose configuration takes the fields the given ones set.
  std::shared_ptr<Session> Copy(const std::vector<Config>& cfgs = {}) const;
};

// A session of the configurations merged in order, with the process's HTTP
// client and the default credentials where unset. Fails when AWS_CA_BUNDLE
// names a file that cannot be read.
tarqo::Result<std::shared_ptr<Session>> NewSession(const std::vector<Config>& cfgs);

}  // namespace awssdk
