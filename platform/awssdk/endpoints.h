// The endpoint resolver of the "aws" partition: service and region give the
// service's URL. Regions are checked for their form only, so new regions
// resolve like the known ones.
#pragma once

#include <string>

#include "utils/ferrors/result.h"

namespace awssdk::endpoints {

struct ResolvedEndpoint {
  std::string URL;            // "https://sts.amazonaws.com"
  std::string SigningRegion;  // the region signatures name
  std::string SigningName;    // the service name signatures name
};

// Fails for an empty region or one that is not letters, digits and inner
// hyphens ("invalid region identifier format provided"), and for an empty service.
tarqo::Result<ResolvedEndpoint> Resolve(const std::string& service, const std::string& region);

}  // namespace awssdk::endpoints
