/*
 * Builds the CLI's requests to the service, sends them and turns each answer into a body text or
 * an error. Client::New fixes the base URL, the user agent and the request id; WithToken and
 * WithUsernamePassword return copies with credentials, leaving the original as it was. A call goes
 * from Call through newRequest and Build to Send, which traces, sends, reads and judges the
 * answer. The origin rule for credentials lives one level lower, in the transport, so it applies
 * to redirects as well. GlobalClient starts without a base URL, and Build refuses requests until
 * it has one.
 */
#include "services/tarqo-cli/api/client.h"

#include <cstdio>
#include <iostream>

#include "apis/meta/v1/meta.h"
#include "json/decode.h"
#include "json/mismatch.h"
#include "jsonquery/jsonquery.h"
#include "utils/build_info.h"
#include "utils/ferrors/ferrors.h"
#include "utils/paths.h"
#include "utils/sprintf.h"
#include "utils/terminal.h"
#include "utils/uuid.h"

namespace tarqo::api {

namespace {

// Sends the requests of one client: the credentials (the bearer token, the
// session cookies, a basic login) travel only to the service's own origin,
// wherever redirects lead.
class ServiceTransport final : public nethttp::Transport {
 public:
  ServiceTransport(std::string origin, std::string token) : origin_(std::move(origin)), token_(std::move(token)) {}
  // The origin is compared on each trip, not once per call, because a redirect can change the URL
  // in between.
  Result<std::unique_ptr<nethttp::Response>> RoundTrip(nethttp::Request& req) override {
    if (nethttp::Origin(req.url) == origin_) {
      // With an empty token the headers stay as the request has them, so a password login still
      // sends its cookies here.
      if (!token_.empty()) req.header.Set("Authorization", "Bearer " + token_);
    } else {
      // Build puts the session cookies on the request itself, so withholding the token is not
      // enough: headers already present must be removed as well.
      req.header.Del("Authorization");
      req.header.Del("Cookie");
    }
    return nethttp::DefaultTransport()->RoundTrip(req);
  }

