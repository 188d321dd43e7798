#include "utils/ferrors/ferrors.h"

#include <gtest/gtest.h>

#include "utils/ferrors/result.h"

namespace tarqo {
namespace {

TEST(Append, JoinsAndFlattens) {
  EXPECT_FALSE(Append(Error(), Error()));
  Error e1 = Error::New("a"), e2 = Error::New("b"), e3 = Error::New("c");
  EXPECT_TRUE(Append(Error(), e1).SameAs(e1));
  Error m = Append(e1, e2);
  EXPECT_EQ(m.Message(), "2 errors occurred:\n\t* a\n\t* b");
  Error m3 = Append(m, e3);
  EXPECT_EQ(ferrors::ListErrors(m3).size(), 3u);
  Error flat = Append(Error::New("z"), m3);
  EXPECT_EQ(ferrors::ListErrors(flat).size(), 4u);
}

struct Code {
  int code;
  bool operator==(const Code&) const = default;
};

TEST(IsAs, SearchTheTree) {
  Error sentinel = Error::New("sentinel");
  Error wrapped = Error::Wrap("outer: sentinel", sentinel);
  EXPECT_TRUE(Is(wrapped, sentinel));
  EXPECT_FALSE(Is(wrapped, Error::New("sentinel")));
  EXPECT_TRUE(Is(Error(), Error()));
  EXPECT_FALSE(Is(wrapped, Error()));
  Error typed = Error::WithPayload("code 7", Code{7});
  Error list = Error::WithCauses("list", {Error::New("x"), Error::Wrap("y", typed)});
  ASSERT_NE(As<Code>(list), nullptr);
  EXPECT_EQ(As<Code>(list)->code, 7);
  EXPECT_TRUE(Is(list, Error::WithPayload("other text", Code{7})));
}

Result<int> Half(int v) {
  if (v % 2) return Error::New("odd");
  return v / 2;
}

Result<int> Quarter(int v) {
  TARQO_ASSIGN_OR_RETURN(int h, Half(v));
  return Half(h);
}

TEST(Result, PropagatesErrors) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(6).error().Message(), "odd");
}

}  // namespace
}  // namespace tarqo
