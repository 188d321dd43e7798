// The report group of the reporting header that the security component writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/record_decl.h"

namespace tarqo::apis::csp {

// One report endpoint.
struct Endpoint {
  std::string URL;
};
TARQO_JSON_DECLARE_FIELDS(Endpoint);

// A report group; MaxAge is in seconds.
struct ReportTo {
  std::vector<Endpoint> Endpoints;
  std::string Group;
  int64_t MaxAge = 0;
};
TARQO_JSON_DECLARE_FIELDS(ReportTo);

}  // namespace tarqo::apis::csp
