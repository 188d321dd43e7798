// Requests and responses of the HTTP client, after Go's net/http records.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "nethttp/header.h"
#include "nethttp/io.h"
#include "nethttp/url.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"

namespace nethttp {

using ::tarqo::Context;

// Where the time of one exchange went, as the client's request tracing saw it.
struct Timing {
  std::chrono::nanoseconds dnsLookup{0};
  std::chrono::nanoseconds tcpConnection{0};
  std::chrono::nanoseconds tlsHandshake{0};
  std::chrono::nanoseconds serverProcessing{0};
  std::chrono::nanoseconds contentTransfer{0};
  std::chrono::nanoseconds total{0};
  bool connectionReused = false;
  // When the request was sent and when its body was last read to the end.
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point end;
};

// The deadlines of one exchange, as a download's (stall.h): it ends once no
// byte has come or gone for `idle` (the wait for the answer's headers
// included), or once it has lasted `total`, its body's reading included.
// An idle of zero takes the process's default (DefaultIdleTimeout, 5
// minutes), so that no request waits without end on a peer that accepts and
// says nothing; a long poll or a watch, which may rightly stay silent, sets
// None. A total of zero (or None) leaves the whole exchange to the context.
struct Deadlines {
  static constexpr tarqo::Duration None{-1};
  tarqo::Duration total;
  tarqo::Duration idle;
};

// The idle deadline of requests that set none of their own: 5 minutes, as
// the service may compute a while before it answers. Set for the process
// (a command-line setting, tests); a duration of zero or less is ignored.
tarqo::Duration DefaultIdleTimeout();
void SetDefaultIdleTimeout(tarqo::Duration d);
// The idle deadline an exchange runs under: the request's own, the
// process's default for zero, and zero (none) for None.
tarqo::Duration EffectiveIdle(const Deadlines& d);

// "Get", "Post": the method as the client's errors name it.
std::string ErrorOp(std::string_view method);

struct Request {
  std::string method = "GET";
  URL url;
  Header header;
  // The body to send, or none.
  std::unique_ptr<ReadCloser> body;
  // The declared body length: 0 with no body, -1 when unknown.
  int64_t contentLength = 0;
  // Makes a fresh copy of the body, so that a redirect can send it again.
  std::function<Result<std::unique_ptr<ReadCloser>>()> getBody;
  // The Host header to send; empty takes the URL's host.
  std::string host;
  // A signed request, or one whose token or answer belongs to its URL's
  // origin (a credentials endpoint): Client::Do fails on a redirect to
  // another origin rather than follow it.
  bool keepOrigin = false;
  // Kept by redirects; a transport without them ignores them.
  Deadlines deadlines;
  Context ctx;
};

struct Response {
  int statusCode = 0;
  // "200 OK": the status code and the reason phrase of the status line.
  std::string status;
  std::string proto = "HTTP/1.1";
  Header header;
  // Never null for a response returned by a client.
  std::unique_ptr<ReadCloser> body;
  // -1 when unknown.
  int64_t contentLength = -1;
  // The body arrived compressed and is read decompressed.
  bool uncompressed = false;
  // The method and address of the request that produced this response.
  std::string requestMethod;
  URL requestURL;
  Timing timing;
};

// The reason phrase of a status code ("Not Found"), empty when unknown.
std::string StatusText(int code);

// A request bound to ctx (Go's http.NewRequestWithContext): an empty method is
// GET; an in-memory body (BytesReader) gets its length and can be sent again.
Result<Request> MakeRequest(const Context& ctx, std::string method, std::string_view url,
                            std::unique_ptr<ReadCloser> body = nullptr);
// The same with a body given as bytes.
Result<Request> MakeRequest(const Context& ctx, std::string method, std::string_view url, std::string body);

}  // namespace nethttp
