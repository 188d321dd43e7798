// The HTTP client: a replaceable transport that makes one exchange, and a
// client on top that follows redirects and keeps cookies, after Go's
// http.RoundTripper and http.Client.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nethttp/request.h"

namespace nethttp {

// Makes one exchange. The response's body must be closed by the caller.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result<std::unique_ptr<Response>> RoundTrip(Request& req) = 0;
};

// The process's default transport: libcurl over one shared connection pool.
// Replaceable process-wide (the git layer wraps it at start-up).
std::shared_ptr<Transport> DefaultTransport();
void SetDefaultTransport(std::shared_ptr<Transport> t);

struct Cookie {
  std::string name;
  std::string value;
};

// Keeps cookies between requests.
class CookieJar {
 public:
  virtual ~CookieJar() = default;
  // Stores the cookies of the Set-Cookie headers of a response from u.
  virtual void SetCookies(const URL& u, const std::vector<std::string>& setCookieHeaders) = 0;
  // The cookies to send to u.
  virtual std::vector<Cookie> Cookies(const URL& u) = 0;
};

// An in-memory jar with host, path, secure and expiry rules.
std::shared_ptr<CookieJar> NewCookieJar();

// Asked before a redirect is followed, with the request about to be sent
// (headers copied, changeable) and the one that was redirected. An error
// stops the client, which fails with it as `Get "<url>": <error>`.
using RedirectCheck = std::function<tarqo::Error(Request& next, const Request& previous)>;

// Payload of the error of a redirect that Client::Do refused for safety
// (https to plain, or a body re-sent to another origin), so that a caller
// which tolerates failed deliveries can still fail on it.
struct RedirectRefused {};

class Client {
 public:
  Client() = default;
  explicit Client(std::shared_ptr<Transport> transport, std::shared_ptr<CookieJar> jar = nullptr)
      : transport_(std::move(transport)), jar_(std::move(jar)) {}

  // Sends the request and follows up to 10 redirects. Failures read
  // `Get "<url>": <reason>`; a response of any status is no failure.
  //
  // Whatever the redirect check says, a redirect from https to anything
  // else is refused, and so is a 307 or 308 that would re-send the request
  // body to another origin (scheme, host or port): "refusing to re-send the
  // body of POST to another origin (http://a:80 → http://b:80)", and any
  // redirect of a request marked keepOrigin to another origin ("refusing to
  // follow a redirect of a signed request to another origin (...)").
  // Credential headers (Authorization, cookies, Tarqo-Token, Tarqo-Tenant,
  // X-Amz-*, X-Aws-Ec2-Metadata-Token) go to another origin on no redirect;
  // a 301, 302 or 303 that drops the body may lead there.
  Result<std::unique_ptr<Response>> Do(Request& req) const;
  void SetCheckRedirect(RedirectCheck check) { checkRedirect_ = std::move(check); }

  // The transport in use: the process default when none was given.
  std::shared_ptr<Transport> transport() const;
  const std::shared_ptr<CookieJar>& jar() const { return jar_; }
  void SetJar(std::shared_ptr<CookieJar> jar) { jar_ = std::move(jar); }

 private:
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<CookieJar> jar_;
  RedirectCheck checkRedirect_;
};

// The process's default client, on the default transport, without cookies.
std::shared_ptr<Client> DefaultClient();

}  // namespace nethttp
