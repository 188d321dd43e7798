// Line differences of two texts and their unified diff text. The edits come
// from Myers' algorithm in linear space, within a cost bound (Effort): the
// common head and tail are taken first; a long changed stretch between them
// then sets aside the lines that only one side has (edits in every script,
// so the script stays shortest), and a search that spends its bound of
// edits from both ends without meeting splits the stretch at the furthest
// point it reached. Past the bound the script is thus correct but may be
// longer than the least; time is about lines x bound, not lines x edits.
// The text has three lines of context around each change, and changes at
// most six unchanged lines apart share a hunk.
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

// How far the search goes before it settles for a longer script.
struct Effort {
  // Edits searched from each end of a stretch before it is split: texts
  // whose shortest script has at most twice as many edits always get it.
  // 0 takes the square root of the stretch's lines, but at least 1024; and
  // less past about 500,000 lines (never below 16), so that the search
  // stays within a few seconds.
  int64_t maxCost = 0;
};

// An edit script from a to b, one op per line: Equal takes a line of both,
// Delete one of a, Insert one of b. Within each change, deletions come
// before insertions. It is shortest where the search ends within the bound
// (see above).
std::vector<Op> Lines(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                      const Effort& effort = {});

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
// "\n\\ No newline at end of file\n". Time and memory grow about linearly
// with the texts beyond what Lines takes.
std::string Unified(std::string_view fromName, std::string_view toName, std::string_view from, std::string_view to,
                    const Effort& effort = {});

}  // namespace udiff
