/*
 * Exercises the record codec end to end: plain structs are tied to JSON members through
 * TARQO_JSON_FIELDS, then written with Encode or New, read back with Unmarshal and addressed by
 * pointer with Extract. Encode gives text in the order of the field list, while New gives a
 * document whose members are sorted by name, so the two are checked against different orders. The
 * structs ahead of each test are its fixtures; Sample and Inner serve several tests, so a change
 * to their lists moves expected text in more than one place. Error tests compare messages
 * literally, which makes the wording part of the contract.
 */
#include "json/mismatch.h"
#include "json/record.h"

#include <gtest/gtest.h>

#include <cmath>

#include "utils/ferrors/ferrors.h"

namespace tarqo::json {
namespace recordtest {

// Embedded in Sample, so request_id appears among Sample's own members and not under a key of its
// own.
struct Header {
  std::string RequestId;
};
TARQO_JSON_FIELDS(Header, {"request_id", &T::RequestId, OmitEmpty});

// x has no OmitEmpty, so even an empty Inner is written as {"x":""}, while a zero n disappears.
struct Inner {
  std::string X;
  int64_t N = 0;
};
TARQO_JSON_FIELDS(Inner, {"x", &T::X}, {"n", &T::N, OmitEmpty});

// Holds one member per kind of value the codec treats differently. Items and Tags differ only in
// the optional: an empty list is written as [], an unset one as null.
struct Sample {
  Header Hdr;
  std::string Name;
  bool Enabled = false;
  int Count = 0;
  double Ratio = 0;
  std::vector<std::string> Items;
  std::optional<std::vector<std::string>> Tags;
  std::map<std::string, int> Counts;
  std::optional<Inner> Opt;
  Inner Nested;
  Json Any;
  std::optional<Time> At;
  Duration Timeout;
};
// The order here is the order Encode writes. items, tags, name and timeout carry no OmitEmpty, so
// they appear even when empty.
TARQO_JSON_FIELDS(Sample,
                  {Embed, &T::Hdr},
                  {"name", &T::Name},
                  {"enabled", &T::Enabled, OmitEmpty},
                  {"count", &T::Count, OmitEmpty},
                  {"ratio", &T::Ratio, OmitEmpty},
                  {"items", &T::Items},
                  {"tags", &T::Tags},
                  {"counts", &T::Counts, OmitEmpty},
                  {"opt", &T::Opt, OmitEmpty},
                  {"nested", &T::Nested, OmitEmpty},
                  {"any", &T::Any, OmitEmpty},
                  {"at", &T::At, OmitEmpty},
                  {"timeout", &T::Timeout});

TEST(Record, EncodesInFieldOrder) {
  Sample s;
  s.Hdr.RequestId = "r1";
  s.Name = "a<b>&c";
  s.Items = {};
  // Inserted as z, a but expected as a, z, since map members go out in key order.
  s.Counts = {{"z", 1}, {"a", 2}};
  // Without a codec of its own a Duration is written as integer nanoseconds: 90 s becomes
  // 90000000000.
  s.Timeout = 90 * Second;
  auto text = Encode(s);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(*text,
            R"({"request_id":"r1","name":"a\u003cb\u003e\u0026c","items":[],"tags":null,)"
            R"("counts":{"a":2,"z":1},"nested":{"x":""},"timeout":90000000000})");

  Sample full = s;
  // Emptying the embedded field must remove request_id from the text, showing that OmitEmpty also
  // holds for members that come from an embedded record.
  full.Hdr.RequestId.clear();
  full.Enabled = true;
  full.Count = 3;
  full.Ratio = 0.5;
  full.Tags = std::vector<std::string>{"t"};
  full.Opt = Inner{"o", 2};
  // The number keeps its spelling, 1.50, from DecodeText through Encode; only the "<" changes, to
  // its escape.
  full.Any = *DecodeText(R"({"k":[1.50,"<"]})");
  full.At = *Time::Parse(Time::RFC3339, "2025-06-02T19:27:53.5Z");
  EXPECT_EQ(*Encode(full),
            R"({"name":"a\u003cb\u003e\u0026c","enabled":true,"count":3,"ratio":0.5,"items":[],"tags":["t"],)"
            R"("counts":{"a":2,"z":1},"opt":{"x":"o","n":2},"nested":{"x":""},"any":{"k":[1.50,"\u003c"]},)"
            R"("at":"2025-06-02T19:27:53.5Z","timeout":90000000000})");

  // New sorts the members by name.
  auto doc = New(full);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->AsObject().Names().front(), "any");
  EXPECT_EQ(doc->AsObject().Value("opt").MarshalJSON(), R"({"n":2,"x":"o"})");
  // Escaping belongs to the text Encode writes; the string held in the document stays as it was.
  EXPECT_EQ(doc->AsObject().Value("name").Text(), "a<b>&c");
}

TEST(Record, DecodesLikeGo) {
  Sample s;
  s.Name = "keep";
  s.Count = 7;
  // Member names match without regard to case ("NAME" fills name, "Count" finds count), and an
  // unknown member is skipped without an error.
  Error err = Unmarshal(std::string_view(R"({"NAME":"upper","Count":null,"unknown":1,"tags":["a"],
      "opt":{"x":"o"},"any":{"a":1.50,"b":[1e2]},"at":"2025-06-02T19:27:53+02:00","counts":{"k":4},
      "request_id":"rid","timeout":5})"),
                        &s);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(s.Name, "upper");
  EXPECT_EQ(s.Count, 7);  // null leaves it
  EXPECT_EQ(s.Tags, std::vector<std::string>{"a"});
  ASSERT_TRUE(s.Opt);
  EXPECT_EQ(s.Opt->X, "o");
  EXPECT_EQ(s.Any.MarshalJSON(), R"({"a":1.5,"b":[100]})");  // untyped numbers are float64
  EXPECT_EQ(s.Hdr.RequestId, "rid");
  EXPECT_EQ(s.Counts.at("k"), 4);
  EXPECT_EQ(s.Timeout, Duration(5));
  ASSERT_TRUE(s.At);
  // 19:27 at +02:00 is 17:27 UTC, so the offset must have been applied in reading.
  EXPECT_EQ(s.At->UTC().Hour(), 17);

