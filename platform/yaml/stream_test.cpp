#include "yaml/stream.h"

#include <gtest/gtest.h>

#include "yaml/yaml.h"

namespace yaml {
namespace {

// Syntax errors in the reference engine's words and line numbers (its
// yaml.unmarshal gave each of these texts), or the stream's value as JSON.
TEST(Stream, SyntaxErrorsAsTheReferenceWordsThem) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      // Parser errors: the problem's line from 0, none on the first line.
      {"a: b: c", "yaml: mapping values are not allowed in this context"},
      {"[1,2,3", "yaml: line 1: did not find expected ',' or ']'"},
      {"a: [1,\n  2,\n  3", "yaml: line 3: did not find expected ',' or ']'"},
      {"a: 1\nb: {c: 1]", "yaml: line 1: did not find expected ',' or '}'"},
      {"a:\n  - 1\n - 2", "yaml: line 2: did not find expected key"},
      {"- a\nb: c\n", "yaml: line 1: did not find expected '-' indicator"},
      {"a: 1\n---\nb: [", "yaml: line 3: did not find expected node content"},
      {"a: 1\n...\n# note\nb: 2\n", "yaml: line 3: did not find expected <document start>"},
      // Scanner errors: the problem's line plus one.
      {"a: 1\nb\n", "yaml: line 2: could not find expected ':'"},
      {"a: 1\nb c\n# x\n\n", "yaml: line 2: could not find expected ':'"},
      {"- a\n- b\n  c\nd: 1", "yaml: line 3: did not find expected '-' indicator"},
      {"x: \"abc\n", "yaml: line 2: found unexpected end of stream"},
      {"a: \"\\q\"", "yaml: found unknown escape character"},
      // Only YAML 1.1 documents.
      {"%YAML 1.2\n---\na: 1", "yaml: found incompatible YAML document"},
      {"\n\n%YAML 1.2\n---\na: 1", "yaml: line 2: found incompatible YAML document"},
      {"%YAML 1.1\n---\na: 1", R"([{"a":1}])"},
      // A '?' inside a plain scalar of a flow collection ends it.
      {"[a?b]", "yaml: did not find expected ',' or ']'"},
      {"- [x ? y]", "yaml: did not find expected ',' or ']'"},
      {"{url: http://x?a=1}", "yaml: did not find expected ',' or '}'"},
      {"a:\n  - {b: 1,\n     c: d?}", "yaml: line 2: did not find expected ',' or '}'"},
      {"url: http://x?a=1\nl: [?a]", R"([{"l":[{"a":null}],"url":"http://x?a=1"}])"},
      // Left as libyaml reads it: the reference takes this as ["a:", "b"].
      {"[a:, b]", "yaml: found unexpected ':'"},
  };
  for (const Case& c : cases) {
    auto docs = ParseAll(c.in);
    std::string got;
    if (docs.ok()) {
      tarqo::json::Array a = tarqo::json::NewArraySlice();
      for (const auto& d : *docs) a.Append(d);
      got = a.MarshalJSON();
    } else {
      got = docs.error().Message();
    }
    EXPECT_EQ(got, c.want) << c.in;
  }
}

TEST(Stream, NestingIsBounded) {
  StreamOptions o;
  o.maxDepth = 3;
  struct Count final : Builder {
    tarqo::Error StartDocument(Mark) override { return {}; }
    tarqo::Error EndDocument() override { return {}; }
    tarqo::Error Scalar(const ScalarEvent&) override { return {}; }
    tarqo::Error Alias(std::string_view, Mark) override { return {}; }
    tarqo::Error StartSequence(const CollectionEvent&) override { return {}; }
    tarqo::Error StartMapping(const CollectionEvent&) override { return {}; }
    tarqo::Error EndCollection() override { return {}; }
  } b;
  EXPECT_FALSE(Stream("[[[1]]]", b, o));
  tarqo::Error deep = Stream("[[[[1]]]]", b, o);
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep.Message(), "yaml: exceeded max depth of 3");
}

}  // namespace
}  // namespace yaml
