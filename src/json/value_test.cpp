/*
 * Checks JSON values end to end: escaping, objects and arrays, pointer lookup, number arithmetic
 * and formatting, patches and indentation. Documents are built in memory or decoded from text by
 * Parse, then judged mostly by their marshalled text, which also pins member order and number
 * spelling. The binary view tests run on FakeContent, a record table that hands out small array
 * and object readers sharing ownership of it, so that views can be compared with in-memory values
 * and fed damaged records. Misuse such as a bad index ends the process and is checked with death
 * tests, while failures that depend on data come back as errors.
 */
#include "json/value.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <thread>

#include "json/decode.h"
#include "json/number.h"
#include "json/patch.h"
#include "json/reader.h"
#include "json/write.h"
#include "utils/ferrors/ferrors.h"
#include "utils/sprintf.h"

namespace tarqo::json {
namespace {

// A decode failure is recorded but does not stop the test: the caller gets a default-constructed
// Json and goes on, so later expectations may fail as well.
Json Parse(std::string_view text) {
  auto v = DecodeText(text);
  EXPECT_TRUE(v.ok()) << text << ": " << (v.ok() ? "" : v.error().Message());
  return v.ok() ? *v : Json();
}

TEST(Writer, DocumentEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"<", "\"<\""},
      {"a&b>c", "\"a&b>c\""},
      {"<\n", "\"\\u003c\\n\""},
      {"caf\xc3\xa9 <&>", "\"caf\xc3\xa9 \\u003c\\u0026\\u003e\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\ufffd\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"del\x7f", "\"del\x7f\""},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "\"ls\\u2028ps\\u2029\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"q\"b\\\b\f\r\t\x01", "\"q\\\"b\\\\\\b\\f\\r\\t\\u0001\""},
      {"a much longer plain text that spans more than sixteen bytes", "\"a much longer plain text that spans more than sixteen bytes\""},
      {"a much longer text that spans more than sixteen bytes <\x01>", "\"a much longer text that spans more than sixteen bytes \\u003c\\u0001\\u003e\""},
  };
  for (const auto& c : cases) {
    // Marshalling a string value and quoting the same bytes with Escape::Document must agree, or a
    // document would depend on which path wrote it.
    EXPECT_EQ(String(c.in).MarshalJSON(), c.out) << c.in;
    EXPECT_EQ(Quoted(c.in, Escape::Document), c.out) << c.in;
  }
}

// Unlike Document, HTMLSafe escapes <, > and & even when nothing else in the text needs it, and
// Log leaves them and U+2028 as they are.
TEST(Writer, EscapeVariants) {
  EXPECT_EQ(Quoted("<a>&", Escape::HTMLSafe), "\"\\u003ca\\u003e\\u0026\"");
  EXPECT_EQ(Quoted("<a>&\n", Escape::Log), "\"<a>&\\n\"");
  EXPECT_EQ(Quoted("\xe2\x80\xa8", Escape::Log), "\"\xe2\x80\xa8\"");
  EXPECT_EQ(Quoted("\xe2\x80\xa8", Escape::HTMLSafe), "\"\\u2028\"");
  EXPECT_EQ(Quoted("x\xc0y", Escape::Log), "\"x\\ufffdy\"");
  // C1 and bidirectional controls: unchanged in documents, escaped in log
  // lines and in what users are shown; other text stays as it is.
  const std::string controls = "\xc2\x9b\xc2\x85 a\xe2\x80\xaetxt.exe \xe2\x81\xa6\xc2\xa0\xe2\x80\x8b";
  EXPECT_EQ(Quoted(controls, Escape::Document), "\"" + controls + "\"");
  EXPECT_EQ(Quoted(controls, Escape::Log), "\"\\u009b\\u0085 a\\u202etxt.exe \\u2066\xc2\xa0\xe2\x80\x8b\"");
  // Shown joins both sets: the control escapes of Log and the markup and line separator escapes of
  // HTMLSafe.
  EXPECT_EQ(Quoted(controls + "<\xe2\x80\xa8", Escape::Shown),
            "\"\\u009b\\u0085 a\\u202etxt.exe \\u2066\xc2\xa0\xe2\x80\x8b\\u003c\\u2028\"");
  // The same over a whole JSON text; invalid bytes and plain text untouched.
  EXPECT_EQ(EscapeInvisibleControls("{\"n\":\"" + controls + "\xc2\"}"),
            "{\"n\":\"\\u009b\\u0085 a\\u202etxt.exe \\u2066\xc2\xa0\xe2\x80\x8b\xc2\"}");
  // The letter here ends in byte 0x85, which is also the last byte of U+0085 (\xc2\x85). A match
  // on that byte without its lead byte would damage ordinary text.
  EXPECT_EQ(EscapeInvisibleControls("[1,\"plain \xc4\x85\"]"), "[1,\"plain \xc4\x85\"]");
  std::string out;
  AppendHTMLEscaped(out, "{\"a\":\"<\xe2\x80\xa9&>\"}");
  EXPECT_EQ(out, "{\"a\":\"\\u003c\\u2029\\u0026\\u003e\"}");
  // With false the quotes are left off only if the text needs no escape: abc stays bare, but a
  // text with a newline is quoted anyway.
  EXPECT_EQ(marshalStringJSON("abc", false), "abc");
  EXPECT_EQ(marshalStringJSON("abc", true), "\"abc\"");
  EXPECT_EQ(marshalStringJSON("a\nb", false), "\"a\\nb\"");
}

