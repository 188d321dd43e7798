// Rest: a mutable description of one REST call (address, method, headers,
// query, the value to send and the values to decode the reply into, a
// download budget) whose Execute sends it once, reads the whole body and
// decodes it. The outcome stays on the builder (Code, Body, Stats, HTTPResponse).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "http/limiter.h"
#include "json/record.h"
#include "utils/parser/parser.h"
#include "utils/sprintf.h"
#include "nethttp/client.h"
#include "nethttp/url.h"
#include "utils/context.h"

namespace tarqo::rest {

// The value a call sends, or decodes its reply into: a record with a JSON
// field list, a document value, a text, a list or a map. It refers to the
// caller's own object, which must outlive the call: the reply is read from it.
class Ref {
 public:
  Ref() = default;
  template <class T>
    requires(!std::is_same_v<std::remove_cv_t<T>, Ref>)
  Ref(T& v)  // NOLINT: implicit on purpose
      : address_(&v), value_(parser::Value(v)), target_(parser::Target(&v)) {}

  explicit operator bool() const { return address_ != nullptr; }
  const void* Address() const { return address_; }
  // The value as an encoder reads it, and as a decoder fills it.
  const parser::Value& AsValue() const { return *value_; }
  const parser::Target& AsTarget() const { return *target_; }

 private:
  const void* address_ = nullptr;
  std::optional<parser::Value> value_;
  std::optional<parser::Target> target_;
};

// Turns the value to send into the body.
using Encoder = std::function<Result<std::string>(const Ref&)>;
// Turns a body into the value.
using Decoder = std::function<Error(std::string_view, const Ref&)>;

// The "json" parser's Marshal (the text ends with a newline) and Unmarshal
// (one value is read; what follows it is not looked at), with the options.
Encoder JsonEncoder(parser::encoder::Options options = {});
Decoder JsonDecoder(parser::decoder::Options options = {});

class Rest {
 public:
  std::string Url;
  // Empty is sent as "GET".
  std::string Method;
  nethttp::Header Headers;
  // When not empty, the query of the request, in place of the one in Url.
  nethttp::Values Queries;
  rest::Encoder Encoder;
  rest::Decoder Decoder;
  Ref Request;
  Ref Response;
  Ref Failure;
  std::shared_ptr<http::Limiter> Limiter;
  bool AddTarqoHeaders = false;
  std::shared_ptr<nethttp::Client> Client;
  bool DoNotFailOnNon2xx = false;

  // The outcome of the last call.
  int Code = 0;
  std::string Body;
  nethttp::Timing Stats;
  std::shared_ptr<nethttp::Response> HTTPResponse;

  Rest& WithUrl(std::string_view base, const std::vector<std::string>& parts = {});
  Rest& WithMethod(std::string method);
  Rest& WithHeader(std::string_view key, std::string value);
  Rest& WithHTTPHeaders(const nethttp::Header& headers);
  Rest& WithContentType(std::string mediaType);
  Rest& WithAuthBasic(std::string_view user, std::string_view password);
  Rest& WithAuthBearerToken(std::string_view token);
  Rest& WithEncoder(rest::Encoder e);
  Rest& WithDecoder(rest::Decoder d);
  Rest& WithRequest(Ref v);
  Rest& WithResponse(Ref v);
  Rest& WithFailure(Ref v);
  // "tarqo", then "-" and the name, "/" and the version, and "(" the items
  // joined by ", " ")", each part only when given.
  Rest& WithUserAgent(std::string_view name, std::string_view version, const std::vector<std::string>& extras = {});
  Rest& WithLimit(int64_t max);
  Rest& WithTarqoHeaders();
  Rest& WithClient(std::shared_ptr<nethttp::Client> c);
  Rest& WithDoNotFailOnNon2xx();

  // The request the call would send (its context is attached by Do).
  Result<nethttp::Request> GetHTTPRequest(const Context& ctx);
  // Sends the request once and reads and decodes the reply into the builder.
  Error Do(const Context& ctx, nethttp::Request& req);
  // GetHTTPRequest, then Do.
  Error Execute(const Context& ctx);
  // A new builder with this one's settings; its budget is its own, with the
  // bytes this one has left.
  Rest Clone() const;

  // Adds "Tarqo-Tenant", "Tarqo-Request-Id" and "Tarqo-Log-Level" from the
  // context where the headers lack them (a present empty value stays).
  static void SetTarqoHeaders(const Context& ctx, nethttp::Header& headers);

 private:
  Error urlErr_;
};

// A builder with no headers or query, the JSON codec, the process's default
// client and the user agent "tarqo/<release>(sha: <commit id>)".
Rest NewRest();

}  // namespace tarqo::rest
