/*
 * Checks that the shared parsers each turn text of their own format into the expected JSON value
 * and refuse text that does not fit it.
 */
#include "plugin/parsers.h"

#include <gtest/gtest.h>

#include "json/value.h"
#include "utils/parser/parser.h"

namespace tarqo::plugin {
namespace {

TEST(Parsers, EachReadsItsFormat) {
  const FormatParsers& p = Parsers();
  EXPECT_EQ(&p, &Parsers());
  // XML has no number type, so its 1 is expected as the string "1".
  struct Case {
    const std::shared_ptr<parser::Parser>& parser;
    std::string text, want, refused;
  } cases[] = {
      {p.json, R"({"a":{"b":1}})", R"({"a":{"b":1}})", "a: 1\n"},
      {p.xml, "<a><b>1</b></a>", R"({"a":{"b":"1"}})", R"({"a":1})"},
      {p.yaml, "a:\n  b: 1\n", R"({"a":{"b":1}})", "a: [1\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.parser) << c.text;
    json::Json got;
    ASSERT_FALSE(c.parser->Unmarshal(c.text, &got)) << c.text;
    EXPECT_EQ(got.String(), c.want);
    json::Json other;
    EXPECT_TRUE(c.parser->Unmarshal(c.refused, &other)) << c.refused;
  }
}

}  // namespace
}  // namespace tarqo::plugin