// Numbers are carried as text, so the trailing zero of 1.50 and the exponent of 1e2 come back
// unchanged instead of being normalized through a double.
TEST(Writer, NumbersKeepTheirText) {
  EXPECT_EQ(Parse("1.50").MarshalJSON(), "1.50");
  EXPECT_EQ(Parse("1e2").MarshalJSON(), "1e2");
  EXPECT_EQ(Float("12.50").MarshalJSON(), "12.50");
  // A text that is not plain is escaped and quoted.
  EXPECT_EQ(Float("1\n").MarshalJSON(), "\"1\\n\"");
}

// Accepts data up to a byte budget, then fails, to show how write errors reach the caller of
// WriteTo.
class FailingSink : public ByteSink {
 public:
  explicit FailingSink(size_t allow) : allow_(allow) {}
  Error Write(std::string_view data) override {
    // A piece larger than the remaining budget is refused whole, with got and allow_ untouched.
    // The check must come before the subtraction, since allow_ is unsigned and would wrap.
    if (data.size() > allow_) return Error::New("disk full");
    allow_ -= data.size();
    got += data;
    return Error();
  }
  std::string got;

 private:
  // Bytes that may still be written; it shrinks with each accepted piece.
  size_t allow_;
};

TEST(Writer, Sinks) {
  Json v = Parse(R"({"a":[1,2,3],"b":"x"})");
  std::string out;
  StringSink sink(&out);
  int64_t n = 0;
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means that the write
  // succeeded.
  EXPECT_FALSE(v.WriteTo(sink, &n));
  EXPECT_EQ(out, R"({"a":[1,2,3],"b":"x"})");
  EXPECT_EQ(n, static_cast<int64_t>(out.size()));

  FailingSink bad(3);
  Error err = v.WriteTo(bad, &n);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "disk full");
  // n still held 21 from the first write, so a 0 here shows that WriteTo sets the count, even on
  // failure.
  EXPECT_EQ(n, 0);

  int64_t counter = 10;
  std::string el;
  StringSink elSink(&el);
  // WriteI adds to its counter instead of resetting it: 10 plus the one byte of "2" gives 11.
  EXPECT_FALSE(v.AsObject().Value("a").AsArray().WriteI(elSink, 1, &counter));
  EXPECT_EQ(el, "2");
  EXPECT_EQ(counter, 11);
}

TEST(Object, SetRemoveAndOrder) {
  Object o = NewObject({{"b", Float(1)}, {"a", Float(2)}});
  // Members are ordered by name, not by insertion: b was given first but is written second.
  EXPECT_EQ(o.MarshalJSON(), R"({"a":2,"b":1})");
  o.Set("b", String("x"));
  EXPECT_EQ(o.Len(), 2);
  EXPECT_EQ(o.MarshalJSON(), R"({"a":2,"b":"x"})");
  o.Set("B", Null());
  o.Set("c", Bool(true));
  // Names compare by byte value, so the upper-case B sorts before a and is a different member from
  // b.
  EXPECT_EQ(o.Names(), (std::vector<std::string>{"B", "a", "b", "c"}));
  // Removing an unknown name is accepted and leaves the object as it was.
  o.Remove("zz");
  EXPECT_EQ(o.Len(), 4);
  o.Remove("a");
  EXPECT_EQ(o.MarshalJSON(), R"({"B":null,"b":"x","c":true})");
  // Indexes follow name order and shift on removal: dropping index 0 (B) moves b there, so the
  // SetIdx that comes next replaces b.
  o.RemoveIdx(0);
  o.SetIdx(0, Float(7));
  EXPECT_EQ(o.MarshalJSON(), R"({"b":7,"c":true})");
  EXPECT_EQ(o.Iterate(1).MarshalJSON(), "true");
  EXPECT_FALSE(o.Value("missing"));
  // A death test runs its statement in a child process, so o is unchanged in this one.
  EXPECT_DEATH(o.RemoveIdx(-1), "json: index out of range");

  // Many inserts grow the storage; every member stays findable.
  Object big = NewObject();
  // 37 and 300 share no factor, so i * 37 % 300 reaches each number below 300 exactly once, in
  // scattered order (0, 37, 74, and at i = 9 back to 33). Inserts therefore land in the middle of
  // the sorted names, not just at the end.
  for (int i = 0; i < 300; i++) big.Set(Sprintf("k%03d", (i * 37) % 300), Float(i));
  EXPECT_EQ(big.Len(), 300);
  for (int i = 0; i < 300; i++) EXPECT_TRUE(big.Value(Sprintf("k%03d", i))) << i;
  EXPECT_EQ(big.Names().front(), "k000");
}

