// The default http.send client on libcurl. Every exchange shares the
// process's DNS and TLS session caches (a curl share handle) and keeps its
// connection in the process's pool of connection caches, as the HTTP client does.
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>

#include "nethttp/curl_transport.h"
#include "nethttp/no_proxy.h"
#include "nethttp/request.h"
#include "nethttp/url.h"
#include "rego/builtins/http_client.h"
#include "utils/callback_fault.h"
#include "utils/open_files.h"
#include "utils/sprintf.h"

namespace rego {
namespace {

using tarqo::Error;

struct CurlExchange {
  const tarqo::Context* ctx = nullptr;
  const HTTPSendRequest* req = nullptr;
  HTTPSendResponse resp;
  bool sawStatus = false;
  std::string tlsError;
  // An exception of a callback, thrown again once libcurl has returned.
  tarqo::CallbackFault fault;
};

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) b++;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) e--;
  return std::string(s.substr(b, e - b));
}

size_t OnHeader(char* data, size_t size, size_t n, void* userp) {
  auto* x = static_cast<CurlExchange*>(userp);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new status line: interim (1xx) responses are dropped.
    x->resp.headers.clear();
    std::string l = Trim(line);
    size_t sp = l.find(' ');
    std::string rest = sp == std::string::npos ? "" : l.substr(sp + 1);
    x->resp.statusCode = std::atoi(rest.c_str());
    // Go keeps the text after the protocol as the status ("200 OK", "299 ").
    std::string raw(line.substr(0, line.size()));
    while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.pop_back();
    size_t sp2 = raw.find(' ');
    x->resp.status = sp2 == std::string::npos ? "" : raw.substr(sp2 + 1);
    if (x->resp.status.size() == 3) x->resp.status += " ";
    x->sawStatus = true;
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    x->resp.headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* userp) {
  static_cast<CurlExchange*>(userp)->resp.body.append(data, size * n);
  return size * n;
}

int OnProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<CurlExchange*>(userp);
  return x->ctx && x->ctx->Err() ? 1 : 0;
}

