/*
 * Feeds text to the table writer and compares the complete output, blanks included. One test
 * drives a table of settings, writing the pieces of each case in order and flushing once at the
 * end; the other watches the stream between calls to see when buffered lines are released. Every
 * case gets its own stream and writer, so no column width carries over from one to the next.
 */
#include "tabwriter/tabwriter.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tabwriter {
namespace {

struct Case {
  const char* name;
  int minwidth, tabwidth, padding;
  char padchar;
  unsigned flags;
  // Each string is a separate Write call, so a cell may be cut anywhere, as "AG" and "ENT" are.
  std::vector<std::string> writes;
  std::string want;
};

// Expected outputs were produced by Go's text/tabwriter with the same settings.
TEST(Tabwriter, MatchesGoLayout) {
  // In "header" the column is as wide as "ID" plus padding, 2 + 3 = 5, so "a" is followed by four
  // blanks.
  std::vector<Case> cases = {
      {"header", 0, 4, 3, ' ', 0, {"ID\tNAME\n", "a\tbcd\n"}, "ID   NAME\na    bcd\n"},
      {"empty cells", 0, 4, 3, ' ', 0, {"ID\tNAME\tTYPE\n", "\tx\t\n", "long-id\t\tz\n"},
       "ID        NAME   TYPE\n          x      \nlong-id          z\n"},
      {"blocks", 0, 4, 3, ' ', 0, {"a\tb\tc\n", "aa\tbb\n", "aaa\n", "x\tyyyy\tz\n"},
       "a    b   c\naa   bb\naaa\nx   yyyy   z\n"},
      {"runes", 0, 4, 3, ' ', 0, {"h\u00e9llo\tx\n", "ab\ty\n", "\u65e5\u672c\u8a9e\tz\n"},
       "h\u00e9llo   x\nab      y\n\u65e5\u672c\u8a9e     z\n"},
      {"no trailing newline", 0, 4, 3, ' ', 0, {"a\tb\n", "ccc\td"}, "a     b\nccc   d"},
      {"split writes", 0, 4, 3, ' ', 0, {"AG", "ENT\tINST", "ALLED\tSTATUS\nag1\t", "true\tok\n"},
       "AGENT   INSTALLED   STATUS\nag1     true        ok\n"},
      {"trailing tab", 0, 4, 3, ' ', 0, {"a\tb\t\n", "cc\td\t\n"}, "a    b   \ncc   d   \n"},
      {"minwidth", 8, 4, 1, '.', 0, {"a\tb\n", "cc\td\n"}, "a.......b\ncc......d\n"},
      {"tabs", 0, 8, 1, '\t', 0, {"a\tb\tc\n", "aaaaaaaaa\tbb\tc\n"}, "a\t\tb\tc\naaaaaaaaa\tbb\tc\n"},
      {"alignright", 0, 4, 2, ' ', kAlignRight, {"a\tbbb\tc\n", "aaaa\tb\tc\n"}, "     a  bbbc\n  aaaa    bc\n"},
      {"discard", 0, 4, 1, ' ', kDiscardEmptyColumns | kDebug, {"a\t\tb\n", "c\t\td\n"}, "a | |b\nc | |d\n"},
      {"formfeed", 0, 4, 1, ' ', kDebug, {"a\tb\n\fccc\td\n"}, "a |b\n\n---\nccc |d\n"},
      {"vtab", 0, 4, 1, ' ', 0, {"a\vb\tc\n", "aaa\vbb\tc\n"}, "a   b  c\naaa bb c\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    Writer w(out, c.minwidth, c.tabwidth, c.padding, c.padchar, c.flags);
    for (const auto& s : c.writes) w.Write(s);
    w.Flush();
    EXPECT_EQ(out.str(), c.want) << c.name;
  }
}

TEST(Tabwriter, HoldsOutputUntilALineWithoutTabsOrFlush) {
  std::ostringstream out;
  Writer w(out, 0, 4, 3, ' ');
  w.Write("NAME\tVALUE\nurl\thttps://x\n");
  EXPECT_EQ(out.str(), "");
  w.Write("done\n");  // no tab: everything so far is written
  EXPECT_EQ(out.str(), "NAME   VALUE\nurl    https://x\ndone\n");
  w.Write("a\tb\n");
  w.Flush();
  // The column is now 1 + 3 = 4 wide: widths from before the flush are forgotten.
  EXPECT_EQ(out.str(), "NAME   VALUE\nurl    https://x\ndone\na   b\n");
  w.Flush();  // nothing more
  EXPECT_EQ(out.str(), "NAME   VALUE\nurl    https://x\ndone\na   b\n");
}

}  // namespace
}  // namespace tabwriter
