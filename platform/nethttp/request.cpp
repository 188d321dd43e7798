/*
 * Builds requests from a method, an address and a body, and holds the helpers for status phrases,
 * error names and idle deadlines. MakeRequest checks the method, then parses the URL, and only
 * then fills the request, so a failure returns an error and no half-built request. The type of the
 * body decides whether its length is known and whether it can be sent again. The default idle
 * deadline is the one piece of changeable state, shared by the whole process.
 */
#include "nethttp/request.h"

#include <atomic>
#include <unordered_map>

#include "utils/sprintf.h"

namespace nethttp {

using ::tarqo::Sprintf;
using ::tarqo::Quote;
using ::tarqo::Errorf;
namespace {

bool ValidMethod(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m) {
    // The unsigned type matters: bytes from 0x80 up compare as large values here and are refused
    // together with DEL, while blanks and control characters fall to the first test.
    if (c <= ' ' || c >= 0x7f) return false;
    switch (c) {
      case '"': case '(': case ')': case ',': case '/': case ':': case ';': case '<': case '=':
      case '>': case '?': case '@': case '[': case '\\': case ']': case '{': case '}':
        return false;
      default:
        break;
    }
  }
  return true;
}

// "host:" -> "host", as Go drops an empty port from the Host header.
std::string RemoveEmptyPort(std::string host) {
  // A bracketed IPv6 host is full of colons, so it is left to the next branch, which drops the
  // last one only right after the bracket: "[::1]:" becomes "[::1]", and "[::1]:80" stays.
  if (!host.empty() && host.back() == ':' && host.find(']') == std::string::npos) host.pop_back();
  else if (host.size() > 2 && host.back() == ':' && host[host.size() - 2] == ']') host.pop_back();
  return host;
}

// Atomic, so that one thread may set the default while others read it without a lock. The static
// is set up on first use, which makes it usable from other files' initialisers.
std::atomic<int64_t>& defaultIdleNanos() {
  static std::atomic<int64_t> ns{(5 * tarqo::Minute).Nanoseconds()};
  return ns;
}

}  // namespace

tarqo::Duration DefaultIdleTimeout() { return tarqo::Duration(defaultIdleNanos().load()); }

void SetDefaultIdleTimeout(tarqo::Duration d) {
  // A stored zero would come out of EffectiveIdle as no limit at all, so only positive durations
  // are taken.
  if (d > tarqo::Duration()) defaultIdleNanos().store(d.Nanoseconds());
}

tarqo::Duration EffectiveIdle(const Deadlines& d) {
  // Any negative idle counts as None. Zero changes its meaning here: going in it asks for the
  // default, coming out it means no limit. The result must therefore not be put back into a
  // Deadlines or handed to CurlPerform, which both read zero as the default.
  if (d.idle < tarqo::Duration()) return {};
  return d.idle == tarqo::Duration() ? DefaultIdleTimeout() : d.idle;
}

std::string ErrorOp(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op(method.substr(0, 1));
  // The first character is kept as given, so "POST" gives "Post" but "pOST" gives "post".
  for (size_t i = 1; i < method.size(); i++) {
    char c = method[i];
    op += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return op;
}

std::string StatusText(int code) {
  // Built once on the first call and never freed, so lookups still work while the process shuts
  // down.
  static const auto* texts = new std::unordered_map<int, std::string>{
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
      {412, "Precondition Failed"}, {413, "Request Entity Too Large"}, {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
      {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {425, "Too Early"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  auto it = texts->find(code);
  return it == texts->end() ? "" : it->second;
}

Result<Request> MakeRequest(const Context& ctx, std::string method, std::string_view url,
                            std::unique_ptr<ReadCloser> body) {
  if (method.empty()) method = "GET";
  if (!ValidMethod(method)) return Error::New(Sprintf("net/http: invalid method %q", method));
  TARQO_ASSIGN_OR_RETURN(URL u, ParseURL(url));
  Request req;
  req.method = std::move(method);
  req.url = std::move(u);
  // Only the Host header loses an empty port; req.url keeps the host as parsed.
  req.host = RemoveEmptyPort(req.url.host);
  req.ctx = ctx;
  if (body) {
    if (auto* bytes = dynamic_cast<BytesReader*>(body.get())) {
      // Only the unread part counts: a reader of 10 bytes with 4 already read declares a length of
      // 6, and getBody replays those 6. The copy is needed because sending uses up the reader
      // itself.
      std::string copy(bytes->Remaining());
      req.contentLength = static_cast<int64_t>(copy.size());
      if (copy.empty()) {
        // An empty in-memory body becomes no body, with length 0 and no getBody.
        body.reset();
      } else {
        // The lambda owns its bytes, so it can be called repeatedly and after the body is gone;
        // each call copies them again.
        req.getBody = [copy]() -> Result<std::unique_ptr<ReadCloser>> { return NewBytesReader(copy); };
      }
    } else {
      // Another kind of reader cannot be measured or rewound, so getBody stays unset as well.
      req.contentLength = -1;
    }
    req.body = std::move(body);
  }
  return req;
}

Result<Request> MakeRequest(const Context& ctx, std::string method, std::string_view url, std::string body) {
  // An empty string thus ends up as a request without a body.
  return MakeRequest(ctx, std::move(method), url, NewBytesReader(std::move(body)));
}

}  // namespace nethttp
