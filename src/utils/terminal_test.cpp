#include "utils/terminal.h"

#include <gtest/gtest.h>

namespace tarqo {
namespace {

TEST(EscapeTerminal, ControlsInBothLayouts) {
  struct Case {
    std::string in;
    std::string escaped;  // Layout::Escaped
    std::string kept;     // Layout::Kept
  };
  const Case cases[] = {
      {"plain text \\ with \"quotes\"", "plain text \\ with \"quotes\"", "plain text \\ with \"quotes\""},
      // Erase the screen, set the window title, ring the bell.
      {"oops \x1b[2J \x1b]0;pwned\x07", "oops \\x1b[2J \\x1b]0;pwned\\x07", "oops \\x1b[2J \\x1b]0;pwned\\x07"},
      {"a\tb\nc\r\n", "a\\tb\\nc\\r\\n", "a\tb\nc\\r\n"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f", "nul\\x00del\\x7f"},
      // C1 controls are code points; the 0x85 ending an a with ogonek is text.
      {"\xc2\x9b" "31m \xc2\x85 \xc4\x85 \xc2\xa0 \xe2\x80\x9c \xef\xbf\xbd",
       "\\u009b31m \\u0085 \xc4\x85 \xc2\xa0 \xe2\x80\x9c \xef\xbf\xbd",
       "\\u009b31m \\u0085 \xc4\x85 \xc2\xa0 \xe2\x80\x9c \xef\xbf\xbd"},
      // Bytes that start no valid sequence: a lone CSI byte, a cut sequence,
      // an overlong form and a Latin-1 letter.
      {"\x9b" "2J \xe2\x82 \xc0\xaf caf\xe9", "\\x9b2J \\xe2\\x82 \\xc0\\xaf caf\\xe9",
       "\\x9b2J \\xe2\\x82 \\xc0\\xaf caf\\xe9"},
      // Bidirectional overrides and isolates; other format characters stay.
      {"report\xe2\x80\xaetxt.exe \xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9 \xe2\x80\x8b \xe2\x80\xa9",
       "report\\u202etxt.exe \\u202a\\u2066\\u2069 \xe2\x80\x8b \xe2\x80\xa9",
       "report\\u202etxt.exe \\u202a\\u2066\\u2069 \xe2\x80\x8b \xe2\x80\xa9"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeTerminal(c.in), c.escaped) << c.in;
    EXPECT_EQ(EscapeTerminal(c.in, Layout::Kept), c.kept) << c.in;
  }
}

TEST(ShownText, MasksThenEscapes) {
  // The password is found before its control characters are escaped.
  EXPECT_EQ(ShownText("Error: Get \"http://k:pw\x1b@h/\": no\r\n"), "Error: Get \"http://k:xxxxx@h/\": no\\r\n");
  EXPECT_EQ(ShownText("a\tb\n", Layout::Escaped), "a\\tb\\n");
}

}  // namespace
}  // namespace tarqo
