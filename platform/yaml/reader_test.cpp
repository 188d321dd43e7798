#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "json/decode.h"
#include "strconv/strconv.h"
#include "utils/ferrors/ferrors.h"
#include "yaml/yaml.h"

namespace yaml {
namespace {

namespace tj = tarqo::json;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Equal as JSON values, numbers by their value (the reader keeps number
// texts that the reference normalises: 1.0 stays 1.0).
bool SameValue(const tj::Json& a, const tj::Json& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case tj::Kind::Float: {
      auto x = strconv::ParseFloat(a.Text()), y = strconv::ParseFloat(b.Text());
      return x.ok() && y.ok() && *x == *y;
    }
    case tj::Kind::String: return a.Text() == b.Text();
    case tj::Kind::Bool: return a.BoolValue() == b.BoolValue();
    case tj::Kind::Array: {
      tj::Array x = a.AsArray(), y = b.AsArray();
      if (x.Len() != y.Len()) return false;
      for (int64_t i = 0; i < x.Len(); i++) {
        if (!SameValue(x.Value(i), y.Value(i))) return false;
      }
      return true;
    }
    case tj::Kind::Object: {
      tj::Object x = a.AsObject(), y = b.AsObject();
      if (x.Names() != y.Names()) return false;
      for (const auto& n : x.Names()) {
        if (!SameValue(x.Value(n), y.Value(n))) return false;
      }
      return true;
    }
    default: return true;
  }
}

// The reference's reading of each case of testdata/reader_cases.json.
TEST(Parse, Goldens) {
  // Deliberate differences: the one-letter y and n are texts, as most readers
  // take them; the reference reads them as booleans.
  const std::map<std::string, std::string> ours = {
      {"{a: 1, b: [x, y]}", R"({"a":1,"b":["x","y"]})"},
      {"[y, Y, yes, Yes, YES, n, N, no, No, NO, true, True, TRUE, false, False, FALSE, on, On, ON, off, Off, OFF]",
       R"(["y","Y",true,true,true,"n","N",false,false,false,true,true,true,false,false,false,true,true,true,false,false,false])"},
      {"- a: 1\n  b: 2\n- - x\n  - y\n- []\n- {}\n", R"([{"a":1,"b":2},["x","y"],[],{}])"},
      {"base: &b {x: 1, y: 2}\nuse: *b\nlist: [*b, *b]\n",
       R"({"base":{"x":1,"y":2},"list":[{"x":1,"y":2},{"x":1,"y":2}],"use":{"x":1,"y":2}})"},
      {"base: &b {x: 1, y: 2}\nderived:\n  <<: *b\n  z: 3\n", R"({"base":{"x":1,"y":2},"derived":{"x":1,"y":2,"z":3}})"},
      {"b1: &b1 {x: 1}\nb2: &b2 {x: 2, y: 2}\nd:\n  <<: [*b1, *b2]\n  z: 3\n",
       R"({"b1":{"x":1},"b2":{"x":2,"y":2},"d":{"x":1,"y":2,"z":3}})"},
      {"d:\n  <<: {x: 1}\n  y: 2\n", R"({"d":{"x":1,"y":2}})"},
  };
  auto golden = tj::DecodeText(ReadFile("testdata/reader_golden.json"));
  ASSERT_TRUE(golden.ok()) << golden.error().Message();
  tj::Array cases = golden->AsArray();
  size_t differing = 0;
  for (int64_t i = 0; i < cases.Len(); i++) {
    tj::Object c = cases.Value(i).AsObject();
    std::string in(c.Value("in").Text());
    auto got = Parse(in);
    if (c.Value("error").IsString()) {
      EXPECT_FALSE(got.ok()) << "case " << i << ": " << in << " gave " << (got.ok() ? got->String() : "");
      continue;
    }
    ASSERT_TRUE(got.ok()) << "case " << i << ": " << in << ": " << got.error().Message();
    tj::Json want = c.Value("json");
    if (auto it = ours.find(in); it != ours.end()) {
      want = *tj::DecodeText(it->second);
      differing++;
    }
    EXPECT_TRUE(SameValue(*got, want)) << "case " << i << ": " << in << "\n got " << got->String()
                                       << "\nwant " << want.String();
  }
  EXPECT_EQ(differing, ours.size());
}

std::string Text(std::string_view yaml, const ReadOptions& o = {}) {
  auto v = Parse(yaml, o);
  if (!v.ok()) return "error: " + v.error().Message();
  return v->MarshalJSON();
}

TEST(Parse, NumbersKeepTheirText) {
  EXPECT_EQ(Text("[1.0, 1.50, 12345678901234567890123, -0, 1e3, 0x1F, .5, 1_000, 0777, +3]"),
            "[1.0,1.50,12345678901234567890123,-0,1e3,31,0.5,1000,511,3]");
  EXPECT_EQ(Text("{1.50: a, 0x10: b, yes: c}"), R"({"1.50":"a","16":"b","true":"c"})");
  EXPECT_EQ(Text("1e400"), R"("1e400")");
  // Texts that start like numbers, and numbers beside the decimal fast path.
  EXPECT_EQ(Text("[500m, 256Mi, 8080/TCP, 1.2.3, 1_0x, 2001-12-14, 007, 08, -12, 123456789012345678, "
                 "1234567890123456789]"),
            R"(["500m","256Mi","8080/TCP","1.2.3","1_0x","2001-12-14",7,8,-12,123456789012345678,)"
            R"(1234567890123456789])");
}

TEST(Parse, Errors) {
  EXPECT_EQ(Text("a: [1, 2\n"), "error: yaml: line 1: did not find expected ',' or ']'");
  EXPECT_EQ(Text("a: .inf"), "error: yaml: line 1, column 4: the number .inf has no JSON form");
  EXPECT_EQ(Text("~: x"), "error: yaml: line 1, column 1: a mapping key is null");
  EXPECT_EQ(Text("[a]: x"), "error: yaml: line 1, column 1: a mapping key is a sequence or a mapping");
  EXPECT_EQ(Text("a: !!int x"), "error: yaml: line 1, column 4: cannot read \"x\" as !!int");
  EXPECT_EQ(Text("&a [*a]"), "error: yaml: line 1, column 5: an alias refers to a node that contains it");
  EXPECT_EQ(Text("- a\nb: c\n"), "error: yaml: line 1: did not find expected '-' indicator");
  // After "..." a document needs its "---", as the reference reads it.
  EXPECT_EQ(Text("a: 1\n...\n# note\nb: 2\n"), "error: yaml: line 3: did not find expected <document start>");
  EXPECT_EQ(Text("a: 1\n...\n# note\n---\nb: 2\n"), R"({"a":1})");
  EXPECT_EQ(Text("a: 1\n---\n[unclosed\n"), R"({"a":1})");
  ReadOptions textKeys;
  textKeys.textKeysOnly = true;
  EXPECT_EQ(Text("1: x", textKeys), "error: yaml: line 1, column 1: a mapping key is not a text");
  EXPECT_EQ(Text("'1': x", textKeys), R"({"1":"x"})");
  for (auto [doc, key] : {std::pair{"1: x", "1"}, {"yes: x", "true"}, {"~: x", "<nil>"}, {"[a, 1]: x", R"(["a",1])"}}) {
    auto bad = Parse(doc, textKeys);
    ASSERT_FALSE(bad.ok()) << doc;
    const NonTextKey* payload = tarqo::As<NonTextKey>(bad.error());
    ASSERT_NE(payload, nullptr) << doc << bad.error().Message();
    EXPECT_EQ(payload->key, key);
  }
}

// A leading UTF-8 byte-order mark is no content, as the reference reads it
// (one more right after it is passed over too, at the start of the first
// line); elsewhere a mark stays what it is.
TEST(Parse, ByteOrderMark) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::pair<std::string, std::string> cases[] = {
      {bom + "x: 1\ny: 2\n", R"({"x":1,"y":2})"},
      {bom + "- a\n- b\n", R"(["a","b"])"},
      {bom + "---\nx: 1\n", R"({"x":1})"},
      {bom + "# note\nx: [1,\n  2]\n", R"({"x":[1,2]})"},
      {bom + "x:\n  y: 1\n  z: 2\n", R"({"x":{"y":1,"z":2}})"},
      {bom + bom + "x: 1\n", R"({"x":1})"},
      {bom, "null"},
      {"x: a" + bom + "b\n", R"({"x":"a)" + bom + R"(b"})"},
      // Errors keep the lines and columns of the text after the mark.
      {bom + "a: [1, 2\n", "error: yaml: line 1: did not find expected ',' or ']'"},
      {bom + "a: .inf", "error: yaml: line 1, column 4: the number .inf has no JSON form"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Text(in), want) << in;
  auto all = ParseAll(bom + "a: 1\nb: 2\n---\nc: 3\n");
  ASSERT_TRUE(all.ok()) << all.error().Message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].MarshalJSON(), R"({"a":1,"b":2})");
}

