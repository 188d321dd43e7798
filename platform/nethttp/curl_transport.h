// The HTTP transport on libcurl. Every transport of the process shares one
// DNS cache and TLS session cache through a curl share handle, and one pool
// of connection caches, each lent to one exchange at a time. A response body
// is pulled from the connection as it is read.
#pragma once

#include <chrono>
#include <string>

#include "nethttp/client.h"

namespace nethttp {

class CurlTransport final : public Transport {
 public:
  struct Options {
    // Trusted root certificates in PEM, in place of the system's; empty keeps the system's.
    std::string caPEM;
    bool insecureSkipVerify = false;
    // The name the server's certificate is verified against and sent in SNI,
    // in place of the URL's host (https only); the connection still goes
    // to the URL's host and port, and so does the Host header.
    std::string serverName;
    // A client certificate and its key, PEM.
    std::string certPEM;
    std::string keyPEM;
    // Do not ask for gzip bodies on the caller's behalf.
    bool disableCompression = false;
    // A dial that takes longer fails. The exchange itself ends at the
    // request's deadlines (an idle one by default, see Deadlines).
    std::chrono::milliseconds connectTimeout{30000};
    // Knobs left at libcurl's own defaults while zero: the idle time before
    // TCP keep-alive probes (and their interval), the age after which a
    // pooled connection is not reused, the pooled connections kept, and the
    // wait for "100 Continue" before a body is sent anyway.
    std::chrono::seconds keepAlive{0};
    std::chrono::seconds maxConnectionAge{0};
    long maxConnections = 0;
    std::chrono::milliseconds expectContinueTimeout{0};
    // The longest wait for the response's headers once the request is on
    // its way; zero waits as long as the request's context allows.
    std::chrono::milliseconds responseHeaderTimeout{0};
    // Use the process's caches and kept connections; a client of its own
    // sets false and keeps no connection after an exchange.
    bool sharedPool = true;
  };

  CurlTransport() = default;
  explicit CurlTransport(Options options) : options_(std::move(options)) {}

  // Sends the request and returns once the response's headers are in. The
  // request context's end aborts the exchange, also while its body is read.
  Result<std::unique_ptr<Response>> RoundTrip(Request& req) override;

 private:
  Options options_;
};

// Opens libcurl on the first call (it is loaded on first use, see
// curl_loader.cpp): the error ("cannot load libcurl: ...") when it cannot be.
// Code that calls libcurl itself asks first; the library's functions throw
// dynload::LoadError when it is missing.
Error LoadCurl();

// The process's one curl share handle (DNS and TLS session caches, safe to
// use from any thread), a CURLSH*, for the other libcurl users of the process.
void* CurlShare();

// Runs the transfer set up on `easy` (a CURL*) to its end, as
// curl_easy_perform does, keeping its connection in a cache of the process's
// pool for `origin` (scheme, host and port). Returns the CURLcode. A
// transfer that moves no byte for `idle` (zero: DefaultIdleTimeout;
// Deadlines::None: no limit) ends with CURLE_OPERATION_TIMEDOUT and sets
// *stalled.
int CurlPerform(void* easy, const std::string& origin, tarqo::Duration idle = {}, bool* stalled = nullptr);

// Standard base64 (RFC 4648), padded.
std::string Base64Encode(std::string_view data);
// Reads padded standard base64; any other text is an error.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace nethttp
