#include "rego/value/value_yaml.h"

#include <gtest/gtest.h>

#include "rego/value/value_json.h"

namespace rego {
namespace {

std::string Read(std::string_view text, YAMLRules rules) {
  auto v = ReadYAMLValue(text, rules);
  if (!v.ok()) return "error: " + v.error().Message();
  return ToJSON(*v);
}

// The reference engine's yaml.unmarshal gave each of these answers.
TEST(ReadYAMLValue, ReferenceRules) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"a: 0o17\nb: 0x1F\nc: 017\nd: 1_000\ne: -0b11\nf: 1e500\ng: 1e-500\nh: yes\ni: ~\nj: .5\n"
       "k: 9223372036854775808\nl: \"1\"",
       R"({"a":15,"b":31,"c":15,"d":1000,"e":-3,"f":"1e500","g":0,"h":"yes","i":null,"j":0.5,"k":9223372036854775808,"l":"1"})"},
      {"b: &b {x: 1, w: 1}\nd:\n  x: 2\n  <<: *b", R"({"b":{"w":1,"x":1},"d":{"w":1,"x":2}})"},
      {"a: !!binary YWJj\nb: !!str 12\nc: !!float 1", R"({"a":"abc","b":"12","c":1})"},
      {"1: a\ntrue: b\n0x10: c", R"({"1":"a","16":"c","true":"b"})"},
      {"a: &x [1]\nb: *x", R"({"a":[1],"b":[1]})"},
      // Later documents are read for their syntax only.
      {"a: 1\n---\nb: 2", R"({"a":1})"},
      {"a: 1\n---\nb: [", "error: yaml: line 3: did not find expected node content"},
      {"", "null"},
      {"a: .inf", "error: json: unsupported value: +Inf"},
      {"a: !!int x", "error: yaml: cannot decode !!str `x` as a !!int"},
      {"a: !!binary \"@@@\"", "error: yaml: !!binary value contains invalid base64 data"},
      {"<<: 5", "error: yaml: map merge requires map or sequence of maps as the value"},
      {"~: 1", "error: unsupported map key of type: %!s(<nil>), key: <nil>, value: 1"},
      {"a: &x [*x]", "error: yaml: anchor 'x' value contains itself"},
      {"- &a\n  - *a", "error: yaml: anchor 'a' value contains itself"},
      {"a: *y", "error: yaml: unknown anchor 'y' referenced"},
      // A leading byte-order mark is no content.
      {"\xEF\xBB\xBF" "a:\n  b: 1\n  c: 2", R"({"a":{"b":1,"c":2}})"},
      {"\xEF\xBB\xBF" "- a\n- b", R"(["a","b"])"},
      {"%YAML 1.2\n---\na: 1", "error: yaml: found incompatible YAML document"},
      // The reference adds the key in Go syntax: "[]interface {}{1}".
      {"{[1]: 2}", "error: yaml: invalid map key: []interface {}"},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(c.in, YAMLRules::Reference), c.want) << c.in;
}

// Keys as the reference turns them into texts: numbers in Go's shortest
// 32-bit form, YAML's names for infinities and NaN; merged into a mapping
// whose own keys are all texts, keys keep their text as written (the first
// occurrence's). Blanks other than line breaks make !!binary invalid. A null
// key, also through an alias, is refused once the whole stream was read,
// before a value JSON has no form for.
TEST(ReadYAMLValue, KeysAsTheReferenceReadsThem) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({12345678.9: a, 18446744073709551616: b, -9223372036854775809: c, 0.1234567891: d})",
       R"({"-9.223372e+18":"c","0.12345679":"d","1.2345679e+07":"a","1.8446744e+19":"b"})"},
      {R"({.inf: a, -.inf: b, .nan: c, 1e6: e, 1e-5: f, !!float 12345678: g, True: h, 0o10: i, 18446744073709551615: j, 1e500: k})",
       R"({"-.inf":"b",".inf":"a",".nan":"c","1.2345678e+07":"g","18446744073709551615":"j","1e+06":"e","1e-05":"f","1e500":"k","8":"i","true":"h"})"},
      {R"(b: &b {02: x, 0x10: y, 1.0: z, True: w, ~x: v}
d: {<<: *b}
e: {<<: *b, 5: 1}
f: {<<: [*b], "q": 1})",
       R"({"b":{"1":"z","16":"y","2":"x","true":"w","~x":"v"},"d":{"02":"x","0x10":"y","1.0":"z","True":"w","~x":"v"},"e":{"1":"z","16":"y","2":"x","5":1,"true":"w","~x":"v"},"f":{"02":"x","0x10":"y","1.0":"z","True":"w","q":1,"~x":"v"}})"},
      {R"(b: &b {02: x, 2: y}
c: &c {<<: *b, 03: z}
d: {<<: *c})",
       R"({"b":{"2":"y"},"c":{"2":"y","3":"z"},"d":{"02":"y","03":"z"}})"},
      {R"(a: !!binary +ary 0000)",
       R"(error: yaml: !!binary value contains invalid base64 data)"},
      {R"(a: !!binary "a b c d")",
       R"(error: yaml: !!binary value contains invalid base64 data)"},
      {R"(a: !!binary |
  YW
  Jj)",
       R"({"a":"abc"})"},
      {R"(c: &c
*c: 1)",
       R"(error: unsupported map key of type: %!s(<nil>), key: <nil>, value: 1)"},
      {R"(~: [1, "a", 1.5, {b: 2, a: ~}, 9223372036854775808, true, "é\n"])",
       R"(error: unsupported map key of type: %!s(<nil>), key: <nil>, value: []interface {}{1, "a", 1.5, map[string]interface {}{"a":interface {}(nil), "b":2}, 0x8000000000000000, true, "é\n"})"},
      {R"({a: .inf, ~: 1})",
       R"(error: unsupported map key of type: %!s(<nil>), key: <nil>, value: 1)"},
      {R"([.inf, !!binary "a b"])",
       R"(error: yaml: !!binary value contains invalid base64 data)"},
      {R"({~: 1}
---
[)",
       R"(error: yaml: line 3: did not find expected node content)"},
      {R"(a: 1
---
~: 1)",
       R"({"a":1})"},
      {R"({.inf: 1, .Inf: 2})",
       R"({".inf":2})"},
      {R"(~: -.inf)",
       R"(error: unsupported map key of type: %!s(<nil>), key: <nil>, value: -Inf)"},
      {R"({b: .nan, a: 1})",
       R"(error: json: unsupported value: NaN)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Read(c.in, YAMLRules::Reference), c.want) << c.in;
    EXPECT_EQ(Read(c.in, YAMLRules::Files), c.want) << c.in;
  }
}

