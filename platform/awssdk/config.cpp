/*
 * Builds sessions by laying configurations over one another and then filling the gaps. Later
 * configurations win field by field, and defaults come last, so they never displace a configured
 * value. Sessions and their copies share credentials and HTTP clients through shared pointers.
 */
#include "awssdk/config.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "awssdk/awserr.h"
#include "awssdk/remote.h"
#include "nethttp/curl_transport.h"

namespace awssdk {

// An unset field in other leaves the current value alone, so merging cannot clear one. A switch
// holding false still counts as set and overrides an earlier true.
void Config::MergeIn(const Config& other) {
  if (!other.Region.empty()) Region = other.Region;
  if (!other.Endpoint.empty()) Endpoint = other.Endpoint;
  if (other.Credentials) Credentials = other.Credentials;
  if (other.HTTPClient) HTTPClient = other.HTTPClient;
  if (other.DisableSSL) DisableSSL = other.DisableSSL;
  if (other.S3ForcePathStyle) S3ForcePathStyle = other.S3ForcePathStyle;
}

std::shared_ptr<awssdk::Credentials> DefaultCredentials(const std::shared_ptr<nethttp::Client>& client) {
  return std::make_shared<awssdk::Credentials>(std::make_shared<ChainProvider>(
      std::vector<std::shared_ptr<Provider>>{std::make_shared<EnvProvider>(), RemoteProvider(client)}));
}

// The copy keeps the same credentials holder unless a configuration replaces it, so a refresh
// through one session serves the other.
std::shared_ptr<Session> Session::Copy(const std::vector<Config>& cfgs) const {
  auto s = std::make_shared<Session>(*this);
  for (const auto& c : cfgs) s->config.MergeIn(c);
  return s;
}

tarqo::Result<std::shared_ptr<Session>> NewSession(const std::vector<Config>& cfgs) {
  auto s = std::make_shared<Session>();
  for (const auto& c : cfgs) s->config.MergeIn(c);
  if (const char* bundle = std::getenv("AWS_CA_BUNDLE"); bundle && *bundle) {
    std::ifstream in(bundle);
    if (!in) return NewError("LoadCustomCABundleError", std::string("failed to open custom CA bundle ") + bundle);
    // The bundle must open even when a client is configured, but its certificates are used only
    // for a client built here.
    if (!s->config.HTTPClient) {
      std::stringstream pem;
      pem << in.rdbuf();
      nethttp::CurlTransport::Options o;
      o.caPEM = pem.str();
      s->config.HTTPClient = std::make_shared<nethttp::Client>(std::make_shared<nethttp::CurlTransport>(o));
    }
  }
  if (!s->config.HTTPClient) s->config.HTTPClient = nethttp::DefaultClient();
  // Comes after the client is settled, because the remote provider is given that client.
  if (!s->config.Credentials) s->config.Credentials = DefaultCredentials(s->config.HTTPClient);
  return s;
}

}  // namespace awssdk
