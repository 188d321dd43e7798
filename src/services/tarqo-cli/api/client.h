// The client of the service's REST API: one record per process (GlobalClient)
// holding the base URL, the credentials (a bearer token, or the session
// cookies of a password login), the user agent, the request id of the run
// and the call tracing switch. Route methods build their request relative to
// the base URL, send it with DoRequestWithDebugMask and return the answer's
// body; any status other than 200 becomes an ApiError.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "nethttp/client.h"
#include "nethttp/request.h"
#include "nethttp/url.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"
#include "utils/rest/rest.h"

namespace tarqo::api {

// The error of an answer whose status is not 200; its text is the cause's.
// Find it with tarqo::As<ApiError>(err) to read the status.
struct ApiError {
  int StatusCode = 0;
};
Error NewApiError(int status, Error cause);

class Client {
 public:
  Client() = default;

  // The client for a base URL ("/" appended unless it ends in one, a
  // doubled one reduced): a random request id, the user agent "tarqo/" and
  // the build identity, no credentials, tracing off. Fails with "failed to
  // generate url using organization ID %q: %w".
  static Result<Client> New(std::string_view baseURL);

  // A copy that sends "Authorization: Bearer <token>" with every request to
  // the service's host. Nothing is sent now.
  Client WithToken(const Context& ctx, std::string_view token) const;
  // The session login: POST "/v1/session" from the root of the base URL's
  // host; the copy keeps the answer's cookies and sends them with every
  // later request. 401 fails with "invalid username/password", any other
  // failure status with the answer body as text. Never traced.
  Result<Client> WithUsernamePassword(std::string_view username, std::string_view password) const;

  // A request for path resolved against the base URL (a path starting with
  // "/" replaces the base URL's path), with a JSON body (already encoded,
  // see EncodeBody) or none.
  Result<nethttp::Request> newRequest(std::string_view method, std::string_view path,
                                      const std::optional<std::string>& body = std::nullopt) const;
  // A request whose body is sent as it is, with the content type when not empty.
  Result<nethttp::Request> NewBinaryRequest(std::string_view method, std::string_view path,
                                            std::unique_ptr<nethttp::ReadCloser> body,
                                            std::string_view contentType) const;
  // Sends the request and returns the body of a 200 answer. With tracing on,
  // first writes the method, the URL and the body (values at the mask paths
  // hidden) on the standard output and asks the service for debug logging.
  Result<std::string> DoRequestWithDebugMask(nethttp::Request& req,
                                             const std::vector<std::string>& maskPaths = {}) const;

  // One route: newRequest and DoRequestWithDebugMask with the route's error
  // texts ("failed to create %s %s request: %w", "http %s %s request failed: %w").
  Result<std::string> Call(std::string_view method, std::string_view noun, std::string_view path,
                           const std::optional<std::string>& body = std::nullopt,
                           const std::vector<std::string>& maskPaths = {},
                           const nethttp::Header& extraHeaders = {}) const;

  // The session check: GET "v1/session"; the body is dropped.
  Error Session() const;

  const nethttp::URL& BaseURL() const { return baseURL_; }
  const std::string& UserAgent() const { return userAgent_; }
  void SetUserAgent(std::string ua) { userAgent_ = std::move(ua); }
  bool DebugLogging() const { return debugLogging_; }
  void SetDebugLogging(bool on) { debugLogging_ = on; }
  const std::string& RequestId() const { return requestId_; }
  // The session cookies; absent unless a password login made this client.
  const std::optional<std::vector<nethttp::Cookie>>& Cookies() const { return cookies_; }
  bool HasHTTPClient() const { return http_ != nullptr; }

 private:
  Result<nethttp::Request> Build(std::string_view method, std::string_view path,
                                 std::unique_ptr<nethttp::ReadCloser> body) const;

  std::shared_ptr<nethttp::Client> http_;
  nethttp::URL baseURL_;
  std::optional<std::vector<nethttp::Cookie>> cookies_;
  std::string userAgent_;
  bool debugLogging_ = false;
  std::string requestId_;
};

// Undoes the \u003c, \u003e and \u0026 escapes of encoded JSON text.
std::string UnescapeHTML(std::string_view jsonText);

// JSON text of a request record as the client sends it: "<", ">" and "&"
// left unescaped, ending with a line end.
template <class T>
Result<std::string> EncodeBody(const T& v) {
  TARQO_ASSIGN_OR_RETURN(std::string text, json::Encode(v));
  return UnescapeHTML(text) + "\n";
}

// Route parts joined with "/" and cleaned: empty parts dropped, "." and ".." resolved.
std::string JoinRoute(std::initializer_list<std::string_view> parts);

// The body text with the values at the JSON paths replaced by six-character
// strings ("b****b", "0****0", "******", "[****]", "{****}"; null stays).
// A path whose value cannot be replaced is reported on the standard error
// stream; the result is then empty, so that the value is never shown.
std::string applyDebugMask(std::string_view body, const std::vector<std::string>& paths);

// The process-wide API client, filled by the login of the pre-run step.
Client& GlobalClient();
// The process-wide REST builder: user agent "tarqo-cli/<version>", content
// type "application/json"; the login adds the credentials.
rest::Rest& GlobalRest();

}  // namespace tarqo::api
