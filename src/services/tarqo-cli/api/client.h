// The client of the service's REST API: one record per process (GlobalClient)
// holding the base URL, the credentials (a bearer token, or the session
// cookies of a password login), the user agent, the request id of the run
// and the call tracing switch. Route methods build their request relative to
// the base URL, send it with DoRequestWithDebugMask and return the answer's
// body; any status other than 200 becomes an ApiError.
#pragma once

#include <cstdint>
#include <map>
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

namespace tarqo::apis {
namespace git::v1 {
struct GitRepoConfig;
}  // namespace git::v1
namespace logreplay::v1 {
struct ReplayRequest;
}  // namespace logreplay::v1
namespace stacks::v1 {
struct SourceControlConfig;
}  // namespace stacks::v1
namespace systems::v1 {
struct SystemsComplianceRequest;
}  // namespace systems::v1
namespace tokens::v1 {
struct Token;
}  // namespace tokens::v1
}  // namespace tarqo::apis

namespace tarqo::api {

struct CreateSystemInput;
struct GetLogInput;
struct GetTimeseriesInput;

// The error of an answer whose status is not 200; its text is the cause's.
// Find it with tarqo::As<ApiError>(err) to read the status.
struct ApiError {
  int StatusCode = 0;
};
Error NewApiError(int status, Error cause);

// The error of a 200 answer to a request for JSON whose body is not a JSON
// object (the page of a proxy, plain text): "the answer is not JSON (status
// %d, content type %q): %q" with the first line of the body, at most 200
// characters. Find it with tarqo::As<NotJSONAnswer>(err).
struct NotJSONAnswer {};
// The same for a body that is JSON of another kind: "the answer is a JSON
// array, not an object (status %d, content type %q): %q".
struct NotAnObjectAnswer {};

// A decoder's error for an answer of the wrong shape in words: "\"result\" is
// an array, expected an object" for a member of the wrong kind (the
// decoder's error stays its cause); other errors as they are.
Error AnswerShape(const Error& decodeErr);
// The same, naming the answer: "unexpected compliance answer: " and AnswerShape.
Error UnexpectedAnswer(std::string_view answer, const Error& decodeErr);
// Fails with "the service sent no id for the new system %q" when the answer
// to CreateSystem holds no text at "result.id": the system may exist, but no
// later request could name it.
Error CheckNewSystemId(std::string_view body, std::string_view name);

class Client {
 public:
  Client() = default;

  // The client for a base URL ("/" appended unless it ends in one, a
  // doubled one reduced): a random request id, the user agent "tarqo/" and
  // the build identity, no credentials, tracing off. Fails with "failed to
  // generate url using organization ID %q: %w".
  static Result<Client> New(std::string_view baseURL);

  // A copy that sends "Authorization: Bearer <token>" with every request to
  // the service. Nothing is sent now.
  //
  // Credentials (the token, the session cookies) go only to the origin of
  // the base URL (scheme, host and port): a redirect elsewhere is followed
  // without them. The HTTP client refuses a redirect from https to http,
  // and one that would re-send a request body to another origin.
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
  // Sends the request and returns the body of a 200 answer; a request for
  // JSON (made by newRequest) fails with NotJSONAnswer when the body is no
  // JSON object. With tracing on, first writes the method, the URL and the
  // body (values at the mask paths hidden) on the standard output and asks
  // the service for debug logging.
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

  // ---- routes ----
  // One method per service route. Ids given by users travel as single path
  // segments, percent-encoded; token ids and policy, data and bundle paths
  // are hierarchical and keep their "/". Empty, "." and ".." segments are
  // refused ("failed to parse %s %s URL: %w"), so an id never reaches
  // another route. Failures carry the route's method and noun.

