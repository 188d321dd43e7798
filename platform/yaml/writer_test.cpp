#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "json/decode.h"
#include "json/number.h"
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

// Every case of testdata/writer_cases.json with the YAML that the reference
// emitter writes for it, numbers read as YAML reads them ("yaml") and as
// doubles ("double"); null where the reference refuses the value.
// Deliberate difference: the one-letter y and n are written plain, since most
// readers (ours too) read them back as texts; the reference quotes them.
std::string PlainOneLetterWords(std::string yaml) {
  for (std::string_view w : {"\"y\"", "\"Y\"", "\"n\"", "\"N\""}) {
    for (size_t at = yaml.find(w); at != std::string::npos; at = yaml.find(w, at)) yaml.replace(at, 3, w.substr(1, 1));
  }
  return yaml;
}

TEST(Marshal, Goldens) {
  const std::map<std::string, std::string> kQuoted = {
      {R"({"<<":1})", "\"<<\": 1\n"},
      {R"("<<")", "\"<<\"\n"},
      {R"({"1e400":1})", "\"1e400\": 1\n"},
      {R"("1e400")", "\"1e400\"\n"},
      {R"({"2001-13-45":1})", "\"2001-13-45\": 1\n"},
      {R"("2001-13-45")", "\"2001-13-45\"\n"},
  };
  auto golden = tj::DecodeText(ReadFile("testdata/writer_golden.json"));
  ASSERT_TRUE(golden.ok()) << golden.error().Message();
  tj::Array cases = golden->AsArray();
  ASSERT_GT(cases.Len(), 200);
  int checked = 0;
  for (int64_t i = 0; i < cases.Len(); i++) {
    tj::Object c = cases.Value(i).AsObject();
    tj::Json in = c.Value("in");
    for (bool doubles : {false, true}) {
      tj::Json want = c.Value(doubles ? "double" : "yaml");
      if (!want.IsString()) continue;
      WriteOptions o;
      o.numbersAsDoubles = doubles;
      // Deliberate differences: texts that a common reader takes back as
      // something else or refuses are quoted where the reference writes them
      // plain: "<<" (a merge key), "1e400" (infinity in YAML 1.2) and
      // "2001-13-45" (a date that YAML 1.1 readers refuse).
      if (auto q = kQuoted.find(std::string(in.String())); q != kQuoted.end()) {
        EXPECT_EQ(Marshal(in, o), q->second) << in.String();
        continue;
      }
      EXPECT_EQ(Marshal(in, o), PlainOneLetterWords(std::string(want.Text())))
          << "case " << i << (doubles ? " (doubles): " : ": ") << in.String();
      // Marshal writes straight from the value; through nodes it must read the same.
      EXPECT_EQ(Write(FromJson(in, o)), Marshal(in, o)) << "case " << i;
      checked++;
    }
  }
  EXPECT_GT(checked, 400);
}

TEST(Marshal, Layout) {
  auto v = tj::DecodeText(R"({"b":[1,{"x":"y","a":[]}],"a":{"c":{},"d":[[1,2],["3"]]},"s":"two\nlines"})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(Marshal(*v),
            "a:\n"
            "  c: {}\n"
            "  d:\n"
            "  - - 1\n"
            "    - 2\n"
            "  - - \"3\"\n"
            "b:\n"
            "- 1\n"
            "- a: []\n"
            "  x: y\n"
            "s: |-\n"
            "  two\n"
            "  lines\n");
  WriteOptions doubles;
  doubles.numbersAsDoubles = true;
  auto nums = tj::DecodeText(R"([1000000, 1500000, 123456, 12345678901234567890, 0.5])");
  EXPECT_EQ(Marshal(*nums, doubles), "- 1e+06\n- 1.5e+06\n- 123456\n- 1.2345678901234567e+19\n- 0.5\n");
  EXPECT_EQ(Marshal(*nums), "- 1000000\n- 1500000\n- 123456\n- 12345678901234567890\n- 0.5\n");
  // Integers a double cannot hold keep their text when asked; smaller ones still read as doubles.
  doubles.exactBigIntegers = true;
  auto big = tj::DecodeText(R"([9007199254740993, -12345678901234567890123, 9007199254740992, 1000000, -0])");
  EXPECT_EQ(Marshal(*big, doubles), "- 9007199254740993\n- -12345678901234567890123\n- 9.007199254740992e+15\n- 1e+06\n- -0\n");
}

