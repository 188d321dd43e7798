// Reference paths: short expressions naming a place inside a decoded JSON
// value, such as `result.outcome.allowed`, `items[0].name`, `a["b-c"]` or,
// where the caller allows it, `items[_].secret`.
//
//   Reference r = NewReference("result.allow", false);
//   Result<json::Json> v = r.Extract(decision);   // r.Error() is reported here
//
// Grammar: a keyword or a bracket, then any number of `.keyword` and
// `[key]`; keywords are ASCII letters, digits and "_" (not starting with a
// digit); a key is a JSON string, an unsigned decimal integer without leading
// zeros, or `_` (the wildcard). Nothing else, white space included, may
// stand outside strings. Parse errors read "line:column (offset): ..." and
// travel inside the reference.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/value.h"
#include "utils/ferrors/result.h"

namespace tarqo::references {

// The `[_]` element: every member or element.
struct Wildcard {
  bool operator==(const Wildcard&) const = default;
};

// A member name, a list index or the wildcard.
using Element = std::variant<std::string, int64_t, Wildcard>;

// The element's default text form: a name unchanged, an index in decimal,
// the wildcard as "{}".
std::string ElementString(const Element& e);

struct Reference {
  // The elements in order; empty when parsing failed.
  std::vector<Element> Path;
  // The parse error, if any; every use of the reference reports it.
  tarqo::Error Err;

  tarqo::Error Error() const { return Err; }

  // The value at the path. A missing member or an index out of range gives
  // `def` (absent when not given); navigating into null, a text, a number or
  // a boolean fails with "cannot navigate beyond %s"; a key of the wrong
  // kind fails with "object key %v is not a string" / "... not an integer".
  Result<json::Json> Extract(const json::Json& input, const json::Json& def = json::Json()) const;

  // The member names joined by "/"; indices and the wildcard fail with
  // "indices cannot be used in the path", a name holding "/" with
  // "invalid path segment %q".
  Result<std::string> AsPath() const;
};

// Parses `text`; never fails by itself: a parse error, or the wildcard when
// it is not allowed ("usage of underscore symbol is not allowed"), comes back
// as the reference's error with an empty path. Empty text is the empty path.
Reference NewReference(std::string_view text, bool allowWildcard);

}  // namespace tarqo::references
