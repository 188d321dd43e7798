// The services of an agent configuration and their REST clients: one HTTP
// client per service (not the process's shared pool), the service's headers
// and credentials on every request.
//
// Credentials: "bearer" ("token", or "token_path" read at every request;
// "scheme" defaults to "Bearer") and "s3_signing" with
// "environment_credentials" (requests signed with the cloud's Signature
// Version 4 from AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN
// and AWS_REGION; a signed request fails rather than follow a redirect to
// another origin). Other kinds are refused when the services are parsed, so
// that a request is never sent without the credentials its service names.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nethttp/client.h"
#include "rego/value/value.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"

namespace agent::rest {

struct BearerAuth {
  std::string token;
  std::string tokenPath;
  std::string scheme = "Bearer";
};

struct S3SigningAuth {
  // The signing service name.
  std::string service = "s3";
};

struct ServiceConfig {
  std::string name;
  std::string url;
  std::map<std::string, std::string> headers;
  bool allowInsecureTLS = false;
  int64_t responseHeaderTimeoutSeconds = 10;
  // "tls.ca_cert": a PEM file of trusted roots.
  std::string caCertPath;
  std::optional<BearerAuth> bearer;
  std::optional<S3SigningAuth> s3Signing;
};

// The "services" section, as a list of services with a "name" each or as a
// map from name to service; list order is kept, a map comes in name order.
tarqo::Result<std::vector<ServiceConfig>> ParseServicesConfig(const std::optional<rego::Value>& services);

class Client {
 public:
  // A client of the service; userAgent is sent unless a request sets its own.
  static tarqo::Result<Client> New(ServiceConfig cfg, std::string userAgent);

  const std::string& Service() const { return cfg_->name; }
  const ServiceConfig& Config() const { return *cfg_; }

  // A copy that adds a header to its requests; an empty value adds nothing.
  Client WithHeader(std::string key, std::string value) const;
  // A copy whose requests carry the body.
  Client WithBytes(std::string body) const;

  // Sends a request for path relative to the service's URL. The response's
  // body must be closed by the caller.
  tarqo::Result<std::unique_ptr<nethttp::Response>> Do(const tarqo::Context& ctx, std::string_view method,
                                                       std::string_view path) const;

 private:
  Client() = default;
  std::shared_ptr<const ServiceConfig> cfg_;
  std::shared_ptr<nethttp::Client> http_;
  std::string userAgent_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::optional<std::string> body_;
};

}  // namespace agent::rest
