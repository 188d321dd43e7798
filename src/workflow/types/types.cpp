/*
 * Compiles the pattern on first use and keeps it until exit.
 */
#include "workflow/types/types.h"

#include <re2/re2.h>

namespace tarqo::workflow::types {

const re2::RE2& InvalidNameCharPattern() {
  static const auto* re = new re2::RE2("([^a-zA-Z0-9-])");
  return *re;
}

}  // namespace tarqo::workflow::types
