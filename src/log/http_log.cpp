// Request and response members of log events, and the log level header.
#include <set>

#include "log/log.h"
#include "json/write.h"
#include "log/mask.h"
#include "nethttp/header.h"
#include "nethttp/request.h"

namespace tarqo::log {

namespace {

// Always masked, whoever logs: credentials, proxy credentials, sessions and cookies.
const char* const kAlwaysMasked[] = {"Authorization", "Tarqo-Token", "Cookie", "Set-Cookie", "Proxy-Authorization",
                                     "Tarqo-Session"};

// Routes whose bodies carry credentials or secrets are never logged.
bool SecretRoute(const nethttp::URL& u) {
  // The transparent comparator lets count take a string_view without building a string for each
  // path segment.
  static const std::set<std::string, std::less<>> routes = {
      "session", "sessions", "token", "tokens", "user", "users", "secret", "secrets"};
  std::string_view p = u.path;
  while (!p.empty()) {
    size_t slash = p.find('/');
    // Whole segments are compared, case included: "/v1/users/7" matches by "users", while
    // "/v1/userstats" does not.
    if (routes.count(p.substr(0, slash))) return true;
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return false;
}


std::string HeadersJSON(const nethttp::Header& h) {
  json::Object o = json::NewObject();
  for (const auto& [k, vs] : h) {
    // A header can repeat, so its values form an array even when there is just one.
    json::Array a = json::NewArraySlice();
    for (const auto& v : vs) a.Append(json::String(v));
    o.Set(k, a);
  }
  // Written as Interface writes any value: HTML-significant characters escaped.
  std::string out;
  json::AppendHTMLEscaped(out, o.MarshalJSON());
  return out;
}

std::vector<std::string> MaskPaths(const std::vector<std::string>& given) {
  std::vector<std::string> names;
  // Callers may write names in any case: "x-api-key" becomes "X-Api-Key", the usual spelling of
  // the keys in a header map.
  for (const auto& n : given) names.push_back(nethttp::CanonicalHeaderKey(n));
  for (const char* n : kAlwaysMasked) names.emplace_back(n);
  std::vector<std::string> paths;
  // Names are escaped so that a character with a meaning in mask paths is taken literally.
  for (const auto& n : names) paths.push_back(mask::EscapePathName(n));
  return paths;
}

// A body whose reading failed: the failure again, on every read.
class FailedBody final : public nethttp::ReadCloser {
 public:
  explicit FailedBody(::tarqo::Error err) : err_(std::move(err)) {}
  nethttp::ReadResult Read(char*, size_t) override { return {0, err_}; }
  ::tarqo::Error Close() override { return {}; }

 private:
  ::tarqo::Error err_;
};

// Logging uses up the stream, so the body is read to its end into memory and replaced by a reader
// over the same bytes; whoever handles the message next can still read it.
void CopyBody(Log& dict, std::unique_ptr<nethttp::ReadCloser>& body) {
  auto all = nethttp::ReadAll(*body);
  ::tarqo::Error closeErr = body->Close();
  // A failure to close is recorded in the event but does not affect the replaced body.
  if (closeErr) dict.Str("Body-Close-Error", closeErr.Message());
  if (all.err) {
    dict.Str("Body-ReadAll-Error", all.err.Message());
    // The bytes read before the failure are neither logged nor replayed; the next reader meets the
    // same error.
    body = std::make_unique<FailedBody>(all.err);
    return;
  }
  dict.Bytes("Body", all.data);
  // The data is moved away here, so it has to be logged first.
  body = nethttp::NewBytesReader(std::move(all.data));
}

}  // namespace

Log& Log::ARequest(std::string_view name, nethttp::Request& req, bool withBody,
                   const std::vector<std::string>& maskedHeaders) {
  // Leaving here for a disabled event also keeps the body unread and in place.
  if (!Enabled()) return *this;
  Log d = log::Dict();
  d.Int("Content-Length", req.contentLength);
  d.InterfaceJSON("Headers", HeadersJSON(req.header), MaskPaths(maskedHeaders));
  if (withBody && req.body && !SecretRoute(req.url)) CopyBody(d, req.body);
  d.Str("Method", req.method);
  // A password in the URL is never logged.
  d.Str("Url", req.url.Redacted());
  return Dict(name, std::move(d));
}

Log& Log::AResponse(std::string_view name, nethttp::Response& resp, bool withBody,
                    const std::vector<std::string>& maskedHeaders) {
  if (!Enabled()) return *this;
  Log d = log::Dict();
  d.Int("Content-Length", resp.contentLength);
  d.Int("Code", resp.statusCode);
  std::string status = resp.status;
  size_t digits = 0;
  while (digits < status.size() && status[digits] >= '0' && status[digits] <= '9') digits++;
  // The code has a member of its own, so it is cut from the text: "404 Not Found" becomes "Not
  // Found", and a bare "404" becomes empty.
  if (digits > 0) {
    status.erase(0, digits);
    if (!status.empty() && status[0] == ' ') status.erase(0, 1);
  }
  d.Str("Status", status);
  d.InterfaceJSON("Headers", HeadersJSON(resp.header), MaskPaths(maskedHeaders));
  if (withBody && resp.body && !SecretRoute(resp.requestURL)) CopyBody(d, resp.body);
  return Dict(name, std::move(d));
}

// Passes the log level on with an outgoing call. A header already present wins, then a level in
// the context, then the process level if it is above the configured one; otherwise no header is
// set.
void AddHeader(const Context& ctx, nethttp::Header& headers) {
  if (!headers.Get("Tarqo-Log-Level").empty()) return;
  std::string value;
  if (GetLogLevel(ctx)) {
    value = GetLogLevelStr(ctx);
  } else if (GetLevel() > ConfiguredLevel()) {
    value = LevelToStr(GetLevel());
  } else {
    return;
  }
  headers.Set("Tarqo-Log-Level", value);
}

}  // namespace tarqo::log