// Names may repeat in the input list. The last value for a name is kept, so x becomes 3 and a
// becomes 4, and the result is still sorted by name.
TEST(Object, NewObjectLastDuplicateWins) {
  Object o = NewObject(std::vector<std::pair<std::string, File>>{
      {"x", Float(1)}, {"a", Float(2)}, {"x", Float(3)}, {"a", Float(4)}, {"m", Float(5)}});
  EXPECT_EQ(o.MarshalJSON(), R"({"a":4,"m":5,"x":3})");
}

TEST(Clone, ShallowSharesDeepCopies) {
  Object src = Parse(R"({"n":{"x":1},"l":[1,{"y":2}]})").AsObject();
  Object shallow = src.Clone(false);
  // The shallow clone has its own member list but shares nested containers, so a change made
  // through it to n shows up in src, while the new member top does not.
  shallow.Value("n").AsObject().Set("added", Bool(true));
  EXPECT_TRUE(src.Value("n").AsObject().Value("added"));
  shallow.Set("top", Null());
  EXPECT_FALSE(src.Value("top"));

  Object deep = src.Clone(true);
  deep.Value("n").AsObject().Set("deep", Bool(true));
  // The change goes through an array into an object, to prove that the deep copy reaches below the
  // first nested level.
  deep.Value("l").AsArray().Value(1).AsObject().Set("z", Null());
  EXPECT_FALSE(src.Value("n").AsObject().Value("deep"));
  EXPECT_EQ(src.Value("l").MarshalJSON(), R"([1,{"y":2}])");
  EXPECT_EQ(deep.Value("l").MarshalJSON(), R"([1,{"y":2,"z":null}])");
}

TEST(Array, InPlaceChangesAndSlices) {
  Array a = NewArraySlice({Float(0), Float(1), Float(2), Float(3), Float(4)});
  a.Append(String("five"));
  a.Append({Null(), Bool(false)});
  EXPECT_EQ(a.MarshalJSON(), R"([0,1,2,3,4,"five",null,false])");
  // The same index is removed twice: the first call drops "five" and moves null to index 5, the
  // second drops that null. Of the eight elements, false is left as the sixth.
  a.RemoveIdx(5);
  a.RemoveIdx(5);
  EXPECT_EQ(a.Len(), 6);
  Array s = a.Slice(1, 3);
  EXPECT_EQ(s.MarshalJSON(), "[1,2]");
  // Slice takes a half-open range and shares its elements with the source, so index 0 of s is
  // index 1 of a.
  s.SetIdx(0, String("shared"));
  EXPECT_EQ(a.Value(1).Text(), "shared");
  s.Append(Float(9));  // an append to a slice leaves the source alone
  EXPECT_EQ(a.Value(3).Text(), "3");
  EXPECT_EQ(s.MarshalJSON(), R"(["shared",2,9])");
  EXPECT_DEATH(a.Value(6), "json: index out of range");
  // A start beyond the end is fatal; it does not yield an empty slice.
  EXPECT_DEATH(a.Slice(2, 1), "out of range");
}

// Array indexes are read as integers, so +1 and 01 both mean 1. An index that is negative, past
// the end or too large for 32 bits counts as a path not found, and so does "-", which names no
// existing element. In member names ~1 stands for / and ~0 for ~, so /b/c~1d/~0e visits the names
// c/d and ~e.
TEST(Extract, Pointers) {
  Json doc = Parse(R"({"a":[10,20,30],"b":{"c/d":{"~e":"x"}},"":1,"s":"str"})");
  struct Case {
    const char* ptr;
    const char* want;  // null: path not found
  } cases[] = {
      {"", R"({"":1,"a":[10,20,30],"b":{"c/d":{"~e":"x"}},"s":"str"})"},
      {"/a/+1", "20"},
      {"/a/01", "20"},
      {"/a/-", nullptr},
      {"/a/3", nullptr},
      {"/a/-1", nullptr},
      {"/a/2147483648", nullptr},
      {"/b/c~1d/~0e", "\"x\""},
      {"/", "1"},
      {"/s/0", nullptr},
      {"/missing", nullptr},
  };
  for (const auto& c : cases) {
    auto r = doc.Extract(c.ptr);
    if (c.want) {
      // ASSERT leaves the test on failure, which keeps the r-> access that follows from running on
      // an error result.
      ASSERT_TRUE(r.ok()) << c.ptr;
      EXPECT_EQ(r->MarshalJSON(), c.want) << c.ptr;
    } else {
      ASSERT_FALSE(r.ok()) << c.ptr;
      EXPECT_TRUE(r.error().SameAs(ErrPathNotFound())) << c.ptr;
    }
  }
  // A pointer that does not start with a slash is malformed, which is reported apart from a
  // well-formed path that leads nowhere.
  auto bad = doc.Extract("a");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "Invalid pointer");
}