 private:
  std::string origin_;
  std::string token_;
};

bool IsTokenChar(char c) {
  // Bytes from 0x80 up are refused whether char is signed or not: as negative values they fall
  // under the first test, as positive ones under the second.
  if (c <= ' ' || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// The result is a view into the caller's text, which must outlive it. A text of blanks alone gives
// an empty view.
std::string_view TrimBlank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The name and value of each Set-Cookie header; malformed ones are dropped.
std::vector<nethttp::Cookie> ReadSetCookies(const nethttp::Header& header) {
  std::vector<nethttp::Cookie> out;
  for (const std::string& line : header.Values("Set-Cookie")) {
    // Attributes such as Path or Expires are cut off here and not kept. Without a ";" the whole
    // line is the pair.
    std::string_view pair = TrimBlank(std::string_view(line).substr(0, line.find(';')));
    // The split is at the first "=", so a value may itself contain one.
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = TrimBlank(pair.substr(0, eq));
    std::string_view value = TrimBlank(pair.substr(eq + 1));
    if (name.empty()) continue;
    bool ok = true;
    for (char c : name) ok = ok && IsTokenChar(c);
    // Quotes are taken off before the check below, which refuses them. For sid="a b"; Path=/ the
    // name is sid and the value is a b; Build puts the quotes back when it sends the cookie.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    for (char c : value) ok = ok && c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
    if (ok) out.push_back(nethttp::Cookie{std::string(name), std::string(value)});
  }
  return out;
}

// Reads and closes the body of a response: every answer of every route,
// JSON, bundles and packages alike, is read up to the answer limit, so that
// an answer that inflates cannot exhaust memory.
Result<std::string> ReadBody(nethttp::Response& resp) {
  // The body is closed before the read error is looked at, so it is closed on both paths. A read
  // error is returned; an error from closing alone does not spoil a body that was read whole.
  nethttp::ReadAllResult all = nethttp::ReadAllLimited(*resp.body);
  Error closeErr = resp.body->Close();
  if (all.err) return all.err;
  (void)closeErr;
  return std::move(all.data);
}

// The kind of a JSON body, or "" when it is not JSON.
std::string_view JSONKind(std::string_view body) {
  // ValidateJson returns an error, so a true value means invalid. After this check the text has at
  // least one character that is not blank, which keeps body[i] in range, and that character alone
  // decides the kind.
  if (json::ValidateJson(body)) return "";
  size_t i = body.find_first_not_of(" \t\r\n");
  switch (body[i]) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "boolean";
    case 'n': return "null";
    // In valid JSON nothing else is left: a digit or a minus sign.
    default: return "number";
  }
}

// The first line of a body, at most 200 characters.
std::string FirstLine(std::string_view body) {
  std::string_view line = body.substr(0, body.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t end = 0;
  // Each turn takes one byte and then the UTF-8 continuation bytes after it, so the limit counts
  // characters: 200 characters of three bytes give 600 bytes.
  for (int runes = 0; end < line.size() && runes < 200; runes++) {
    end++;
    while (end < line.size() && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) end++;
  }
  return std::string(line.substr(0, end));
}

// An answer's text as an error shows it: escaped for the terminal, and a
// long page (an HTML error page of megabytes) cut to its first kilobytes,
// with its size.
std::string ShownAnswer(std::string_view text) {
  constexpr size_t kShown = 2048;
  if (text.size() <= kShown) return EscapeTerminal(text, Layout::Kept);
  // The text is longer than kShown here, so text[end] exists. If a two-byte character fills bytes
  // 2047 and 2048, the step back moves end to 2047 and drops it whole.
  size_t end = kShown;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) end--;  // whole characters
  // The cut comes before the escaping, so no escape is split in two, and the size given is that of
  // the raw answer.
  return Sprintf("%s... (cut: the answer has %d bytes)", EscapeTerminal(text.substr(0, end), Layout::Kept),
                 text.size());
}

// The two payload types let a caller tell a page that is no JSON from JSON of the wrong kind
// without reading the text.
Error NotJSON(int status, std::string_view contentType, std::string_view body) {
  std::string_view kind = JSONKind(body);
  if (!kind.empty()) {
    return Error::WithPayload(Sprintf("the answer is a JSON %s, not an object (status %d, content type %q): %q", kind,
                                      status, contentType, FirstLine(body)),
                              NotAnObjectAnswer{});
  }
  return Error::WithPayload(Sprintf("the answer is not JSON (status %d, content type %q): %q", status, contentType,
                                    FirstLine(body)),
                            NotJSONAnswer{});
}

// The masks carry their own quotes because they are written into the body as raw JSON. They show
// the kind of the value but not its length. Null and missing values are skipped by applyDebugMask
// before it asks for a mask.
std::string MaskFor(jsonquery::Type t, const std::string& raw) {
  switch (t) {
    case jsonquery::Type::True:
    case jsonquery::Type::False: return "\"b****b\"";
    case jsonquery::Type::Number: return "\"0****0\"";
    case jsonquery::Type::String: return "\"******\"";
    case jsonquery::Type::JSON: return raw[0] == '[' ? "\"[****]\"" : "\"{****}\"";
    default: return "";
  }
}

}  // namespace

std::shared_ptr<nethttp::Client> NewServiceHTTPClient(const nethttp::URL& service, std::string token) {
  return std::make_shared<nethttp::Client>(
      std::make_shared<ServiceTransport>(nethttp::Origin(service), std::move(token)));
}

Error AnswerShape(const Error& decodeErr) { return json::MismatchInWords(decodeErr, "the answer"); }

Error UnexpectedAnswer(std::string_view answer, const Error& decodeErr) {
  return Errorf("unexpected %s: %w", answer, AnswerShape(decodeErr));
}

Error CheckNewSystemId(std::string_view body, std::string_view name) {
  jsonquery::Result id = jsonquery::Get(body, "result.id");
  // The id must be a JSON string: a number or null at result.id fails just like a missing one.
  if (id.type == jsonquery::Type::String && !id.str.empty()) return {};
  return Errorf("the service sent no id for the new system %q", name);
}

Error NewApiError(int status, Error cause) {
  // The text is taken before the cause is moved away; inside the call below, the order of the
  // arguments would not be guaranteed.
  std::string text = cause.Message();
  return Error::WithPayload(std::move(text), ApiError{status}, std::move(cause));
}

std::string UnescapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    // A lone backslash at the very end has no partner and is copied as it is.
    if (c != '\\' || i + 1 >= text.size()) {
      out += c;
      continue;
    }
    std::string_view esc = text.substr(i, 6);
    if (esc == "\\u003c") {
      out += '<';
      // Five more, and the loop's own step makes six: the length of the escape.
      i += 5;
    } else if (esc == "\\u003e") {
      out += '>';
      i += 5;
    } else if (esc == "\\u0026") {
      out += '&';
      i += 5;
    } else {
      // Other escapes are copied as a pair, so the second character is never taken for the start
      // of an escape. An escaped backslash followed by u003c therefore stays as it is instead of
      // turning into "<".
      out += c;
      out += text[++i];
    }
  }
  return out;
}

