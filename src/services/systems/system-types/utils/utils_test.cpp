/*
 * Checks template rendering, lenient integer conversion, the readers that turn JSON parameters
 * into typed values, and the conversion between JSON and template values. Most tests are tables: a
 * row holds an input and either the exact result or the error text, and one loop runs them through
 * the function under test. J supplies parsed JSON to the parameter and conversion tests, so a
 * mistyped literal is reported there as its own failure.
 */
#include "services/systems/system-types/utils/utils.h"

#include <gtest/gtest.h>

#include <cmath>

#include "http/errors.h"
#include "json/decode.h"

namespace tarqo::systemtypes::utils {
namespace {

using tmpl::Value;

// EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value. A
// text that does not parse marks the test failed and yields a default Json, so the caller can go
// on without dereferencing an error.
json::Json J(std::string_view text) {
  auto j = json::DecodeText(text);
  EXPECT_TRUE(j.ok()) << text;
  return j.ok() ? *j : json::Json();
}

TEST(RenderTemplate, Builtins) {
  // The keys of obj are deliberately out of order (b before a, z before c): the toYaml row expects
  // them sorted at both levels. Missing is left out of the map: printed directly it gives "<no
  // value>", while quote skips it and joins just its other two arguments.
  Value data = Value::Map({{"x", Value::Text("a\nb")},
                           {"n", Value::Number("7")},
                           {"obj", FromJson(J(R"({"b":[1,"two"],"a":{"z":true,"c":null}})"))},
                           {"s", Value::Text("say \"hi\"")}});
  const struct {
    const char* text;
    const char* want;  // or the start of the error
    bool error = false;
  } cases[] = {
      {"{{ .Missing }}", "<no value>"},
      {"{{ .x | nindent 2 }}", "\n  a\n  b"},
      {"{{ .x | indent 0 }}", "a\nb"},
      {"{{ .x | indent -1 }}", "template: :1:8: executing \"\" at <indent -1>: error calling indent: strings: negative",
       true},
      {"{{ quote .s .Missing 3 }}", R"("say \"hi\"" "3")"},
      {"{{ b64enc \"hello\" }}", "aGVsbG8="},
      {"{{ sha256sum \"\" }}", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"{{ include \"x\" .obj }}", ""},
      {"{{ toYaml .obj }}", "a:\n  c: null\n  z: true\nb:\n- 1\n- two\n"},
      {"{{ add 1 .n }}", "template: :1: function \"add\" not defined", true},
  };
  for (const auto& c : cases) {
    auto out = RenderTemplate(c.text, data, {});
    // Error rows compare just the start of the message, success rows the whole output.
    if (c.error) {
      ASSERT_FALSE(out.ok()) << c.text;
      EXPECT_TRUE(out.error().Message().starts_with(c.want)) << c.text << ": " << out.error().Message();
    } else {
      ASSERT_TRUE(out.ok()) << c.text << ": " << out.error().Message();
      EXPECT_EQ(*out, c.want) << c.text;
    }
  }
}

// What the functions make counts as the built-ins' texts do: a text beyond
// the output bound is refused before it is made, and the bytes a function is
// given and gives back are charged to the step budget.
TEST(RenderTemplate, FunctionsAreBoundedAndCharged) {
  // 200 newlines make 201 lines, and indent pads each one, the empty ones too. With a width of
  // 67108864 that is 201 * 67108864 + 200 = 13488881864 bytes, and nindent adds one more for its
  // leading newline. With a width of 65536 it is 13172936 bytes, which fits the bound of 67108864,
  // but six copies in one quote call come to about 79 MB and do not.
  Value data = Value::Map({{"nl", Value::Text(std::string(200, '\n'))}});
  const struct {
    const char* text;
    const char* error;  // a part of it
  } cases[] = {
      {"{{ $x := indent 67108864 .nl }}", "error calling indent: text of 13488881864 bytes exceeds 67108864 bytes"},
      {"{{ $x := nindent 67108864 .nl }}", "error calling nindent: text of 13488881865 bytes exceeds 67108864 bytes"},
      // 13 MB a call: the step budget runs out at the thirteenth.
      {"{{ $x := indent 65536 .nl }}{{ range 100 }}{{ $y := sha256sum $x }}{{ end }}",
       "exceeded maximum number of execution steps (10000000)"},
      {"{{ $x := indent 65536 .nl }}{{ $y := quote $x $x $x $x $x $x }}", "error calling quote: text of "},
      // The texts of a chain are charged before it reaches the output bound.
      {"{{ $x := indent 65536 .nl }}{{ $y := b64enc (b64enc (b64enc (b64enc (b64enc (b64enc $x))))) }}",
       "exceeded maximum number of execution steps (10000000)"},
  };
  for (const auto& c : cases) {
    auto out = RenderTemplate(c.text, data, {});
    ASSERT_FALSE(out.ok()) << c.text;
    EXPECT_NE(out.error().Message().find(c.error), std::string::npos) << c.text << ": " << out.error().Message();
  }
  // A partial's steps count in the budget of the template that includes it.
  auto out = RenderTemplate("{{ range 100 }}{{ include \"p\" . }}{{ end }}", data, {},
                            std::string_view("{{ range 1000000 }}{{ end }}"));
  // The loop that runs out is inside the partial, so the message has to carry both layers: the
  // failed include call of the outer template and, at its end, the budget error of the inner one.
  ASSERT_FALSE(out.ok());
  const std::string msg = out.error().Message();
  EXPECT_NE(msg.find("error calling include: template: "), std::string::npos) << msg;
  EXPECT_TRUE(msg.ends_with("exceeded maximum number of execution steps (10000000)")) << msg;
}

// The outer include passes the name "any" and the data 1, yet the partial prints V from the outer
// map, so neither argument changes what is rendered. The caller's b64enc replaces the built-in and
// gives "own:V", and the nested include gives nothing, hence "[V-own:V-]".
TEST(RenderTemplate, IncludeRendersThePartialAndFunctionsOverride) {
  tmpl::FuncMap funcs;
  funcs["b64enc"] = {{tmpl::Param::Text}, false, [](std::span<const Value> a) -> Result<Value> {
                       return Value::Text("own:" + std::string(a[0].AsText()));
                     }};
  auto out = RenderTemplate("[{{ include \"any\" 1 }}]", Value::Map({{"v", Value::Text("V")}}), funcs,
                            std::string_view("{{ .v }}-{{ b64enc .v }}-{{ include \"again\" 2 }}"));
  ASSERT_TRUE(out.ok()) << out.error().Message();
  // The partial sees the same values and functions and has no partial of its own.
  EXPECT_EQ(*out, "[V-own:V-]");
}

// Texts may carry a base prefix, underscores between digits, or a fraction of zeros: "10.00" is
// 10, but "10.5" is 0 and not 10. Floats are cut toward zero instead, so -2.9 gives -2. What
// cannot be read as a number gives 0, not an error.
TEST(RenderTemplate, LenientInt) {
  const struct {
    Value v;
    int64_t want;
  } cases[] = {
      {Value::Text("42"), 42},     {Value::Text("0x1F"), 31}, {Value::Text("10.00"), 10},
      {Value::Text("10.5"), 0},    {Value::Text("abc"), 0},   {Value::Number("-3"), -3},
      {Value::Float(2.9), 2},      {Value::Float(-2.9), -2},  {Value::Bool(true), 1},
      {Value::Null(), 0},          {Value::Int64(5), 5},      {Value::List({}), 0},
      {Value::Text("0b101"), 5},   {Value::Text("1_000"), 1000}, {Value::Text("0x1_0"), 16},
  };
  for (const auto& c : cases) EXPECT_EQ(lenientInt(c.v), c.want) << c.v.String();
  // The template function int has to return a real integer: %T prints its type, and true becomes
  // 1.
  auto out = RenderTemplate("{{ printf \"%T %d\" (int \"12.0\") (int true) }}", Value::Map({}), {});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "int 1");
}

// One number fills both ends, and two are kept in the order given, so "30 10" stays 30 to 10.
// Separators without numbers count as empty input and give 0 to 0. The large rows sit at the edge
// of a signed 63-bit integer: 4611686018427387904 is 2^62, one above its maximum, so it passes
// alone but fails as part of a pair.
TEST(Converters, SecondsRange) {
  const struct {
    const char* json;
    int64_t min, max;
    const char* error = nullptr;
  } cases[] = {
      {R"("10-20")", 10, 20},
      {R"("10")", 10, 10},
      {"15", 15, 15},
      {R"("-5")", -5, -5},
      {R"("30 10")", 30, 10},
      {R"(" , ")", 0, 0},
      {R"("")", 0, 0},
      {"null", 0, 0},
      {R"("+1;2")", 1, 2},
      {R"("1,2,3")", 0, 0, "Invalid parameters: there can be at most 2 numbers in seconds range"},
      {R"("1,x")", 0, 0, "Invalid parameters: strconv.ParseInt: parsing \"x\": invalid syntax"},
      // A whole integer may use 64 bits; the pieces of a range only 63.
      {R"("4611686018427387904")", 4611686018427387904, 4611686018427387904},
      {R"("1 4611686018427387904")", 0, 0,
       "Invalid parameters: strconv.ParseInt: parsing \"4611686018427387904\": value out of range"},
      {R"("1, 4611686018427387903")", 1, 4611686018427387903},
      {"true", 0, 0, "Invalid parameters: strconv.ParseInt: parsing \"true\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = SecondsRangeParameter(J(c.json));
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.json;
      EXPECT_EQ(r.error().Message(), c.error);
      // Bad parameters are the caller's mistake, so the status is checked along with the text.
      EXPECT_TRUE(http::CheckErrorForStatus(r.error(), 400));
    } else {
      ASSERT_TRUE(r.ok()) << c.json << ": " << r.error().Message();
      EXPECT_EQ(*r, (SecondsRange{c.min, c.max})) << c.json;
    }
  }
}

TEST(Converters, LabelsAndScalars) {
  // Commas and spaces separate pairs, "=" and ":" separate key from value, and a repeated key
  // keeps its last value: team ends as b.
  auto labels = LabelsParameter(J(R"("team=a, env:prod team=b")"));
  ASSERT_TRUE(labels.ok());
  EXPECT_EQ(**labels, (std::map<std::string, std::string>{{"env", "prod"}, {"team", "b"}}));
  // An empty text gives no map at all, which differs from an empty map.
  EXPECT_FALSE(LabelsParameter(J(R"("")"))->has_value());
  EXPECT_EQ(LabelsParameter(J(R"("team=a,env")")).error().Message(), "Invalid parameters: odd number of elements in map string");

  EXPECT_EQ(*StringParameter(J("null")), "");
  // The number keeps its source spelling; a trip through a double would drop the trailing zero.
  EXPECT_EQ(*StringParameter(J("1.50")), "1.50");
  EXPECT_EQ(*StringParameter(J("true")), "true");
  EXPECT_FALSE(*BooleanParameter(J(R"("")")));
  EXPECT_TRUE(*BooleanParameter(J(R"("T")")));
  EXPECT_EQ(BooleanParameter(J(R"("yes")")).error().Message(), "Invalid parameters: value is not a boolean");
  EXPECT_EQ(*IntParameter(J("null")), 0);
  EXPECT_EQ(*IntParameter(J(R"("-12")")), -12);
  EXPECT_EQ(IntParameter(J("1.5")).error().Message(), "Invalid parameters: value is not an integer");
}

TEST(Conversions, JsonRoundTrip) {
  // 1.50 and 12345678901234567890 are the risky values here: the first would lose its zero and the
  // second, larger than a signed 64-bit integer can hold, its last digits if numbers were
  // converted to doubles.
  json::Json doc = J(R"({"a":[1.50,"x",true,null],"b":{"c":12345678901234567890}})");
  auto back = ToJson(FromJson(doc));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->MarshalJSON(), doc.MarshalJSON());
  // JSON has no spelling for NaN, so the conversion has to report an error.
  EXPECT_FALSE(ToJson(Value::Float(std::nan(""))).ok());
  EXPECT_EQ(ToJson(Value::Time(Time::Unix(0, 5).UTC()))->MarshalJSON(), "\"1970-01-01T00:00:00.000000005Z\"");
}

}  // namespace
}  // namespace tarqo::systemtypes::utils
