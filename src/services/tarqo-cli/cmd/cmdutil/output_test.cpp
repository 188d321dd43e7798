#include "services/tarqo-cli/cmd/cmdutil/output.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cmdline/command.h"
#include "json/decode.h"
#include "json/write.h"

namespace tarqo::cmdutil {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

template <class F>
std::string Stdout(F f) {
  CaptureStdout();
  f();
  return GetCapturedStdout();
}

TEST(EnumFlag, SetStringTypeAndHelp) {
  auto f = NewEnumFlag({"json", "yaml", "table"}, 2);
  EXPECT_EQ(f->String(), "table");
  EXPECT_EQ(f->Type(), "{json, yaml, table}");
  Error err = f->Set("JSON");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "must be one of {json, yaml, table}");
  EXPECT_FALSE(f->Set("yaml"));
  EXPECT_EQ(f->String(), "yaml");

  cmdline::Command cmd;
  cmd.Use = "version";
  cmd.Run = [](cmdline::Command&, const cmdline::Args&) -> Error { return {}; };
  AddOutputExtendedFlag(cmd);
  std::ostringstream out, errs;
  cmd.SetOut(out);
  cmd.SetErr(errs);
  cmd.SetArgs({"-o", "xml"});
  Error bad = cmd.Execute();
  ASSERT_TRUE(bad);
  EXPECT_NE(bad.Message().find("must be one of {json, yaml, table, jsonpath}"), std::string::npos) << bad.Message();
  cmd.SetArgs({"--help"});
  ASSERT_FALSE(cmd.Execute());
  EXPECT_NE(out.str().find("-o, --output {json, yaml, table, jsonpath}"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("output the results in the specified format"), std::string::npos);
  OutputExtendedFlag().Reset();
}

TEST(Tables, AlignmentAndEmpty) {
  EXPECT_EQ(Stdout([] { PrintCustomTable(Row{"ID", "NAME"}, {{"a", "bcd"}}, "none"); }), "ID   NAME\na    bcd\n");
  EXPECT_EQ(Stdout([] { PrintCustomTable(std::nullopt, {}, "No results found."); }), "No results found.\n");
  const std::string body = R"({"result":[{"id":"b","enabled":true},{"id":"a"},{"id":"c","skip":1}]})";
  auto rows = [](const ResultItem& item) -> std::optional<Row> {
    if (item.Get("skip").Exists()) return std::nullopt;
    return Row{item.Get("id").String(), item.Get("enabled").raw};
  };
  EXPECT_EQ(Stdout([&] { PrintResults("table", body, "result", SortByField("id"), {"ID", "ENABLED"}, rows); }),
            "ID   ENABLED\na    \nb    true\n");
  EXPECT_EQ(Stdout([&] { PrintResults("table", R"({"result":null})", "result", nullptr, {"ID"}, rows); }),
            "No results found.\n");
  EXPECT_EQ(Stdout([&] { PrintResults("table", "{}", "result", nullptr, {"ID"}, rows); }), "No results found.\n");
  EXPECT_EQ(Results(body, "result.0").size(), 1u);
  EXPECT_TRUE(Results(R"({"r":[]})", "r").empty());
}

TEST(Tables, ControlCharactersAreEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"\x1b[31mred", "\\x1b[31mred"},
      {"a\tb", "a\\tb"},
      {"one\ntwo\r\n", "one\\ntwo\\r\\n"},
      {std::string("nul\0bel\x07" "del\x7f", 12), "nul\\x00bel\\x07del\\x7f"},
      // C1 controls are code points: U+009B (CSI) and U+0085 (NEL) are escaped,
      // while the 0x85 that ends the a with ogonek ("\xc4\x85") is text.
      {"\xc2\x9b" "31m \xc2\x85 \xc4\x85 \xc2\xa0 \xe2\x80\x9c", "\\u009b31m \\u0085 \xc4\x85 \xc2\xa0 \xe2\x80\x9c"},
      {"plain \\ text", "plain \\ text"},
  };
  for (const auto& [cell, escaped] : cases) EXPECT_EQ(EscapeCell(cell), escaped) << cell;

  // Widths count the escaped text, so columns stay aligned and rows stay lines.
  EXPECT_EQ(Stdout([] { PrintCustomTable(Row{"ID", "NOTE"}, {{"a\tb", "x\ny"}, {"\xc4\x85", "\x1b"}}, ""); }),
            "ID     NOTE\n"
            "a\\tb   x\\ny\n"
            "\xc4\x85      \\x1b\n");
}

