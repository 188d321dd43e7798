/*
 * Exercises the configuration map and its property checks from JSON text or typed values through
 * to stored text, accessor results and exact error messages. Most cases start from a JSON literal
 * read into a Config, then compare what the accessors, the written JSON or an equality check give
 * back. The property cases run one value through a constructed property and reduce the outcome,
 * value or error, to a single string for a table. The last test joins both halves by applying a
 * whole spec to a stored configuration.
 */
#include "plugin/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/decode.h"
#include "utils/ferrors/ferrors.h"

namespace tarqo::plugin {
namespace {

using ::testing::ElementsAre;

// Dereferences the decoded result without checking it, so pass only literals that are valid JSON.
json::Json J(std::string_view text) { return *json::DecodeText(text); }

// A failed read marks the test as failed but still returns the Config, since a fatal gtest
// assertion cannot be used in a function that returns a value.
Config Read(std::string_view text) {
  Config c;
  Error err = UnmarshalJSON(text, c);
  EXPECT_FALSE(err) << err.Message();
  return c;
}

// Builds the full access error from its two varying parts: Access("n", "is not a string") ends in
// ('n' is not a string).
std::string Access(std::string_view key, std::string_view what) {
  return "plugin: illegal datasource configuration access ('" + std::string(key) + "' " + std::string(what) + ")";
}

TEST(Config, JSONForm) {
  // No "id" is given, so "name" is moved into it: the key "name" disappears and only "category"
  // and "id" remain once "status" is dropped.
  Config named = Read(R"({"name": "a", "category": "k", "status": {"code": "x"}})");
  EXPECT_EQ(*named.Id(), "a");
  EXPECT_FALSE(named.HasKey("name"));
  EXPECT_FALSE(named.HasKey("status"));
  EXPECT_THAT(named.Keys(), ElementsAre("category", "id"));

  // With an "id" present, "name" stays an ordinary key. 1e400 is beyond the range of a double and
  // 1.50 would lose its zero, so both show whether the text itself is kept.
  Config both = Read(R"({"id": "i", "name": "n", "rate": 1.50, "big": 1e400})");
  EXPECT_EQ(*both.Id(), "i");
  EXPECT_EQ(*both.GetString("name"), "n");
  // Numbers keep their text, also in the written form.
  EXPECT_EQ(*MarshalJSON(both), R"({"big":1e400,"id":"i","name":"n","rate":1.50})");

  // A failed read leaves the target alone.
  Config kept = Read(R"({"id": "x"})");
  // The first text is valid JSON but not an object, the second is cut short; both must fail before
  // anything is stored.
  EXPECT_TRUE(UnmarshalJSON("[1]", kept));
  EXPECT_TRUE(UnmarshalJSON("{", kept));
  EXPECT_EQ(*kept.Id(), "x");
}

TEST(Config, Accessors) {
  Config c = Read(R"({"s": "text", "n": 42, "neg": -7, "f": 1.25, "huge": 99999999999999999999, "frac": 2.5,
                      "b": true, "o": {"k": 1}, "l": [1], "t": "2024-05-06T07:08:09Z", "bad_t": "yesterday"})");
  // These two go in through Set because decoded JSON yields neither a list of texts nor a blob;
  // the JSON list "l" serves below as the failing case for GetStrings.
  c.Set("strings", std::vector<std::string>{"x", "y"});
  c.Set("bytes", json::File(json::NewBlob("raw")));

  EXPECT_EQ(*c.GetString("s"), "text");
  EXPECT_EQ(*c.GetInt("n"), 42);
  EXPECT_EQ(*c.GetInt("huge"), INT64_MAX);
  EXPECT_EQ(*c.GetInt("frac"), 0);  // not an integer text
  // The text is parsed as signed and then converted, so -7 wraps to 2^64 - 7 instead of failing or
  // becoming 0.
  EXPECT_EQ(*c.GetUint("neg"), static_cast<uint64_t>(-7));
  EXPECT_EQ(*c.GetFloat64("f"), 1.25);
  EXPECT_EQ(*c.GetDuration("f"), 1250 * Millisecond);
  EXPECT_TRUE(*c.GetBool("b"));
  EXPECT_EQ(c.GetObject("o")->MarshalJSON(), R"({"k":1})");
  EXPECT_EQ(*c.GetTime("t"), Time::DateUTC(2024, 5, 6, 7, 8, 9));
  EXPECT_THAT(*c.GetStrings("strings"), ElementsAre("x", "y"));
  EXPECT_EQ(*c.GetBytes("bytes"), "raw");
  EXPECT_EQ(c.Get("missing"), nullptr);

