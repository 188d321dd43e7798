// The namespace of a library rule: the parts of the policy path it lives
// under, and their Rego reference text (library.v1.x, global.systemtypes["t:1.0"].y).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "utils/ferrors/result.h"

namespace tarqo::rules {

using Namespace = std::vector<std::string>;

// The path split at every "/" (empty parts kept).
Namespace NamespaceFromPath(std::string_view path);

// The Rego reference of the parts and, when not empty, a last part. A part
// that is an identifier and no keyword follows a "."; any other part is
// written in brackets as an escaped string, so that no part can change the
// meaning of Rego built from the reference. A first part that is an
// identifier stands alone; any other first part is bracketed too.
std::string Reference(const Namespace& ns, std::string_view last = "");

// Reads a reference back into its parts: names separated by ".", and
// ["quoted"] parts in which a backslash takes the next character literally.
// Empty parts are dropped. Fails with "namespace string parsing error at
// index %d: ..." at the offending byte, or "...: unterminated bracket sequence".
Result<Namespace> NamespaceFromString(std::string_view text);

bool Equals(const Namespace& ns, const Namespace& other);
// True when other is a leading (HasPrefix) or trailing (HasSuffix) run of
// parts of ns; an empty other is both.
bool HasPrefix(const Namespace& ns, const Namespace& other);
bool HasSuffix(const Namespace& ns, const Namespace& other);

}  // namespace tarqo::rules