  Sample kept;
  // The first option, set by position, keeps numbers in an untyped value as written: 1.50 here,
  // against 1.5 with the defaults above.
  ASSERT_FALSE(Unmarshal(std::string_view(R"({"any":{"a":1.50}})"), &kept, DecodeOptions{true}));
  EXPECT_EQ(kept.Any.MarshalJSON(), R"({"a":1.50})");

  // Null empties an optional that already holds a value, unlike the plain int above, which null
  // leaves at 7.
  Sample nulls;
  nulls.Tags = std::vector<std::string>{"x"};
  nulls.Opt = Inner{};
  ASSERT_FALSE(Unmarshal(std::string_view(R"({"tags":null,"opt":null,"any":null})"), &nulls));
  EXPECT_FALSE(nulls.Tags);
  EXPECT_FALSE(nulls.Opt);
  EXPECT_TRUE(nulls.Any.IsNull());
}

// Three tables look at the same failures from different sides: the message, the typed error's
// parts and the plain wording. In a message the type name is that of the innermost record, but the
// path starts at the root, hence Inner.opt.n. The number 3000000000 fails for being above
// 2147483647, the largest 32-bit int. In the last row the stray x wins over the mismatch in name.
TEST(Record, DecodeErrors) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {R"({"count":"x"})", "json: cannot unmarshal string into Go struct field Sample.count of type int"},
      {R"({"count":1.5})", "json: cannot unmarshal number 1.5 into Go struct field Sample.count of type int"},
      {R"({"count":3000000000})", "json: cannot unmarshal number 3000000000 into Go struct field Sample.count of type int"},
      {R"({"opt":{"n":"s"}})", "json: cannot unmarshal string into Go struct field Inner.opt.n of type int64"},
      {R"({"items":{}})", "json: cannot unmarshal object into Go struct field Sample.items of type []string"},
      {R"({"at":"yesterday"})", "parsing time"},
      {R"({"at":5})", "Time.UnmarshalJSON: input is not a JSON string"},
      {R"([1])", "json: cannot unmarshal array into Go value of type Sample"},
      {R"({"name":1} x)", "json: invalid character 'x' after top-level value"},
  };
  for (const auto& c : cases) {
    Sample s;
    Error err = Unmarshal(std::string_view(c.in), &s);
    ASSERT_TRUE(err) << c.in;
    // Only the start of the message is compared, as long as the expected text, so "parsing time"
    // need not spell out the rest.
    EXPECT_EQ(err.Message().substr(0, std::string_view(c.err).size()), c.err) << c.in;
  }
  // A mismatch carries what was found, where and what was expected.
  struct Mismatch {
    const char* in;
    // Value, Field and Type, in that order. Field is the path from the root: empty for the
    // document itself, with [1] for a list index and .k for a map key.
    UnmarshalTypeError want;
  } mismatches[] = {
      {R"({"opt":{"n":"s"}})", {"string", "opt.n", "int64"}},
      {R"({"items":{}})", {"object", "items", "[]string"}},
      {R"({"count":1.5})", {"number 1.5", "count", "int"}},
      {R"([1])", {"array", "", "Sample"}},
      {R"({"items":["a",1]})", {"number 1", "items[1]", "string"}},
      {R"({"counts":{"k":"v"}})", {"string", "counts.k", "int"}},
      // Times fail in their own words, placed the same way.
      {R"({"at":5})", {"number 5", "at", "time.Time"}},
      {R"({"at":"yesterday"})", {"string \"yesterday\"", "at", "time.Time"}},
  };
  for (const auto& m : mismatches) {
    Sample got;
    Error err = Unmarshal(std::string_view(m.in), &got);
    const auto* e = As<UnmarshalTypeError>(err);
    // Must stop the test here, because the lines below dereference the pointer.
    ASSERT_NE(e, nullptr) << m.in;
    EXPECT_EQ(e->Value, m.want.Value) << m.in;
    EXPECT_EQ(e->Field, m.want.Field) << m.in;
    EXPECT_EQ(e->Type, m.want.Type) << m.in;
  }

  // In words, without the decoder's: where, what was there, what was expected.
  struct Words {
    const char* in;
    const char* text;
  } words[] = {
      {R"({"opt":{"n":"s"}})", "\"opt.n\" is a string, expected an integer"},
      {R"({"items":{}})", "\"items\" is an object, expected a list"},
      {R"({"ratio":true})", "\"ratio\" is a boolean, expected a number"},
      {R"({"timeout":1.5})", "\"timeout\" is the number 1.5, expected an integer of nanoseconds"},
      {R"({"at":"yesterday"})", "\"at\" is a string \"yesterday\", expected an RFC 3339 time"},
      {R"([1])", "the answer is an array, expected an object"},
  };
  for (const auto& w : words) {
    Sample got;
    Error err = MismatchInWords(Unmarshal(std::string_view(w.in), &got));
    EXPECT_EQ(err.Message(), w.text) << w.in;
    // The rewording keeps the typed error reachable, so callers can still ask for its parts.
    EXPECT_NE(As<UnmarshalTypeError>(err), nullptr) << w.in;
  }
  // Other errors stay as they are.
  Sample other;
  // "{" is cut off, which is a syntax error and not a mismatch, so the message must come back
  // unchanged.
  EXPECT_EQ(MismatchInWords(Unmarshal(std::string_view("{"), &other)).Message(),
            Unmarshal(std::string_view("{"), &other).Message());

  // Reading goes on after a mismatch; the first one is reported.
  Sample s;
  Error err = Unmarshal(std::string_view(R"({"count":"x","name":"still read"})"), &s);
  EXPECT_TRUE(err);
  EXPECT_EQ(s.Name, "still read");
}

