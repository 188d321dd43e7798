// The capability sets of the released engine versions, so that an evaluation
// can compile with the language of an older engine. The table comes from the
// engine's published capability files (built once per process); this layer
// only chooses from it.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "rego/compiler/capabilities.h"
#include "semver/semver.h"

namespace tarqo::capabilities {

using CapabilityTable = std::map<std::string, std::shared_ptr<const rego::Capabilities>>;
using KeywordIndex = std::map<std::string, std::string>;

// The table (canonical version text -> set, only versions whose set differs
// from every lower one) and the first version offering each future keyword.
const CapabilityTable& LoadOpaCapabilities(const KeywordIndex** keywords = nullptr);

// The set to compile with for a requested engine version: the greatest table
// version not above the request, the lowest version for a request below all;
// null (the engine's own set) for no request or one at or above the greatest.
std::shared_ptr<const rego::Capabilities> identifyCapabilities(const semver::Version* requested);

}  // namespace tarqo::capabilities
