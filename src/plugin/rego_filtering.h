// Policy filtering of polled data: the data source evaluates one query of a
// bundle that the bundle service builds from the tenant's filter policy,
// with the polled data as input, and commits the query's value instead.
#pragma once

#include <memory>
#include <string>

#include "plugin/config.h"
#include "plugin/plugin.h"
#include "security/providers.h"

namespace tarqo::plugin {

// The filter of "policy_filter" (the bundle's path on the bundle service)
// and "policy_query": null when both are empty; "both policy_filter and
// policy_query parameters must be set" when only one is. An empty base URL
// stands for the default address of the bundle service. A filter holding
// "..", "?" or "#" fails with "invalid policy_filter %q".
Result<std::unique_ptr<RegoFiltering>> NewRegoFiltering(const Config& config, const std::string& tenant,
                                                         const std::string& bundleServiceURL,
                                                         std::shared_ptr<security::TokenProvider> tp);

}  // namespace tarqo::plugin
