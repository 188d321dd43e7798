/*
 * Checks the deep merge and copy by their JSON text, and by SameAs where a value should be shared
 * instead of copied. The merge inputs are written out again afterwards to show they did not
 * change.
 */
#include "json/deep.h"

#include <gtest/gtest.h>

#include "json/decode.h"

namespace tarqo::json {
namespace {

Object O(std::string_view text) { return DecodeText(text)->AsObject(); }

TEST(Deep, Merge) {
  Object a = O(R"({"x":{"p":1,"q":2},"keep":[1]})");
  Object b = O(R"({"x":{"q":3},"y":[1]})");
  Object m = DeepMergeMaps(a, b);
  EXPECT_EQ(m.MarshalJSON(), R"({"keep":[1],"x":{"p":1,"q":3},"y":[1]})");
  EXPECT_EQ(a.MarshalJSON(), R"({"keep":[1],"x":{"p":1,"q":2}})");
  EXPECT_EQ(b.MarshalJSON(), R"({"x":{"q":3},"y":[1]})");
  EXPECT_TRUE(m.Value("keep").SameAs(a.Value("keep")));
  Object list = O(R"({"x":[9]})");
  EXPECT_EQ(DeepMergeMaps(a, list).MarshalJSON(), R"({"keep":[1],"x":[9]})");
  EXPECT_EQ(DeepMergeMaps(Object(), Object()).MarshalJSON(), "{}");
}

TEST(Deep, Copy) {
  Object a = O(R"({"m":{"l":[{"z":1}]},"s":"long string that lives in a node"})");
  Object c = DeepCopyMap(a);
  EXPECT_EQ(c.MarshalJSON(), a.MarshalJSON());
  // Writes three levels down in the copy, through an array; the original's text below would show
  // the new member if a container on the way were shared.
  c.Value("m").AsObject().Value("l").AsArray().Value(0).AsObject().Set("new", Null());
  EXPECT_EQ(a.MarshalJSON(), R"({"m":{"l":[{"z":1}]},"s":"long string that lives in a node"})");
  EXPECT_TRUE(c.Value("s").SameAs(a.Value("s")));
  EXPECT_EQ(DeepCopyMap(Object()).Len(), 0);
  EXPECT_EQ(DeepCopySlice(NewArraySlice({Float(1)})).MarshalJSON(), "[1]");
}

}  // namespace
}  // namespace tarqo::json
