// What every template system type shares: the configuration documents of a
// system's policy agents and of its Vexa agent, the bundle address of S3
// distribution, and the generated metadata and notification policies.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "apis/systems/v1/bundles.h"
#include "apis/systems/v1/systems.h"
#include "services/systems/system-types/package.h"
#include "services/systems/system-types/records.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"

namespace tarqo::systemtypes::common {

// The configuration of the system's policy agents (YAML). With a Vexa
// address in the settings the agents talk to that agent, else to the service.
Result<std::string> OpaConfig(const Context& ctx, const SystemAssetParams& params, const OpaSettings& settings);
// The configuration of the system's Vexa agent (YAML), always talking to the service.
Result<std::string> VexaConfig(const Context& ctx, const SystemAssetParams& params, const OpaSettings& settings);

// Composes the document: services (main, external, bundles, secondary),
// labels and discovery. base is the agent-facing address (empty: the
// service's own); token is a token name or, with tokenIsPath, a file path
// (empty: no credentials).
Result<std::string> buildOpaVexaConfig(const Context& ctx, const std::shared_ptr<http::URLFactory>& urls,
                                       const TokenFactory& tokens, const SystemConfig& system,
                                       const std::shared_ptr<commitlog::Registry>& registry, const std::string& base,
                                       const std::string& token, bool tokenIsPath, const std::string& secondaryIngress,
                                       const OpaSettings& settings);

// The download address of bundles distributed through an S3 bucket.
Result<std::string> GenS3Url(const apis::systems::v1::BundleDistributionS3Config& s3);

// Adds the "features" and "labels" metadata policies of a system where the
// packages hold none at those paths.
void AddMetadataPolicies(const std::string& systemId, const std::string& typeName,
                         std::map<std::string, Package>& packages,
                         std::vector<apis::systems::v1::PolicyConfig>* policies, const std::string& generation);

// Adds the "notifications" policy of a system unless the packages hold one:
// under "metadata", or under "systems" with the transition of its id to the
// metadata one recorded.
void AddNotificationPolicy(const std::string& systemId, std::map<std::string, Package>& packages,
                           std::vector<apis::systems::v1::PolicyConfig>* policies,
                           std::map<std::string, std::string>& transitions, bool underMetadata, bool once);

}  // namespace tarqo::systemtypes::common