  // A value of the wrong type is an error, while number text that merely does not parse is not:
  // GetInt fails on "s" but gave 0 for "frac" above.
  struct Failure {
    Error err;
    std::string want;
  } failures[] = {
      {c.GetString("missing").error(), Access("missing", "does not exist")},
      {c.GetString("n").error(), Access("n", "is not a string")},
      {c.GetStrings("l").error(), Access("l", "is not a []string")},
      {c.GetInt("s").error(), Access("s", "is not an int64")},
      {c.GetUint("s").error(), Access("s", "is not an uint64")},
      {c.GetFloat64("b").error(), Access("b", "is not a float64")},
      {c.GetDuration("s").error(), Access("s", "is not a duration")},
      {c.GetTime("n").error(), Access("n", "is not a time")},
      {c.GetTime("bad_t").error(), Access("bad_t", "is not an RFC3339 time")},
      {c.GetBool("s").error(), Access("s", "is not a bool")},
      {c.GetObject("l").error(), Access("l", "is not an object")},
      {c.GetBytes("s").error(), Access("s", "is not a []byte")},
      {c.Id().error(), Access("id", "does not exist")},
  };
  for (const Failure& f : failures) EXPECT_EQ(f.err.Message(), f.want);
}

TEST(Config, DurationsAndTimesAreStoredAsText) {
  Config c;
  struct Case {
    Duration d;
    std::string text;
  } cases[] = {{30 * Second, "3E+01"}, {1500 * Millisecond, "1.5E+00"}, {Duration(), "0E+00"}};
  for (const Case& k : cases) {
    c.Set("polling_interval", k.d);
    // The stored form is a JSON number, so it prints without quotes: 1500 ms is 1.5 s, written
    // 1.5E+00.
    EXPECT_EQ(c.Get("polling_interval")->ToJson().MarshalJSON(), k.text);
    EXPECT_EQ(*c.GetDuration("polling_interval"), k.d);
  }
  // A number given as text is not rewritten by Set. Reading it gives 1.2345 s, which is 1234.5 ms,
  // and the half millisecond is cut off.
  c.Set("d", json::File(json::Float("1.2345")));
  EXPECT_EQ(*c.GetDuration("d"), 1234 * Millisecond);  // truncated to milliseconds

  // The zone is one hour ahead, where the clock reads 23:13:20; the stored text goes back to UTC
  // and loses the fraction.
  c.Set("at", Time::Unix(1700000000, 987654321).In("X", 3600));
  EXPECT_EQ(*c.GetString("at"), "2023-11-14T22:13:20Z");

  // Merge normalises too, key by key.
  Config into;
  // The constructor copies values as given, so "every" is still a duration here and becomes number
  // text only in Merge.
  Config from(std::map<std::string, Value>{{"every", Value(Minute)}, {"x", Value(json::File(json::String("y")))}});
  into.Merge(from);
  EXPECT_EQ(into.Get("every")->ToJson().MarshalJSON(), "6E+01");
  EXPECT_EQ(*into.GetString("x"), "y");
}

TEST(Config, EqualsAndMetadata) {
  Config a = Read(R"({"id": "x", "n": 1})");
  Config b = Read(R"({"id": "x", "n": 1})");
  EXPECT_TRUE(*a.Equals(b));
  Config extra = Read(R"({"id": "x", "n": 1, "m": 2})");
  EXPECT_FALSE(*a.Equals(extra));
  Config otherText = Read(R"({"id": "x", "n": 1.0})");
  EXPECT_FALSE(*a.Equals(otherText));  // numbers compare by their text
  // A missing id makes the comparison fail with the access error; it does not count as unequal.
  EXPECT_EQ(a.Equals(Config()).error().Message(), Access("id", "does not exist"));

  Config fresh;
  // The call itself stores the empty record, which is why GetMetadata is not const and the key
  // exists afterwards.
  auto meta = fresh.GetMetadata();
  ASSERT_TRUE(meta.ok());
  EXPECT_TRUE(fresh.HasKey("metadata"));
  Config stored = Read(R"({"metadata": {"created_by": "me", "created_at": "2024-01-02T03:04:05Z"}})");
  EXPECT_EQ(stored.GetMetadata()->CreatedBy, "me");
  // The number 5 cannot be read as a point in time, so the whole record is refused.
  Config corrupt = Read(R"({"metadata": {"created_at": 5}})");
  EXPECT_EQ(corrupt.GetMetadata().error().Message(), "corrupted config");
}

Result<Value> Check(const Property& p, const Value& v) { return p(Context(), v); }
// Folds success and failure into one string so a table row can expect either. Text values keep
// their JSON quotes, which tells them apart from the "error: " form.
std::string Text(const Result<Value>& v) { return v.ok() ? v->ToJson().MarshalJSON() : "error: " + v.error().Message(); }

TEST(ConfigSpec, Properties) {
  const Property duration = props::Duration(30 * Second);
  const Property rate = props::Float(3.0);
  // Whole-second text such as "45" keeps its spelling, while "30s" is parsed and rewritten as
  // 3E+01. Text "1.5" is no integer and has no unit, so it fails. Value() means an absent key and
  // takes the default or gives "value required"; a JSON null is present and fails as a wrong type.
  struct Case {
    std::string what;
    Property property;
    Value in;
    std::string want;
  } cases[] = {
      {"duration text with units", duration, json::File(json::String("30s")), "3E+01"},
      {"duration of whole seconds", duration, json::File(json::String("45")), "45"},
      {"duration as a number", duration, json::File(json::Float(45)), "45"},
      {"duration value", duration, Value(90 * Second), "9E+01"},
      {"duration default", duration, Value(), "3E+01"},
      {"duration without unit", duration, json::File(json::String("1.5")),
       "error: time: missing unit in duration \"1.5\""},
      {"duration of another type", duration, json::File(json::Bool(true)),
       "error: incorrect value type 'bool', expected 'Duration'"},
      {"float default", rate, Value(), "3"},
      {"float text that is a number", rate, json::File(json::String("2.50")), "2.50"},
      {"float text that is no number", rate, json::File(json::String("abc")),
       "error: incorrect value type 'string', expected 'Number'"},
      {"string", props::String(std::nullopt), json::File(json::String("v")), "\"v\""},
      {"required string", props::String(std::nullopt), Value(), "error: value required"},
      {"string of a list", props::String(std::nullopt), Value(std::vector<std::string>{"a"}),
       "error: incorrect value type '[]string', expected 'String'"},
      {"bool", props::Bool(false), json::File(json::Float(1)),
       "error: incorrect value type 'json.Number', expected 'Bool'"},
      {"time text", props::Time(std::nullopt), json::File(json::String("2024-01-02T03:04:05+02:00")),
       "\"2024-01-02T03:04:05+02:00\""},
      {"time default", props::Time(Time()), Value(), "\"0001-01-01T00:00:00Z\""},
      {"time of another type", props::Time(std::nullopt), json::File(json::Null()),
       "error: incorrect value type '<nil>', expected 'Time'"},
      {"object", props::Object(std::nullopt), json::File(J(R"({"b": 1, "a": 2})")), R"({"a":2,"b":1})"},
      {"object of a list", props::Object(std::nullopt), json::File(J("[]")),
       "error: incorrect value type '[]interface {}', expected 'Object (map[string]any)'"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(Check(c.property, c.in)), c.want) << c.what;

  // ErrWrongType is found in the error tree.
  auto wrong = Check(duration, json::File(json::Bool(true)));
  const ErrWrongType* payload = ferrors::As<ErrWrongType>(wrong.error());
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->Type, "Duration");

  // Validators see the normalised value and run in order.
  std::vector<std::string> seen;
  // "1m30s" reaches the validators as 90 s. The first records it and passes, the second fails
  // because 90 s exceeds a minute, and the third must not run. The lambdas hold "seen" by
  // reference, so it has to outlive the property.
  Property checked = props::Duration(std::nullopt, {[&](const Context&, Duration d) {
                                                      seen.push_back(d.String());
                                                      return Error();
                                                    },
                                                    [&](const Context&, Duration d) {
                                                      return d > Minute ? Error::New("too long") : Error();
                                                    },
                                                    [&](const Context&, Duration) {
                                                      seen.push_back("not reached");
                                                      return Error();
                                                    }});
  EXPECT_EQ(Text(Check(checked, json::File(json::String("1m30s")))), "error: too long");
  EXPECT_THAT(seen, ElementsAre("1m30s"));
}

TEST(ConfigSpec, BaseKeysAndApply) {
  // Each call takes the spec built so far and returns it with more keys, so the result holds the
  // base keys, "on_premises" and both policy keys.
  ConfigSpec spec = NewRegoFilteringConfig(NewCommonConfig(NewConfigSpec("kubernetes/resources")));
  // Indexing a map with an undeclared key would insert an empty function, and calling that throws,
  // so look up declared keys only.
  EXPECT_EQ(Text(Check(spec["category"], json::File(json::String("git/rego")))),
            "error: category \"git/rego\" is incorrect, must be \"kubernetes/resources\"");

  // Three keys go in and nine come out: six are filled from defaults, and "extra", which the spec
  // does not declare, passes through unchanged.
  auto applied = ApplySpec(Context(), spec, Read(R"({"id": "k", "category": "kubernetes/resources", "extra": 1})"));
  ASSERT_TRUE(applied.ok()) << applied.error().Message();
  EXPECT_EQ(*MarshalJSON(*applied),
            R"({"category":"kubernetes/resources","description":"","enabled":true,"executed":"0001-01-01T00:00:00Z",)"
            R"("extra":1,"id":"k","on_premises":false,"policy_filter":"","policy_query":""})");
  // "id" has no default, so leaving it out fails the whole call, with the key's name put before
  // the property's own message.
  auto missing = ApplySpec(Context(), spec, Read(R"({"category": "kubernetes/resources"})"));
  EXPECT_EQ(missing.error().Message(), "id: value required");
}

}  // namespace
}  // namespace tarqo::plugin
