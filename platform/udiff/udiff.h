// Line differences of two texts and their unified diff text. The edits are
// a shortest edit script (Myers' algorithm in linear space); the text has
// three lines of context around each change, and changes at most six
// unchanged lines apart share a hunk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace udiff {

enum class Op : uint8_t { Equal, Delete, Insert };

// The lines of a text, each with its "\n"; a last line without one is a
// line too. The empty text has no lines.
std::vector<std::string_view> SplitLines(std::string_view text);

// A shortest edit script from a to b, one op per line: Equal takes a line
// of both, Delete one of a, Insert one of b. Within each change, deletions
// come before insertions.
std::vector<Op> Lines(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b);

// A file name as a diff header shows it: a name holding a control
// character, '"' or '\\' is put in double quotes with C escapes (\n, \t, \",
// \\, three octal digits for the rest), as patch tools read it; any other
// name, non-ASCII bytes included, is returned unchanged.
std::string QuoteName(std::string_view name);

// The unified diff of from and to: "--- <fromName>\n", "+++ <toName>\n" and
// the hunks, or the empty text when the texts are equal. Both names go
// through QuoteName, so a name never adds a line of its own. A hunk header is
// "@@ -L,N +L,N @@" with ",N" left out for a count of 1; an empty side is
// "L,0", L being the line before it (0 for an empty text). A line without a final "\n" is followed by
// "\n\\ No newline at end of file\n".
std::string Unified(std::string_view fromName, std::string_view toName, std::string_view from, std::string_view to);

}  // namespace udiff
