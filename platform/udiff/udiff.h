// Line differences of two texts and their unified diff text. The edits come
// from Myers' algorithm in linear space, within a cost bound: texts whose
// changed stretch (between the common head and tail) holds at most twice
// the bound's lines get a shortest edit script; beyond that, lines found on
// one side only are set aside first (which keeps the script shortest), and
// a search that passes the bound splits the stretch at the furthest point it
// reached, so the script stays correct but may be longer than the least.
// Time is then about (lines × bound), not (lines × edits). The text has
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

// How far the search goes before it settles for a longer script.
struct Effort {
  // Edits tried from each end of a stretch before it is split; 0 chooses
  // the larger of 1024 and the square root of the stretch's lines, so that
  // up to 2048 changed lines always get a shortest script.
  int64_t maxCost = 0;
};

// An edit script from a to b, one op per line: Equal takes a line of both,
// Delete one of a, Insert one of b. Within each change, deletions come
// before insertions. Shortest within the effort's bound (see above).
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
