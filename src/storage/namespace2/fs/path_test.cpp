/*
 * Pins down how paths are parsed, compared, cut, joined and hashed, how wildcards match, and when
 * a PathBuffer view changes under its holder. The table-driven tests stream the inputs of a
 * failing row, so a mismatch names its case. Results are mostly read back through Segments(),
 * which shows empty segments that joined text can blur.
 */
#include "storage/namespace2/fs/path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/sprintf.h"

namespace tarqo::fs {
namespace {

using Segs = std::vector<std::string>;

TEST(PathTest, NewPath) {
  struct Case {
    std::string text;
    Segs want;
  };
  // One leading "/" is dropped, so "//a" becomes "/a" and splits into "" and "a"; in "//" the
  // slash left over counts as trailing, which leaves the root.
  const Case cases[] = {
      {"", {}},
      {"/", {}},
      {"//", {}},
      {"///", {}},
      {"a", {"a"}},
      {"a/b", {"a", "b"}},
      {"/a/b", {"a", "b"}},
      {"a/b/", {"a", "b"}},
      {"/a/b///", {"a", "b"}},
      {"a//b", {"a", "", "b"}},
      {"//a", {"", "a"}},
      {"///a", {"", "", "a"}},
      {"\xc3\xa9/x y", {"\xc3\xa9", "x y"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NewPath(c.text).Segments(), c.want) << Quote(c.text);
  }
}

TEST(PathTest, StringRoundTrip) {
  Path p{"", "a"};
  EXPECT_EQ(p.String(), "/a");
  // Parsing drops the "/" that marked the empty first segment, so a path's text need not lead back
  // to the same path.
  EXPECT_EQ(NewPath(p.String()).Segments(), Segs{"a"});
  EXPECT_EQ(Path().String(), "");
  EXPECT_EQ(Path({"a", "b", "c"}).String(), "a/b/c");
  EXPECT_EQ(Sprintf("%s|%v", Path{"a", "b"}, Path{"x"}), "a/b|x");
}

TEST(PathTest, CompareTo) {
  struct Case {
    Path a, b;
    int want;
  };
  // When one path begins the other, the result is the length difference, 1 - 3 = -2 in the first
  // row; otherwise the first differing segment decides, giving exactly -1 or 1.
  const Case cases[] = {
      {Path{"a"}, Path{"a", "b", "c"}, -2},
      {Path{"a", "b", "c"}, Path{"a"}, 2},
      {Path{"b"}, Path{"a", "z"}, 1},
      {Path{"a", "z"}, Path{"b"}, -1},
      {Path{"a", "b"}, Path{"a", "b"}, 0},
      {Path(), Path(), 0},
      {Path(), Path{""}, -1},
      {Path{""}, Path{"a"}, -1},
      {Path{"a"}, Path{"ab"}, -1},
      {Path{"a", "b"}, Path{"ab"}, -1},
      {Path{"\xff"}, Path{"a"}, 1},  // bytes compare unsigned
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.CompareTo(c.b), c.want) << c.a.String() << " vs " << c.b.String();
    EXPECT_EQ(c.a.Equals(c.b), c.want == 0);
  }
}

TEST(PathTest, ContainsAndTrimPrefix) {
  Path ab{"a", "b"};
  EXPECT_TRUE(ab.Contains(Path{"a"}));
  EXPECT_TRUE(ab.Contains(Path()));
  EXPECT_TRUE(ab.Contains(ab));
  EXPECT_FALSE(ab.Contains(Path{"a", "bc"}));
  EXPECT_FALSE(ab.Contains(Path{"a", "b", "c"}));

  Path abc{"a", "b", "c"};
  EXPECT_EQ(abc.TrimPrefix(ab).Segments(), Segs{"c"});
  EXPECT_EQ(abc.TrimPrefix(Path{"x"}).Segments(), (Segs{"a", "b", "c"}));
  EXPECT_EQ(abc.TrimPrefix(abc).size(), 0u);
}

TEST(PathTest, DirectoryFileNameAndJoins) {
  Path abc{"a", "b", "c"};
  EXPECT_EQ(abc.Directory().Segments(), (Segs{"a", "b"}));
  EXPECT_EQ(abc.FileName(), "c");
  EXPECT_EQ(Path().Directory().size(), 0u);
  EXPECT_EQ(Path().FileName(), "");
  EXPECT_EQ(abc.Slice(1).Append("d").Segments(), (Segs{"b", "c", "d"}));
  EXPECT_EQ(abc.Slice(1, 2).Join(Path{"", "e"}).Segments(), (Segs{"b", "", "e"}));
  Path copy = abc.Slice(1).Copy();
  EXPECT_EQ(copy.Segments(), (Segs{"b", "c"}));
  // The slice starts inside abc's block while the copy has its own, yet equal paths must hash
  // alike to work as keys.
  EXPECT_EQ(std::hash<Path>()(copy), std::hash<Path>()(abc.Slice(1)));
}

TEST(PathTest, MatchesWildcards) {
  struct Case {
    std::string segment, pattern;
    bool want;
  };
  // A literal that ends the pattern has to match at the segment's end: for "*c" on "abcabc",
  // stopping at the "c" of index 2 would leave "abc" unmatched, yet the row expects true.
  const Case cases[] = {
      {"x.rego", "*.rego", true},
      {"x.json", "*.rego", false},
      {"abcbd", "a*b*d", true},
      {"aXaYb", "*a?b", false},  // the first "a" is taken and never retried
      {"aab", "*?b", false},     // "*" right before "?" absorbs nothing
      {"xab", "?ab", true},
      {"", "*", true},
      {"", "?", false},
      {"", "", true},
      {"a", "", false},
      {"anything", "*", true},
      {"\xc3\xa9", "??", true},  // two bytes
      {"\xc3\xa9", "?", false},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9", true},
      {"\xc3\xa9t\xc3\xa9", "*t*", true},
      {"policies", "p*", true},
      {"data", "p*", false},
      {"abc", "abc", true},
      {"abc", "ab", false},
      {"abc", "a?c", true},
      {"ac", "a?c", false},
      {"abcabc", "*c", true},
      {"abcab", "*c", false},
      {"aa", "*a*a", true},
      {"a", "*a*a", false},
      {"xyz", "x*", true},
      {"xyz", "*z?", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchesWildcards(c.segment, c.pattern), c.want)
        << Quote(c.segment) << " against " << Quote(c.pattern);
  }
}

TEST(PathTest, BufferViewsShareStorageUntilCopied) {
  PathBuffer buf;
  buf.Push("a");
  buf.Push("b");
  Path view = buf.View();
  Path kept = view.Copy();
  buf.Pop();
  // Pop only lowers the count, so this push writes "c" at position 1 of the block that view still
  // reads with length 2.
  buf.Push("c");
  // The view shows the buffer as it is now; the copy keeps what it saw.
  EXPECT_EQ(view.String(), "a/c");
  EXPECT_EQ(kept.String(), "a/b");
  // Enough pushes to outgrow the block, so the buffer must carry "a" and "c" over to a new one.
  for (int i = 0; i < 100; ++i) buf.Push(std::string(10, 'x'));
  EXPECT_EQ(buf.size(), 102u);
  EXPECT_EQ(buf.View()[1], "c");
  EXPECT_EQ(buf.View()[101], std::string(10, 'x'));
  EXPECT_EQ(view.String(), "a/c");  // the old block lives on with the view
}

}  // namespace
}  // namespace tarqo::fs
