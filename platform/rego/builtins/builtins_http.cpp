// http.send: reads and checks the request object as the reference does,
// follows redirects (each hop approved by the outbound check), retries,
// caches within an evaluation and, on request, across evaluations, and
// answers {"status", "status_code", "headers", "body", "raw_body"}.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <fstream>
#include <list>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "nethttp/header.h"
#include "nethttp/url.h"
#include "rego/builtins/builtins.h"
#include "rego/builtins/crypto_keys.h"
#include "rego/builtins/crypto_util.h"
#include "rego/builtins/http_client.h"
#include "rego/value/value_json.h"
#include "utils/sprintf.h"
#include "utils/time.h"

namespace rego {

namespace {

using Args = std::span<const Value>;
using Out = std::optional<Value>*;
using tarqo::Error;
using tarqo::Result;

// --- process-wide settings ------------------------------------------------------

struct Settings {
  // Guards both fields below. It is not recursive, so code holding it must not call
  // GetHTTPSendClient, which locks it again.
  std::mutex mu;
  // Stays null until GetHTTPSendClient first needs it, so a client set beforehand is used and the
  // curl one is never built.
  std::shared_ptr<HTTPSendClient> client;
  HTTPSendOutboundCheck check;
};

// Allocated once and never deleted, so the settings stay usable by code that runs while static
// objects are being destroyed. GetCache below does the same.
Settings& GetSettings() {
  static Settings* s = new Settings();
  return *s;
}

// --- the cache across evaluations -------------------------------------------------

struct CacheEntry {
  // The request object as CacheKey leaves it. It is kept in the entry so that eviction, which
  // starts from the list, can find the matching index slot.
  Value key;
  Value response;
  // Nanoseconds since the epoch after which the entry must be checked again.
  int64_t expires = 0;
  // Validators from the response, empty when the server sent none. SendCached turns them into
  // If-None-Match and If-Modified-Since once the entry is stale. Entries stored under force_cache
  // leave them empty.
  std::string etag, lastModified;
  bool forced = false;
  // Estimated bytes this entry counts against the limit. It must not change while the entry is in
  // the cache, since Remove subtracts the same number that Put added.
  int64_t size = 0;
};

// A least-recently-used cache bounded by estimated bytes. The list holds the entries, newest use
// first, and the index maps each key to its list node. Under mu_, both hold the same entries and
// used_ is the sum of their sizes; a change to one must be matched in the others. Freshness is not
// judged here: Get hands back expired entries too, so that SendCached can revalidate them.
class ResponseCache {
 public:
  // Returns a copy, so the caller can use or alter the entry after the lock is released, even if
  // another thread evicts it meanwhile. Changes to the copy reach the cache only through Put.
  std::optional<CacheEntry> Get(const Value& key) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    // Moves the node to the front without invalidating list iterators, so the index needs no
    // update.
    lru_.splice(lru_.begin(), lru_, it->second);
    return *it->second;
  }
  void Put(CacheEntry e) {
    std::lock_guard<std::mutex> l(mu_);
    // The old entry goes first, so its size is not counted twice. This also means that a
    // replacement too large for the limit still drops the entry it was to replace.
    Remove(e.key);
    // A limit of zero or less turns storing off. An entry larger than the whole limit is refused
    // here, as it would otherwise push out everything else and then itself.
    if (limit_ <= 0 || e.size > limit_) return;
    used_ += e.size;
    lru_.push_front(std::move(e));
    // The key is read from the list node because e was moved from on the line above.
    index_[lru_.front().key] = lru_.begin();
    while (used_ > limit_ && !lru_.empty()) Remove(lru_.back().key);
  }
  // Takes effect at once: entries are dropped from the least recently used end until the rest fit.
  // A limit of zero empties the cache.
  void SetLimit(int64_t bytes) {
    std::lock_guard<std::mutex> l(mu_);
    limit_ = bytes;
    while (used_ > limit_ && !lru_.empty()) Remove(lru_.back().key);
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    lru_.clear();
    index_.clear();
    used_ = 0;
  }

