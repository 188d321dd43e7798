// Outgoing requests of the backend components: bound to a request context,
// carrying its request id and log level, with options for the standard
// headers; and the download budget a context carries for every body read in it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/limiter.h"
#include "nethttp/client.h"
#include "nethttp/request.h"
#include "utils/context.h"

namespace tarqo::http {

// Changes the request being built; an error ends the building.
using RequestOption = std::function<Error(nethttp::Request&)>;

// Adds each value under the key; with no value the key is set to the empty text.
RequestOption WithHeader(std::string key, std::vector<std::string> values = {});
RequestOption WithHeader(std::string key, std::string value);
// "Tarqo-Tenant".
RequestOption WithTenant(std::string tenant);
// "Authorization: Bearer <token>".
RequestOption WithBearer(std::string token);
RequestOption WithContentType(std::string mediaType);
// "application/json; charset=utf-8".
RequestOption WithJSONContentType();

// A request bound to ctx with "Tarqo-Request-Id" and "Tarqo-Log-Level" from
// the context, then the options in order (absent ones skipped). Failures read
// "create request '%s %s' failed: %w" and "applying option failed: %w".
Result<nethttp::Request> NewRequest(const Context& ctx, std::string method, std::string_view url,
                                    std::unique_ptr<nethttp::ReadCloser> body = nullptr,
                                    const std::vector<RequestOption>& options = {});
Result<nethttp::Request> NewRequest(const Context& ctx, std::string method, const nethttp::URL& url,
                                    std::unique_ptr<nethttp::ReadCloser> body = nullptr,
                                    const std::vector<RequestOption>& options = {});

// A child context whose response bodies share a budget of max bytes.
Context WithTransportLimit(const Context& ctx, int64_t max);
// The budget the context carries, or null.
std::shared_ptr<Limiter> TransportLimit(const Context& ctx);

// A transport whose response bodies are charged to the budget of the request's context.
class limitedRoundTripper final : public nethttp::Transport {
 public:
  explicit limitedRoundTripper(std::shared_ptr<nethttp::Transport> rt) : rt_(std::move(rt)) {}
  Result<std::unique_ptr<nethttp::Response>> RoundTrip(nethttp::Request& req) override;

 private:
  std::shared_ptr<nethttp::Transport> rt_;
};

std::shared_ptr<nethttp::Transport> NewLimitedRoundTripper(std::shared_ptr<nethttp::Transport> rt);

// Reads the body to its end and closes it; errors are ignored. A body that
// goes on past the answer bound (256 MiB) is closed there, not read for ever.
void ConsumeResponseBody(nethttp::Response* resp);

// Creates and registers the HTTP request metrics ("tarqo_orrim_http_requests_in_flight",
// "tarqo_orrim_http_request_statuses", "tarqo_orrim_http_request_durations_milliseconds")
// in the process-wide registry, once.
void RegisterRequestMetrics();
// The metrics of one request: in-flight count by tenant; status count and
// duration by tenant, method, status and path. Nothing in the tool calls them.
void AddRequestInFlight(const std::string& tenant, double delta);
void ObserveRequest(const std::string& tenant, const std::string& method, const std::string& status,
                    const std::string& path, double milliseconds);

}  // namespace tarqo::http
