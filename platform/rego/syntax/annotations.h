// METADATA comment blocks: `# METADATA` followed by YAML in comments.
#pragma once

#include "rego/value/ast.h"
#include "rego/value/errors.h"
#include "utils/ferrors/result.h"

namespace rego {

// Finds the METADATA blocks among the module's comments, parses them and
// attaches each to the package or rule that follows it (and to the module's
// list). Returns the errors found (empty when none).
AstErrors AttachAnnotations(Module* m);

// Parses one block's YAML text (the comment lines without their '#').
tarqo::Result<Annotations> ParseAnnotationYAML(std::string_view yaml, const Location& loc);

}  // namespace rego
