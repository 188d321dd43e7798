// Signature Version 4 of the cloud services: the canonical request, the
// string to sign, the derived signing key and the signature, for headers
// (Authorization) and for presigned URLs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "nethttp/url.h"

namespace awssdk::v4 {

// What a signature covers. Header names are lower case; every header given is signed.
struct SigningInput {
  std::string method;
  std::string path;   // the escaped path
  std::string query;  // the canonical query text
  std::map<std::string, std::string> headers;
  std::string payloadHash;  // hex SHA-256 of the body, or "UNSIGNED-PAYLOAD"
  std::string region;
  std::string service;
  int64_t unixSeconds = 0;
};

struct Signature {
  std::string date;           // "20150830"
  std::string amzDate;        // "20150830T123600Z"
  std::string scope;          // "20150830/us-east-1/iam/aws4_request"
  std::string signedHeaders;  // "host;x-amz-date"
  std::string signature;      // hex
  // "AWS4-HMAC-SHA256 Credential=KEY/SCOPE,SignedHeaders=...,Signature=..."
  std::string authorization;
};

// The time texts of a signature: "%Y%m%d" and "%Y%m%dT%H%M%SZ" in UTC.
std::string DateText(int64_t unixSeconds);
std::string AmzDateText(int64_t unixSeconds);

// Signs; the input's headers must already hold the x-amz-date the signer uses.
Signature Sign(const SigningInput& in, std::string_view accessKey, std::string_view secretKey);

std::string HexSHA256(std::string_view data);
// The query in canonical form: keys in byte order, every byte but the
// unreserved ones percent-encoded (a blank as %20).
std::string CanonicalQuery(const nethttp::Values& query);

struct Credentials {
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string sessionToken;
};

// The Host header an HTTP client sends for the URL, the one a signature
// covers: the URL's host, without the port when it is the scheme's default
// (443 for https, 80 for http).
std::string HostHeader(const nethttp::URL& url);

// Signs a request in place: sets Host, X-Amz-Date, X-Amz-Security-Token
// (with a session token), X-Amz-Content-Sha256 (for "s3") and Authorization.
// The request's query is rewritten in canonical form.
void SignHeaders(std::string_view method, nethttp::URL& url, std::map<std::string, std::string>& headers,
                 std::string_view body, const Credentials& creds, const std::string& service,
                 const std::string& region, int64_t unixSeconds);

// A presigned GET of the URL, valid for expiresSeconds: the signature and its
// parameters ride in the query; only the host is signed.
std::string Presign(const nethttp::URL& url, const Credentials& creds, const std::string& service,
                    const std::string& region, int64_t expiresSeconds, int64_t unixSeconds);

}  // namespace awssdk::v4