std::string JoinRoute(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    // An empty part would double the slash or, in front, make the route start with one, and a
    // leading "/" would replace the base URL's path. The parts "v1", "" and "x" give "v1/x".
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  // No parts, or just empty ones, give "" without going through CleanPath.
  if (joined.empty()) return "";
  return CleanPath(joined);
}

std::string applyDebugMask(std::string_view body, const std::vector<std::string>& paths) {
  std::string text(body);
  for (const std::string& path : paths) {
    // The lookup is in the original body, so the kind is that of the real value even after earlier
    // paths were masked. For the paths a and a.b over {"a":{"b":1}}, the first turns a into
    // "{****}"; a.b is then found in the body but no longer in the text, and is skipped.
    jsonquery::Result found = jsonquery::Get(body, path);
    if (!found.Exists() || found.type == jsonquery::Type::Null) continue;
    // A value inside one masked before is hidden already.
    if (!jsonquery::Get(text, path).Exists()) continue;
    auto replaced = jsonquery::SetRaw(text, path, MaskFor(found.type, found.raw));
    if (!replaced.ok()) {
      std::cerr << Sprintf("Warning: unable to mask body at %s", path);
      // A value that could not be hidden must not reach the trace.
      return "";
    }
    text = std::move(*replaced);
  }
  return text;
}

Result<Client> Client::New(std::string_view baseURL) {
  std::string text(baseURL);
  if (!text.empty() && text.back() == '/') text.pop_back();
  text += '/';
  auto parsed = nethttp::ParseURL(text);
  if (!parsed.ok()) {
    return Errorf("failed to generate url using organization ID %q: %w", baseURL, parsed.error());
  }
  Client c;
  c.baseURL_ = std::move(*parsed);
  // A missing request id is worth a warning, not a failure: Build then leaves the header out.
  auto id = NewUUID();
  if (id.ok()) {
    c.requestId_ = id->String();
  } else {
    std::cerr << Sprintf("Warning: HTTP request ID not set: %s", id.error());
  }
  c.userAgent_ = "tarqo/" + BuildIdentity();
  return c;
}

Client Client::WithToken(const Context&, std::string_view token) const {
  Client c = *this;
  // The new transport is bound to this client's base URL, so the base URL must be set before this
  // is called.
  c.http_ = NewServiceHTTPClient(baseURL_, std::string(token));
  return c;
}

Result<Client> Client::WithUsernamePassword(std::string_view username, std::string_view password) const {
  Client c = *this;
  // No token, but still the service transport, so the cookies gained below are held to the same
  // origin.
  c.http_ = NewServiceHTTPClient(baseURL_);
  std::string body = "{\"user_id\":";
  // Quoting keeps quotes and backslashes in the name or password from breaking the JSON; the
  // unescaping then restores "<", ">" and "&". The text a"b<c is sent as "a\"b<c".
  body += UnescapeHTML(json::Quoted(username, json::Escape::HTMLSafe));
  body += ",\"password\":";
  body += UnescapeHTML(json::Quoted(password, json::Escape::HTMLSafe));
  body += "}\n";
  TARQO_ASSIGN_OR_RETURN(nethttp::Request req, c.newRequest("POST", "/v1/session", body));
  // Sent directly and not through Send, which would print the body, and with it the password, when
  // tracing is on.
  TARQO_ASSIGN_OR_RETURN(std::unique_ptr<nethttp::Response> resp, c.http_->Do(req));
  TARQO_ASSIGN_OR_RETURN(std::string answer, ReadBody(*resp));
  if (resp->statusCode == 200) {
    // Set even when the answer brings no usable cookie: its presence marks a password login, and
    // Send words a 401 by it.
    c.cookies_ = ReadSetCookies(resp->header);
    return c;
  }
  if (resp->statusCode == 401) return Error::New("invalid username/password");
  return Error::New(ShownAnswer(answer));
}

