// The experimental YAML authoring format turned into Rego: one module per
// document, with a package, imports, allow rules by request path and method,
// and test rules. Names that reach the module as code must be identifiers
// (dotted for the package, imports and subjects); texts reach it as string
// literals or, for roles, in comments they cannot end.
#pragma once

#include <string>
#include <string_view>

#include "utils/ferrors/result.h"

namespace tarqo::link {

// The Rego module of one document. Paths, methods and tests come out sorted.
Result<std::string> transformYaml(std::string_view document);

}  // namespace tarqo::link