// Data and input files: the reference's rules, with integers beyond 64 bits
// exact (the reference's yaml.unmarshal gave the rest of each answer).
TEST(ReadYAMLValue, FileRules) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"[1.50, +3, 0x1F, 0o7, 1_000, yes, True, ~, '1', !!str 2, 018, 1e3]",
       R"([1.5,3,31,7,1000,"yes",true,null,"1","2",18,1000])"},
      {"[12345678901234567890123, -12345678901234567890123, +1_000_000_000_000_000_000_000, 18446744073709551616]",
       "[12345678901234567890123,-12345678901234567890123,1000000000000000000000,18446744073709551616]"},
      // Beyond 64 bits and not decimal: as the reference reads them.
      {"[0x10000000000000000, 0123456789012345678901234]", R"(["0x10000000000000000",1.2345678901234569e+23])"},
      {"{1.0: a, true: b, <<: {c: 1}}", R"({"1":"a","c":1,"true":"b"})"},
      {"a: 1\n---\nb: [", "error: yaml: line 3: did not find expected node content"},
      // As the reference's data files: opa eval -d data.yaml data.
      {"\xEF\xBB\xBF" "x: 1\ny: 2\n", R"({"x":1,"y":2})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(c.in, YAMLRules::Files), c.want) << c.in;
  EXPECT_EQ(Read("[12345678901234567890123]", YAMLRules::Reference), "[1.2345678901234568e+22]");
}

TEST(ReadYAMLValue, HostileInputFails) {
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 10; i++) {
    std::string p = "*a" + std::to_string(i - 1);
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + p;
    for (int k = 1; k < 10; k++) bomb += ", " + p;
    bomb += "]\n";
  }
  EXPECT_EQ(Read(bomb, YAMLRules::Reference), "error: yaml: document contains excessive aliasing");
  EXPECT_EQ(Read(bomb, YAMLRules::Files), "error: yaml: document contains excessive aliasing");
  EXPECT_EQ(Read(std::string(20000, '['), YAMLRules::Reference), "error: yaml: exceeded max depth of 10000");
}

// Where the reference's alias bound falls: the most items it reads of a
// sequence of aliases (to a sequence or a mapping of ten) or of mappings
// that merge two through aliases, and one more that it refuses.
TEST(ReadYAMLValue, AliasBoundOfTheReference) {
  std::string ten = "{";
  for (int i = 0; i < 10; i++) ten += (i ? ", k" : "k") + std::to_string(i) + ": x";
  ten += "}";
  struct Case {
    std::string anchors;
    std::string item;
    int most;
  } cases[] = {
      {"a: &a [x, x, x, x, x, x, x, x, x, x]\n", "*a", 58058},
      {"a: &a " + ten + "\n", "*a", 24707},
      // Merged values of keys already there are not decoded again.
      {"a: &a {k0: x, k1: x, k2: x}\nb: &b {k0: y, k3: y, k4: y}\n", "{<<: [*a, *b]}", 77137},
  };
  for (const Case& c : cases) {
    auto doc = [&](int items) {
      std::string s = c.anchors + "c: [" + c.item;
      for (int i = 1; i < items; i++) s += ", " + c.item;
      return s + "]\n";
    };
    auto ok = ReadYAMLValue(doc(c.most), YAMLRules::Reference);
    ASSERT_TRUE(ok.ok()) << c.item << ": " << ok.error().Message();
    EXPECT_EQ(ok->Get(Value::String("c"))->value.Len(), static_cast<size_t>(c.most));
    EXPECT_EQ(Read(doc(c.most + 1), YAMLRules::Reference), "error: yaml: document contains excessive aliasing")
        << c.item;
  }
}

}  // namespace
}  // namespace rego