 private:
  // The caller must hold mu_. The key may be a reference into the very node being erased, as in
  // the eviction loops, so it is used for the lookup only and not touched after lru_.erase.
  void Remove(const Value& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return;
    used_ -= it->second->size;
    lru_.erase(it->second);
    index_.erase(it);
  }
  std::mutex mu_;
  std::list<CacheEntry> lru_;
  std::unordered_map<Value, std::list<CacheEntry>::iterator, ValueHash, ValueEq> index_;
  int64_t used_ = 0;
  // 64 MiB until SetHTTPSendCacheLimit changes it.
  int64_t limit_ = int64_t{64} << 20;
};

ResponseCache& GetCache() {
  static ResponseCache* c = new ResponseCache();
  return *c;
}

// --- reading the request object -----------------------------------------------------

const std::set<std::string>& AllowedKeys() {
  // HTTPSend refuses a request with a key outside this set, so a new option must be added here as
  // well as in ReadOptions.
  static const auto* keys = new std::set<std::string>{
      "method", "url", "body", "enable_redirect", "force_json_decode", "force_yaml_decode", "headers", "raw_body",
      "tls_use_system_certs", "tls_ca_cert", "tls_ca_cert_file", "tls_ca_cert_env_variable", "tls_client_cert",
      "tls_client_cert_file", "tls_client_cert_env_variable", "tls_client_key", "tls_client_key_file",
      "tls_client_key_env_variable", "tls_insecure_skip_verify", "tls_server_name", "timeout", "cache",
      "force_cache", "force_cache_duration_seconds", "raise_error", "caching_mode", "max_retry_attempts",
      "cache_ignored_headers"};
  return *keys;
}

// Builds a Rego set from the names and prints that, so error messages list keys in the form a
// policy author would write them.
std::string KeySetText(const std::vector<std::string>& names) {
  std::vector<Term> t;
  for (const auto& n : names) t.emplace_back(Value::String(n));
  return Value::Set(std::move(t)).String();
}

// Go's strconv.ParseBool on the value's Rego text.
Result<bool> ParseBoolText(const Value& v) {
  // Working on the text lets more than booleans through: the number 1 reads as true and 0 as
  // false, while 2 is an error. StrictBool is the variant that takes booleans alone.
  std::string s = v.String();
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Error::New("strconv.ParseBool: parsing " + tarqo::Quote(s) + ": invalid syntax");
}

// Go's %q of a JSON-like value, as header type errors print it.
std::string GoQ(const Value& v) {
  switch (v.kind()) {
    case Kind::String: return tarqo::Quote(v.Str());
    case Kind::Number: return tarqo::Quote(v.NumberText());
    case Kind::Boolean: return std::string("%!q(bool=") + (v.AsBool() ? "true" : "false") + ")";
    case Kind::Null: return "%!q(<nil>)";
    case Kind::Array:
    case Kind::Set: {
      std::string s = "[";
      bool first = true;
      auto add = [&](const Value& e) {
        s += (first ? "" : " ") + GoQ(e);
        first = false;
      };
      if (v.Is(Kind::Array))
        for (const Term& e : v.Elems()) add(e.value);
      else
        for (const Term* e : v.SortedElems()) add(e->value);
      return s + "]";
    }
    case Kind::Object: {
      std::vector<std::pair<std::string, std::string>> items;
      for (const auto& [k, val] : v.Items())
        items.emplace_back(GoQ(k.value.Is(Kind::String) ? k.value : Value::String(k.value.String())), GoQ(val.value));
      // Sorted by the printed key, so the same object gives the same message whatever order its
      // items come in.
      std::sort(items.begin(), items.end());
      std::string s = "map[";
      for (size_t i = 0; i < items.size(); i++) s += (i ? " " : "") + items[i].first + ":" + items[i].second;
      return s + "]";
    }
    default: return v.String();
  }
}

// Go's url.Error operation word for a method ("Get", "Post").
std::string OpWord(const std::string& method) {
  if (method.empty()) return "Get";
  std::string s = method.substr(0, 1);
  for (size_t i = 1; i < method.size(); i++) s += static_cast<char>(std::tolower(static_cast<unsigned char>(method[i])));
  return s;
}

// True for a non-empty string of visible ASCII without separators, the form HTTP asks of header
// names and methods. A space, a colon or a byte above 0x7e makes it false.
bool IsToken(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    // Has to come before strchr: a NUL byte would match the terminator of the separator list
    // there. The loop variable is unsigned so that bytes from 0x80 up compare as large, not
    // negative.
    if (c <= ' ' || c >= 0x7f) return false;
    if (std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
  }
  return true;
}

}  // namespace

// A CR or LF in a name or value would end the header on the wire and let the
// rest start headers or requests of the policy's own: refused as Go's
// transport refuses them (names are tokens; values hold no control character
// but tab). The message names the header, never its value, which may be a
// secret.
Error CheckHTTPSendHeaders(const HTTPSendRequest& req) {
  // Stops at the first bad header; an empty Error means all passed. Exchange calls this on every
  // hop, so headers added later, such as Referer or a stored ETag sent back as If-None-Match, are
  // checked too.
  for (const auto& [name, value] : req.headers) {
    if (!IsToken(name)) return Error::New("net/http: invalid header field name " + tarqo::Quote(name));
    for (unsigned char c : value)
      if ((c < ' ' && c != '\t') || c == 0x7f)
        return Error::New("net/http: invalid header field value for " + tarqo::Quote(name));
  }
  return {};
}

namespace {

// The request object after ReadOptions: req is what goes to the client, the rest steers Send,
// SendCached and ResponseValue.
struct Options {
  HTTPSendRequest req;
  bool enableRedirect = false;
  bool forceJSON = false, forceYAML = false;
  bool cache = false, forceCache = false;
  std::optional<int64_t> forceCacheSeconds;
  // A duration that did not parse is held here instead of failing at once. SendCached returns it
  // only if force_cache is on, so a bad duration is ignored otherwise.
  Error forceCacheSecondsErr;
  // Extra tries after the first: 2 allows up to three attempts for each hop.
  int64_t retries = 0;
  std::vector<std::string> ignoredHeaders;
};

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    // errno has to be read before any other call can overwrite it. The first letter is lowered to
    // match Go's wording, as in "open /x: no such file or directory".
    std::string why = std::strerror(errno);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return Error::New("open " + path + ": " + why);
  }
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Steps through the PEM blocks, with PemDecode moving rest past each one, until a certificate
// turns up. Other block types, such as keys in the same text, are skipped.
bool HasCertificate(const std::string& pem) {
  std::string_view rest = pem;
  while (auto b = cryptoutil::PemDecode(rest, &rest))
    if (b->type == "CERTIFICATE") return true;
  return false;
}

// A boolean-valued field that must be a boolean.
Error StrictBool(const Value& obj, const char* key, bool* out) {
  // An absent key leaves *out untouched, so the caller's default stands. TextBool below keeps the
  // same rule.
  const Term* t = obj.Get(Value::String(key));
  if (!t) return {};
  if (!t->value.Is(Kind::Boolean)) return BuiltinError(std::string("invalid value for \"") + key + "\" field");
  *out = t->value.AsBool();
  return {};
}

Error TextBool(const Value& obj, const char* key, bool* out) {
  const Term* t = obj.Get(Value::String(key));
  if (!t) return {};
  auto b = ParseBoolText(t->value);
  if (!b.ok()) return BuiltinError(b.error().Message());
  *out = *b;
  return {};
}

