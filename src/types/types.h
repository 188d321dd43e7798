// Request context values shared by every component (request id and tenant)
// and the table of metric labels read from the environment.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/context.h"

namespace tarqo::types {

// A child context carrying the request id ("request-id") / tenant ("tenant").
Context WithRequestId(const Context& ctx, std::string requestId);
Context WithTenant(const Context& ctx, std::string tenant);

// The request id / tenant the context carries, or "" when it carries none
// (or a value that is not a text).
std::string GetRequestId(const Context& ctx);
std::string GetTenant(const Context& ctx);

// Metric label name and the environment variable that supplies its value, in order:
// service_name, cluster_name, namespace_name, environment, region, pod.
const std::vector<std::pair<std::string_view, std::string_view>>& EnvironmentLabels();

}  // namespace tarqo::types

namespace tarqo {
using types::GetRequestId;
using types::GetTenant;
using types::WithRequestId;
using types::WithTenant;
}  // namespace tarqo
