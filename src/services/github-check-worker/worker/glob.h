// File-name patterns as the check files write them: "*" (any run of
// characters but "/"), "?" (one character but "/"), "[...]" classes with
// ranges, "^" negation and "\" escapes. A pattern never reaches across a
// "/": each segment of a path is matched by one segment of the pattern.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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
// malformed pattern.
Result<std::vector<std::string>> Glob(std::string_view pattern);

}  // namespace tarqo::worker
