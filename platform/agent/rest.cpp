/*
 * Turns the services section of the configuration into HTTP clients and sends their requests.
 * ParseServicesConfig validates each service and its credentials, Client::New sets up the
 * transport and the redirect rule from one such configuration, and Do assembles, authenticates and
 * sends a request. WithHeader and WithBytes do not modify a client but return a copy with the
 * addition, so one configured client can serve as the base for many requests. Parsing stops at the
 * first error, while bearer token files and signing variables are read only when a request is
 * made.
 */
#include "agent/rest.h"

#include <cstdlib>

#include "agent/config.h"
#include "awssdk/v4/signer.h"
#include "nethttp/curl_transport.h"
#include "utils/osfile.h"
#include "utils/sprintf.h"

namespace agent::rest {

using rego::Kind;
using rego::Term;
using rego::Value;
using tarqo::Error;
using tarqo::Result;
using tarqo::Sprintf;
using namespace agent::detail;

namespace {

// Strips blanks, tabs and line ends from both ends. For " ab\n" the first kept index is 1 and the
// last is 2, so 2 - 1 + 1 = 2 characters remain; text of nothing but such characters gives an
// empty string.
std::string TrimSpace(std::string s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Neither the token nor its path is checked here beyond its type: the token file is first opened
// in Do. An empty scheme leaves the default of BearerAuth in place.
Result<BearerAuth> ParseBearer(const Value& v, const std::string& where) {
  if (Error e = WantObject(v, where)) return e;
  BearerAuth b;
  auto token = StringMember(v, "token", where);
  if (!token.ok()) return token.error();
  auto path = StringMember(v, "token_path", where);
  if (!path.ok()) return path.error();
  auto scheme = StringMember(v, "scheme", where);
  if (!scheme.ok()) return scheme.error();
  b.token = *token;
  b.tokenPath = *path;
  if (!scheme->empty()) b.scheme = *scheme;
  return b;
}

// Accepts only credentials taken from the environment. The variables themselves are not looked at
// here, so a missing one shows up as an error of Do, not of the configuration.
Result<S3SigningAuth> ParseS3(const Value& v, const std::string& where) {
  if (Error e = WantObject(v, where)) return e;
  S3SigningAuth s;
  bool env = false;
  for (const auto& [k, val] : v.Items()) {
    // A member set to null counts as absent, so a null environment_credentials still ends in the
    // error below.
    if (!k.value.Is(Kind::String) || val.value.Is(Kind::Null)) continue;
    const std::string& kind = k.value.Str();
    if (kind == "environment_credentials") {
      env = true;
    } else if (kind == "service") {
      if (!val.value.Is(Kind::String)) return Error::New(Sprintf("%s: service must be a string", where));
      if (!val.value.Str().empty()) s.service = val.value.Str();
    } else if (kind.size() > 12 && kind.compare(kind.size() - 12, 12, "_credentials") == 0) {
      // The suffix is 12 characters long, and a longer name that ends in it asks for another
      // credential source, as metadata_credentials would. Refusing it tells the user that the
      // source has no effect; other unknown members are ignored.
      return Error::New(Sprintf("%s: %q is not supported, only environment_credentials", where, kind));
    }
  }
  if (!env) return Error::New(Sprintf("%s: environment_credentials are required", where));
  return s;
}

Result<ServiceConfig> ParseService(const Value& v, std::string name) {
  // The name may still be empty here; ParseServicesConfig rejects that after all services are
  // parsed.
  std::string where = name.empty() ? std::string("service") : Sprintf("service %q", name);
  if (Error e = WantObject(v, where)) return e;
  ServiceConfig s;
  s.name = std::move(name);
  auto url = StringMember(v, "url", where);
  if (!url.ok()) return url.error();
  s.url = *url;
  if (const Value* h = Member(v, "headers")) {
    if (Error e = WantObject(*h, where + " headers")) return e;
    for (const auto& [k, hv] : h->Items()) {
      if (!k.value.Is(Kind::String) || !hv.value.Is(Kind::String))
        return Error::New(Sprintf("%s: header values must be strings", where));
      s.headers[k.value.Str()] = hv.value.Str();
    }
  }
  auto insecure = BoolMember(v, "allow_insecure_tls", where);
  if (!insecure.ok()) return insecure.error();
  s.allowInsecureTLS = *insecure;
  auto timeout = IntMember(v, "response_header_timeout_seconds", where);
  if (!timeout.ok()) return timeout.error();
  // The first star opens the Result, the second the optional inside it. Without a configured value
  // the default of ServiceConfig stays.
  if (*timeout) s.responseHeaderTimeoutSeconds = **timeout;
  if (const Value* tls = Member(v, "tls")) {
    if (Error e = WantObject(*tls, where + " tls")) return e;
    auto ca = StringMember(*tls, "ca_cert", where + " tls");
    if (!ca.ok()) return ca.error();
    s.caCertPath = *ca;
  }
  // An empty type string is accepted like a missing one; any other type is an error, so that a
  // service is not silently treated as a plain one.
  if (const Value* type = Member(v, "type"); type && !(type->Is(Kind::String) && type->Str().empty()))
    return Error::New(Sprintf("%s: service type %s is not supported", where, type->String()));
  if (const Value* creds = Member(v, "credentials")) {
    if (Error e = WantObject(*creds, where + " credentials")) return e;
    int kinds = 0;
    for (const auto& [k, cv] : creds->Items()) {
      if (!k.value.Is(Kind::String) || cv.value.Is(Kind::Null)) continue;
      const std::string& kind = k.value.Str();
      // Null members were skipped above and do not count: bearer beside a null s3_signing makes 1
      // and passes, while two filled kinds make 2 and fail after the loop.
      kinds++;
      if (kind == "bearer") {
        auto b = ParseBearer(cv.value, where + " credentials bearer");
        if (!b.ok()) return b.error();
        s.bearer = std::move(*b);
      } else if (kind == "s3_signing") {
        auto sv = ParseS3(cv.value, where + " credentials s3_signing");
        if (!sv.ok()) return sv.error();
        s.s3Signing = std::move(*sv);
      } else {
        return Error::New(Sprintf("%s: credentials of kind %q are not supported", where, kind));
      }
    }
    if (kinds > 1) return Error::New(Sprintf("%s: only one kind of credentials may be configured", where));
  }
  return s;
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

// Takes a list, where each service carries its name as a member, or a map, where the key is the
// name. No section at all gives an empty list, not an error.
Result<std::vector<ServiceConfig>> ParseServicesConfig(const std::optional<Value>& services) {
  std::vector<ServiceConfig> out;
  if (!services) return out;
  if (services->Is(Kind::Array)) {
    for (const Term& t : services->Elems()) {
      auto name = StringMember(t.value, "name", "service");
      if (!name.ok()) return name.error();
      auto s = ParseService(t.value, *name);
      if (!s.ok()) return s.error();
      out.push_back(std::move(*s));
    }
  } else if (services->Is(Kind::Object)) {
    // Sorted by key, so the order of the clients does not depend on how the map stores its
    // members.
    for (const auto* kv : services->SortedItems()) {
      if (!kv->first.value.Is(Kind::String)) continue;
      auto s = ParseService(kv->second.value, kv->first.value.Str());
      if (!s.ok()) return s.error();
      out.push_back(std::move(*s));
    }
  } else {
    return Error::New("services must be a list or a map of services");
  }
  for (size_t i = 0; i < out.size(); i++) {
    if (out[i].name.empty()) return Error::New("service name must not be empty");
    // Each name is compared with those before it, so a duplicate is reported at its second
    // appearance. Names must be unique because services are looked up by name.
    for (size_t j = 0; j < i; j++) {
      if (out[j].name == out[i].name) return Error::New(Sprintf("service name %q is defined twice", out[i].name));
    }
  }
  return out;
}

// The CA file is read once, here, so a change to it needs a new client. Copies of the client share
// its configuration and its HTTP client.
Result<Client> Client::New(ServiceConfig cfg, std::string userAgent) {
  nethttp::CurlTransport::Options opts;
  opts.sharedPool = false;
  opts.insecureSkipVerify = cfg.allowInsecureTLS;
  if (cfg.responseHeaderTimeoutSeconds > 0)
    opts.responseHeaderTimeout = std::chrono::seconds(cfg.responseHeaderTimeoutSeconds);
  if (!cfg.caCertPath.empty()) {
    auto pem = tarqo::ReadFile(cfg.caCertPath);
    if (!pem.ok()) return Error::Wrap(Sprintf("service %q: cannot read CA certificates: %s", cfg.name, pem.error().Message()), pem.error());
    opts.caPEM = std::move(*pem);
  }
  Client c;
  c.cfg_ = std::make_shared<const ServiceConfig>(std::move(cfg));
  c.http_ = std::make_shared<nethttp::Client>(std::make_shared<nethttp::CurlTransport>(std::move(opts)));
  // The service's own headers may carry credentials too (an API key): like
  // the Authorization header they stay with the service's origin when an
  // answer redirects elsewhere (a signed request does not leave it at all).
  if (auto base = nethttp::ParseURL(c.cfg_->url); base.ok()) {
    std::vector<std::string> names;
    for (const auto& [k, v] : c.cfg_->headers) names.push_back(k);
    // The origin and header names are captured by value because the callback outlives this scope.
    // Returning an empty error lets the redirect go on, only without those headers when the origin
    // differs.
    c.http_->SetCheckRedirect([origin = *base, names](nethttp::Request& next, const nethttp::Request&) -> Error {
      if (!nethttp::SameOrigin(origin, next.url)) {
        for (const std::string& n : names) next.header.Del(n);
      }
      return {};
    });
  }
  c.userAgent_ = std::move(userAgent);
  return c;
}

// An empty value adds nothing, so callers can pass an optional header without testing it first.
Client Client::WithHeader(std::string key, std::string value) const {
  Client c = *this;
  if (!value.empty()) c.headers_.emplace_back(std::move(key), std::move(value));
  return c;
}

Client Client::WithBytes(std::string body) const {
  Client c = *this;
  c.body_ = std::move(body);
  return c;
}

Result<std::unique_ptr<nethttp::Response>> Client::Do(const tarqo::Context& ctx, std::string_view method,
                                                      std::string_view path) const {
  std::string base = cfg_->url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // The slashes around the joint were stripped above, so a base ending in "/v1/" and the path
  // "/logs" meet as "/v1/logs" with a single slash.
  std::string url = base + "/" + std::string(path);
  auto req = body_ ? nethttp::MakeRequest(ctx, std::string(method), url, *body_)
                   : nethttp::MakeRequest(ctx, std::string(method), url);
  if (!req.ok()) return req.error();
  if (!userAgent_.empty()) req->header.Set("User-Agent", userAgent_);
  // Later settings replace earlier ones: the user agent gives way to the service's headers, these
  // to the headers of WithHeader, and the credentials below override them all.
  for (const auto& [k, v] : cfg_->headers) req->header.Set(k, v);
  for (const auto& [k, v] : headers_) req->header.Set(k, v);

  if (const auto& b = cfg_->bearer) {
    std::string token = b->token;
    // A configured token wins over the file. The file is read again for each request, so a renewed
    // token is used without a new client, and trimming removes the line end that such files often
    // have, which must not get into a header.
    if (token.empty() && !b->tokenPath.empty()) {
      auto bytes = tarqo::ReadFile(b->tokenPath);
      if (!bytes.ok()) return Error::Wrap(Sprintf("failed to read bearer token: %s", bytes.error().Message()), bytes.error());
      token = TrimSpace(std::move(*bytes));
    }
    req->header.Set("Authorization", b->scheme + " " + token);
  } else if (const auto& s3 = cfg_->s3Signing) {
    awssdk::v4::Credentials creds{Getenv("AWS_ACCESS_KEY_ID"), Getenv("AWS_SECRET_ACCESS_KEY"),
                                  Getenv("AWS_SESSION_TOKEN")};
    std::string region = Getenv("AWS_REGION");
    if (creds.accessKeyId.empty()) return Error::New("no AWS_ACCESS_KEY_ID set in environment");
    if (creds.secretAccessKey.empty()) return Error::New("no AWS_SECRET_ACCESS_KEY set in environment");
    if (region.empty()) return Error::New("no AWS_REGION set in environment");
    std::map<std::string, std::string> headers;
    // The signature covers the method, URL and body as they stand, so none of them may change
    // after this call. A request without a body is signed as an empty one.
    awssdk::v4::SignHeaders(req->method, req->url, headers, body_ ? std::string_view(*body_) : std::string_view(),
                            creds, s3->service, region, tarqo::Time::Now().Unix());
    for (const auto& [k, v] : headers) req->header.Set(k, v);
    // The signature and the session token are the service's own.
    req->keepOrigin = true;
  }
  return http_->Do(*req);
}

}  // namespace agent::rest
