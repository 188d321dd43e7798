// File-name patterns as the check files write them: "*" (any run of
// characters but "/"), "?" (one character but "/"), "[...]" classes with
// ranges, "^" negation and "\" escapes. A pattern never reaches across a
// "/": each segment of a path is matched by one segment of the pattern.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "utils/context.h"
#include "utils/ferrors/result.h"

namespace tarqo::worker {

// "syntax error in pattern".
const Error& ErrBadPattern();

// Whether the whole name matches the pattern; ErrBadPattern for a malformed
// pattern (also when the name does not match).
Result<bool> Match(std::string_view pattern, std::string_view name);

// The existing paths that match the pattern, each directory's names in
// lexical order; a pattern without meta characters gives itself when the
// path exists. Unreadable directories give nothing; ErrBadPattern for a
// malformed pattern. The walk enters each folder at most once per segment
// of the pattern (by its own name rather than through a link where it can),
// so links to folders above cannot multiply it, and it ends with ctx's
// error when ctx ends.
Result<std::vector<std::string>> Glob(const Context& ctx, std::string_view pattern);

}  // namespace tarqo::worker
