// Parsers of the configuration's "discovery", "bundle" (deprecated) and
// "bundles" sections, checked against the configured services and keys.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "rego/bundle/bundle.h"
#include "rego/value/value.h"
#include "utils/ferrors/result.h"

namespace agent {

using KeyConfigs = std::map<std::string, rego::bundle::KeyConfig>;

struct DiscoveryConfig {
  std::optional<std::string> name;
  std::optional<std::string> resource;
  std::optional<std::string> decision;
  // Deprecated: the resource is prefix/name when no resource is given.
  std::optional<std::string> prefix;
  std::string service;
  std::optional<rego::bundle::VerificationConfig> signing;
};

// None when the section is absent. A section needs a resource or a name.
tarqo::Result<std::optional<DiscoveryConfig>> ParseDiscoveryConfig(const std::optional<rego::Value>& raw,
                                                                   const std::vector<std::string>& services,
                                                                   const KeyConfigs& keys);

struct BundleSource {
  // Empty when the section names none.
  std::string service;
  std::string resource;
  std::optional<rego::bundle::VerificationConfig> signing;
  bool persist = false;
  std::optional<int64_t> sizeLimitBytes;
};

// Bundle sources by bundle name.
using BundlesConfig = std::map<std::string, BundleSource>;

// The deprecated single-bundle section ("name", "service", "prefix" with
// the default "bundles", "signing"); none when absent.
tarqo::Result<std::optional<BundlesConfig>> ParseBundleConfig(const std::optional<rego::Value>& raw,
                                                              const std::vector<std::string>& services,
                                                              const KeyConfigs& keys);
// The "bundles" section: sources by name, the resource defaulting to
// "bundles/<name>"; none when absent.
tarqo::Result<std::optional<BundlesConfig>> ParseBundlesConfig(const std::optional<rego::Value>& raw,
                                                               const std::vector<std::string>& services,
                                                               const KeyConfigs& keys);

namespace detail {
// "min_delay_seconds" and "max_delay_seconds" of a polling or reporting
// member: both or neither, max not below min. `what` names the member in
// errors ("polling", "reporting").
tarqo::Error ParseDelays(const rego::Value* section, const char* what, const std::string& suffix,
                         std::optional<int64_t>* min, std::optional<int64_t>* max);
}  // namespace detail

}  // namespace agent