// Gives an empty string for an absent key. A caller that must tell absent from empty has to look
// the key up itself, as ReadOptions does for tls_ca_cert.
Result<std::string> StringField(const Value& obj, const char* key) {
  const Term* t = obj.Get(Value::String(key));
  if (!t) return std::string();
  if (!t->value.Is(Kind::String)) return BuiltinError(std::string("\"") + key + "\" must be a string");
  return t->value.Str();
}

// Fills o field by field and returns at the first error, so the order of the steps decides which
// message a request with several mistakes gets. The URL is parsed last: an unreadable CA file is
// reported before a malformed URL. HTTPSend has already checked the key names and that method and
// url are present.
Error ReadOptions(const Value& obj, Options* o) {
  HTTPSendRequest& r = o->req;
  TARQO_ASSIGN_OR_RETURN(std::string method, StringField(obj, "method"));
  TARQO_ASSIGN_OR_RETURN(r.url, StringField(obj, "url"));
  // Methods are upper-cased, so "post" is sent as POST, and an empty string becomes GET.
  for (auto& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  r.method = method.empty() ? "GET" : method;

  if (const Term* h = obj.Get(Value::String("headers"))) {
    if (!h->value.Is(Kind::Object)) return BuiltinError("invalid type for headers key");
    for (const auto& [k, v] : h->value.Items()) {
      std::string name = k.value.Is(Kind::String) ? k.value.Str() : k.value.String();
      if (!v.value.Is(Kind::String)) return BuiltinError("invalid type for headers value " + GoQ(v.value));
      // Names differing only in case become one header: with "x-id" and "X-Id" both given, the one
      // iterated later overwrites the value and no second header is sent.
      std::string canon = nethttp::CanonicalHeaderKey(name);
      bool replaced = false;
      for (auto& [hk, hv] : r.headers)
        if (hk == canon) {
          hv = v.value.Str();
          replaced = true;
        }
      if (!replaced) r.headers.emplace_back(canon, v.value.Str());
    }
  }
  if (Error e = TextBool(obj, "enable_redirect", &o->enableRedirect)) return e;
  if (Error e = StrictBool(obj, "force_json_decode", &o->forceJSON)) return e;
  if (Error e = StrictBool(obj, "force_yaml_decode", &o->forceYAML)) return e;
  if (Error e = TextBool(obj, "tls_insecure_skip_verify", &r.insecureSkipVerify)) return e;
  TARQO_ASSIGN_OR_RETURN(r.serverName, StringField(obj, "tls_server_name"));

  // raw_body wins when both are given, and body is then not looked at. It is sent byte for byte,
  // while body is serialised as JSON, so a string body goes out with its quotes.
  if (const Term* raw = obj.Get(Value::String("raw_body"))) {
    if (!raw->value.Is(Kind::String)) return BuiltinError("\"raw_body\" must be a string");
    r.body = raw->value.Str();
    // Set apart from the text so that an empty body can be told from no body.
    r.hasBody = true;
  } else if (const Term* b = obj.Get(Value::String("body"))) {
    auto body = ToJSONWithin(b->value, kMaxJSONText);
    if (!body.ok()) return BuiltinError(body.error().Message());
    r.body = std::move(*body);
    r.hasBody = true;
  }

  r.timeout = std::chrono::seconds(5);
  // A string is a Go duration such as "3s"; a number is a count of nanoseconds, so 5 means 5ns,
  // not five seconds.
  if (const Term* t = obj.Get(Value::String("timeout"))) {
    if (t->value.Is(Kind::String)) {
      auto d = tarqo::ParseDuration(t->value.Str());
      if (!d.ok())
        return BuiltinError("invalid timeout value " + tarqo::Quote(t->value.Str()) + ": " + d.error().Message());
      r.timeout = std::chrono::nanoseconds(d->Nanoseconds());
    } else if (t->value.Is(Kind::Number)) {
      auto n = t->value.AsInt64();
      // The text is checked as well as the value: 1.0 and 1e9 are whole numbers but are refused
      // because of how they are written.
      if (!n || t->value.NumberText().find_first_of(".eE") != std::string::npos)
        return BuiltinError("invalid timeout number value " + t->value.NumberText() + ", must be int64");
      r.timeout = std::chrono::nanoseconds(*n);
    } else {
      return TypeError("operand 1 'timeout' must be one of {string, number} but got " +
                       std::string(TypeNameOf(t->value)));
    }
  }
  // Negative durations become zero, which Send takes as having no overall deadline.
  if (r.timeout.count() < 0) r.timeout = std::chrono::nanoseconds(0);

  if (Error e = StrictBool(obj, "cache", &o->cache)) return e;
  if (Error e = StrictBool(obj, "force_cache", &o->forceCache)) return e;
  if (const Term* t = obj.Get(Value::String("force_cache_duration_seconds"))) {
    std::string s = t->value.String();
    char* end = nullptr;
    // strtoll reports overflow through errno and does not clear it on success, so an earlier value
    // would look like a failure here.
    errno = 0;
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (s.empty() || *end != '\0' || errno != 0)
      o->forceCacheSecondsErr = BuiltinError("strconv.ParseInt: parsing " + tarqo::Quote(s) + ": invalid syntax");
    else
      o->forceCacheSeconds = v;
  }
  if (const Term* t = obj.Get(Value::String("max_retry_attempts"))) {
    auto n = t->value.Is(Kind::Number) ? t->value.AsInt64() : std::nullopt;
    if (!n || *n < 0 || t->value.NumberText().find_first_of(".eE") != std::string::npos)
      return BuiltinError("invalid value " + t->value.String() + " for field \"max_retry_attempts\"");
    o->retries = *n;
  }
  // Lenient, unlike the fields above: a value that is not an array is ignored, and so are elements
  // that are not strings.
  if (const Term* t = obj.Get(Value::String("cache_ignored_headers")); t && t->value.Is(Kind::Array)) {
    for (const Term& e : t->value.Elems())
      if (e.value.Is(Kind::String)) o->ignoredHeaders.push_back(e.value.Str());
  }

  // TLS material.
  bool caGiven = false;
  // The three CA sources add up instead of replacing each other, and each must hold at least one
  // certificate. The newline after each keeps one block's END line from running into the next
  // BEGIN line.
  std::string ca;
  TARQO_ASSIGN_OR_RETURN(std::string caText, StringField(obj, "tls_ca_cert"));
  // Looked up again because an empty tls_ca_cert that is present must fail, whereas an empty file
  // or variable name below counts as not given.
  if (obj.Get(Value::String("tls_ca_cert"))) {
    caGiven = true;
    if (!HasCertificate(caText)) return BuiltinError("could not append certificates");
    ca += caText + "\n";
  }
  TARQO_ASSIGN_OR_RETURN(std::string caFile, StringField(obj, "tls_ca_cert_file"));
  if (!caFile.empty()) {
    caGiven = true;
    auto data = ReadFile(caFile);
    if (!data.ok()) return BuiltinError(data.error().Message());
    if (!HasCertificate(*data)) return BuiltinError("could not append certificates");
    ca += *data + "\n";
  }
  TARQO_ASSIGN_OR_RETURN(std::string caEnv, StringField(obj, "tls_ca_cert_env_variable"));
  if (!caEnv.empty()) {
    caGiven = true;
    const char* v = std::getenv(caEnv.c_str());
    std::string data = v ? v : "";
    if (!HasCertificate(data))
      return BuiltinError("could not add CA certificates from envvar " + tarqo::Quote(caEnv) +
                          ": could not append certificates");
    ca += data + "\n";
  }
  r.caPEM = ca;
  // Giving a CA turns the system roots off by default. An explicit tls_use_system_certs overrides
  // this either way, since TextBool writes only when the key is there.
  r.useSystemCerts = !caGiven;
  if (obj.Get(Value::String("tls_use_system_certs")))
    if (Error e = TextBool(obj, "tls_use_system_certs", &r.useSystemCerts)) return e;

  // Takes the first non-empty source in the order inline text, file, environment variable; later
  // ones are then not read. An unset variable gives an empty string, not an error.
  auto material = [&](const char* inlineKey, const char* fileKey, const char* envKey) -> Result<std::string> {
    TARQO_ASSIGN_OR_RETURN(std::string text, StringField(obj, inlineKey));
    if (!text.empty()) return text;
    TARQO_ASSIGN_OR_RETURN(std::string file, StringField(obj, fileKey));
    if (!file.empty()) {
      auto data = ReadFile(file);
      if (!data.ok()) return BuiltinError(data.error().Message());
      return *data;
    }
    TARQO_ASSIGN_OR_RETURN(std::string env, StringField(obj, envKey));
    if (!env.empty()) {
      const char* v = std::getenv(env.c_str());
      return std::string(v ? v : "");
    }
    return std::string();
  };
  TARQO_ASSIGN_OR_RETURN(std::string certPEM, material("tls_client_cert", "tls_client_cert_file", "tls_client_cert_env_variable"));
  TARQO_ASSIGN_OR_RETURN(std::string keyPEM, material("tls_client_key", "tls_client_key_file", "tls_client_key_env_variable"));
  // The pair is used only when both halves are there; with one missing, neither field of the
  // request is set.
  if (!certPEM.empty() && !keyPEM.empty()) {
    if (!HasCertificate(certPEM)) return BuiltinError("tls: failed to find any PEM data in certificate input");
    std::string_view rest = keyPEM;
    bool keyFound = false;
    // The suffix test also accepts types such as "RSA PRIVATE KEY" and "EC PRIVATE KEY". This
    // shows only that a key block exists, not that it belongs to the certificate.
    while (auto b = cryptoutil::PemDecode(rest, &rest))
      if (b->type == "PRIVATE KEY" || b->type.ends_with(" PRIVATE KEY")) keyFound = true;
    if (!keyFound) return BuiltinError("tls: failed to find any PEM data in key input");
    r.clientCertPEM = certPEM;
    r.clientKeyPEM = keyPEM;
  }

  auto u = nethttp::ParseURL(r.url);
  if (!u.ok()) return BuiltinError(u.error().Message());
  if (!IsToken(r.method)) return BuiltinError("net/http: invalid method " + tarqo::Quote(r.method));
  return {};
}

// --- exchanges -------------------------------------------------------------------

// A failure of the exchange itself (as opposed to a bad request object).
struct NetworkError {
  bool timeout = false;
  // Kept apart from the message so that HTTPSend can word a timeout its own way, with the URL
  // unquoted.
  std::string op, url;
};

Error NetErr(const std::string& op, const std::string& url, const Error& cause, bool timeout) {
  std::string msg = op + " " + tarqo::Quote(url) + ": " + cause.Message();
  return Error::WithPayload(std::move(msg), NetworkError{timeout, op, url});
}

std::string LowerASCII(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The name must be given in lower case, since only the header's side is lowered. The first match
// wins, and a missing header looks the same as an empty one.
std::string HeaderValue(const HTTPSendResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (LowerASCII(k) == name) return v;
  return "";
}

bool DomainOrSubdomain(const std::string& sub, const std::string& parent) {
  if (sub == parent) return true;
  if (sub.size() <= parent.size()) return false;
  // The dot test stops a mere shared ending from matching. For parent "example.com" (11
  // characters), "api.example.com" (15) has a dot at index 3 and passes; "myexample.com" (13) has
  // "y" at index 1 and fails.
  return sub.ends_with(parent) && sub[sub.size() - parent.size() - 1] == '.';
}

// One exchange with the outbound check and the retries.
Result<HTTPSendResponse> Exchange(const tarqo::Context& ctx, HTTPSendClient& client, const HTTPSendOutboundCheck& check,
                                  HTTPSendRequest req, int64_t retries, const std::string& op,
                                  std::chrono::steady_clock::time_point deadline, bool hasDeadline) {
  // These checks run for each hop, not just the first, because a Location header can name any
  // scheme, host or path.
  auto u = nethttp::ParseURL(req.url);
  if (!u.ok()) return u.error();
  if (u->scheme != "http" && u->scheme != "https")
    return NetErr(op, req.url, Error::New("unsupported protocol scheme " + tarqo::Quote(u->scheme)), false);
  if (Error e = CheckHTTPSendHeaders(req)) return NetErr(op, req.url, e, false);
  if (u->host.empty()) return NetErr(op, req.url, Error::New("http: no Host in request URL"), false);
  if (check) {
    // Called once per hop, before the first attempt. Its answer is stored in the request, so
    // retries reuse the same pin without asking again.
    auto pin = check(ctx, req.url);
    if (!pin.ok()) return NetErr(op, req.url, pin.error(), false);
    req.pin = *pin;
  }
  // Any status code counts as success here, so a 500 is returned and not retried; only a failed
  // client.Do leads to another attempt.
  for (int64_t attempt = 0;; attempt++) {
    if (hasDeadline) {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return NetErr(op, req.url,
                      Error::New("context deadline exceeded (Client.Timeout exceeded while awaiting headers)"), true);
      // Each attempt gets what remains of the shared deadline, not the full timeout. With 5s in
      // all, a first attempt failing after 3s and a 100ms wait leave about 1.9s for the second.
      req.timeout = left;
    }
    auto resp = client.Do(ctx, req);
    if (resp.ok()) return resp;
    bool timeout = tarqo::As<HTTPSendTimeout>(resp.error()) != nullptr;
    // The last failure is the one reported. A cancelled context ends the loop even if tries
    // remain.
    if (attempt >= retries || ctx.Err()) return NetErr(op, req.url, resp.error(), timeout);
    // Back off before trying again: 100ms, doubling, at most 2s.
    auto wait = std::chrono::milliseconds(std::min<int64_t>(2000, int64_t{100} << std::min<int64_t>(attempt, 5)));
    std::this_thread::sleep_for(wait);
  }
}

// Sends the request, following redirects when asked to.
Result<HTTPSendResponse> Send(const tarqo::Context& ctx, const Options& o) {
  // Fetched before the lock below is taken, because GetHTTPSendClient locks the same mutex.
  // Holding the shared_ptr keeps the client alive if SetHTTPSendClient swaps it during the send.
  std::shared_ptr<HTTPSendClient> client = GetHTTPSendClient();
  HTTPSendOutboundCheck check;
  {
    std::lock_guard<std::mutex> l(GetSettings().mu);
    // Copied so that the check runs without the lock; it may then take its time or call the
    // setters without blocking other sends or itself.
    check = GetSettings().check;
  }
  const std::string op = OpWord(o.req.method);
  bool hasDeadline = o.req.timeout.count() > 0;
  // One deadline covers all hops, retries and waits of this call.
  auto deadline = std::chrono::steady_clock::now() + o.req.timeout;
  HTTPSendRequest req = o.req;
  auto first = nethttp::ParseURL(req.url);
  if (!first.ok()) return first.error();
  // Credentials are judged against this host throughout, not against the hop before.
  std::string firstHost = first->Hostname();
  for (int redirects = 0;; redirects++) {
    TARQO_ASSIGN_OR_RETURN(HTTPSendResponse resp,
                           Exchange(ctx, *client, check, req, o.retries, op, deadline, hasDeadline));
    int c = resp.statusCode;
    bool redirect = c == 301 || c == 302 || c == 303 || c == 307 || c == 308;
    // With redirects off, a 3xx answer is a normal result and the policy sees its status and
    // headers. A redirect without a Location is returned likewise.
    if (!o.enableRedirect || !redirect) return resp;
    std::string loc = HeaderValue(resp, "location");
    if (loc.empty()) return resp;
    auto cur = nethttp::ParseURL(req.url);
    auto ref = nethttp::ParseURL(loc);
    if (!ref.ok())
      return NetErr(op, req.url,
                    Error::New("failed to parse Location header " + tarqo::Quote(loc) + ": " + ref.error().Message()),
                    false);
    nethttp::URL next = cur->ResolveReference(*ref);
    std::string nextURL = next.String();
    // Allows ten requests in all. When the tenth answer is again a redirect, redirects is 9 and
    // the chain ends with this error.
    if (redirects + 1 >= 10) return NetErr(op, nextURL, Error::New("stopped after 10 redirects"), false);
    // Starts from the original request so that an earlier hop's Referer does not pile up. It also
    // means that headers withheld from a foreign host are back if a later hop returns to the first
    // host or a subdomain of it.
    HTTPSendRequest n = o.req;
    n.url = nextURL;
    // A pin belongs to the URL it was approved for; Exchange gets a new one from the check for the
    // next URL.
    n.pin.clear();
    // 301, 302 and 303 drop the body and turn everything but HEAD into GET; 307 and 308 repeat the
    // request. Method and body come from the previous hop, so a POST that became a GET stays one
    // through a later 307.
    if (c == 301 || c == 302 || c == 303) {
      if (req.method != "GET" && req.method != "HEAD") n.method = "GET";
      else n.method = req.method;
      n.hasBody = false;
      n.body.clear();
    } else {
      n.method = req.method;
      n.hasBody = req.hasBody;
      n.body = req.body;
    }
    // Credentials do not travel to another host.
    std::string nextHost = next.Hostname();
    if (!DomainOrSubdomain(LowerASCII(nextHost), LowerASCII(firstHost))) {
      std::vector<std::pair<std::string, std::string>> kept;
      for (auto& h : n.headers) {
        std::string lk = LowerASCII(h.first);
        if (lk == "authorization" || lk == "www-authenticate" || lk == "cookie" || lk == "cookie2") continue;
        kept.push_back(h);
      }
      n.headers = std::move(kept);
    }
    // No Referer is sent when going from https to http, so that the earlier URL does not go out in
    // clear text. Otherwise user info and fragment are removed from it first.
    if (!(cur->scheme == "https" && next.scheme == "http")) {
      nethttp::URL referer = *cur;
      referer.user.reset();
      referer.fragment.clear();
      referer.rawFragment.clear();
      n.headers.emplace_back("Referer", referer.String());
    }
    req = std::move(n);
  }
}

// --- responses ----------------------------------------------------------------------

bool MediaIs(const std::string& contentType, std::initializer_list<std::string_view> types, bool jsonSuffix) {
  // Parameters and case are ignored: "Application/JSON; charset=utf-8" compares as
  // "application/json". With no semicolon the whole text is taken.
  std::string mt = LowerASCII(contentType.substr(0, contentType.find(';')));
  while (!mt.empty() && (mt.back() == ' ' || mt.back() == '\t')) mt.pop_back();
  while (!mt.empty() && (mt.front() == ' ' || mt.front() == '\t')) mt.erase(0, 1);
  for (auto t : types)
    if (mt == t) return true;
  // Covers structured types such as "application/problem+json".
  return jsonSuffix && mt.starts_with("application/") && mt.ends_with("+json");
}

// Decodes by the force options first, then by content type. Text that fails to decode gives a null
// body, not an error, and raw_body holds the text either way.
Value ResponseValue(const HTTPSendResponse& r, const Options& o) {
  std::vector<std::pair<std::string, std::vector<Term>>> hs;
  for (const auto& [k, v] : r.headers) {
    std::string lk = LowerASCII(k);
    // Repeated headers gather under one lower-case name in the order received, so two Set-Cookie
    // lines become a "set-cookie" array of two strings. A single header is an array as well.
    auto it = std::find_if(hs.begin(), hs.end(), [&](const auto& p) { return p.first == lk; });
    if (it == hs.end()) {
      hs.emplace_back(lk, std::vector<Term>{});
      it = hs.end() - 1;
    }
    it->second.emplace_back(Value::String(v));
  }
  std::vector<std::pair<Term, Term>> headers;
  for (auto& [k, v] : hs) headers.emplace_back(Term(Value::String(k)), Term(Value::Array(std::move(v))));
  std::string ct = HeaderValue(r, "content-type");
  Value body = Value::Null();
  // JSON wins when both force options are set. force_yaml_decode alone also overrides a JSON
  // content type.
  bool json = o.forceJSON || (!o.forceYAML && MediaIs(ct, {"application/json"}, true));
  if (json) {
    auto v = ParseJSONValue(r.body);
    if (v.ok()) body = *v;
  } else if (o.forceYAML || MediaIs(ct, {"application/yaml", "application/x-yaml"}, false)) {
    // As yaml.unmarshal reads documents (YAML's scalar rules).
    if (auto yaml = BuiltinRegistry::Global().Lookup("yaml.unmarshal"); yaml && yaml->fn) {
      BuiltinContext bctx;
      Value arg = Value::String(r.body);
      std::optional<Value> v;
      // The built-in must both return no error and set a result. ParseYAMLValue is used only when
      // yaml.unmarshal is not registered, not as a second try after it failed.
      if (!yaml->fn(bctx, std::span<const Value>(&arg, 1), &v) && v) body = *v;
    } else if (auto v = ParseYAMLValue(r.body); v.ok()) {
      body = *v;
    }
  }
  return Value::Object({
      {Term(Value::String("body")), Term(body)},
      {Term(Value::String("headers")), Term(Value::Object(std::move(headers)))},
      {Term(Value::String("raw_body")), Term(Value::String(r.body))},
      {Term(Value::String("status")), Term(Value::String(r.status))},
      {Term(Value::String("status_code")), Term(Value::Int(r.statusCode))},
  });
}

// --- freshness ---------------------------------------------------------------------

int64_t NowNs() { return tarqo::Time::Now().UnixNano(); }

std::optional<int64_t> ParseHTTPDate(const std::string& s) {
  // The three date forms HTTP recipients accept: the current fixed form with a literal GMT, RFC
  // 850 and C's asctime.
  for (std::string_view layout : {std::string_view("Mon, 02 Jan 2006 15:04:05 GMT"), tarqo::Time::RFC850, tarqo::Time::ANSIC}) {
    auto t = tarqo::Time::Parse(layout, s);
    if (t.ok()) return t->UnixNano();
  }
  return std::nullopt;
}

// Statuses whose responses may be stored, errors such as 404 included. SendCached applies this to
// force_cache as well, so a 500 is not kept even then.
bool Cacheable(int code) {
  static const int codes[] = {200, 203, 204, 206, 300, 301, 404, 405, 410, 414, 501};
  return std::find(std::begin(codes), std::end(codes), code) != std::end(codes);
}

struct Directives {
  bool noStore = false, noCache = false;
  std::optional<int64_t> maxAge;
};

// Reads every Cache-Control header, not just the first, and adds up their directives; a later
// max-age replaces an earlier one.
Directives CacheControl(const HTTPSendResponse& r) {
  Directives d;
  for (const auto& [k, v] : r.headers) {
    if (LowerASCII(k) != "cache-control") continue;
    std::stringstream ss(v);
    std::string part;
    while (std::getline(ss, part, ',')) {
      std::string p = LowerASCII(part);
      // A blank part comes out empty: npos makes the first erase clear it, and npos + 1 wraps to 0
      // for the second.
      p.erase(0, p.find_first_not_of(" \t"));
      p.erase(p.find_last_not_of(" \t") + 1);
      if (p == "no-store") d.noStore = true;
      else if (p == "no-cache") d.noCache = true;
      else if (p.starts_with("max-age=")) {
        char* end = nullptr;
        long long n = std::strtoll(p.c_str() + 8, &end, 10);
        // Trailing characters make the directive be ignored, so max-age="60" with quotes does not
        // count.
        if (end && *end == '\0') d.maxAge = n;
      }
    }
  }
  return d;
}

// When a response stops being fresh, by its headers.
int64_t ExpiresAt(const HTTPSendResponse& r, int64_t now) {
  Directives d = CacheControl(r);
  if (d.noCache) return 0;
  // Freshness is counted from the server's Date; the local clock stands in when that is missing or
  // unreadable.
  int64_t date = ParseHTTPDate(HeaderValue(r, "date")).value_or(now);
  if (d.maxAge) return date + *d.maxAge * 1000000000;
  std::string exp = HeaderValue(r, "expires");
  if (!exp.empty()) return ParseHTTPDate(exp).value_or(0);
  return 0;
}

// Every option of the request is part of the key, so two requests that differ only in timeout are
// cached apart. Ignored headers are left out whatever their case, which lets a changing header
// such as a trace id still hit the same entry.
Value CacheKey(const Value& request, const std::vector<std::string>& ignored) {
  if (ignored.empty()) return request;
  std::vector<std::pair<Term, Term>> items;
  for (const auto& [k, v] : request.Items()) {
    if (k.value.Is(Kind::String) && k.value.Str() == "headers" && v.value.Is(Kind::Object)) {
      std::vector<std::pair<Term, Term>> hs;
      for (const auto& [hk, hv] : v.value.Items()) {
        bool drop = false;
        if (hk.value.Is(Kind::String))
          for (const auto& i : ignored)
            if (LowerASCII(i) == LowerASCII(hk.value.Str())) drop = true;
        if (!drop) hs.emplace_back(hk, hv);
      }
      items.emplace_back(k, Term(Value::Object(std::move(hs))));
    } else {
      items.emplace_back(k, v);
    }
  }
  return Value::Object(std::move(items));
}

// Sends with the cache across evaluations.
Result<Value> SendCached(const tarqo::Context& ctx, const Value& request, Options& o) {
  if (o.forceCache) {
    if (o.forceCacheSecondsErr) return o.forceCacheSecondsErr;
    if (!o.forceCacheSeconds)
      return BuiltinError("'force_cache' set but 'force_cache_duration_seconds' parameter is missing");
  }
  Value key = CacheKey(request, o.ignoredHeaders);
  int64_t now = NowNs();
  auto entry = GetCache().Get(key);
  if (entry && now < entry->expires) return entry->response;
  // The conditional headers go into a copy, leaving o as the policy gave it.
  Options send = o;
  bool revalidating = false;
  if (entry && !o.forceCache && (!entry->etag.empty() || !entry->lastModified.empty())) {
    if (!entry->etag.empty()) send.req.headers.emplace_back("If-None-Match", entry->etag);
    if (!entry->lastModified.empty()) send.req.headers.emplace_back("If-Modified-Since", entry->lastModified);
    revalidating = true;
  }
  TARQO_ASSIGN_OR_RETURN(HTTPSendResponse resp, Send(ctx, send));
  // Read again because the exchange may have taken seconds.
  now = NowNs();
  // A 304 carries no body, so the stored response is returned with its original status. The 304's
  // own headers set the new expiry. A 304 that was not asked for here falls through and is
  // returned as it is.
  if (revalidating && resp.statusCode == 304) {
    entry->expires = ExpiresAt(resp, now);
    // Must be taken before the entry is moved into Put.
    Value cached = entry->response;
    GetCache().Put(std::move(*entry));
    return cached;
  }
  Value v = ResponseValue(resp, o);
  if (Cacheable(resp.statusCode)) {
    CacheEntry e;
    e.key = key;
    e.response = v;
    // An estimate: a body of 1000 bytes counts as 2512, plus the headers. The fixed part makes
    // even empty responses use up some of the limit.
    e.size = static_cast<int64_t>(resp.body.size() * 2 + 512);
    for (const auto& [k, hv] : resp.headers) e.size += static_cast<int64_t>(k.size() + hv.size());
    // force_cache sets the lifetime by its own duration and disregards the server's headers,
    // no-store included.
    if (o.forceCache) {
      e.forced = true;
      e.expires = now + *o.forceCacheSeconds * 1000000000;
      GetCache().Put(std::move(e));
    } else if (!CacheControl(resp).noStore) {
      e.expires = ExpiresAt(resp, now);
      e.etag = HeaderValue(resp, "etag");
      e.lastModified = HeaderValue(resp, "last-modified");
      GetCache().Put(std::move(e));
    }
  }
  return v;
}

// --- the built-in -----------------------------------------------------------------

using IntraCache = std::unordered_map<Value, Value, ValueHash, ValueEq>;

// Gives the file position when there is a file, otherwise the source text itself, and nothing for
// an invalid location.
std::string LocationText(const Location& loc) {
  if (!loc.Valid()) return "";
  if (!loc.File().empty()) return loc.String();
  return std::string(loc.Text());
}

// Tries the cache of this evaluation first, then validates, sends and converts. With raise_error
// false, failures from run become a response object with status_code 0 and an error; a request
// that is not an object or a raise_error that is not a boolean still fails outright.
Error HTTPSend(BuiltinContext& bctx, Args a, Out out) {
  if (Error e = WantKind(a, 1, Kind::Object)) return e;
  const Value& obj = a[0];
  bool raiseError = true;
  if (const Term* t = obj.Get(Value::String("raise_error"))) {
    if (!t->value.Is(Kind::Boolean)) return BuiltinError("invalid value for raise_error field");
    raiseError = t->value.AsBool();
  }
  std::shared_ptr<IntraCache> intra;
  if (bctx.cache) {
    auto& slot = (*bctx.cache)["http.send"];
    // The slot is shared by all http.send calls of the evaluation. The cast is valid because the
    // entry under this name is created here as an IntraCache.
    if (!slot) slot = std::make_shared<IntraCache>();
    intra = std::static_pointer_cast<IntraCache>(slot);
    // Looked up by the whole request object, ignored headers included. A hit skips validation,
    // which is fine because only requests that succeeded are stored.
    auto it = intra->find(obj);
    if (it != intra->end()) {
      *out = it->second;
      return {};
    }
  }
  auto run = [&]() -> Result<Value> {
    std::vector<std::string> invalid, missing;
    for (const auto& [k, v] : obj.Items())
      if (!k.value.Is(Kind::String) || !AllowedKeys().count(k.value.Str()))
        invalid.push_back(k.value.Is(Kind::String) ? k.value.Str() : k.value.String());
    // Sorted so that the message does not depend on the object's item order.
    std::sort(invalid.begin(), invalid.end());
    if (!invalid.empty()) return TypeError("operand 1 invalid request parameters(s): " + KeySetText(invalid));
    for (const char* k : {"method", "url"})
      if (!obj.Get(Value::String(k))) missing.push_back(k);
    if (!missing.empty()) return TypeError("operand 1 missing required request parameters(s): " + KeySetText(missing));
    Options o;
    if (Error e = ReadOptions(obj, &o)) return e;
    const tarqo::Context& ctx = bctx.ctx ? *bctx.ctx : tarqo::Background();
    if (o.cache || o.forceCache) return SendCached(ctx, obj, o);
    TARQO_ASSIGN_OR_RETURN(HTTPSendResponse resp, Send(ctx, o));
    return ResponseValue(resp, o);
  };
  Result<Value> result = run();
  if (!result.ok()) {
    const Error& err = result.error();
    const NetworkError* ne = tarqo::As<NetworkError>(err);
    if (raiseError) {
      // Timeouts get a short fixed wording; other errors are returned unchanged.
      if (ne && ne->timeout) return BuiltinError(ne->op + " " + ne->url + ": request timed out");
      return err;
    }
    std::string code, message;
    // Only errors built by NetErr count as network errors. A bad option is an internal error, and
    // its message carries the location and error kind, which would otherwise be lost once the
    // error is turned into a value.
    if (ne) {
      code = "eval_http_send_network_error";
      message = err.Message();
    } else {
      code = "eval_http_send_internal_error";
      std::string where = LocationText(bctx.Loc());
      message = (where.empty() ? "" : where + ": ") + (IsBuiltinTypeError(err) ? kEvalTypeErr : kEvalBuiltinErr) +
                ": http.send: " + err.Message();
    }
    *out = Value::Object({
        {Term(Value::String("error")),
         Term(Value::Object({{Term(Value::String("code")), Term(Value::String(code))},
                             {Term(Value::String("message")), Term(Value::String(message))}}))},
        {Term(Value::String("status_code")), Term(Value::Int(0))},
    });
    return {};
  }
  // Reached on success only, so a failed request is sent again if the policy repeats it in the
  // same evaluation.
  if (intra) (*intra)[obj] = *result;
  *out = *result;
  return {};
}

}  // namespace

std::shared_ptr<HTTPSendClient> GetHTTPSendClient() {
  std::lock_guard<std::mutex> l(GetSettings().mu);
  // Built under the lock, so threads racing here on first use share one client.
  if (!GetSettings().client) GetSettings().client = NewCurlHTTPSendClient();
  return GetSettings().client;
}

// Passing null makes the next GetHTTPSendClient build a curl client again. Sends already under way
// finish with the client they hold.
void SetHTTPSendClient(std::shared_ptr<HTTPSendClient> client) {
  std::lock_guard<std::mutex> l(GetSettings().mu);
  GetSettings().client = std::move(client);
}

// Applies to sends that start afterwards, since Send copies the check once for all its hops. An
// empty function means no check is made.
void SetHTTPSendOutboundCheck(HTTPSendOutboundCheck check) {
  std::lock_guard<std::mutex> l(GetSettings().mu);
  GetSettings().check = std::move(check);
}

void SetHTTPSendCacheLimit(int64_t bytes) { GetCache().SetLimit(bytes); }
void ClearHTTPSendCache() { GetCache().Clear(); }

void RegisterHTTPBuiltins(BuiltinRegistry& r) {
  using namespace types;
  Builtin b;
  b.name = "http.send";
  b.decl = Fn({Named(Obj(S(), Any()), "request")}, Named(Obj(Any(), Any()), "response"));
  b.fn = HTTPSend;
  // The answer depends on the server and the moment, so equal requests in different evaluations
  // may give different results.
  b.nondeterministic = true;
  b.categories = {"http"};
  r.Register(std::move(b));
}

}  // namespace rego