TEST(Display, StringForms) {
  Json v = Parse(R"({"b":[1,"x\ny",null,true],"a":{}})");
  EXPECT_EQ(v.String(), R"({"a":{},"b":[1,"x\ny",null,true]})");
  EXPECT_EQ(String("tab\there\x01\xff").String(), R"("tab\there\x01\xff")");
  // Escapes of a Go string literal: non-printable characters as \u or \U.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"\a\v\x7f", R"("\a\v\x7f")"},
      {"\u00a0x", R"("\u00a0x")"},
      {"\ue000", R"("\ue000")"},
      {"\U0010ffff", R"("\U0010ffff")"},
      {"\ufeff", R"("\ufeff")"},
      {"\u00e9\u65e5\U0001F600", "\"\u00e9\u65e5\U0001F600\""},
      {"\u2028", R"("\u2028")"},
      {"a\xc0" "b", R"("a\xc0b")"},
      {"\u0378", R"("\u0378")"},
  };
  // Printable characters such as é stay literal, while unassigned, private-use and invisible ones
  // are escaped. The input "a\xc0" "b" is split into two literals because a hex escape would
  // otherwise swallow the b as another digit.
  for (const auto& c : cases) EXPECT_EQ(String(c.in).String(), c.out) << c.in;
  EXPECT_EQ(NewBlob("abc").String(), "<3 bytes of binary>");
}

TEST(Blob, MembersAreNotJson) {
  Object o = NewObject({{"j", Float(1)}});
  o.setImpl("blob", NewBlob("raw"));
  // Value treats a blob member as missing, and only valueImpl returns it; yet Len and Names still
  // count it, so they can disagree with what Value finds.
  EXPECT_FALSE(o.Value("blob"));
  EXPECT_TRUE(o.valueImpl("blob").IsBlob());
  EXPECT_EQ(o.Len(), 2);
  EXPECT_EQ(o.Names(), (std::vector<std::string>{"blob", "j"}));
  // JSON() and Contents() drop blob members from an object, but Contents() of a bare blob is the
  // blob itself.
  EXPECT_EQ(o.JSON().MarshalJSON(), R"({"j":1})");
  EXPECT_EQ(File(o).Contents().MarshalJSON(), R"({"j":1})");
  EXPECT_TRUE(File(NewBlob("raw")).Contents().IsBlob());
  EXPECT_EQ(File(NewBlob("raw")).Contents().AsBlob().Value(), "raw");
  EXPECT_TRUE(File().Contents().IsAbsent());
  // Blob bytes are written raw and unquoted, so the marshalled text of an object holding a blob
  // need not be valid JSON.
  EXPECT_EQ(o.MarshalJSON(), R"({"blob":raw,"j":1})");
  EXPECT_EQ(o.String(), R"({"blob":<nil>,"j":1})");
  File copy = o.Clone(true);
  EXPECT_EQ(copy.AsObject().valueImpl("blob").AsBlob().Value(), "raw");
  // The deep clone holds equal bytes in a blob of its own, hence not the same one.
  EXPECT_FALSE(copy.AsObject().valueImpl("blob").SameAs(o.valueImpl("blob")));
}

// Integer results outside the signed 64-bit range are errors and do not fall back to doubles:
// 4294967296 squared is 2^64 and is refused. Division is not truncated, so 1 / 4 gives 0.25. Of
// the tiny operands, 2e-324 lies below half the smallest double and reads as 0, while 4.9e-324
// reads as that smallest double, about 4.94e-324, which explains the digits of its product.
TEST(Numbers, Arithmetic) {
  struct Case {
    const char* x;
    char op;
    const char* y;
    const char* want;  // or the error text
    bool error;
  } cases[] = {
      {"6", '/', "3", "2", false},
      {"1e2", '+', "1", "101", false},
      {"1.5", '+', "2.5", "4", false},
      {"1", '/', "4", "0.25", false},
      {"1e3", '*', "1e3", "1e+06", false},
      {"1", '+', "2", "3", false},
      {"10", '-', "12", "-2", false},
      {"0.1", '*', "3", "0.30000000000000004", false},
      {"9223372036854775807", '+', "1", "json: number out of range", true},
      {"-9223372036854775808", '-', "1", "json: number out of range", true},
      {"4294967296", '*', "4294967296", "json: number out of range", true},
      {"1e308", '*', "10", "json: number out of range", true},
      {"1", '/', "0", "json: division by zero", true},
      {"1", '/', "0.0", "json: division by zero", true},
      {"1e400", '+', "1", "json: number out of range", true},
      // Texts below the double range compute with their nearest double.
      {"1e-400", '+', "1", "1", false},
      {"-1e-400", '*', "2", "-0", false},
      {"2e-324", '-', "0", "0", false},
      {"4.9e-324", '*', "1e300", "4.940656458412466e-24", false},
  };
  for (const auto& c : cases) {
    Result<Json> r = c.op == '+'   ? Add(Float(c.x), Float(c.y))
                     : c.op == '-' ? Sub(Float(c.x), Float(c.y))
                     : c.op == '*' ? Multiply(Float(c.x), Float(c.y))
                                   : Divide(Float(c.x), Float(c.y));
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.x << c.op << c.y;
      EXPECT_EQ(r.error().Message(), c.want);
    } else {
      // The streamed r.error() is evaluated only if the assertion fails, so it is not called on a
      // good result.
      ASSERT_TRUE(r.ok()) << c.x << c.op << c.y << ": " << r.error().Message();
      EXPECT_EQ(r->Text(), c.want) << c.x << c.op << c.y;
    }
  }
  EXPECT_EQ(Add(Float("x"), Float("1")).error().Message(), "json: corrupted number");
}

