/*
 * Checks how resource trees are built from paths, which commit operations a diff gives, and how
 * trees survive a trip through JSON. Diff cases start from one older tree, change a copy of it and
 * compare the operations as JSON text, so field order, omitted timestamps and escaping are all
 * part of the expectation. Two fixed instants stand for unchanged and newer data.
 */
#include "plugin/resource.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/decode.h"

namespace tarqo::plugin {
namespace {

using ::testing::ElementsAre;

// Takes only valid JSON, as the decode result is dereferenced unchecked.
json::Json J(std::string_view text) { return *json::DecodeText(text); }

const Time t1 = Time::Unix(1700000000).UTC();
// A hundred seconds and 500 nanoseconds after t1, so it prints as 22:15:00.0000005Z against
// 22:13:20Z and shows that fractions are kept.
const Time t2 = Time::Unix(1700000100, 500).UTC();

std::vector<std::string> Texts(const std::vector<Op>& ops) {
  std::vector<std::string> out;
  for (const Op& op : ops) out.push_back(*MarshalJSON(op));
  return out;
}

// A failed diff is reported and returned as an empty list, which a caller expecting no operations
// could not tell apart without that report.
std::vector<std::string> DiffTexts(const Resource& n, const Resource* older) {
  auto ops = n.Diff(older);
  EXPECT_TRUE(ops.ok()) << ops.error().Message();
  return ops.ok() ? Texts(*ops) : std::vector<std::string>{};
}

TEST(Resource, PathsMakeNodes) {
  Resource root;
  ASSERT_FALSE(root.SetContent("/a/b", t1, J("1")));
  ASSERT_NE(root.Get("a"), nullptr);
  EXPECT_EQ(root.Get("a")->Name(), "a");
  EXPECT_EQ(root.Get("a/b")->Name(), "a/b");
  EXPECT_EQ(root.Get("a/b")->ContentType, "application/json");
  EXPECT_EQ(root.Get("a/c"), nullptr);
  // The empty path gives the very same node and not a copy, so addresses are compared.
  EXPECT_EQ(root.Get(""), &root);
  ASSERT_FALSE(root.SetContent("bin", t1, json::NewBlob("\x01")));
  EXPECT_EQ(root.Get("bin")->ContentType, "application/octet-stream");
  // The node "a" already exists as the parent of "a/b"; only its timestamp changes.
  root.SetTimestamp("a", t2);
  EXPECT_EQ(root.Get("a")->Timestamp, t2);
}

// Each case copies the older tree, so the changes of one do not reach the next.
TEST(Resource, Diff) {
  Resource older;
  older.SetTimestamp("", t1);
  older.SetTimestamp("d", t1);
  ASSERT_FALSE(older.SetContent("d/x", t1, J(R"({"v": 1})")));
  ASSERT_FALSE(older.SetContent("d/y", t1, J(R"({"v": 1})")));
  ASSERT_FALSE(older.SetContent("gone", t1, J("0")));
  ASSERT_FALSE(older.SetContent("bin", t1, json::NewBlob("ab")));

  // Both children of d changed: d's own operation comes before each of them.
  Resource both = older;
  both.Resources.erase("gone");
  ASSERT_FALSE(both.SetContent("d/x", t2, J(R"({"v": 2})")));
  // Keeps t1 while d/x moves to t2, which is why the expected patch for d/y carries no timestamp
  // and the one for d/x does.
  ASSERT_FALSE(both.SetContent("d/y", t1, J(R"({"v": 3})")));
  both.SetTimestamp("d", t2);
  EXPECT_THAT(DiffTexts(both, &older),
              ElementsAre(R"({"op":"remove","path":"gone"})",
                          R"({"op":"addd","path":"d","timestamp":"2023-11-14T22:15:00.0000005Z"})",
                          R"({"op":"patchj","path":"d/x","timestamp":"2023-11-14T22:15:00.0000005Z","patch":[{"op":"replace","path":"/v","value":2}]})",
                          R"({"op":"addd","path":"d","timestamp":"2023-11-14T22:15:00.0000005Z"})",
                          R"({"op":"patchj","path":"d/y","patch":[{"op":"replace","path":"/v","value":3}]})"));

  // A new timestamp on equal content changes nothing.
  Resource touched = older;
  ASSERT_FALSE(touched.SetContent("d/x", t2, J(R"({"v": 1})")));
  EXPECT_TRUE(DiffTexts(touched, &older).empty());

  // Bytes: a new value, or the same value at the same time.
  Resource bytes = older;
  ASSERT_FALSE(bytes.SetContent("bin", t1, json::NewBlob("ac")));
  EXPECT_THAT(DiffTexts(bytes, &older), ElementsAre(R"({"op":"addb","path":"bin","blob":"YWM="})"));
  // Puts back the older bytes in the same tree, so the difference seen just above has to
  // disappear.
  ASSERT_FALSE(bytes.SetContent("bin", t1, json::NewBlob("ab")));
  EXPECT_TRUE(DiffTexts(bytes, &older).empty());

  // A leaf that changed its kind is made again.
  Resource kind = older;
  // JSON becomes bytes at the same instant. The node is created anew, so its timestamp is written
  // although it did not change.
  ASSERT_FALSE(kind.SetContent("gone", t1, json::NewBlob("<")));
  EXPECT_THAT(DiffTexts(kind, &older),
              ElementsAre(R"({"op":"addb","path":"gone","timestamp":"2023-11-14T22:13:20Z","blob":"PA=="})"));
}

TEST(Resource, DiffAgainstNothingCreatesEverything) {
  Resource root;
  root.SetTimestamp("", t1);
  ASSERT_FALSE(root.SetContent("a", t1, J(R"({"x": "<&>"})")));
  // Only "b/c" is set, so "b" is made on the way and shows the zero time 0001-01-01 in its "addd".
  ASSERT_FALSE(root.SetContent("b/c", t1, json::NewBlob("z")));
  EXPECT_THAT(DiffTexts(root, nullptr),
              ElementsAre(R"({"op":"addd","path":"","timestamp":"2023-11-14T22:13:20Z"})",
                          R"({"op":"addj","path":"a","timestamp":"2023-11-14T22:13:20Z","document":{"x":"\u003c\u0026\u003e"}})",
                          R"({"op":"addd","path":"b","timestamp":"0001-01-01T00:00:00Z"})",
                          R"({"op":"addb","path":"b/c","timestamp":"2023-11-14T22:13:20Z","blob":"eg=="})"));
}

TEST(Resource, EqualAndJSON) {
  Resource a;
  a.SetTimestamp("", t1);
  // Written as 1.50 to show that a number keeps its digits and is not shortened to 1.5.
  ASSERT_FALSE(a.SetContent("j", t1, J(R"({"n": 1.50})")));
  ASSERT_FALSE(a.SetContent("dir/bin", t2, json::NewBlob("bytes")));
  Resource same = a;
  EXPECT_TRUE(a.Equal(same));
  // Only a nested directory's timestamp differs, so the comparison has to descend to notice it.
  same.SetTimestamp("dir", t2);
  EXPECT_FALSE(a.Equal(same));

  const std::string text = *MarshalJSON(a);
  EXPECT_EQ(text,
            R"({"timestamp":"2023-11-14T22:13:20Z","content_type":"","resources":{)"
            R"("dir":{"timestamp":"0001-01-01T00:00:00Z","content_type":"","resources":{)"
            R"("bin":{"timestamp":"2023-11-14T22:15:00.0000005Z","content_type":"application/octet-stream","content":"Ynl0ZXM="}}},)"
            R"("j":{"timestamp":"2023-11-14T22:13:20Z","content_type":"application/json","content":{"n":1.50}}}})");
  Resource back;
  ASSERT_FALSE(UnmarshalJSON(text, back));
  EXPECT_TRUE(back.Equal(a));
  EXPECT_EQ(back.Get("dir/bin")->Name(), "");  // names are not part of the JSON form

  // An empty err means that the input must fail but the message is not checked.
  struct Case {
    std::string json;
    std::string err;
  } bad[] = {
      {R"({"content_type": "application/octet-stream", "content": 5})", "invalid binary content"},
      {R"({"content_type": "application/octet-stream", "content": "%%%"})", ""},
      {R"({"timestamp": "yesterday"})", ""},
      {R"({"resources": []})", ""},
      {R"([1])", ""},
  };
  for (const Case& c : bad) {
    Resource r;
    Error err = UnmarshalJSON(c.json, r);
    EXPECT_TRUE(err) << c.json;
    if (!c.err.empty()) {
      EXPECT_EQ(err.Message(), c.err);
    }
  }
  // Content of an unknown type is dropped.
  Resource other;
  ASSERT_FALSE(UnmarshalJSON(R"({"content_type": "text/plain", "content": "x"})", other));
  EXPECT_FALSE(other.Content);
}

}  // namespace
}  // namespace tarqo::plugin
