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

// The errors of the METADATA blocks among comments, for a module that did
// not parse: its blocks are checked all the same.
AstErrors AnnotationErrors(const std::vector<Comment>& comments);

// Parses one block's YAML text (the comment lines without their '#').
// `scopeGiven` tells whether the block names a scope (an empty one names none).
tarqo::Result<Annotations> ParseAnnotationYAML(std::string_view yaml, const Location& loc,
                                               bool* scopeGiven = nullptr);

}  // namespace rego
