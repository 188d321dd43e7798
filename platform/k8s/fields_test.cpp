/*
 * Checks the field selector parser against its printer: accepted texts are parsed, printed and
 * parsed again, and refused texts are matched by their full error message.
 */
#include "k8s/fields.h"

#include <gtest/gtest.h>

namespace kube {
namespace {

TEST(FieldSelector, ParsesAndPrints) {
  struct Case {
    const char* in;
    const char* printed;
  } cases[] = {
      {"", ""},
      {"a=b,c!=d", "a=b,c!=d"},
      {"metadata.namespace==kube-system", "metadata.namespace=kube-system"},
      {"b=1,a=2", "a=2,b=1"},                      // terms come out sorted
      {"a=x\\,y\\=z\\\\", "a=x\\,y\\=z\\\\"},      // escapes survive a round trip
      {"a=b,,c=d,", "a=b,c=d"},                    // empty terms are skipped
      {"a!=", "a!="},                              // an empty value
      {"x\\=y=z", "x\\=y=z"},                      // an escaped "=" in the field is not the operator
  };
  for (const auto& c : cases) {
    auto s = ParseFieldSelector(c.in);
    ASSERT_TRUE(s.ok()) << c.in << ": " << s.error().Message();
    EXPECT_EQ(s->String(), c.printed) << c.in;
    // Printing must lose nothing: the printed text has to parse to equal terms in the same order,
    // since vectors compare element by element.
    auto again = ParseFieldSelector(s->String());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *s) << c.in;
  }
  // Looks inside the terms, which the printed form cannot show: the value is held without its
  // backslash, and "a" sorts before "c", so index 0 is the escaped one.
  auto s = ParseFieldSelector("a=x\\,y,c!=d");
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(s->Terms().size(), 2u);
  EXPECT_EQ(s->Terms()[0].value, "x,y");
  EXPECT_TRUE(s->Terms()[1].notEqual);
  EXPECT_TRUE(ParseFieldSelector("")->Empty());
}

TEST(FieldSelector, Errors) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"abc", "invalid selector: 'abc'; can't understand 'abc'"},
      {"a=b,oops", "invalid selector: 'a=b,oops'; can't understand 'oops'"},
      {"a=b\\x", "invalid field selector: invalid escape sequence: \\x"},
      {"a=b\\", "invalid field selector: invalid escape sequence: \\"},
      {"a=b=c", "invalid field selector: unescaped character in value: \"=\""},
  };
  // The first two fail for want of an operator, the others while the value is unescaped.
  for (const auto& c : cases) {
    auto s = ParseFieldSelector(c.in);
    ASSERT_FALSE(s.ok()) << c.in;
    EXPECT_EQ(s.error().Message(), c.err);
  }
}

}  // namespace
}  // namespace kube
