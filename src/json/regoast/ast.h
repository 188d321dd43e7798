// Documents of the JSON model as values of the Rego engine. This library
// joins the two so that neither includes the other.
#pragma once

#include "json/value.h"
#include "rego/value/value.h"
#include "utils/ferrors/result.h"

namespace tarqo::json {

// The engine value of a document: null, boolean, a number from its decimal
// text unchanged, string, an array of the elements' values in order, an
// object with one (string name, value) pair per JSON member in name order.
// A byte of a string or name that is not UTF-8 becomes U+FFFD, as the
// reference engine reads JSON (vet's and check-local's inputs).
// Blob members of objects are left out; a blob array element (which JSON
// operations do not expect) becomes null so that indexes stay. An absent
// handle gives null. Views over stored content may throw CorruptedData, to
// be caught where the reading operation began (CatchCorruption).
rego::Value AST(const File& v);

// The document of an evaluation result value. Sets become arrays (elements
// in the engine's order); object keys that are not strings are named by the
// JSON text of their converted document (the number key 1 gives "1"), and
// of two keys with the same name the later one wins. A reference fails with
// "illegal value: %v" (its Rego text), any other unevaluated term (variable,
// call, comprehension) with "%v requires evaluation" (its kind's name).
Result<Json> OpaValueToJSON(const rego::Value& v);

}  // namespace tarqo::json