// Two formats with different limits. Float writes plain digits at 0.000001 and an exponent at
// 1.5e-7 and 1e21. FormatShortestFloat already uses an exponent at 1e6 and 0.00001, with at least
// two exponent digits.
TEST(Numbers, TextsOfDoubles) {
  EXPECT_EQ(Float(1e21).Text(), "1e+21");
  EXPECT_EQ(Float(0.000001).Text(), "0.000001");
  EXPECT_EQ(Float(1.5e-7).Text(), "1.5e-7");
  EXPECT_EQ(Float(2.0).Text(), "2");
  EXPECT_EQ(Float(-0.0).Text(), "-0");
  EXPECT_EQ(Float(int64_t(-42)).Text(), "-42");
  // The bit size matters: 0.1f widened to a double is 0.10000000149011612, and 32 asks for the
  // shortest text that is exact for a float.
  EXPECT_EQ(FormatJSONFloat(0.1f, 32), "0.1");
  EXPECT_EQ(FormatShortestFloat(1e6), "1e+06");
  EXPECT_EQ(FormatShortestFloat(123456), "123456");
  EXPECT_EQ(FormatShortestFloat(0.0001), "0.0001");
  EXPECT_EQ(FormatShortestFloat(0.00001), "1e-05");
}

TEST(Numbers, DoublesOfTexts) {
  // ParseDouble reads what underflows as zero; ParseDoubleHolding refuses it,
  // and both refuse what lies beyond the range.
  const struct {
    const char* text;
    // An empty optional means that the text is refused. 0e-400 passes both functions because it is
    // exactly zero, so nothing is lost by reading it as 0.
    std::optional<double> nearest, holding;
  } cases[] = {
      {"1.5", 1.5, 1.5},       {"-0", -0.0, -0.0},         {"0e-400", 0.0, 0.0},
      {"5e-324", 5e-324, 5e-324}, {"1e-400", 0.0, std::nullopt}, {"-1e-400", -0.0, std::nullopt},
      {"1e400", std::nullopt, std::nullopt}, {"x", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseDouble(c.text), c.nearest) << c.text;
    EXPECT_EQ(ParseDoubleHolding(c.text), c.holding) << c.text;
  }
}

// Valid JSON numbers compare by their decimal value, not as doubles: 1e400 and 1e399 are both
// beyond the double range and still have an order. Spelling does not matter, so 1e2 equals 100,
// and a zero with a huge exponent equals 0.
TEST(Numbers, Compare) {
  EXPECT_EQ(compareFloats("10", "9"), 1);
  EXPECT_EQ(compareFloats("1", "1.0"), 0);
  EXPECT_EQ(compareFloats("1e2", "100"), 0);
  EXPECT_EQ(compareFloats("-1", "1e-400"), -1);
  EXPECT_EQ(compareFloats("1e400", "1e399"), 1);
  EXPECT_EQ(compareFloats("-1e400", "5"), -1);
  EXPECT_EQ(compareFloats("0.000e500", "0"), 0);
  EXPECT_EQ(compareFloats("12345678901234567890123", "12345678901234567890124"), -1);  // one double, two values
  EXPECT_EQ(compareFloats("1.0", "1.00000000000000000001"), -1);
  EXPECT_EQ(compareFloats("+1", "1"), 0);  // no JSON number: as its double
  EXPECT_EQ(compareFloats("1e400", "1.0e400"), 0);
  EXPECT_EQ(compareFloats("2e400", "1.9e400"), 1);
  EXPECT_TRUE(IsValidNumber("-0.5e+3"));
  EXPECT_FALSE(IsValidNumber("+1"));
  EXPECT_FALSE(IsValidNumber(".5"));
}

TEST(Formatting, GoVerbs) {
  Json v = Parse(R"({"b":[1,"x"],"a":null,"c":true})");
  // Follows Go's map printing: keys sorted, strings without quotes, null as <nil>.
  EXPECT_EQ(Sprintf("%v", v), "map[a:<nil> b:[1 x] c:true]");
  EXPECT_EQ(Sprintf("%T", v), "map[string]interface {}");
  EXPECT_EQ(Sprintf("%T %T %T %T", Float("1"), String("s"), NewArraySlice(), Json()), "json.Number string []interface {} <nil>");
  EXPECT_EQ(Sprintf("%v", Float("1.50")), "1.50");
  EXPECT_EQ(GoTypeName(Bool(true)), "bool");
  EXPECT_EQ(ModelTypeName(String("x")), "json.String");
}

// A reader over a table of records, standing in for the snapshot encoding.
class FakeContent : public objectReader, public std::enable_shared_from_this<FakeContent> {
 public:
  // One stored value. Its offset is its index in recs, and items refer to other records by such
  // offsets or hold a negative code for a constant. In an object, names[i] belongs to items[i], so
  // both lists must have the same length.
  struct Rec {
    int type;
    std::string text;
    std::vector<int64_t> items;       // arrays: element offsets; objects: value offsets
    std::vector<std::string> names;   // objects
  };
  std::vector<Rec> recs;
  int64_t root = 0;