TEST(Record, ScalarsAsText) {
  Sample s;
  std::string_view in = R"({"name":1.50,"items":[true,2],"counts":{"a":1},"any":7})";
  // The same input fails with default options, since name is text but gets the number 1.50; this
  // proves that the option makes the next call succeed.
  EXPECT_TRUE(Unmarshal(in, &s));
  ASSERT_FALSE(Unmarshal(in, &s, DecodeOptions{.scalarsAsText = true}));
  EXPECT_EQ(s.Name, "1.50");
  EXPECT_EQ(s.Items, (std::vector<std::string>{"true", "2"}));
  // Only text fields change: numbers stay numbers elsewhere.
  EXPECT_EQ(s.Counts.at("a"), 1);
  // An untyped member is not a text field, so its 7 remains a number.
  EXPECT_TRUE(s.Any.IsFloat());
}

struct A {
  std::string X;
  std::string Y;
};
TARQO_JSON_FIELDS(A, {"x", &T::X}, {"y", &T::Y});
struct B {
  std::string X;
};
TARQO_JSON_FIELDS(B, {"x", &T::X});
// Both embedded records offer x at one depth, and y exists in the embedded a as well as here,
// which sets up the two name conflicts tested below.
struct Outer {
  A a;
  std::optional<B> b;
  std::string Y;
};
TARQO_JSON_FIELDS(Outer, {Embed, &T::a}, {Embed, &T::b}, {"y", &T::Y});

