#include "utils/rest/rest.h"

#include "json/decode.h"
#include "log/log.h"
#include "nethttp/curl_transport.h"
#include "types/types.h"
#include "utils/parser/json_format.h"
#include "utils/build_info.h"
#include "utils/sprintf.h"
#include "utils/time/clock.h"

namespace tarqo::rest {

Encoder JsonEncoder(parser::encoder::Options options) {
  return [options = std::move(options)](const Ref& v) -> Result<std::string> {
    std::string out;
    if (Error err = parser::json::Parser().Marshal(v.AsValue(), &out, options)) return err;
    return out;
  };
}

Decoder JsonDecoder(parser::decoder::Options options) {
  return [options = std::move(options)](std::string_view data, const Ref& v) {
    return parser::json::Parser().Unmarshal(data, v.AsTarget(), options);
  };
}

Rest NewRest() {
  Rest r;
  r.Encoder = JsonEncoder();
  r.Decoder = JsonDecoder();
  r.Client = nethttp::DefaultClient();
  r.WithUserAgent("", Release(), {"sha: " + BuildIdentity()});
  return r;
}

Rest& Rest::WithUrl(std::string_view base, const std::vector<std::string>& parts) {
  auto joined = nethttp::JoinPath(base, parts);
  if (joined.ok()) {
    Url = std::move(*joined);
    urlErr_ = {};
  } else {
    Url = std::string(base);
    urlErr_ = joined.error();
  }
  return *this;
}

Rest& Rest::WithMethod(std::string method) {
  Method = std::move(method);
  return *this;
}

Rest& Rest::WithHeader(std::string_view key, std::string value) {
  Headers.Set(key, std::move(value));
  return *this;
}

Rest& Rest::WithHTTPHeaders(const nethttp::Header& headers) {
  for (const auto& [k, vs] : headers) {
    if (vs.empty()) continue;
    Headers.Set(k, vs.front());
    for (size_t i = 1; i < vs.size(); i++) Headers.Add(k, vs[i]);
  }
  return *this;
}

Rest& Rest::WithContentType(std::string mediaType) { return WithHeader("Content-Type", std::move(mediaType)); }

Rest& Rest::WithAuthBasic(std::string_view user, std::string_view password) {
  return WithHeader("Authorization",
                    "Basic " + nethttp::Base64Encode(std::string(user) + ":" + std::string(password)));
}

Rest& Rest::WithAuthBearerToken(std::string_view token) {
  return WithHeader("Authorization", "Bearer " + std::string(token));
}

Rest& Rest::WithEncoder(rest::Encoder e) {
  Encoder = std::move(e);
  return *this;
}

Rest& Rest::WithDecoder(rest::Decoder d) {
  Decoder = std::move(d);
  return *this;
}

Rest& Rest::WithRequest(Ref v) {
  Request = std::move(v);
  return *this;
}

Rest& Rest::WithResponse(Ref v) {
  Response = std::move(v);
  return *this;
}

Rest& Rest::WithFailure(Ref v) {
  Failure = std::move(v);
  return *this;
}

Rest& Rest::WithUserAgent(std::string_view name, std::string_view version, const std::vector<std::string>& extras) {
  std::string ua = "tarqo";
  if (!name.empty()) ua += "-" + std::string(name);
  if (!version.empty()) ua += "/" + std::string(version);
  if (!extras.empty()) {
    ua += "(";
    for (size_t i = 0; i < extras.size(); i++) {
      if (i) ua += ", ";
      ua += extras[i];
    }
    ua += ")";
  }
  return WithHeader("User-Agent", std::move(ua));
}

Rest& Rest::WithLimit(int64_t max) {
  Limiter = http::NewLimiter(max);
  return *this;
}

Rest& Rest::WithTarqoHeaders() {
  AddTarqoHeaders = true;
  return *this;
}

Rest& Rest::WithClient(std::shared_ptr<nethttp::Client> c) {
  Client = std::move(c);
  return *this;
}

Rest& Rest::WithDoNotFailOnNon2xx() {
  DoNotFailOnNon2xx = true;
  return *this;
}

void Rest::SetTarqoHeaders(const Context& ctx, nethttp::Header& headers) {
  if (!headers.Has("Tarqo-Tenant")) {
    std::string tenant = types::GetTenant(ctx);
    if (!tenant.empty()) headers.Set("Tarqo-Tenant", tenant);
  }
  if (!headers.Has("Tarqo-Request-Id")) {
    std::string id = types::GetRequestId(ctx);
    if (!id.empty()) headers.Set("Tarqo-Request-Id", id);
  }
  if (!headers.Has("Tarqo-Log-Level")) log::AddHeader(ctx, headers);
}

Result<nethttp::Request> Rest::GetHTTPRequest(const Context& ctx) {
  std::unique_ptr<nethttp::ReadCloser> body;
  if (Request && Encoder) {
    auto encoded = Encoder(Request);
    if (!encoded.ok()) return Errorf("unable to marshal request body: %w", encoded.error());
    body = nethttp::NewBytesReader(std::move(*encoded));
  }
  if (urlErr_) return Errorf("unable to construct http request: %w", urlErr_);
  auto req = nethttp::MakeRequest(Context(), Method.empty() ? "GET" : Method, Url, std::move(body));
  if (!req.ok()) return Errorf("unable to construct http request: %w", req.error());
  req->header = Headers;
  if (AddTarqoHeaders) SetTarqoHeaders(ctx, req->header);
  if (!Queries.empty()) req->url.rawQuery = Queries.Encode();
  return req;
}

Error Rest::Do(const Context& ctx, nethttp::Request& req) {
  req.ctx = ctx;
  std::shared_ptr<nethttp::Client> client = Client ? Client : nethttp::DefaultClient();
  auto sent = client->Do(req);
  if (!sent.ok()) return Errorf("unable to submit http request: %w", sent.error());
  std::shared_ptr<nethttp::Response> resp = std::move(*sent);
  resp->body = http::LimitReaderWithLimiter(std::move(resp->body), Limiter);
  HTTPResponse = resp;
  Code = resp->statusCode;
  Stats = resp->timing;
  // Bounded: an answer that inflates cannot exhaust memory.
  auto all = nethttp::ReadAllLimited(*resp->body);
  Body = std::move(all.data);
  Error closeErr = resp->body->Close();
  if (closeErr) log::Error(ctx).Err(closeErr).Msg("unable to close the response's body");
  Stats.end = std::chrono::steady_clock::now();
  if (Stats.start != std::chrono::steady_clock::time_point()) {
    auto firstByte = Stats.start + Stats.total;
    if (Stats.end > firstByte) Stats.contentTransfer = Stats.end - firstByte;
    Stats.total = Stats.end - Stats.start;
  }
  if (all.err) return all.err;
  if (Code >= 200 && Code <= 299) {
    if (Response && Decoder) {
      if (Error err = Decoder(Body, Response)) return Errorf("unable to unmarshal response body: %w", err);
    }
    return {};
  }
  if (Failure && Decoder) {
    if (Error err = Decoder(Body, Failure)) return Errorf("unable to unmarshal failure body: %w", err);
  }
  if (!DoNotFailOnNon2xx) return Errorf("server responded with status code %d", Code);
  return {};
}

Error Rest::Execute(const Context& ctx) {
  auto req = GetHTTPRequest(ctx);
  if (!req.ok()) return req.error();
  return Do(ctx, *req);
}

Rest Rest::Clone() const {
  Rest c = NewRest();
  c.WithUrl(Url);
  if (urlErr_) c.urlErr_ = urlErr_;
  c.Method = Method;
  c.Client = Client;
  c.Encoder = Encoder;
  c.Decoder = Decoder;
  c.Request = Request;
  c.Response = Response;
  c.Failure = Failure;
  c.WithHTTPHeaders(Headers);
  if (AddTarqoHeaders) c.AddTarqoHeaders = true;
  if (DoNotFailOnNon2xx) c.DoNotFailOnNon2xx = true;
  // The clone's budget is its own, with exactly the bytes this one has left.
  if (Limiter) c.Limiter = std::make_shared<http::Limiter>(*Limiter);
  for (const auto& [k, vs] : Queries.map()) {
    for (const auto& v : vs) c.Queries.Add(k, v);
  }
  return c;
}

}  // namespace tarqo::rest