TEST(Marshal, Yaml11Numbers) {
  // Forms that YAML 1.1 readers take back as the same number: integers in
  // their digits, exponent forms with a "." and a signed exponent.
  const std::pair<const char*, const char*> cases[] = {
      {"2000000000", "2000000000"}, {"1000000", "1000000"}, {"12345678901234567890", "12345678901234567890"},
      {"-0", "-0"}, {"1.5e6", "1.5e+06"}, {"1500000.5", "1.5000005e+06"}, {"0.0000001", "1.0e-07"},
      {"1E-7", "1.0e-07"}, {"1e21", "1.0e+21"}, {"0.5", "0.5"}, {"1.0", "1"}, {"123456.5", "123456.5"},
      // No double holds these: their own digits, in the same form.
      {"1e400", "1.0e+400"}, {"-2.5E400", "-2.5E+400"}, {"1e-400", "1.0e-400"}, {"0e-400", "0"},
  };
  WriteOptions o;
  o.numbersAsDoubles = true;
  o.exactBigIntegers = true;
  o.yaml11Numbers = true;
  for (const auto& [in, want] : cases) {
    auto v = tj::DecodeText(in);
    ASSERT_TRUE(v.ok()) << in;
    EXPECT_EQ(Marshal(*v, o), std::string(want) + "\n") << in;
    EXPECT_EQ(Write(FromJson(*v, o)), Marshal(*v, o)) << in;
  }
}

TEST(Marshal, DecimalsAsShortestDoubles) {
  // Decimals of every shape near the edges of the plain form (digits, leading
  // and trailing zeros, range) against the shortest text of their double.
  std::vector<std::string> texts = {"0.0001", "0.00001", "0.00012", "-0.0", "0.000", "-1.0", "1.50", "999999.5",
                                    "999999.999999999", "999999.9999999999", "123456.123456789", "0.5", "-0.25",
                                    "1.5e3", "100000.00000000001", "0.1000000000000001"};
  std::mt19937_64 rng(3);
  for (int k = 0; k < 3000; k++) {
    std::string t = rng() % 4 ? "" : "-";
    t += rng() % 3 ? std::to_string(rng() % 1000000) : "0";
    t += '.';
    for (int d = 0, n = static_cast<int>(rng() % 18) + 1; d < n; d++) t += static_cast<char>('0' + (rng() % 3 ? rng() % 10 : 0));
    texts.push_back(t);
  }
  std::string in = "[", want;
  for (const std::string& t : texts) {
    in += (in.size() > 1 ? "," : "") + t;
    want += "- " + tj::FormatShortestFloat(*tj::ParseDouble(t)) + "\n";
  }
  auto v = tj::DecodeText(in + "]");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  for (bool big : {false, true}) {
    WriteOptions o;
    o.numbersAsDoubles = true;
    o.exactBigIntegers = big;
    EXPECT_EQ(Marshal(*v, o), want);
  }
}

TEST(Marshal, ListsOfRecordsAndStreams) {
  // Records that share names, records that differ, keys that need quotes or
  // the long form, nested objects of several shapes at one depth: written
  // straight from the value they must read as through nodes, also when the
  // text is handed to a stream in several pieces.
  std::string longKey(130, 'k');
  std::string text = "[";
  for (int i = 0; i < 3000; i++) {
    if (i) text += ',';
    switch (i % 5) {
      case 0:
      case 1:
        text += R"({"id":")" + std::to_string(i) + R"(","text":"it's \"x\"\nand y","n":1.5e3,"on":true,"none":null,"l":[],)"
                R"("p":{"a":1,"b":"two"},"q":{"z":[1,{"y":2}]}})";
        break;
      case 2: text += R"({"id":"x","yes":"no","a b":1,"Upper":2,"p":{"b":"two","a":1}})"; break;
      case 3: text += R"({")" + longKey + R"(":1,"id":"y"})"; break;
      case 4: text += R"({"id":"x","text":"t"})"; break;
    }
  }
  text += "]";
  auto v = tj::DecodeText(text);
  ASSERT_TRUE(v.ok());
  for (bool doubles : {false, true}) {
    WriteOptions o;
    o.numbersAsDoubles = doubles;
    std::string want = Write(FromJson(*v, o));
    EXPECT_EQ(Marshal(*v, o), want);
    std::ostringstream out;
    Marshal(*v, o, out);
    EXPECT_GT(out.str().size(), size_t(128) << 10);
    EXPECT_EQ(out.str(), want);
  }
}

TEST(Write, RecordsKeepTheirFieldOrder) {
  Node point = Node::Mapping();
  point.Add("timestamp", Node::Plain("2021-01-02T03:04:05.5Z"));
  point.Add("value", Node::Number("1.5"));
  Node doc = Node::Mapping({{"series", Node::Sequence({point})}});
  EXPECT_EQ(Write(doc), "series:\n- timestamp: 2021-01-02T03:04:05.5Z\n  value: 1.5\n");
  EXPECT_EQ(Write(Node::String("2021-01-02")), "\"2021-01-02\"\n");
  EXPECT_EQ(Write(Node()), "null\n");
}

