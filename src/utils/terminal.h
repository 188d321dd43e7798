// Text from outside (a service's answer, a file, a file name) made safe to
// show on a terminal: one escaping for every place such text is printed.
#pragma once

#include <string>
#include <string_view>

namespace tarqo {

// What of a text's layout EscapeTerminal keeps.
enum class Layout {
  Escaped,  // "\t" and "\n" escaped too: a table cell, a name within a line
  Kept,     // "\t" and "\n" kept: a description, an install command, a message
};

// The text with everything that would drive the terminal written as an
// escape, so that a line shows what it holds and cannot clear the screen,
// move the cursor or set the window title: "\r" as "\r", the other C0
// controls and DEL as "\x1b" and the like, the C1 controls (U+0080-U+009F)
// as "\u009b" and the like, and a byte that starts no valid UTF-8 sequence as
// "\xff" (an 8-bit terminal reads 0x9b as a control). The bidirectional
// embeddings, overrides and isolates (U+202A-U+202E, U+2066-U+2069) are
// written as "\u202e" and the like, so that a name shows its characters in
// their order ("x\u202etxt.exe" does not read as "xexe.txt"). With
// Layout::Escaped "\t" and "\n" are written as "\t" and "\n". Everything else
// is unchanged, so plain text comes out as it went in.
std::string EscapeTerminal(std::string_view text, Layout layout = Layout::Escaped);

// Whether the code point is one of the bidirectional controls above.
bool IsBidiControl(char32_t cp);

// Any text about to be shown (a message, a progress or log line): URL
// passwords masked (MaskURLPasswords, utils/redact.h), then escaped for the
// terminal. The one filter of every place the tool writes messages.
std::string ShownText(std::string_view text, Layout layout = Layout::Kept);

}  // namespace tarqo