TEST(Record, EmbeddedNames) {
  Outer o;
  o.a = {"ax", "ay"};
  o.Y = "outer";
  // x is defined twice at the same depth: dropped; y of the outer record hides a's.
  EXPECT_EQ(*Encode(o), R"({"y":"outer"})");
  Outer in;
  // The dropped x is ignored in reading too: it raises no error and does not bring the optional b
  // into being. y goes to the outer field only.
  ASSERT_FALSE(Unmarshal(std::string_view(R"({"x":"?","y":"new"})"), &in));
  EXPECT_EQ(in.Y, "new");
  EXPECT_EQ(in.a.Y, "");
  EXPECT_FALSE(in.b);
}

struct WithEmbeddedPtr {
  std::optional<Inner> In;
  std::string Z;
};
TARQO_JSON_FIELDS(WithEmbeddedPtr, {Embed, &T::In}, {"z", &T::Z});

// An unset embedded optional adds no members to the text; reading any one of its members, here x,
// creates it.
TEST(Record, EmbeddedOptional) {
  WithEmbeddedPtr w;
  w.Z = "z";
  EXPECT_EQ(*Encode(w), R"({"z":"z"})");
  w.In = Inner{"x", 3};
  EXPECT_EQ(*Encode(w), R"({"x":"x","n":3,"z":"z"})");
  WithEmbeddedPtr r;
  ASSERT_FALSE(Unmarshal(std::string_view(R"({"x":"got"})"), &r));
  ASSERT_TRUE(r.In);
  EXPECT_EQ(r.In->X, "got");
}

enum class Decision : uint8_t { Unknown = 0, Allowed = 1, Denied = 2 };
// Any value other than Allowed or Denied is written as UNKNOWN.
Result<Json> ToJson(const Decision& d) {
  return String(d == Decision::Allowed ? "ALLOWED" : d == Decision::Denied ? "DENIED" : "UNKNOWN");
}
// Only a value that is not a string fails. An unfamiliar string is accepted and read as Unknown.
Error FromJson(const Json& in, Decision& d) {
  if (!in.IsString()) return Error::New("decision: not a text");
  d = in.Text() == "ALLOWED" ? Decision::Allowed : in.Text() == "DENIED" ? Decision::Denied : Decision::Unknown;
  return Error();
}

struct Ordered {
  std::string B, A;
};
// Gives ready JSON text, with spare spaces and b ahead of a. The Hooks test relies on both: Encode
// drops the spaces and escapes "<" but keeps this order, while New sorts a before b.
Result<std::string> MarshalJSON(const Ordered& o) { return "{ \"b\" : \"" + o.B + "\", \"a\": \"" + o.A + "\" }"; }
Error UnmarshalJSON(std::string_view text, Ordered& o) {
  auto v = DecodeText(text);
  if (!v.ok()) return v.error();
  o.A = std::string(v->AsObject().Value("a").Text());
  o.B = std::string(v->AsObject().Value("b").Text());
  return Error();
}

