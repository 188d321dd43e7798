/*
 * Turns a session and a service name into an endpoint with its signing scope, then carries out one
 * HTTP exchange against it. ResolveClient comes first, and its ClientInfo is what Send parses,
 * signs for and connects to. Send takes credentials from the session's caching holder on each
 * signed call, so a refresh can happen inside it. Failures before a complete response come back as
 * errors, while the response's status is left for the caller to judge.
 */
#include "awssdk/client.h"

#include <cctype>
#include <cstdlib>

#include "awssdk/awserr.h"
#include "awssdk/endpoints.h"
#include "awssdk/v4/signer.h"

namespace awssdk {

namespace {

// The service's part of AWS_ENDPOINT_URL_<SERVICE>.
std::string EnvServiceID(const std::string& service) {
  // These services have a variable name that upper-casing alone would not give: "email" would
  // become EMAIL rather than SES.
  static const std::map<std::string, std::string> ids = {
      {"email", "SES"}, {"api.ecr", "ECR"}, {"route53", "ROUTE_53"},
      {"application-autoscaling", "APPLICATION_AUTO_SCALING"}};
  if (auto it = ids.find(service); it != ids.end()) return it->second;
  std::string out;
  // Dashes and dots become underscores and the rest is upper-cased, so "a-b.c" gives A_B_C.
  for (char c : service) out += (c == '-' || c == '.') ? '_' : static_cast<char>(std::toupper(c));
  return out;
}

std::string EnvEndpoint(const std::string& service) {
  std::string name = "AWS_ENDPOINT_URL_" + EnvServiceID(service);
  // The service's own variable is tried before the general one, and a variable set to an empty
  // string counts as unset.
  for (const char* n : {name.c_str(), "AWS_ENDPOINT_URL"}) {
    if (const char* v = std::getenv(n); v && *v) return v;
  }
  return "";
}

}  // namespace

tarqo::Result<ClientInfo> ResolveClient(const Session& session, const std::string& service) {
  const Config& c = session.config;
  ClientInfo info;
  info.ServiceName = service;
  // Resolved even when an endpoint is configured, because the signing name is wanted from it too.
  // A failure here matters only in the last branch below, where the URL itself is needed.
  auto resolved = endpoints::Resolve(service, c.Region.empty() ? "us-east-1" : c.Region);
  if (!c.Endpoint.empty()) {
    info.Endpoint = c.Endpoint;
    if (info.Endpoint.find("://") == std::string::npos)
      info.Endpoint.insert(0, c.DisableSSL.value_or(false) ? "http://" : "https://");
  } else if (std::string env = EnvEndpoint(service); !env.empty()) {
    info.Endpoint = env;
  } else {
    // A region is required only here; with an explicit endpoint, signing falls back to us-east-1.
    if (c.Region.empty()) return NewError("MissingRegion", "could not find region configuration");
    if (!resolved.ok()) return resolved.error();
    info.Endpoint = resolved->URL;
  }
  info.SigningName = resolved.ok() ? resolved->SigningName : service;
  info.SigningRegion = c.Region.empty() ? "us-east-1" : c.Region;
  return info;
}

tarqo::Result<HTTPResult> Send(const Context& ctx, const Session& session, const ClientInfo& info,
                               const std::string& method, std::map<std::string, std::string> headers,
                               const std::string& body, bool anonymous) {
  auto url = nethttp::ParseURL(info.Endpoint);
  if (!url.ok()) return NewError("InvalidEndpointURL", "invalid endpoint uri", url.error());
  // Must precede signing, so that the path signed and the path in the request URL are the same.
  if (url->path.empty()) url->path = "/";
  if (!anonymous) {
    if (!session.config.Credentials) return NewError("NoCredentialProviders", "no valid providers in chain");
    auto creds = session.config.Credentials->Get(ctx);
    if (!creds.ok()) return creds.error();
    // Works on the by-value copy of headers, so the caller's map stays unchanged. The timestamp
    // comes from the same replaceable clock as credential expiry.
    v4::SignHeaders(method, *url, headers, body,
                    v4::Credentials{creds->AccessKeyID, creds->SecretAccessKey, creds->SessionToken},
                    info.SigningName, info.SigningRegion, Now().Unix());
  }
  auto req = nethttp::MakeRequest(ctx, method, url->String(), body);
  if (!req.ok()) return NewError("RequestError", "send request failed", req.error());
  for (const auto& [k, v] : headers) {
    if (k != "host") req->header.Set(k, v);
  }
  // Signatures, session tokens and the answer's trust belong to the endpoint.
  req->keepOrigin = true;
  auto client = session.config.HTTPClient ? session.config.HTTPClient : nethttp::DefaultClient();
  auto resp = client->Do(*req);
  if (!resp.ok()) return NewError("RequestError", "send request failed", resp.error());
  HTTPResult out;
  out.status = (*resp)->statusCode;
  out.header = (*resp)->header;
  // The body is closed before the read error is checked, so both outcomes release it.
  auto all = nethttp::ReadAllLimited(*(*resp)->body);
  (void)(*resp)->body->Close();
  if (all.err) return NewError("RequestError", "send request failed", all.err);
  out.body = std::move(all.data);
  return out;
}

Error ServiceClient::Unsupported(const std::string& op) const {
  return NewError("UnsupportedOperation", service_ + " " + op + " is not available in this build");
}

}  // namespace awssdk