  Result<std::string> ListBundles(std::string_view system) const;
  // The bundle archive.
  Result<std::string> DownloadSystemsBundle(std::string_view system, std::string_view bundleId,
                                            int64_t version) const;
  Result<std::string> DownloadBundle(std::string_view path) const;
  Result<std::string> CopyBundleTo(std::string_view targetSystem, std::string_view sourceSystem,
                                   int64_t version) const;
  Result<std::string> ActivateBundle(std::string_view system, std::string_view policyType,
                                     std::string_view revision, int64_t version) const;
  Result<std::string> GetActiveBundles(std::string_view system) const;
  // GET v1/data/<path>, "?test=true" when asked.
  Result<std::string> GetData(std::string_view path, bool test) const;
  Result<std::string> PostLog(const GetLogInput& in) const;
  Result<std::string> LogReplay(const apis::logreplay::v1::ReplayRequest& req) const;
  // GET v1/policies/<path> (v1/policies for an empty path), "?metadata=<kind>" when given.
  Result<std::string> GetPolicies(std::string_view metadataKind, std::string_view path) const;
  Result<std::string> PutSystemPolicy(std::string_view system, std::string_view name,
                                      const std::map<std::string, std::string>& modules) const;
  Error DeleteSecret(std::string_view id) const;
  // The trace hides the secret.
  Error CreateSecret(std::string_view id, std::string_view name, std::string_view description,
                     std::string_view secret) const;
  // The list for an empty id.
  Result<std::string> GetStack(std::string_view id) const;
  Result<std::string> CreateStack(std::string_view name, std::string_view type, std::string_view description,
                                  bool readOnly, const json::Object& typeParameters,
                                  const std::optional<apis::stacks::v1::SourceControlConfig>& sourceControl) const;
  Error DeleteStack(std::string_view id) const;
  // Sends the package (a gzip-compressed tar archive) as it is; unless
  // overwrite, the service is asked to refuse an existing type.
  Result<std::string> CreateSystemType(std::string package, bool overwrite) const;
  // The list for an empty name; "?all=true" with it when all is on.
  Result<std::string> GetSystemTypes(std::string_view name, bool all = false) const;
  // The type's package archive.
  Result<std::string> DownloadSystemType(std::string_view name) const;
  // A sending failure comes back unchanged.
  Error DeleteSystemType(std::string_view name) const;
  Result<std::string> CreateSystem(const CreateSystemInput& in) const;
  // The list (with "?compact=true" when compact) for an empty id.
  Result<std::string> GetSystem(std::string_view id, bool compact) const;
  Result<std::string> ListSystems(std::string_view name, std::string_view type, bool compact, bool noDataSources,
                                  bool noPolicies, bool noMigrationHistory, bool noMigrations) const;
  // PUT of a JSON body (EncodeBody).
  Error UpdateSystem(std::string_view id, const std::string& body) const;
  // Deletes the system and everything in it.
  Result<std::string> DeleteSystem(std::string_view id) const;
  // A sending failure comes back unchanged.
  Error ValidateSourceControl(const apis::git::v1::GitRepoConfig& config) const;
  Result<std::string> GetInstructions(std::string_view system) const;
  Result<std::string> GetTimeseries(const GetTimeseriesInput& in) const;
  Result<std::string> ListTokens() const;
  Result<std::string> GetToken(std::string_view id) const;
  Error DeleteToken(std::string_view id) const;
  // The new token's secret ("" when the answer has none).
  Result<std::string> CreateToken(const apis::tokens::v1::Token& token) const;
  Result<std::string> ListUsers() const;
  Result<std::string> GetUser(std::string_view id) const;
  Error DeleteUser(std::string_view id) const;
  // Creates only: the service refuses an existing user. The trace hides the passwords.
  Error CreateUser(std::string_view id, bool enabled, const std::vector<std::string>& roles,
                   std::string_view password, std::string_view oldPassword) const;
  Result<std::string> PostDataTest(std::string_view system, const std::map<std::string, std::string>& modules) const;
  Result<std::string> Monitor(std::string_view system) const;
  // The validation of a system's (or, with isStack, a stack's) policies.
  Result<std::string> Compliance(std::string_view id, bool isStack,
                                 const apis::systems::v1::SystemsComplianceRequest& req) const;
  Result<std::string> Tests(std::string_view id, bool isStack, std::string_view mode, std::string_view policyType,
                            const std::optional<std::map<std::string, std::string>>& drafts) const;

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
  // A binary request with the route's texts; with wantJSON its answer must
  // be a JSON object, as for newRequest.
  Result<std::string> CallBinary(std::string_view method, std::string_view noun, std::string_view path,
                                 std::optional<std::string> body, std::string_view contentType,
                                 const nethttp::Header& extraHeaders = {}, bool wantJSON = false) const;
  Result<std::string> Send(nethttp::Request& req, const std::vector<std::string>& maskPaths, bool wantJSON) const;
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

// An HTTP client for the service at `service` whose credentials (a bearer
// token given here, or the Authorization and Cookie headers of a request)
// go only to the service's origin.
std::shared_ptr<nethttp::Client> NewServiceHTTPClient(const nethttp::URL& service, std::string token = "");

// The process-wide API client, filled by the login of the pre-run step.
Client& GlobalClient();
// The process-wide REST builder: user agent "tarqo-cli/<version>", content
// type "application/json"; the login adds the credentials.
rest::Rest& GlobalRest();

}  // namespace tarqo::api
