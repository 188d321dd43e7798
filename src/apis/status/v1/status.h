// The status document that a policy agent reports, kept as it came.
#pragma once

#include "json/value.h"

namespace tarqo::apis::status::v1 {

// A map of text to any JSON value.
using AgentStatus = json::Object;

}  // namespace tarqo::apis::status::v1
