#include "nethttp/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "nethttp/curl_transport.h"
#include "utils/sprintf.h"

namespace nethttp {

using ::tarqo::Sprintf;
using ::tarqo::Quote;
using ::tarqo::Errorf;
namespace {

struct DefaultTransportHolder {
  std::mutex mu;
  std::shared_ptr<Transport> transport;
};

DefaultTransportHolder& Holder() {
  static auto* h = new DefaultTransportHolder();
  return *h;
}

bool IsDomainOrSubdomain(const std::string& sub, const std::string& parent) {
  if (sub == parent) return true;
  if (sub.find(':') != std::string::npos) return false;  // IPv6 literals match only exactly
  return sub.size() > parent.size() && sub.compare(sub.size() - parent.size(), parent.size(), parent) == 0 &&
         sub[sub.size() - parent.size() - 1] == '.';
}

// Credentials stay with the origin they were given for: a redirect to
// another scheme, host or port (a subdomain included) goes without them, and
// so do the tenant the service names, the cloud's signature headers
// (X-Amz-Date, X-Amz-Security-Token, ...) and the instance metadata
// service's session token.
bool ShouldCopyHeaderOnRedirect(const std::string& key, const URL& initial, const URL& dest) {
  if (key == "Authorization" || key == "Proxy-Authorization" || key == "Www-Authenticate" || key == "Cookie" ||
      key == "Cookie2" || key == "Tarqo-Token" || key == "Tarqo-Tenant" || key.rfind("X-Amz-", 0) == 0 ||
      key == "X-Aws-Ec2-Metadata-Token") {
    return SameOrigin(initial, dest);
  }
  return true;
}

// Credentials sent without TLS to another machine can be read on the way:
// say so once, naming the machine. A request without a host goes nowhere
// (the transport refuses it).
void WarnPlainCredentials(const Request& req) {
  if (req.url.scheme != "http" || req.url.host.empty() || IsLoopbackHost(req.url.Hostname())) return;
  bool credentials = req.url.user.has_value() || !req.header.Get("Authorization").empty() ||
                     !req.header.Get("Tarqo-Token").empty() || !req.header.Get("Cookie").empty();
  if (!credentials) return;
  static std::once_flag once;
  std::call_once(once, [&] {
    std::fprintf(stderr, "Warning: credentials are sent unencrypted to %s (plain http)\n", req.url.host.c_str());
  });
}

// What a redirect may never do, whoever the client: carry anything sent
// over TLS on in the clear, re-send a request body (a password, a key,
// uploaded files) to an origin it was not meant for, or take a signed
// request away from the origin its signature was made for.
Error RedirectRefusal(const Request& first, const Request& from, const URL& to, bool resendsBody) {
  if (from.url.scheme == "https" && to.scheme != "https") {
    return Error::WithPayload(Sprintf("refusing to follow a redirect from https to %s", to.scheme), RedirectRefused{});
  }
  if (first.keepOrigin && !SameOrigin(first.url, to)) {
    return Error::WithPayload(Sprintf("refusing to follow a redirect of a signed request to another origin (%s → %s)",
                                      Origin(first.url), Origin(to)),
                              RedirectRefused{});
  }
  if (resendsBody && !SameOrigin(from.url, to)) {
    return Error::WithPayload(Sprintf("refusing to re-send the body of %s to another origin (%s → %s)", from.method,
                                      Origin(from.url), Origin(to)),
                              RedirectRefused{});
  }
  return {};
}

void AddJarCookies(CookieJar& jar, Request& req) {
  for (const Cookie& c : jar.Cookies(req.url)) {
    std::string pair = c.name + "=" + c.value;
    std::string existing = req.header.Get("Cookie");
    req.header.Set("Cookie", existing.empty() ? pair : existing + "; " + pair);
  }
}

}  // namespace

std::shared_ptr<Transport> DefaultTransport() {
  auto& h = Holder();
  std::lock_guard lock(h.mu);
  if (!h.transport) h.transport = std::make_shared<CurlTransport>();
  return h.transport;
}

void SetDefaultTransport(std::shared_ptr<Transport> t) {
  auto& h = Holder();
  std::lock_guard lock(h.mu);
  h.transport = std::move(t);
}

std::shared_ptr<Client> DefaultClient() {
  static auto* c = new std::shared_ptr<Client>(std::make_shared<Client>());
  return *c;
}

std::shared_ptr<Transport> Client::transport() const {
  return transport_ ? transport_ : DefaultTransport();
}

Result<std::unique_ptr<Response>> Client::Do(Request& first) const {
  const std::string op = ErrorOp(first.method);
  std::shared_ptr<Transport> rt = transport();
  Request next;
  Request* req = &first;
  std::unique_ptr<Response> resp;
  std::string redirectMethod;
  bool includeBody = true;
  bool sentBody = false;
  const URL* lastURL = nullptr;
  URL lastURLCopy;
  for (int redirects = 0;; redirects++) {
    if (redirects > 0) {
      std::string loc = resp->header.Get("Location");
      if (loc.empty()) return resp;
      auto locURL = ParseURL(loc);
      if (!locURL.ok()) {
        (void)resp->body->Close();
        Error e = Error::New(Sprintf("failed to parse Location header %q: %v", loc, locURL.error()));
        return Error::Wrap(Sprintf("%s %q: %s", op, req->url.Redacted(), e), e);
      }
      URL target = req->url.ResolveReference(*locURL);
      const bool resendBody = includeBody && sentBody;
      if (Error e = RedirectRefusal(first, *req, target, resendBody)) {
        (void)resp->body->Close();
        return Error::Wrap(Sprintf("%s %q: %s", op, loc, e), e);
      }
      // A body that cannot be made again is not re-sent: the caller gets the 307 or 308.
      if (resendBody && !first.getBody) return resp;
      Request r;
      r.method = redirectMethod;
      r.url = target;
      r.ctx = first.ctx;
      r.keepOrigin = first.keepOrigin;
      r.deadlines = first.deadlines;
      if (!first.host.empty() && first.host != first.url.host && !locURL->IsAbs()) r.host = first.host;
      else r.host = target.host;
      if (resendBody) {
        auto body = first.getBody();
        if (!body.ok()) {
          (void)resp->body->Close();
          return Error::Wrap(Sprintf("%s %q: %s", op, req->url.Redacted(), body.error()), body.error());
        }
        r.body = std::move(*body);
        r.contentLength = first.contentLength;
        r.getBody = first.getBody;
      }
      for (const auto& [k, vs] : first.header) {
        if (jar_ && k == "Cookie") continue;
        if (ShouldCopyHeaderOnRedirect(k, first.url, target)) r.header.SetValues(k, vs);
      }
      lastURLCopy = req->url;
      lastURL = &lastURLCopy;
      if (!(lastURL->scheme == "https" && target.scheme == "http") && !r.header.Has("Referer")) {
        URL ref = *lastURL;
        ref.user.reset();
        r.header.Set("Referer", ref.String());
      }
      // Read a little of the old body so that a small one lets its connection be reused.
      if (resp->contentLength == -1 || resp->contentLength <= 2048) {
        char buf[2048];
        (void)resp->body->Read(buf, sizeof buf);
      }
      (void)resp->body->Close();
      if (redirects >= 10) {
        Error e = Error::New("stopped after 10 redirects");
        return Error::Wrap(Sprintf("%s %q: %s", op, loc, e), e);
      }
      if (checkRedirect_) {
        if (Error e = checkRedirect_(r, *req)) return Error::Wrap(Sprintf("%s %q: %s", op, loc, e), e);
      }
      next = std::move(r);
      req = &next;
    }
    if (jar_) AddJarCookies(*jar_, *req);
    WarnPlainCredentials(*req);
    sentBody = req->body != nullptr || req->contentLength != 0;
    auto got = rt->RoundTrip(*req);
    if (!got.ok()) return Error::Wrap(Sprintf("%s %q: %s", op, req->url.Redacted(), got.error()), got.error());
    resp = std::move(*got);
    if (jar_) {
      const auto& sc = resp->header.Values("Set-Cookie");
      if (!sc.empty()) jar_->SetCookies(req->url, sc);
    }
    bool shouldRedirect = false;
    switch (resp->statusCode) {
      case 301: case 302: case 303:
        redirectMethod = req->method;
        shouldRedirect = true;
        includeBody = false;
        if (req->method != "GET" && req->method != "HEAD") redirectMethod = "GET";
        break;
      case 307: case 308:
        redirectMethod = req->method;
        shouldRedirect = true;
        includeBody = true;
        break;
      default:
        break;
    }
    if (!shouldRedirect) return resp;
  }
}

// The cookie jar.
namespace {

struct StoredCookie {
  std::string name, value, domain, path;
  bool hostOnly = true;
  bool secure = false;
  std::optional<std::chrono::system_clock::time_point> expires;
};

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string DefaultPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return "/";
  size_t i = path.rfind('/');
  if (i == 0) return "/";
  return path.substr(0, i);
}

bool PathMatch(const std::string& reqPath, const std::string& cookiePath) {
  if (reqPath == cookiePath) return true;
  if (reqPath.rfind(cookiePath, 0) != 0) return false;
  return cookiePath.back() == '/' || reqPath[cookiePath.size()] == '/';
}

class MemoryJar final : public CookieJar {
 public:
  void SetCookies(const URL& u, const std::vector<std::string>& headers) override {
    std::lock_guard lock(mu_);
    std::string host = Lower(u.Hostname());
    auto now = std::chrono::system_clock::now();
    for (const std::string& line : headers) {
      std::vector<std::string> parts;
      size_t start = 0;
      for (;;) {
        size_t semi = line.find(';', start);
        parts.push_back(Trim(std::string_view(line).substr(start, semi - start)));
        if (semi == std::string::npos) break;
        start = semi + 1;
      }
      size_t eq = parts[0].find('=');
      if (eq == std::string::npos || eq == 0) continue;
      StoredCookie c;
      c.name = Trim(parts[0].substr(0, eq));
      c.value = Trim(parts[0].substr(eq + 1));
      if (c.value.size() >= 2 && c.value.front() == '"' && c.value.back() == '"') {
        c.value = c.value.substr(1, c.value.size() - 2);
      }
      c.domain = host;
      c.path = DefaultPath(u.path);
      bool remove = false, valid = true, haveMaxAge = false;
      for (size_t i = 1; i < parts.size(); i++) {
        size_t aeq = parts[i].find('=');
        std::string key = Lower(Trim(parts[i].substr(0, aeq)));
        std::string val = aeq == std::string::npos ? "" : Trim(parts[i].substr(aeq + 1));
        if (key == "domain" && !val.empty()) {
          std::string d = Lower(val);
          if (d[0] == '.') d.erase(0, 1);
          if (!IsDomainOrSubdomain(host, d)) valid = false;
          c.domain = d;
          c.hostOnly = false;
        } else if (key == "path" && !val.empty() && val[0] == '/') {
          c.path = val;
        } else if (key == "secure") {
          c.secure = true;
        } else if (key == "max-age") {
          haveMaxAge = true;
          char* end = nullptr;
          long long secs = std::strtoll(val.c_str(), &end, 10);
          if (val.empty() || *end != '\0') continue;
          if (secs <= 0) remove = true;
          else c.expires = now + std::chrono::seconds(secs);
        } else if (key == "expires" && !haveMaxAge) {
          time_t t = curl_getdate(val.c_str(), nullptr);
          if (t == -1) continue;
          auto tp = std::chrono::system_clock::from_time_t(t);
          if (tp <= now) remove = true;
          else c.expires = tp;
        }
      }
      if (!valid) continue;
      auto same = [&](const StoredCookie& o) {
        return o.name == c.name && o.domain == c.domain && o.path == c.path;
      };
      cookies_.erase(std::remove_if(cookies_.begin(), cookies_.end(), same), cookies_.end());
      if (!remove) cookies_.push_back(std::move(c));
    }
  }

  std::vector<Cookie> Cookies(const URL& u) override {
    std::lock_guard lock(mu_);
    std::string host = Lower(u.Hostname());
    std::string path = u.path.empty() ? "/" : u.path;
    auto now = std::chrono::system_clock::now();
    cookies_.erase(std::remove_if(cookies_.begin(), cookies_.end(),
                                  [&](const StoredCookie& c) { return c.expires && *c.expires <= now; }),
                   cookies_.end());
    std::vector<const StoredCookie*> sel;
    for (const auto& c : cookies_) {
      bool hostOK = c.hostOnly ? host == c.domain : IsDomainOrSubdomain(host, c.domain);
      if (!hostOK || !PathMatch(path, c.path)) continue;
      if (c.secure && u.scheme != "https") continue;
      sel.push_back(&c);
    }
    std::stable_sort(sel.begin(), sel.end(),
                     [](const StoredCookie* a, const StoredCookie* b) { return a->path.size() > b->path.size(); });
    std::vector<Cookie> out;
    for (const auto* c : sel) out.push_back({c->name, c->value});
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<StoredCookie> cookies_;
};

}  // namespace

std::shared_ptr<CookieJar> NewCookieJar() { return std::make_shared<MemoryJar>(); }

}  // namespace nethttp