TEST(Parse, MergeKeys) {
  // Keys of the mapping itself win over merged ones, wherever the merge stands.
  EXPECT_EQ(Text("b: &b {x: 1, w: 1}\nd:\n  x: 2\n  <<: *b\n"), R"({"b":{"w":1,"x":1},"d":{"w":1,"x":2}})");
  // Of several merged mappings the first wins.
  EXPECT_EQ(Text("d:\n  <<: [{x: 1}, {x: 2, z: 2}]\n"), R"({"d":{"x":1,"z":2}})");
  EXPECT_EQ(Text("d:\n  <<: 5\n"), "error: yaml: line 2, column 7: a merge key (<<) needs a mapping or a list of mappings");
}

TEST(Parse, RepeatedKeys) {
  struct Case {
    std::string text;
    std::string value;
    std::vector<std::string> repeats;  // "path|key|line|first line"
  };
  const Case cases[] = {
      // The later of two wins, as without the option.
      {"a: 1\nb: 2\na: 3\n", R"({"a":3,"b":2})", {"|a|3|1"}},
      {"checks:\n  foo: {x: 1}\n  bar: {}\n  foo: {x: 2}\n  foo: {}\n", R"({"checks":{"bar":{},"foo":{}}})",
       {"checks|foo|4|2", "checks|foo|5|2"}},
      // Places through lists, quoted and non-text keys read as their texts.
      {"l:\n- {k: 1, \"k\": 2}\n- {1: a, \"1\": b}\n", R"({"l":[{"k":2},{"1":"b"}]})",
       {"l[0]|k|2|2", "l[1]|1|3|3"}},
      // Keys taken over by a merge are no repeats; the same key in another mapping is none either.
      {"b: &b {x: 1}\nd:\n  <<: *b\n  x: 2\ne: {x: 3}\n", R"({"b":{"x":1},"d":{"x":2},"e":{"x":3}})", {}},
  };
  for (const Case& c : cases) {
    std::vector<RepeatedKey> repeats;
    ReadOptions o;
    o.repeatedKeys = &repeats;
    auto v = Parse(c.text, o);
    ASSERT_TRUE(v.ok()) << c.text << v.error().Message();
    EXPECT_EQ(v->MarshalJSON(), c.value) << c.text;
    std::vector<std::string> got;
    for (const RepeatedKey& r : repeats) {
      got.push_back(r.path + "|" + r.key + "|" + std::to_string(r.line) + "|" + std::to_string(r.firstLine));
    }
    EXPECT_EQ(got, c.repeats) << c.text;
  }
}

