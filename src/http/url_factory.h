// Addresses of a tenant's service endpoint: built from the hosted service's
// public domain ("https://<tenant>.<domain><route>"), or from one override
// URL that every tenant shares.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "utils/ferrors/result.h"
#include "utils/sprintf.h"

namespace tarqo::http {

// The public domain of the hosted service when no "domain" setting is given.
inline constexpr std::string_view kDefaultDomain = "orrim.com";

// True for a DNS label: 1 to 63 letters, digits and hyphens, no hyphen first or last.
bool IsDNSLabel(std::string_view s);

class URLFactory {
 public:
  virtual ~URLFactory() = default;
  // The host name of the tenant's endpoint. Without an override the tenant
  // becomes part of the host, so it must be a DNS label.
  virtual Result<std::string> Host(std::string_view tenant) const = 0;
  // The path prefix of the override, or the empty text.
  virtual std::string PathPrefix() const = 0;
  virtual bool RequireTLS() const = 0;
  // Whether this is the hosted service's public endpoint (no override).
  virtual bool SaaS() const = 0;
  // The full URL of a route (already formatted) of the tenant's endpoint.
  virtual Result<std::string> URLOf(std::string_view tenant, std::string_view route) const = 0;
  // A factory with another override; an empty url keeps the current one.
  virtual std::shared_ptr<URLFactory> WithOverrideURL(std::string_view url) const = 0;

  // The full URL of the route made by filling the printf-style format.
  template <class... A>
  Result<std::string> URL(std::string_view tenant, std::string_view format, const A&... args) const {
    return URLOf(tenant, Sprintf(format, args...));
  }
};

// A factory from the settings "domain" and "ingress_url"; a setting that
// cannot be found counts as empty.
std::shared_ptr<URLFactory> NewTenantURLFactory();
// A factory with the given domain (empty: the default) and override.
std::shared_ptr<URLFactory> MakeTenantURLFactory(std::string domain, std::string overrideURL);

}  // namespace tarqo::http