TEST(Printj, NormalisedJson) {
  EXPECT_EQ(Stdout([] { Printj(R"({"b":1,"a":"<x>"})", ""); }), "{\n  \"a\": \"\\u003cx\\u003e\",\n  \"b\": 1\n}\n");
  EXPECT_EQ(Stdout([] { Printj(R"({"result":{"n":[1.0,1e21,1e-7,0.000001,{}],"e":[],"big":12345678901234567890,"s":9007199254740993}})", "result"); }),
            "{\n  \"big\": 12345678901234567890,\n  \"e\": [],\n  \"n\": [\n    1,\n    1e+21,\n    1e-7,\n"
            "    0.000001,\n    {}\n  ],\n  \"s\": 9007199254740993\n}\n");
  EXPECT_EQ(Stdout([] { Printj(R"({"u":"\u2028&"})", ""); }), "{\n  \"u\": \"\\u2028\\u0026\"\n}\n");
  EXPECT_EQ(Stdout([] { Printj("not json", ""); }), "");
  EXPECT_EQ(Stdout([] { Printj(R"({"a":1})", "missing"); }), "");
  // A number no double holds keeps the text the service sent.
  EXPECT_EQ(Stdout([] { Printj(R"({"a":[1.50,{"b":1e400,"c":-1E-400}]})", ""); }),
            "{\n  \"a\": [\n    1.5,\n    {\n      \"b\": 1e400,\n      \"c\": -1E-400\n    }\n  ]\n}\n");
  // Output larger than the pieces it is written in comes out whole.
  std::string big = "[";
  for (int i = 0; i < 5000; i++) big += (i ? ",{\"a\":" : "{\"a\":") + std::to_string(i) + ",\"b\":\"x\"}";
  big += "]";
  EXPECT_EQ(Stdout([&] { Printj(big, ""); }), json::Indent(big, "", "  ") + "\n");
}

// Every YAML printed for users writes numbers in the forms YAML 1.1 readers
// read back, whatever options the printer asks for besides.
TEST(MarshalYAML, NumbersAsYaml11ReadersReadThem) {
  auto value = json::DecodeText(R"({"t":0.0000001,"h":1.5e6,"g":2000000000,"k":12345678901234567890123,"b":1e400})");
  ASSERT_TRUE(value.ok());
  const std::string want = "b: 1.0e+400\ng: 2000000000\nh: 1.5e+06\nk: 12345678901234567890123\nt: 1.0e-07\n";
  EXPECT_EQ(MarshalYAML(*value), want);
  yaml::WriteOptions doubles;
  doubles.numbersAsDoubles = true;
  doubles.exactBigIntegers = true;
  std::ostringstream streamed;
  MarshalYAML(*value, doubles, streamed);
  EXPECT_EQ(streamed.str(), want);
  // Without the helper the writer's own default stays the Go-style form.
  EXPECT_EQ(yaml::Marshal(*json::DecodeText(R"({"t":0.0000001})")), "t: 1e-07\n");
}

TEST(Printj2y, YamlOfDoubles) {
  // Integers in digits; other numbers in exponent form with a "." and a
  // signed exponent, which YAML 1.1 readers read back as numbers.
  EXPECT_EQ(Stdout([] { Printj2y(R"({"num":1000000,"m":123456,"k":1.5e6,"s":"x y","l":[1,"a"],"t":0.0000001,"g":2000000000})", ""); }),
            "g: 2000000000\nk: 1.5e+06\nl:\n- 1\n- a\nm: 123456\nnum: 1000000\ns: x y\nt: 1.0e-07\n\n");
  EXPECT_EQ(Stdout([] { Printj2y(R"({"result":{"a10":1,"a9":2}})", "result"); }), "a9: 2\na10: 1\n\n");
  // One-letter keys are plain; words that readers take for booleans are quoted.
  EXPECT_EQ(Stdout([] { Printj2y(R"({"n":1000000})", ""); }), "n: 1000000\n\n");
  EXPECT_EQ(Stdout([] { Printj2y(R"({"y":"n","yes":"on"})", ""); }), "y: n\n\"yes\": \"on\"\n\n");
  // Integers beyond 2^53 keep their exact text, as in the JSON output.
  EXPECT_EQ(Stdout([] { Printj2y(R"({"s":9007199254740993,"d":0.1})", ""); }), "d: 0.1\ns: 9007199254740993\n\n");
  EXPECT_EQ(Stdout([] { Printj2y(R"({"a":1e400})", ""); }), "a: 1.0e+400\n\n");
}