// Adds the request's trusted roots and client certificate to the TLS context.
CURLcode OnSSLContext(CURL*, void* sslctx, void* userp) {
  auto* x = static_cast<CurlExchange*>(userp);
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  const HTTPSendRequest& r = *x->req;
  if (!r.caPEM.empty()) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    if (!r.useSystemCerts) {
      store = X509_STORE_new();
      SSL_CTX_set_cert_store(ctx, store);
    }
    BIO* bio = BIO_new_mem_buf(r.caPEM.data(), static_cast<int>(r.caPEM.size()));
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
    BIO_free(bio);
    ERR_clear_error();
  }
  if (!r.clientCertPEM.empty()) {
    BIO* bio = BIO_new_mem_buf(r.clientCertPEM.data(), static_cast<int>(r.clientCertPEM.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (cert) SSL_CTX_use_certificate(ctx, cert);
    X509_free(cert);
    while (X509* extra = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) SSL_CTX_add_extra_chain_cert(ctx, extra);
    BIO_free(bio);
    BIO* kbio = BIO_new_mem_buf(r.clientKeyPEM.data(), static_cast<int>(r.clientKeyPEM.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kbio, nullptr, nullptr, nullptr);
    if (key) SSL_CTX_use_PrivateKey(ctx, key);
    EVP_PKEY_free(key);
    BIO_free(kbio);
    ERR_clear_error();
  }
  return CURLE_OK;
}

// The callbacks as libcurl runs them: an exception is kept in the exchange
// and the transfer ends with the callback's failure code.
template <size_t (*F)(char*, size_t, size_t, void*)>
size_t Kept(char* data, size_t size, size_t n, void* userp) {
  return static_cast<CurlExchange*>(userp)->fault.Guard(size_t(0), [&] { return F(data, size, n, userp); });
}

CURLcode KeptSSLContext(CURL* curl, void* sslctx, void* userp) {
  return static_cast<CurlExchange*>(userp)->fault.Guard(CURLE_ABORTED_BY_CALLBACK,
                                                        [&] { return OnSSLContext(curl, sslctx, userp); });
}

std::string LowerKey(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The address curl connected to (or tried), as Go prints a dial target.
std::string DialTarget(CURL* e, const nethttp::URL& u) {
  char* ip = nullptr;
  long port = 0;
  curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &ip);
  curl_easy_getinfo(e, CURLINFO_PRIMARY_PORT, &port);
  std::string host = ip && *ip ? std::string(ip) : u.Hostname();
  if (port == 0) {
    std::string p = u.Port();
    port = p.empty() ? (u.scheme == "https" ? 443 : 80) : std::atol(p.c_str());
  }
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

Error ErrorFor(CURL* e, CURLcode rc, const char* errbuf, const nethttp::URL& u, const CurlExchange& x) {
  long osErr = 0;
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &osErr);
  std::string detail = errbuf && *errbuf ? errbuf : curl_easy_strerror(rc);
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return Error::New(
          tarqo::NameOpenFilesExhaustion("dial tcp: lookup " + u.Hostname() + ": no such host"));
    case CURLE_COULDNT_CONNECT: {
      std::string why = osErr == ECONNREFUSED   ? "connection refused"
                        : osErr == ENETUNREACH  ? "network is unreachable"
                        : osErr == EHOSTUNREACH ? "no route to host"
                        : osErr != 0            ? LowerKey(std::strerror(static_cast<int>(osErr)))
                                                : detail;
      return Error::New(tarqo::NameOpenFilesExhaustion("dial tcp " + DialTarget(e, u) + ": connect: " + why));
    }
    case CURLE_OPERATION_TIMEDOUT:
      return Error::WithPayload("context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
                                HTTPSendTimeout{});
    case CURLE_ABORTED_BY_CALLBACK:
      if (x.ctx && x.ctx->Err()) return x.ctx->Err();
      return Error::New("request aborted");
    case CURLE_PEER_FAILED_VERIFICATION:
      return Error::New("tls: failed to verify certificate: " + detail);
    case CURLE_SSL_CONNECT_ERROR:
      if (detail.find("wrong version number") != std::string::npos ||
          detail.find("packet length too long") != std::string::npos)
        return Error::New("tls: first record does not look like a TLS handshake");
      return Error::New("tls: " + detail);
    case CURLE_GOT_NOTHING:
      return Error::New("EOF");
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      if (osErr == ECONNRESET) return Error::New("read tcp " + DialTarget(e, u) + ": connection reset by peer");
      return Error::New(detail);
    default:
      return Error::New(detail);
  }
}

class CurlClient final : public HTTPSendClient {
 public:
  tarqo::Result<HTTPSendResponse> Do(const tarqo::Context& ctx, const HTTPSendRequest& req) override {
    auto u = nethttp::ParseURL(req.url);
    if (!u.ok()) return u.error();
    if (Error e = CheckHTTPSendHeaders(req)) return e;
    if (Error err = nethttp::LoadCurl()) return err;
    CURL* e = curl_easy_init();
    if (!e) return Error::New(tarqo::NameOpenFilesExhaustion("cannot start a transfer"));
    CurlExchange x;
    x.ctx = &ctx;
    x.req = &req;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    curl_slist* resolve = nullptr;
    curl_slist* connectTo = nullptr;

    std::string url = req.url;
    bool userAgent = false, acceptEncoding = false, contentType = false, host = false;
    for (const auto& [k, v] : req.headers) {
      std::string lk = LowerKey(k);
      if (lk == "user-agent") userAgent = true;
      if (lk == "accept-encoding") acceptEncoding = true;
      if (lk == "content-type") contentType = true;
      if (lk == "host") host = true;
      if (lk == "content-length" || lk == "transfer-encoding" || lk == "connection") continue;
      headers = curl_slist_append(headers, (v.empty() ? k + ";" : k + ": " + v).c_str());
    }
    if (!userAgent) headers = curl_slist_append(headers, "User-Agent: Go-http-client/1.1");
    if (!contentType) headers = curl_slist_append(headers, "Content-Type:");
    headers = curl_slist_append(headers, "Accept:");
    headers = curl_slist_append(headers, "Expect:");
    if (!req.serverName.empty() && req.serverName != u->Hostname()) {
      // Connect to the URL's host but speak TLS to the given name.
      std::string port = u->Port().empty() ? (u->scheme == "https" ? "443" : "80") : u->Port();
      connectTo = curl_slist_append(connectTo, (req.serverName + ":" + port + ":" + u->Hostname() + ":" + port).c_str());
      nethttp::URL v = *u;
      v.host = req.serverName + (u->Port().empty() ? "" : ":" + u->Port());
      url = v.String();
      if (!host) headers = curl_slist_append(headers, ("Host: " + u->host).c_str());
    }
    if (!req.pin.empty()) resolve = curl_slist_append(resolve, req.pin.c_str());

    curl_easy_setopt(e, CURLOPT_SHARE, static_cast<CURLSH*>(nethttp::CurlShare()));
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    nethttp::SetNoProxy(e, u->Hostname());
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    if (resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve);
    if (connectTo) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo);
    if (!acceptEncoding) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    if (req.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (req.method != "GET" || req.hasBody) {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    if (req.hasBody) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    }
    if (req.timeout.count() > 0) {
      long ms = static_cast<long>((req.timeout.count() + 999999) / 1000000);
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, ms);
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, Kept<OnHeader>);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Kept<OnBody>);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &x);
    if (req.insecureSkipVerify) {
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (!req.caPEM.empty() || !req.clientCertPEM.empty()) {
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, KeptSSLContext);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &x);
      // The TLS context differs per request: do not reuse sessions or connections across settings.
      curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
      curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    }
    // The call's own timeout bounds it as the policy asked; without one, the
    // HTTP layer's idle deadline still ends a peer that accepts and says nothing.
    bool stalled = false;
    const tarqo::Duration idle = req.timeout.count() > 0 ? nethttp::Deadlines::None : tarqo::Duration();
    auto rc = static_cast<CURLcode>(nethttp::CurlPerform(e, u->scheme + "://" + u->host, idle, &stalled));
    Error err;
    if (stalled) {
      err = Error::New(tarqo::Sprintf("no data received for %s", nethttp::DefaultIdleTimeout().String()));
    } else if (rc != CURLE_OK) {
      err = ErrorFor(e, rc, errbuf, *u, x);
    }
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
    curl_slist_free_all(connectTo);
    curl_easy_cleanup(e);
    x.fault.Rethrow();
    if (err) return err;
    // A body decompressed on the caller's behalf no longer has its encoding or length.
    if (!acceptEncoding) {
      bool gz = false;
      for (const auto& [k, v] : x.resp.headers)
        if (LowerKey(k) == "content-encoding" && LowerKey(v) == "gzip") gz = true;
      if (gz) {
        std::vector<std::pair<std::string, std::string>> kept;
        for (auto& h : x.resp.headers) {
          std::string lk = LowerKey(h.first);
          if (lk != "content-encoding" && lk != "content-length") kept.push_back(std::move(h));
        }
        x.resp.headers = std::move(kept);
      }
    }
    return std::move(x.resp);
  }
};

}  // namespace

std::shared_ptr<HTTPSendClient> NewCurlHTTPSendClient() { return std::make_shared<CurlClient>(); }

}  // namespace rego
