// The HTTP client behind http.send, as an interface the process may replace.
//
// The built-in reads and checks the request object, follows redirects itself
// (so that every hop passes the outbound check) and caches; a client makes
// exactly one exchange. The default client is libcurl. At start-up the
// process may install its own client (SetHTTPSendClient) and an outbound
// check (SetHTTPSendOutboundCheck) that approves each destination and pins
// the addresses the connection may use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "utils/context.h"
#include "utils/ferrors/result.h"

namespace rego {

struct HTTPSendRequest {
  // Upper case ("GET", "POST", ...).
  std::string method = "GET";
  std::string url;
  // Names as the policy gave them, canonical form ("Content-Type").
  std::vector<std::pair<std::string, std::string>> headers;
  bool hasBody = false;
  std::string body;
  // Limits the whole exchange; zero means no limit.
  std::chrono::nanoseconds timeout{0};

  // TLS: trusted roots in PEM added to (or, without system roots, in place
  // of) the system's; a client certificate and key in PEM; the name to
  // verify and send as SNI instead of the URL's host.
  std::string caPEM;
  bool useSystemCerts = true;
  std::string clientCertPEM, clientKeyPEM;
  bool insecureSkipVerify = false;
  std::string serverName;

  // The addresses approved for the URL's host, as "host:port:addr[,addr]"
  // (curl's resolve entry); empty when the connection may go by name.
  std::string pin;
};

struct HTTPSendResponse {
  int statusCode = 0;
  // "200 OK": the code and the reason phrase of the status line.
  std::string status;
  // In arrival order, names as received.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Payload of client errors caused by the time limit (the built-in words
// those as the reference does).
struct HTTPSendTimeout {
  bool timeout = true;
};

class HTTPSendClient {
 public:
  virtual ~HTTPSendClient() = default;
  // One exchange. Errors read as Go's transport errors ("dial tcp
  // 127.0.0.1:1: connect: connection refused"), without the method and URL.
  virtual tarqo::Result<HTTPSendResponse> Do(const tarqo::Context& ctx, const HTTPSendRequest& req) = 0;
};

// Refuses header names that are not tokens and values with control
// characters other than tab, as Go's transport does ("net/http: invalid
// header field value for \"X-User\""). http.send checks every hop; a client
// checks again before it writes.
tarqo::Error CheckHTTPSendHeaders(const HTTPSendRequest& req);

// The libcurl client (one shared connection pool).
std::shared_ptr<HTTPSendClient> NewCurlHTTPSendClient();

// The client http.send uses: the installed one, else the libcurl client.
std::shared_ptr<HTTPSendClient> GetHTTPSendClient();
void SetHTTPSendClient(std::shared_ptr<HTTPSendClient> client);

// Approves a destination before each connection (first request and every
// redirect); returns the pin for HTTPSendRequest::pin or an error that
// refuses the connection.
using HTTPSendOutboundCheck = std::function<tarqo::Result<std::string>(const tarqo::Context& ctx, const std::string& url)>;
void SetHTTPSendOutboundCheck(HTTPSendOutboundCheck check);

// Limits the process-wide response cache of http.send ("cache" and
// "force_cache" requests), in bytes of response text; 0 turns it off.
void SetHTTPSendCacheLimit(int64_t bytes);
// Empties that cache (tests).
void ClearHTTPSendCache();

}  // namespace rego