TEST(Printj2y, MemberOfTheAnswer) {
  // The first member of the name at the top; answers that are no whole
  // object still show what the lookup finds in them.
  struct Case {
    const char* text;
    const char* path;
    const char* want;
  } cases[] = {
      {R"({"request_id":"x","result":{"a":1},"result":{"a":2}})", "result", "a: 1\n\n"},
      {R"({"r\u0065sult":[1],"n":null})", "result", "- 1\n\n"},
      {R"({"result":[1]} tail)", "result", "- 1\n\n"},
      {R"({"result":[1],"cut":)", "result", "- 1\n\n"},
      {R"({"a":{"result":1}})", "result", ""},
      {R"([{"result":1}])", "result", ""},
      {R"({"result":[1,]})", "result", ""},
      {R"({"result":[1e400]})", "result", "- 1.0e+400\n\n"},
      {R"({"result-2":true,"x":[]})", "result-2", "true\n\n"},
      {R"({"a":{"b":[7]}})", "a.b", "- 7\n\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Stdout([&] { Printj2y(c.text, c.path); }), c.want) << c.text;
  }
}

TEST(PrintCollection, ColumnsLimitsAndTimes) {
  std::string body = R"([{"id":"1","b":"x","t":"2024-03-05T07:03:09.12Z"},{"id":"2"},{"id":"3"},{"id":"4"},{"id":"5"}])";
  auto items = Results(body, "");
  EXPECT_EQ(Stdout([&] { PrintCollection("Checks", items, {"ID=id", "A=b=c", "T=t"}, 2); }),
            "Checks:\n\nInvalid column A=b=c\nID   T\n1    Mar  5 07:03:09.120\n2    \n\nTotal: 5\n\n");
  EXPECT_EQ(Stdout([&] { PrintCollection("", items, {"id"}, 0); }), "id\n1\n2\n3\n4\n5\n\nTotal: 5\n\n");
  EXPECT_EQ(Stdout([&] { PrintCollection("", {}, {"id"}, 0); }), "No results found.\n\n");
  // A header given twice keeps its first place and its last path.
  EXPECT_EQ(Stdout([&] { PrintCollection("", items, {"X=id", "B=b", "X=b"}, 1); }), "X   B\nx   x\n\nTotal: 5\n\n");
  // A count of more than the items listed is the total; a count with no
  // items prints the total alone; a smaller count gives way to the items.
  EXPECT_EQ(Stdout([&] { PrintCollection("", items, {"id"}, 1, 9); }), "id\n1\n\nTotal: 9\n\n");
  EXPECT_EQ(Stdout([&] { PrintCollection("New", {}, {"id"}, 0, 3); }), "New:\n\nTotal: 3\n\n");
  EXPECT_EQ(Stdout([&] { PrintCollection("", items, {"id"}, 1, 2); }), "id\n1\n\nTotal: 5\n\n");
}

TEST(PrintInstallInstructions, SortedMembers) {
  EXPECT_EQ(Stdout([] { PrintInstallInstructions(R"({"result":{"install":{"b":"two","a":"one","c":{"x":1}}}})"); }),
            "one\n\ntwo\n\n{\"x\":1}\n");
  EXPECT_EQ(Stdout([] { PrintInstallInstructions(R"({"result":{}})"); }), "\n");
  // Commands keep their lines; what would drive the terminal is escaped.
  EXPECT_EQ(Stdout([] { PrintInstallInstructions(R"({"result":{"install":{"a":"curl x |\n\tsh \u001b]0;t\u0007"}}})"); }),
            "curl x |\n\tsh \\x1b]0;t\\x07\n");
}

TEST(Sorting, TimesAndFields) {
  auto items = Results(R"([{"timestamp":"2024-01-02T00:00:00Z","n":"b"},{"timestamp":"2024-01-01T23:00:00-02:00","n":"a"},{"timestamp":"2024-01-01T00:00:00.5Z","n":"c"}])", "");
  Sort(SortByLogTimestamp, items);
  EXPECT_EQ(items[0].Get("n").String(), "c");
  EXPECT_EQ(items[1].Get("n").String(), "b");
  EXPECT_EQ(items[2].Get("n").String(), "a");
  Sort(SortByField("n"), items);
  EXPECT_EQ(items[0].Get("n").String(), "a");
}

TEST(PrintDeprecationWarning, OnStandardError) {
  CaptureStderr();
  PrintDeprecationWarning("The type \"kubernetes\" is now deprecated.");
  EXPECT_EQ(GetCapturedStderr(), "Deprecation Warning: The type \"kubernetes\" is now deprecated.\n\n");
}

}  // namespace
}  // namespace tarqo::cmdutil
