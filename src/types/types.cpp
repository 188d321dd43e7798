/*
 * Stores the request id and tenant in a context under two file-local keys and reads them back
 * through one shared helper; also holds the fixed table of metric labels.
 */
#include "types/types.h"

namespace tarqo::types {

namespace {
const ContextKey kRequestIdKey{"request-id"};
const ContextKey kTenantKey{"tenant"};

std::string TextValue(const Context& ctx, const ContextKey& key) {
  // The pointer is null when the key has no text value; otherwise the text is copied, so the
  // result does not depend on the context's lifetime.
  const std::string* v = ctx.ValueAs<std::string>(key);
  return v ? *v : std::string();
}
}  // namespace

Context WithRequestId(const Context& ctx, std::string requestId) {
  return WithValue(ctx, kRequestIdKey, std::move(requestId));
}

Context WithTenant(const Context& ctx, std::string tenant) { return WithValue(ctx, kTenantKey, std::move(tenant)); }

std::string GetRequestId(const Context& ctx) { return TextValue(ctx, kRequestIdKey); }
std::string GetTenant(const Context& ctx) { return TextValue(ctx, kTenantKey); }

const std::vector<std::pair<std::string_view, std::string_view>>& EnvironmentLabels() {
  static const auto* labels = new std::vector<std::pair<std::string_view, std::string_view>>{
      {"service_name", "SERVICE_NAME"}, {"cluster_name", "CLUSTER_NAME"}, {"namespace_name", "NAMESPACE_NAME"},
      {"environment", "ENVIRONMENT_NAME"}, {"region", "AWS_REGION"},     {"pod", "INSTANCE_NAME"},
  };
  return *labels;
}

}  // namespace tarqo::types