Result<nethttp::Request> Client::Build(std::string_view method, std::string_view path,
                                       std::unique_ptr<nethttp::ReadCloser> body) const {
  // A default-made Client has an empty path and stops here. Without the final slash the last
  // segment of the base path would be lost in the next step.
  if (baseURL_.path.empty() || baseURL_.path.back() != '/') {
    return Errorf("BaseURL must have a trailing slash, but %q does not", baseURL_.String());
  }
  TARQO_ASSIGN_OR_RETURN(nethttp::URL ref, nethttp::ParseURL(path));
  nethttp::URL u = baseURL_.ResolveReference(ref);
  TARQO_ASSIGN_OR_RETURN(nethttp::Request req, nethttp::MakeRequest(Context(), std::string(method), u.String(),
                                                                    std::move(body)));
  // Cookies a=1 and b with the value x y become: a=1; b="x y". The values kept by ReadSetCookies
  // hold no quote or backslash, so adding quotes needs no escaping.
  if (cookies_ && !cookies_->empty()) {
    std::string line;
    for (const nethttp::Cookie& ck : *cookies_) {
      if (!line.empty()) line += "; ";
      // Values with a blank or a comma go in quotes.
      bool quote = ck.value.find_first_of(" ,") != std::string::npos;
      line += ck.name + "=" + (quote ? "\"" + ck.value + "\"" : ck.value);
    }
    req.header.Set("Cookie", line);
  }
  req.header.Set("User-Agent", userAgent_);
  if (!requestId_.empty()) req.header.Set("Tarqo-Request-Id", requestId_);
  return req;
}

Result<nethttp::Request> Client::newRequest(std::string_view method, std::string_view path,
                                            const std::optional<std::string>& body) const {
  std::unique_ptr<nethttp::ReadCloser> reader;
  // An empty string is still a body and gets a content type; only an absent one sends none.
  if (body) reader = nethttp::NewBytesReader(*body);
  TARQO_ASSIGN_OR_RETURN(nethttp::Request req, Build(method, path, std::move(reader)));
  if (body) req.header.Set("Content-Type", "application/json");
  // DoRequestWithDebugMask reads this header back to decide whether the answer must be a JSON
  // object, so changing it here also turns that check off.
  req.header.Set("Accept", "application/json");
  return req;
}

Result<nethttp::Request> Client::NewBinaryRequest(std::string_view method, std::string_view path,
                                                  std::unique_ptr<nethttp::ReadCloser> body,
                                                  std::string_view contentType) const {
  // No Accept header is set on this path, so the answer is returned as it is, without the JSON
  // check.
  TARQO_ASSIGN_OR_RETURN(nethttp::Request req, Build(method, path, std::move(body)));
  if (!contentType.empty()) req.header.Set("Content-Type", std::string(contentType));
  return req;
}

Result<std::string> Client::DoRequestWithDebugMask(nethttp::Request& req,
                                                   const std::vector<std::string>& maskPaths) const {
  return Send(req, maskPaths, req.header.Get("Accept") == "application/json");
}