  // Returns the offset of the new record, so children are added before the container that lists
  // them. Adding may move the table and invalidate references obtained from At.
  int64_t Add(Rec r) {
    recs.push_back(std::move(r));
    return static_cast<int64_t>(recs.size() - 1);
  }
  // The index is not checked. Negative offsets must be dealt with before they get here; in
  // MakeFake -1, -2 and -3 read back as null, false and true.
  const Rec& At(int64_t off) const { return recs[static_cast<size_t>(off)]; }

  // Array reader for one record. Element reads go back to the shared table, and the shared pointer
  // keeps that table alive for as long as a view exists.
  class View : public arrayReader {
   public:
    View(std::shared_ptr<const FakeContent> c, int64_t off) : c_(std::move(c)), off_(off) {}
    Result<std::shared_ptr<const arrayReader>> ReadArray(int64_t o) const override { return c_->ReadArray(o); }
    Result<std::string> ReadBytes(int64_t o) const override { return c_->ReadBytes(o); }
    Result<double> ReadFloat(int64_t o) const override { return c_->ReadFloat(o); }
    Result<std::shared_ptr<const objectReader>> ReadObject(int64_t o) const override { return c_->ReadObject(o); }
    Result<std::string> ReadString(int64_t o) const override { return c_->ReadString(o); }
    Result<int> ReadType(int64_t o) const override { return c_->ReadType(o); }
    Result<int64_t> ReadVarInt(int64_t o) const override { return c_->ReadVarInt(o); }
    // Writes nothing and reports success, so the marshalled texts expected below have to come from
    // reading the elements one by one.
    Error WriteTo(ByteSink&, int64_t*) const override { return Error(); }
    Result<int64_t> ArrayLen() const override { return static_cast<int64_t>(c_->At(off_).items.size()); }
    // The index is used unchecked; the range errors that the tests expect are raised by Array
    // before it asks for an offset.
    Result<int64_t> ArrayValueOffset(int64_t i) const override { return c_->At(off_).items[static_cast<size_t>(i)]; }

   private:
    std::shared_ptr<const FakeContent> c_;
    int64_t off_;
  };

  class ObjView : public objectReader {
   public:
    ObjView(std::shared_ptr<const FakeContent> c, int64_t off) : c_(std::move(c)), off_(off) {}
    Result<std::shared_ptr<const arrayReader>> ReadArray(int64_t o) const override { return c_->ReadArray(o); }
    Result<std::string> ReadBytes(int64_t o) const override { return c_->ReadBytes(o); }
    Result<double> ReadFloat(int64_t o) const override { return c_->ReadFloat(o); }
    Result<std::shared_ptr<const objectReader>> ReadObject(int64_t o) const override { return c_->ReadObject(o); }
    Result<std::string> ReadString(int64_t o) const override { return c_->ReadString(o); }
    Result<int> ReadType(int64_t o) const override { return c_->ReadType(o); }
    Result<int64_t> ReadVarInt(int64_t o) const override { return c_->ReadVarInt(o); }
    Error WriteTo(ByteSink&, int64_t*) const override { return Error(); }
    int64_t ObjectLen() const override { return static_cast<int64_t>(rec().names.size()); }
    Result<std::vector<std::string>> ObjectNames() const override { return rec().names; }
    Result<std::optional<int64_t>> ObjectNameOffset(std::string_view) const override { return std::optional<int64_t>(); }
    // Scans the names in order. A missing name is an empty optional, not an error, which keeps "no
    // such member" apart from damaged data.
    Result<std::optional<int64_t>> ObjectValueOffset(std::string_view name) const override {
      for (size_t i = 0; i < rec().names.size(); i++) {
        if (rec().names[i] == name) return std::optional<int64_t>(rec().items[i]);
      }
      return std::optional<int64_t>();
    }
    Result<ObjectOffsets> objectNameOffsetsValueOffsets() const override { return objectNameValueOffsets(); }
    Result<ObjectOffsets> objectNameValueOffsets() const override {
      ObjectOffsets o;
      o.names = rec().names;
      o.valueOffsets = rec().items;
      return o;
    }

   private:
    // Looks the record up on each call instead of keeping a reference, since a later Add may move
    // the records.
    const Rec& rec() const { return c_->At(off_); }
    std::shared_ptr<const FakeContent> c_;
    int64_t off_;
  };