// A field codec: a duration as its text.
struct DurationText {
  static Result<Json> ToJson(const Duration& d) { return String(d.String()); }
  // On a parse error d keeps its old value, as it is assigned only after the check.
  static Error FromJson(const Json& in, Duration& d) {
    auto r = ParseDuration(in.Text());
    if (!r.ok()) return r.error();
    d = *r;
    return Error();
  }
};

// Each member takes a different route: value hooks, text hooks, a codec named in the field list,
// number keys and bytes.
struct Hooks {
  Decision D = Decision::Unknown;
  Ordered O;
  Duration Wait;
  std::map<int, std::string> ByNumber;
  std::vector<uint8_t> Bytes;
};
TARQO_JSON_FIELDS(Hooks,
                  {"d", &T::D},
                  {"o", &T::O},
                  {"wait", &T::Wait, OmitEmpty, DurationText{}},
                  {"by_number", &T::ByNumber},
                  {"bytes", &T::Bytes});

TEST(Record, Hooks) {
  Hooks h;
  h.D = Decision::Denied;
  h.O = {"second<", "first"};
  h.Wait = 90 * Second;
  // Keys are sorted as text, so "10" comes before "2", although the map itself runs 2, 10.
  h.ByNumber = {{2, "two"}, {10, "ten"}};
  h.Bytes = {1, 2};
  EXPECT_EQ(*Encode(h),
            R"({"d":"DENIED","o":{"b":"second\u003c","a":"first"},"wait":"1m30s","by_number":{"10":"ten","2":"two"},"bytes":[1,2]})");
  auto doc = New(h);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->AsObject().Value("by_number").AsObject().Names(), (std::vector<std::string>{"10", "2"}));
  EXPECT_EQ(doc->AsObject().Value("o").MarshalJSON(), R"({"a":"first","b":"second<"})");

  Hooks r;
  // Reads from the document rather than from text, so the hooks must also work on an already
  // decoded value.
  ASSERT_FALSE(Unmarshal(*doc, &r));
  EXPECT_EQ(r.D, Decision::Denied);
  EXPECT_EQ(r.O.B, "second<");
  EXPECT_EQ(r.Wait, 90 * Second);
  EXPECT_EQ(r.ByNumber.at(10), "ten");
  EXPECT_EQ(r.Bytes, (std::vector<uint8_t>{1, 2}));

  // The hook's own message comes through without a prefix. A bad map key, below, is reported
  // against the map's field with the key's text, x, as the number.
  EXPECT_EQ(Unmarshal(std::string_view(R"({"d":1})"), &r).Message(), "decision: not a text");
  EXPECT_EQ(Unmarshal(std::string_view(R"({"by_number":{"x":"?"}})"), &r).Message(),
            "json: cannot unmarshal number x into Go struct field Hooks.by_number of type int");
}

TEST(New, Values) {
  EXPECT_TRUE(New(std::optional<int>())->IsNull());
  EXPECT_TRUE(New(std::optional<std::vector<int>>())->IsNull());
  EXPECT_EQ(New(std::vector<int>())->MarshalJSON(), "[]");
  EXPECT_EQ(New(std::map<std::string, int>())->MarshalJSON(), "{}");
  EXPECT_EQ(New(std::vector<uint8_t>{1, 2})->MarshalJSON(), "[1,2]");
  // Large and tiny doubles switch to exponents: 1e21 and 1.5e-7 do, 0.000001 does not. The
  // exponent has no padding zero, e-7 and not e-07.
  EXPECT_EQ(New(1e21)->Text(), "1e+21");
  EXPECT_EQ(New(0.000001)->Text(), "0.000001");
  EXPECT_EQ(New(1.5e-7)->Text(), "1.5e-7");
  EXPECT_EQ(New(2.0)->Text(), "2");
  // A float is written with the shortest digits that suit a float; widened to double first, it
  // would show 0.10000000149011612.
  EXPECT_EQ(New(0.1f)->Text(), "0.1");
  EXPECT_EQ(New(Float("12.50"))->Text(), "12.50");
  auto nan = New(std::nan(""));
  ASSERT_FALSE(nan.ok());
  // New puts its own prefix before the cause, whereas Encode reports the bare cause.
  EXPECT_EQ(nan.error().Message(), "json: unable to encode to JSON: json: unsupported value: NaN");
  EXPECT_EQ(Encode(-INFINITY).error().Message(), "json: unsupported value: -Inf");
  EXPECT_EQ(New(std::map<int, int>{{2, 0}, {10, 0}})->AsObject().Names(), (std::vector<std::string>{"10", "2"}));

  // A document value is shared, not copied.
  Object o = NewObject();
  auto same = New(o);
  EXPECT_TRUE(same->SameAs(o));
}

