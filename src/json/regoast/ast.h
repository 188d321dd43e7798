// Documents of the JSON model as values of the Rego engine. This library
// joins the two so that neither includes the other.
#pragma once

#include "json/value.h"
#include "rego/value.h"

namespace tarqo::json {

// The engine value of a document: null, boolean, a number from its decimal
// text unchanged, string, an array of the elements' values in order, an
// object with one (string name, value) pair per JSON member in name order.
// Blob members of objects are left out; a blob array element (which JSON
// operations do not expect) becomes null so that indexes stay. An absent
// handle gives null. Views over stored content may throw CorruptedData, to
// be caught where the reading operation began (CatchCorruption).
rego::Value AST(const File& v);

}  // namespace tarqo::json