TEST(Parse, AliasesAreCopies) {
  auto v = Parse("a: &x {k: 1}\nb: *x\n");
  ASSERT_TRUE(v.ok());
  tj::Object b = v->AsObject().Value("b").AsObject();
  b.Set("k", tj::Float(2));
  EXPECT_EQ(v->MarshalJSON(), R"({"a":{"k":1},"b":{"k":2}})");
}

TEST(Parse, HostileInputFails) {
  // Ten levels of tenfold aliases would expand to 10^10 values.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 10; i++) {
    std::string p = "*a" + std::to_string(i - 1);
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + p;
    for (int k = 1; k < 10; k++) bomb += ", " + p;
    bomb += "]\n";
  }
  auto v = Parse(bomb);
  ASSERT_FALSE(v.ok());
  EXPECT_NE(v.error().Message().find("the document expands to more than"), std::string::npos) << v.error().Message();

  // A broken second document fails the stream, not the read of the first.
  auto endless = ParseAll("a: 1\n--- ,\n- x\n");
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.error().Message(), "yaml: line 1: did not find expected node content");
  EXPECT_EQ(Text("a: 1\n--- ,\n- x\n"), R"({"a":1})");  // later documents are not read

  std::string deep(100000, '[');
  EXPECT_FALSE(Parse(deep).ok());
  std::string deepMap;
  for (int i = 0; i < 5000; i++) deepMap += std::string(i, ' ') + "a:\n";
  EXPECT_FALSE(Parse(deepMap).ok());
}

TEST(ParseAll, Documents) {
  auto docs = ParseAll("a: 1\n---\n- x\n---\n...\n--- b\n");
  ASSERT_TRUE(docs.ok()) << docs.error().Message();
  ASSERT_EQ(docs->size(), 4u);
  EXPECT_EQ((*docs)[0].MarshalJSON(), R"({"a":1})");
  EXPECT_EQ((*docs)[1].MarshalJSON(), R"(["x"])");
  EXPECT_EQ((*docs)[2].MarshalJSON(), "null");
  EXPECT_EQ((*docs)[3].MarshalJSON(), R"("b")");
  auto none = ParseAll("");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // Anchors belong to their document.
  EXPECT_FALSE(ParseAll("a: &x 1\n---\nb: *x\n").ok());
}

TEST(Parse, RoundTrip) {
  const char* doc =
      "list:\n- 1\n- two\n- \"3\"\n- \"yes\"\n- null\n- nested:\n    deep: [1, 2]\nmap:\n  a: 'x: y'\n  b: |\n    line\n";
  auto v = Parse(doc);
  ASSERT_TRUE(v.ok());
  auto again = Parse(Marshal(*v));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(v->MarshalJSON(), again->MarshalJSON());

  // Every word that some reader takes for something else than a text is
  // quoted on writing, so texts and keys read back as themselves.
  tj::Array texts = tj::NewArraySlice();
  std::vector<std::pair<std::string, tj::File>> members;
  for (const char* w : {"y", "n", "Y", "N", "yes", "No", "ON", "off", "true", "FALSE", "null", "~", "", "1e3", "0x1F",
                        "2001-12-14", "1:20", "<<", "x"}) {
    texts.Append(tj::String(w));
    members.emplace_back(w, tj::Float(1));
  }
  tj::Json words = tj::NewObject({{"keys", tj::NewObject(std::move(members))}, {"values", texts}});
  auto back = Parse(Marshal(words));
  ASSERT_TRUE(back.ok()) << Marshal(words);
  EXPECT_EQ(back->MarshalJSON(), words.MarshalJSON()) << Marshal(words);
  EXPECT_EQ(Text("{y: 1, n: 2}"), R"({"n":2,"y":1})");
}

}  // namespace
}  // namespace yaml
