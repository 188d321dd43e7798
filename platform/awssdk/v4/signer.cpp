/*
 * Computes Signature Version 4 and places it in request headers or in a URL. SignHeaders and
 * Presign both reduce their request to a SigningInput and pass it to Sign, which builds the
 * canonical text, hashes it and signs it with a key derived from the secret. The text that is
 * signed must match what is sent byte for byte, so both callers also write the canonical query
 * back into the URL. One unixSeconds value feeds every date text of a signature, which keeps them
 * consistent.
 */
#include "awssdk/v4/signer.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <ctime>
#include <vector>

namespace awssdk::v4 {

namespace {

// Two lower-case digits per byte, high half first, so a byte of 15 becomes "0f" and keeps its
// leading zero.
std::string Hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; i++) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// Returns the 32 raw digest bytes, not hex. They may include zero bytes, so the result must be
// handled by length and not as a C string; Sign feeds it back in as the next key.
std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string FormatUTC(int64_t sec, const char* pattern) {
  time_t t = static_cast<time_t>(sec);
  struct tm tm;
  gmtime_r(&t, &tm);
  // Large enough for the patterns used here, whose longest result is 16 characters, as in
  // "20150830T123600Z".
  char buf[64];
  strftime(buf, sizeof buf, pattern, &tm);
  return buf;
}

// Percent-encodes every byte but A-Z a-z 0-9 - _ . ~
std::string Escape(std::string_view s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that a byte such as 0xC3 gives the indexes 12 and 3 and becomes "%C3"; as a
  // negative char it would index outside the digits.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string DateText(int64_t unixSeconds) { return FormatUTC(unixSeconds, "%Y%m%d"); }
std::string AmzDateText(int64_t unixSeconds) { return FormatUTC(unixSeconds, "%Y%m%dT%H%M%SZ"); }

std::string HexSHA256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return Hex(md, sizeof md);
}

// Relies on map() yielding its keys in byte order. With b=2 and a="x y" the result is
// "a=x%20y&b=2"; a key with an empty value still gets its "=".
std::string CanonicalQuery(const nethttp::Values& query) {
  std::string out;
  for (const auto& [k, vs] : query.map()) {
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += Escape(k) + "=" + Escape(v);
    }
  }
  return out;
}

Signature Sign(const SigningInput& in, std::string_view accessKey, std::string_view secretKey) {
  Signature s;
  s.date = DateText(in.unixSeconds);
  s.amzDate = AmzDateText(in.unixSeconds);
  std::string canonical = in.method + "\n" + in.path + "\n" + in.query + "\n";
  // The std::map yields the names sorted, so the header lines and the signedHeaders list come out
  // in the same order. Names and values go in as they are.
  for (const auto& [k, v] : in.headers) {
    canonical += k + ":" + v + "\n";
    s.signedHeaders += (s.signedHeaders.empty() ? "" : ";") + k;
  }
  // Each header line already ends in a newline, so this one adds the blank line that closes the
  // header block.
  canonical += "\n" + s.signedHeaders + "\n" + in.payloadHash;
  s.scope = s.date + "/" + in.region + "/" + in.service + "/aws4_request";
  std::string toSign = "AWS4-HMAC-SHA256\n" + s.amzDate + "\n" + s.scope + "\n" + HexSHA256(canonical);
  // The signing key is a chain of HMACs over date, region, service and a fixed ending, the same
  // parts in the same order as in scope. Each result is the key of the next step; changing the
  // order changes the signature.
  std::string key = Hmac("AWS4" + std::string(secretKey), s.date);
  key = Hmac(key, in.region);
  key = Hmac(key, in.service);
  key = Hmac(key, "aws4_request");
  std::string mac = Hmac(key, toSign);
  s.signature = Hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
  s.authorization = "AWS4-HMAC-SHA256 Credential=" + std::string(accessKey) + "/" + s.scope +
                    ",SignedHeaders=" + s.signedHeaders + ",Signature=" + s.signature;
  return s;
}

std::string HostHeader(const nethttp::URL& url) {
  const std::string port = url.Port();
  if (!((url.scheme == "https" && port == "443") || (url.scheme == "http" && port == "80"))) return url.host;
  std::string host = url.Hostname();
  // Hostname() gives an IPv6 literal without its brackets, so they are put back; a colon can only
  // come from such a literal.
  return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

void SignHeaders(std::string_view method, nethttp::URL& url, std::map<std::string, std::string>& headers,
                 std::string_view body, const Credentials& creds, const std::string& service,
                 const std::string& region, int64_t unixSeconds) {
  SigningInput in;
  in.method = method;
  in.path = url.EscapedPath().empty() ? "/" : url.EscapedPath();
  in.query = CanonicalQuery(url.Query());
  // The URL takes over the exact text that is signed; the caller's own escaping or key order could
  // otherwise differ from it.
  url.rawQuery = in.query;
  in.payloadHash = HexSHA256(body);
  headers["host"] = HostHeader(url);
  headers["x-amz-date"] = AmzDateText(unixSeconds);
  if (!creds.sessionToken.empty()) headers["x-amz-security-token"] = creds.sessionToken;
  if (service == "s3") headers["x-amz-content-sha256"] = in.payloadHash;
  // Signing the same headers again must not cover the previous signature. This works on lower-case
  // names only, as does the filter below.
  headers.erase("authorization");
  for (const auto& [k, v] : headers) {
    // These two are still sent but not signed, so a later change to them does not invalidate the
    // signature.
    if (k != "user-agent" && k != "content-length") in.headers[k] = v;
  }
  in.region = region;
  in.service = service;
  in.unixSeconds = unixSeconds;
  headers["authorization"] = Sign(in, creds.accessKeyId, creds.secretAccessKey).authorization;
}

std::string Presign(const nethttp::URL& url, const Credentials& creds, const std::string& service,
                    const std::string& region, int64_t expiresSeconds, int64_t unixSeconds) {
  nethttp::URL u = url;
  nethttp::Values q = u.Query();
  std::string date = DateText(unixSeconds);
  q.Set("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
  q.Set("X-Amz-Credential", creds.accessKeyId + "/" + date + "/" + region + "/" + service + "/aws4_request");
  q.Set("X-Amz-Date", AmzDateText(unixSeconds));
  q.Set("X-Amz-Expires", std::to_string(expiresSeconds));
  q.Set("X-Amz-SignedHeaders", "host");
  // Set before the query is made canonical, so the token is covered by the signature.
  if (!creds.sessionToken.empty()) q.Set("X-Amz-Security-Token", creds.sessionToken);
  SigningInput in;
  in.method = "GET";
  in.path = u.EscapedPath().empty() ? "/" : u.EscapedPath();
  in.query = CanonicalQuery(q);
  in.headers["host"] = HostHeader(u);
  in.payloadHash = HexSHA256("");
  in.region = region;
  in.service = service;
  in.unixSeconds = unixSeconds;
  // The signature is appended last because it is computed over the rest of the query and cannot
  // cover itself.
  u.rawQuery = in.query + "&X-Amz-Signature=" + Sign(in, creds.accessKeyId, creds.secretAccessKey).signature;
  return u.String();
}

}  // namespace awssdk::v4
