// Deep copies and deep merges of generic JSON-like maps and lists (the
// document model stands in for Go's map[string]interface{} and []interface{}).
#pragma once

#include "json/value.h"

namespace tarqo::json {

// A new object with the same members; nested objects and arrays are copied
// in turn, every other value is shared. An absent object gives a new empty one.
Object DeepCopyMap(const Object& m);
// The same for the elements of an array, in order.
Array DeepCopySlice(const Array& s);

// A new object holding every member of a, then every member of b: where both
// hold objects under one name they are merged the same way, otherwise b's
// value wins (arrays are replaced, never merged). Neither input changes;
// untouched values of a are shared.
Object DeepMergeMaps(const Object& a, const Object& b);

}  // namespace tarqo::json