Result<std::string> Client::Send(nethttp::Request& req, const std::vector<std::string>& maskPaths,
                                 bool wantJSON) const {
  if (debugLogging_) {
    req.header.Set("Tarqo-Log-Level", "debug");
    std::string shown;
    // The trace reads a second copy from getBody, so the body to be sent is not used up. A body
    // that cannot be copied is left out of the trace.
    if (req.body && req.getBody) {
      TARQO_ASSIGN_OR_RETURN(std::unique_ptr<nethttp::ReadCloser> copy, req.getBody());
      nethttp::ReadAllResult all = nethttp::ReadAll(*copy);
      (void)copy->Close();
      if (all.err) return all.err;
      // The result can be empty when a value could not be masked; the line is then printed without
      // a body.
      shown = maskPaths.empty() ? std::move(all.data) : applyDebugMask(all.data, maskPaths);
    }
    // The trace never shows a password of the URL.
    std::string line = req.method + " " + req.url.Redacted();
    if (!shown.empty()) line += " " + shown;
    // Flushed before sending, so the line is visible even while the request hangs or after it
    // fails.
    std::cout << line << "\n" << std::flush;
  }
  // A client made by New alone has no HTTP client of its own and uses the shared default one.
  std::shared_ptr<nethttp::Client> http = http_ ? http_ : nethttp::DefaultClient();
  TARQO_ASSIGN_OR_RETURN(std::unique_ptr<nethttp::Response> resp, http->Do(req));
  TARQO_ASSIGN_OR_RETURN(std::string body, ReadBody(*resp));
  // Other success codes count as failures too: a 204 ends in the default case below as an unknown
  // error.
  if (resp->statusCode == 200) {
    if (wantJSON && JSONKind(body) != "object") return NotJSON(resp->statusCode, resp->header.Get("Content-Type"), body);
    return body;
  }

  apis::meta::v1::ErrorResponse er;
  // Message, code and request id must all be present before the answer counts as the service's own
  // error. JSON from elsewhere, such as a proxy's with just a message, falls through to the texts
  // by status.
  if (!json::Unmarshal(std::string_view(body), &er) && !er.Message.empty() && !er.Code.empty() &&
      !er.Header.RequestId.empty()) {
    // The service's own message, whole: a long list of problems stays readable.
    return NewApiError(resp->statusCode, Error::New(EscapeTerminal(er.Message, Layout::Kept)));
  }
  std::string text;
  switch (resp->statusCode) {
    // The cookies tell which login was used, and so which credentials to blame.
    case 401: text = cookies_ ? "invalid username/password" : "invalid token"; break;
    case 404: text = "resource not found"; break;
    case 409: text = "resource already exists"; break;
    case 500:
    case 502:
    case 503:
    // The answer is shown through ShownAnswer because such a status often comes with a long HTML
    // page.
    case 504: text = Sprintf("internal error, try again: %s", ShownAnswer(body)); break;
    default: text = Sprintf("unknown error: %s", ShownAnswer(body)); break;
  }
  return NewApiError(resp->statusCode, Error::New(std::move(text)));
}

Result<std::string> Client::Call(std::string_view method, std::string_view noun, std::string_view path,
                                 const std::optional<std::string>& body, const std::vector<std::string>& maskPaths,
                                 const nethttp::Header& extraHeaders) const {
  auto req = newRequest(method, path, body);
  if (!req.ok()) return Errorf("failed to create %s %s request: %w", method, noun, req.error());
  for (const auto& [k, vs] : extraHeaders) req->header.SetValues(k, vs);
  auto answer = DoRequestWithDebugMask(*req, maskPaths);
  // Wrapping keeps the ApiError within reach of tarqo::As. A refused token in the session check
  // reads "http GET session request failed: invalid token".
  if (!answer.ok()) return Errorf("http %s %s request failed: %w", method, noun, answer.error());
  return answer;
}

Error Client::Session() const {
  auto answer = Call("GET", "session", "v1/session");
  return answer.ok() ? Error() : answer.error();
}

Client& GlobalClient() {
  // Made on first use and never freed, so it stays usable while other static objects are destroyed
  // at exit.
  static auto* c = new Client();
  return *c;
}

rest::Rest& GlobalRest() {
  // The lambda runs once, on the first call; later calls return the same builder together with
  // whatever was added to it since.
  static auto* r = [] {
    auto* made = new rest::Rest(rest::NewRest());
    made->WithUserAgent("cli", CliVersion()).WithContentType("application/json");
    return made;
  }();
  return *r;
}

}  // namespace tarqo::api
