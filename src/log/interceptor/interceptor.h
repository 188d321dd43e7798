// Request instrumentation: a cache of compiled pattern lists by key, made at
// start-up and kept for the life of the process.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "utils/cache.h"

namespace re2 {
class RE2;
}

namespace tarqo::interceptor {

using Patterns = std::vector<std::shared_ptr<const re2::RE2>>;

// At most 50 lists, the least recently used dropped first. A key that is not
// held loads as the empty list, never as an error.
MapCache<std::string, Patterns>& Cache();

}  // namespace tarqo::interceptor