  Result<std::shared_ptr<const arrayReader>> ReadArray(int64_t o) const override {
    // shared_from_this needs the table to be owned by a shared_ptr already, which is why MakeFake
    // creates it with make_shared.
    return std::shared_ptr<const arrayReader>(std::make_shared<View>(shared_from_this(), o));
  }
  Result<std::string> ReadBytes(int64_t o) const override { return At(o).text; }
  Result<double> ReadFloat(int64_t) const override { return 0.0; }
  Result<std::shared_ptr<const objectReader>> ReadObject(int64_t o) const override {
    return std::shared_ptr<const objectReader>(std::make_shared<ObjView>(shared_from_this(), o));
  }
  Result<std::string> ReadString(int64_t o) const override {
    // Type 99 marks a damaged string: ReadType reports it as a string, and the failure appears
    // only when its text is read.
    if (At(o).type == 99) return Error::New("string not read: EOF");
    return At(o).text;
  }
  Result<int> ReadType(int64_t o) const override { return At(o).type == 99 ? kRecString : At(o).type; }
  Result<int64_t> ReadVarInt(int64_t o) const override { return std::stoll(At(o).text); }
  Error WriteTo(ByteSink&, int64_t*) const override { return Error(); }
  // The table is an objectReader only so that it can serve offsets; its own object methods answer
  // as an empty object, and the real members are reached through ObjView.
  int64_t ObjectLen() const override { return 0; }
  Result<std::vector<std::string>> ObjectNames() const override { return std::vector<std::string>(); }
  Result<std::optional<int64_t>> ObjectNameOffset(std::string_view) const override { return std::optional<int64_t>(); }
  Result<std::optional<int64_t>> ObjectValueOffset(std::string_view) const override { return std::optional<int64_t>(); }
  Result<ObjectOffsets> objectNameOffsetsValueOffsets() const override { return ObjectOffsets(); }
  Result<ObjectOffsets> objectNameValueOffsets() const override { return ObjectOffsets(); }
};

// Builds the table bottom-up, since a container needs the offsets of its children. The text record
// s is used twice, in arr and as the member str. The root's names are listed in sorted order
// because ObjView returns them as stored.
std::shared_ptr<FakeContent> MakeFake() {
  auto c = std::make_shared<FakeContent>();
  int64_t s = c->Add({kRecString, "text", {}, {}});
  int64_t n = c->Add({kRecNumber, "1.50", {}, {}});
  int64_t i = c->Add({kRecStringInt, "-7", {}, {}});
  int64_t b = c->Add({kRecBlob, "raw", {}, {}});
  int64_t arr = c->Add({kRecArray, "", {n, s, -1, -2, -3}, {}});
  int64_t inner = c->Add({kRecObject, "", {i}, {"k"}});
  c->root = c->Add({kRecObject, "", {arr, b, inner, s}, {"arr", "blob", "obj", "str"}});
  return c;
}

TEST(BinaryViews, ReadLikeInMemory) {
  auto c = MakeFake();
  Object o = NewObjectBinary(*c->ReadObject(c->root));
  EXPECT_TRUE(o.IsBinary());
  EXPECT_EQ(o.Len(), 4);
  // The integer-coded record -7 is a string in a compact form, so it is written with quotes, while
  // the number 1.50 keeps its text.
  EXPECT_EQ(o.MarshalJSON(), R"({"arr":[1.50,"text",null,false,true],"blob":raw,"obj":{"k":"-7"},"str":"text"})");
  EXPECT_EQ(o.String(), R"({"arr":[1.50,"text",null,false,true],"blob":<3 bytes of binary>,"obj":{"k":"-7"},"str":"text"})");
  EXPECT_FALSE(o.Value("blob"));
  EXPECT_TRUE(o.valueImpl("blob").IsBlob());
  EXPECT_EQ(o.JSON().MarshalJSON(), R"({"arr":[1.50,"text",null,false,true],"obj":{"k":"-7"},"str":"text"})");
  EXPECT_EQ(o.Extract("/obj/k")->Text(), "-7");
  EXPECT_EQ(o.Extract("/arr/0")->Text(), "1.50");

  Array a = o.Value("arr").AsArray();
  EXPECT_TRUE(a.IsBinary());
  Array s = a.Slice(1, 3);
  EXPECT_EQ(s.Len(), 2);
  EXPECT_EQ(s.Value(0).Text(), "text");
  // A slice has its own bounds: index 2 exists in the array behind it but not in the two-element
  // slice.
  EXPECT_DEATH(s.Value(2), "json: index out of range");
  EXPECT_DEATH(a.Slice(3, 6), "out of range");
  // Views are read-only, so attempts to change one are fatal. Clone gives an object that can be
  // changed.
  EXPECT_DEATH(a.Append(Null()), "json: unsupported append");
  EXPECT_DEATH(o.Set("x", Null()), "json: unsupported set");
  EXPECT_DEATH(o.Remove("x"), "json: unsupported remove");

  // Clone(false) gives a changeable object whose nested values stay views.
  Object shallow = o.Clone(false);
  EXPECT_FALSE(shallow.IsBinary());
  EXPECT_TRUE(shallow.Value("arr").AsArray().IsBinary());
  shallow.Set("new", Null());
  EXPECT_EQ(shallow.Len(), 5);
  Object deep = o.Clone(true);
  EXPECT_FALSE(deep.Value("arr").AsArray().IsBinary());
  EXPECT_EQ(deep.MarshalJSON(), o.MarshalJSON());
}