TEST(New, OmitEmpty) {
  struct Case {
    Sample s;
    const char* absentKey;
  };
  Sample s;
  auto doc = New(s);
  ASSERT_TRUE(doc.ok());
  Object o = doc->AsObject();
  // These are Sample's OmitEmpty members except nested, plus request_id from the embedded record.
  for (const char* k : {"enabled", "count", "ratio", "counts", "opt", "any", "at", "request_id"}) {
    EXPECT_FALSE(o.valueImpl(k)) << k;
  }
  // A record held by value is kept, even when empty.
  EXPECT_TRUE(o.Value("nested"));
}

TEST(Extract, Native) {
  std::vector<std::string> list = {"a", "b", "c"};
  EXPECT_EQ(Extract(list, "/01")->Text(), "b");
  auto missing = Extract(list, "/-1");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "json: path not found");
  // The message equals that of ErrPathNotFound, yet it is a different error, so callers cannot
  // recognise it with SameAs.
  EXPECT_FALSE(missing.error().SameAs(ErrPathNotFound()));
  // An empty pointer selects the whole value; a non-empty one must start with a slash, or it is
  // invalid.
  EXPECT_EQ(Extract(list, "").value().MarshalJSON(), R"(["a","b","c"])");
  EXPECT_EQ(Extract(list, "x").error().Message(), "Invalid pointer");
  std::map<int, std::string> byInt = {{7, "seven"}};
  EXPECT_EQ(Extract(byInt, "/7")->Text(), "seven");

  // Map keys read by their own type; lists take signs and leading zeros.
  struct Case {
    Result<Json> got;
    const char* want;  // null: "json: path not found"
  } cases[] = {
      {Extract(byInt, "/007"), "\"seven\""},
      {Extract(byInt, "/+7"), "\"seven\""},
      {Extract(byInt, "/8"), nullptr},
      {Extract(byInt, "/x"), nullptr},
      {Extract(std::map<int8_t, int>{{44, 1}}, "/300"), nullptr},
      {Extract(std::map<int8_t, int>{{44, 1}}, "/044"), "1"},
      {Extract(std::map<uint32_t, int>{{1, 1}}, "/-1"), nullptr},
      {Extract(std::map<std::string, int>{{"007", 1}, {"7", 2}}, "/007"), "1"},
      {Extract(std::map<std::string, std::vector<std::map<int, int>>>{{"a", {{}, {{3, 9}}}}}, "/a/+1/03"), "9"},
      {Extract(std::optional<std::vector<int>>(), ""), "null"},
      {Extract(std::optional<std::vector<int>>(), "/a"), nullptr},
      {Extract(std::optional<std::vector<int>>(std::vector<int>{4, 5}), "/1"), "5"},
      {Extract(std::vector<Inner>{Inner{"in"}}, "/0/x"), "\"in\""},
      {Extract(std::vector<Inner>{Inner{"in"}}, "/0/X"), nullptr},
  };
  // The index is printed with each failure because the rows carry no pointer text to identify
  // them.
  for (size_t i = 0; i < std::size(cases); i++) {
    const auto& c = cases[i];
    if (c.want) {
      ASSERT_TRUE(c.got.ok()) << i << ": " << c.got.error().Message();
      EXPECT_EQ(c.got->MarshalJSON(), c.want) << i;
    } else {
      ASSERT_FALSE(c.got.ok()) << i;
      EXPECT_EQ(c.got.error().Message(), "json: path not found") << i;
      EXPECT_FALSE(c.got.error().SameAs(ErrPathNotFound())) << i;
    }
  }
}

}  // namespace recordtest
}  // namespace tarqo::json