TEST(Write, InvalidUTF8BecomesReplacementCharacter) {
  EXPECT_EQ(Write(Node::String("a\xff" "b")), "a\xEF\xBF\xBD" "b\n");
}

TEST(Write, InvisibleControlsAreEscaped) {
  // C1 controls and the bidirectional controls are written as escapes in a
  // double-quoted text, as values and as keys; other text stays plain.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"report\xe2\x80\xaetxt.exe", "\"report\\u202Etxt.exe\""},
      {"\xe2\x80\xaa\xe2\x81\xa6x\xe2\x81\xa9", "\"\\u202A\\u2066x\\u2069\""},
      {"a\xc2\x9b" "31m", "\"a\\x9B31m\""},
      {"caf\xc3\xa9 \xe2\x80\x8b", "caf\xc3\xa9 \xe2\x80\x8b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Write(Node::String(c.in)), c.want + "\n") << c.in;
    EXPECT_EQ(Marshal(tj::String(c.in)), c.want + "\n") << c.in;
    EXPECT_EQ(Write(Node::Mapping({{c.in, Node::Number("1")}})), c.want + ": 1\n") << c.in;
  }
}

TEST(NaturalLess, Order) {
  std::vector<std::string> keys = {"a10", "a2", "a1", "b", "B", "_x", "10", "2", "a", "ab", "", "a01"};
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return NaturalLess(a, b); });
  EXPECT_EQ(keys, (std::vector<std::string>{"", "_x", "2", "10", "B", "a", "a1", "a01", "a2", "a10", "ab", "b"}));
}

TEST(ResolvesToText, Words) {
  for (const char* s : {"yes", "Off", "~", "", "1", "0x1F", "1_000", ".5", "1e3", "2001-12-14", "1:20", "1e400", "<<",
                        "=", "2001-13-45"}) {
    EXPECT_FALSE(ResolvesToText(s)) << s;
  }
  for (const char* s : {"yess", "0xG", "infinity", "v1", "y", "n", "Y", "N", "<<a", "=a"}) {
    EXPECT_TRUE(ResolvesToText(s)) << s;
  }
}

// Texts that one common reader or another (YAML 1.1 readers with their
// merge and value keys, dates and "_" in numbers; YAML 1.2 readers with
// exponents without a point) takes for something else or refuses, although
// this reader takes them plain as texts: quoted as values and as keys, and
// read back as the same text. Their neighbours that every reader takes as
// texts stay plain.
TEST(Write, QuotesTextsThatSomeReaderTakesOtherwise) {
  const std::vector<std::string> quoted = {
      "<<", "=",
      // Dates and times by form, also those that do not exist.
      "2001-02-30", "2001-02-29", "2001-13-45", "0000-00-00", "2001-02-28T25:00:00", "2001-02-30 00:00:00",
      "2001-1-2t1:02:03", "2001-01-02 1:02:03 -5",
      // Numbers by form whatever their size.
      ".1_", "1._", "0b_", "0x_", "-0x_", "+0b_", "0x1ffffffffffffffff", "-0x8000000000000001",
      "0b11111111111111111111111111111111111111111111111111111111111111111", "0o777777777777777777777777777777",
      "1.0e+400", "-1.0E+400", "1e400", "1.0e400", "2e-400", "123456789012345678901234567890.5e+300",
  };
  for (const std::string& text : quoted) {
    EXPECT_EQ(Write(Node::String(text)), "\"" + text + "\"\n") << text;
    EXPECT_EQ(Write(Node::Mapping({{text, Node::Number("1")}})), "\"" + text + "\": 1\n") << text;
  }
  const std::vector<std::string> plain = {"<<a", "=a", "a=", "._", "._1", ".e+5", "0x", "0b", "+", ".", "2001-02-3x",
                               "1:70", "0x1g", "1e", "1e+", "v1.0e+400"};
  for (const std::string& text : plain) {
    EXPECT_EQ(Write(Node::String(text)), text + "\n") << text;
  }
  for (const auto* list : {&quoted, &plain}) {
    for (const std::string& text : *list) {
      auto doc = tj::DecodeText("{\"" + text + "\":\"" + text + "\"}");
      ASSERT_TRUE(doc.ok()) << text;
      auto back = Parse(Marshal(*doc));
      ASSERT_TRUE(back.ok()) << text << ": " << back.error().Message();
      EXPECT_EQ(back->String(), doc->String()) << text;
    }
  }
}

}  // namespace
}  // namespace yaml