// A patch copies only the views on its path; everything else stays a view.
TEST(BinaryViews, PatchesCopyOnlyThePath) {
  auto c = MakeFake();
  Object o = NewObjectBinary(*c->ReadObject(c->root));
  // Taken before patching, to prove later that the source object is unchanged.
  std::string before = o.MarshalJSON();
  Patch p;
  ASSERT_FALSE(p.UnmarshalJSON(R"([{"op":"replace","path":"/arr/0","value":2},{"op":"add","path":"/arr/-","value":"end"}])"));
  bool changed = false;
  auto out = p.ApplyTo(o, &changed);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_TRUE(changed);
  EXPECT_EQ(out->MarshalJSON(), R"({"arr":[2,"text",null,false,true,"end"],"blob":raw,"obj":{"k":"-7"},"str":"text"})");
  EXPECT_EQ(o.MarshalJSON(), before);
  Object res = out->AsObject();
  EXPECT_FALSE(res.IsBinary());
  EXPECT_FALSE(res.Value("arr").AsArray().IsBinary());
  // obj is not on the path of either operation, so it is still a view, whereas the root and arr
  // had to be copied to take the change.
  EXPECT_TRUE(res.Value("obj").AsObject().IsBinary());
  EXPECT_TRUE(res.valueImpl("blob").IsBlob());

  // An equal value changes nothing: the view itself comes back.
  Patch same;
  // The number test compares by value, so 1.5 matches the stored 1.50, and the add writes a string
  // equal to the one already there.
  ASSERT_FALSE(same.UnmarshalJSON(R"([{"op":"add","path":"/obj/k","value":"-7"},{"op":"test","path":"/arr/0","value":1.5}])"));
  auto kept = same.ApplyTo(o, &changed);
  ASSERT_TRUE(kept.ok()) << kept.error().Message();
  EXPECT_FALSE(changed);
  EXPECT_TRUE(kept->SameAs(o));
}

TEST(BinaryViews, DamagedDataIsCaught) {
  auto c = MakeFake();
  int64_t broken = c->Add({99, "", {}, {}});
  int64_t arr = c->Add({kRecArray, "", {broken}, {}});
  Array a = NewArrayBinary(*c->ReadArray(arr));
  // Building the array does not look at its elements, so the damage surfaces only on Value(0), and
  // CatchCorruption turns it into an Error that carries the reader's message.
  Error e = CatchCorruption([&] { a.Value(0); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "json: corrupted binary: string not read: EOF");
  int64_t badType = c->Add({42, "", {}, {}});
  // Adds records after the first array was built, which works because views hold offsets. -4 is
  // one past the constant codes and gets a different message from the unknown type 42.
  int64_t arr2 = c->Add({kRecArray, "", {badType, -4}, {}});
  Array b = NewArrayBinary(*c->ReadArray(arr2));
  EXPECT_EQ(CatchCorruption([&] { b.Value(0); }).Message(), "json: corrupted binary");
  EXPECT_EQ(CatchCorruption([&] { b.Value(1); }).Message(), "json: corrupted file");
}

TEST(Sharing, SubtreesOutliveTheirDocument) {
  // Holds one subtree per document. The text, the decoder and the document itself are gone at the
  // end of each round, so a kept value must own or share what it needs.
  std::vector<Json> kept;
  for (int i = 0; i < 50; i++) {
    // Large enough to be read into arena chunks.
    std::string text = Sprintf(R"({"long member name number %d":["a string longer than fourteen bytes %d", {"n":123456789012345678}],"pad":[)", i, i);
    for (int k = 0; k < 2000; k++) text += Sprintf(R"(%s"padding text number %d")", k ? "," : "", k);
    text += "]}";
    Decoder d(text);
    Json doc = *d.Decode();
    // Index 0 is the member whose name starts with "long", as it sorts before "pad"; the large
    // padding array is not kept.
    kept.push_back(doc.AsObject().Iterate(0));
  }
  // Copies on several threads at once keep the counts right.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    // The threads only copy from kept and must not change it. Together they make 4 * 2000 * 50 =
    // 400,000 copies, whose creation and destruction race on the same reference counts.
    threads.emplace_back([&] {
      for (int r = 0; r < 2000; r++) {
        std::vector<Json> copies(kept.begin(), kept.end());
        (void)copies;
      }
    });
  }
  // Joining comes before the final check, and a thread destroyed while still joinable would end
  // the process.
  for (auto& t : threads) t.join();
  for (int i = 0; i < 50; i++) {
    EXPECT_EQ(kept[i].MarshalJSON(), Sprintf(R"(["a string longer than fourteen bytes %d",{"n":123456789012345678}])", i));
  }
}

}  // namespace
}  // namespace tarqo::json

namespace tarqo::json {
namespace {

TEST(Writer, Indent) {
  // Space around the input is dropped and empty containers stay on one line. Brackets, commas and
  // colons inside a string are text, so "x:,[y" causes no break.
  EXPECT_EQ(Indent(R"( {"a":[1,{"b":"x:,[y"}],"c":{},"d":[]})", "", "  "),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": \"x:,[y\"\n    }\n  ],\n  \"c\": {},\n  \"d\": []\n}");
  // The prefix starts each line except the first, and the indent follows it once per nesting
  // level.
  EXPECT_EQ(Indent("[1,2]", ">", "\t"), "[\n>\t1,\n>\t2\n>]");
  // An escaped quote must not end the string, or the rest would be taken for structure.
  EXPECT_EQ(Indent(R"("a\"b")", "", " "), R"("a\"b")");
  EXPECT_EQ(Indent("7", "", " "), "7");
}

}  // namespace
}  // namespace tarqo::json
