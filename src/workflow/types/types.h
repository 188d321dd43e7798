// The package values of the workflow records.
#pragma once

namespace re2 {
class RE2;
}

namespace tarqo::workflow::types {

// One character that is not an ASCII letter, digit or "-", captured:
// "([^a-zA-Z0-9-])".
const re2::RE2& InvalidNameCharPattern();

}  // namespace tarqo::workflow::types
