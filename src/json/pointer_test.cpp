/*
 * Checks splitting, escaping and joining on small literals, mostly edge cases such as empty
 * segments, trailing slashes and "~" in odd places.
 */
#include "json/pointer.h"

#include <gtest/gtest.h>

namespace tarqo::json {
namespace {

using Segs = std::vector<std::string>;

TEST(Pointer, Prepare) {
  struct Case {
    const char* in;
    Segs want;
  } cases[] = {
      {"", {}},
      {"/", {""}},
      {"/a/", {"a", ""}},
      {"/a~1b", {"a/b"}},
      {"/~01", {"~1"}},
      {"/~2/~", {"~2", "~"}},
      {"/a//b", {"a", "", "b"}},
  };
  // The empty text gives no segments but "/" gives one empty one, so the two point to different
  // places. Unknown escapes such as "~2" are kept and are no error.
  for (const auto& c : cases) {
    auto r = preparePointer(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(*r, c.want) << c.in;
  }
  auto bad = preparePointer("a");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "Invalid pointer");
}

TEST(Pointer, BuildAndEscape) {
  EXPECT_EQ(NewPointer({}), "");
  EXPECT_EQ(NewPointer({""}), "/");
  EXPECT_EQ(NewPointer({"a/b", "~"}), "/a~1b/~0");
  EXPECT_EQ(BuildPath({"a/b", "~"}), "/a~1b/~0");
  EXPECT_EQ(EscapePointerSeg("~/"), "~0~1");
  EXPECT_EQ(UnescapePointerSeg("~01"), "~1");
  EXPECT_EQ(UnescapePointerSeg("~1~0"), "/~");
}

TEST(Pointer, PathSegments) {
  EXPECT_EQ(PathSegments("/"), Segs{});
  EXPECT_EQ(PathSegments(""), Segs{});
  EXPECT_EQ(PathSegments("a/b"), (Segs{"a", "b"}));
  EXPECT_EQ(PathSegments("/a/b"), (Segs{"a", "b"}));
  EXPECT_EQ(PathSegments("/a//b"), (Segs{"a", "", "b"}));
  EXPECT_EQ(PathSegments("a~1b"), Segs{"a~1b"});
  // Only one leading slash is dropped, so the second leaves an empty segment in front and the
  // trailing one another at the end.
  EXPECT_EQ(PathSegments("//a/"), (Segs{"", "a", ""}));
}

}  // namespace
}  // namespace tarqo::json
