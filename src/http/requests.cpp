/*
 * Builds a request in a fixed order, context headers first and caller options after, and caps
 * response bodies through a Limiter held in the request's context. WithTransportLimit stores that
 * Limiter, and limitedRoundTripper finds it again through req.ctx, so the budget has to be in the
 * context before NewRequest is called with it.
 */
#include "http/requests.h"

#include "log/log.h"
#include "types/types.h"
#include "utils/sprintf.h"

namespace tarqo::http {
namespace {

const ContextKey kTransportLimit{"transport-limit"};

}  // namespace

RequestOption WithHeader(std::string key, std::vector<std::string> values) {
  return [key = std::move(key), values = std::move(values)](nethttp::Request& req) -> Error {
    // Set replaces what is there, while Add below keeps it: a repeated option with values leaves
    // both entries.
    if (values.empty()) {
      req.header.Set(key, "");
    } else {
      for (const auto& v : values) req.header.Add(key, v);
    }
    return {};
  };
}

// An empty value still makes a one-element list, so it is added and does not clear earlier values.
RequestOption WithHeader(std::string key, std::string value) {
  return WithHeader(std::move(key), std::vector<std::string>{std::move(value)});
}

RequestOption WithTenant(std::string tenant) { return WithHeader("Tarqo-Tenant", std::move(tenant)); }

RequestOption WithBearer(std::string token) { return WithHeader("Authorization", "Bearer " + token); }

RequestOption WithContentType(std::string mediaType) { return WithHeader("Content-Type", std::move(mediaType)); }

RequestOption WithJSONContentType() { return WithContentType("application/json; charset=utf-8"); }

Result<nethttp::Request> NewRequest(const Context& ctx, std::string method, std::string_view url,
                                    std::unique_ptr<nethttp::ReadCloser> body,
                                    const std::vector<RequestOption>& options) {
  auto made = nethttp::MakeRequest(ctx, method, url, std::move(body));
  if (!made.ok()) return Errorf("create request '%s %s' failed: %w", method, url, made.error());
  nethttp::Request req = std::move(*made);
  std::string id = types::GetRequestId(ctx);
  if (!id.empty()) req.header.Set("Tarqo-Request-Id", id);
  log::AddHeader(ctx, req.header);
  for (const auto& opt : options) {
    // Calling an empty std::function would throw.
    if (!opt) continue;
    if (Error err = opt(req)) return Errorf("applying option failed: %w", err);
  }
  return req;
}

Result<nethttp::Request> NewRequest(const Context& ctx, std::string method, const nethttp::URL& url,
                                    std::unique_ptr<nethttp::ReadCloser> body,
                                    const std::vector<RequestOption>& options) {
  return NewRequest(ctx, std::move(method), url.String(), std::move(body), options);
}

// Each call makes a new Limiter, so a nested call starts its own count.
Context WithTransportLimit(const Context& ctx, int64_t max) {
  return WithValue(ctx, kTransportLimit, NewLimiter(max));
}

std::shared_ptr<Limiter> TransportLimit(const Context& ctx) {
  // Null covers both a missing value and one of another type.
  const auto* l = ctx.ValueAs<std::shared_ptr<Limiter>>(kTransportLimit);
  return l ? *l : nullptr;
}

Result<std::unique_ptr<nethttp::Response>> limitedRoundTripper::RoundTrip(nethttp::Request& req) {
  auto resp = rt_->RoundTrip(req);
  if (!resp.ok()) return resp;
  // A used-up budget does not fail the round trip itself; the error comes from reading the body.
  if (auto limiter = TransportLimit(req.ctx)) {
    (*resp)->body = LimitReaderWithLimiter(std::move((*resp)->body), std::move(limiter));
  }
  return resp;
}

std::shared_ptr<nethttp::Transport> NewLimitedRoundTripper(std::shared_ptr<nethttp::Transport> rt) {
  return std::make_shared<limitedRoundTripper>(std::move(rt));
}

// Draining goes through the body's own Read, so a limited body is charged here, unlike in
// LimitedReader::Close.
void ConsumeResponseBody(nethttp::Response* resp) {
  if (!resp || !resp->body) return;
  (void)nethttp::Drain(*resp->body, nethttp::kMaxAnswerBytes);
  (void)resp->body->Close();
}

}  // namespace tarqo::http
