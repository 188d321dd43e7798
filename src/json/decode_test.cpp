/*
 * Tests the JSON decoder and the validator by their results: the text written back, the start of
 * error messages, and which error marks the end of input. Table tests run whole texts through
 * DecodeText, while the stream tests call one Decoder again and again, so they also pin down the
 * state it holds between values and after a failure. Trickle feeds such a decoder in small reads,
 * so that tokens are cut at read boundaries. The pull tests drive a Decoder through callbacks,
 * where a callback has to consume the value it is handed.
 */
#include "json/decode.h"

#include <gtest/gtest.h>

#include "json/value.h"
#include "utils/ferrors/ferrors.h"

namespace tarqo::json {
namespace {

// Folds a failure into the returned text, so a table row that unexpectedly fails to decode shows
// its message in the comparison.
std::string RoundTrip(std::string_view in) {
  auto v = DecodeText(in);
  if (!v.ok()) return "error: " + v.error().Message();
  return v->MarshalJSON();
}

// The rows hold three rules of the output: members come out in byte order of their names ("B"
// before "z"), the last of two equal names wins (b keeps 3, not 1), and a number keeps its own
// spelling, so 1e400 and -0.0e-0 pass through unrounded. A surrogate without its partner turns
// into U+FFFD, and the character after it is kept.
TEST(Decode, ReadsAndWritesBack) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
      {"1.50", "1.50"},
      {"1e2", "1e2"},
      {"-0.0e-0", "-0.0e-0"},
      {"1e400", "1e400"},
      {" [ 1 , true , false , null , \"x\" , [ ] , { } ] ", R"([1,true,false,null,"x",[],{}])"},
      {R"({"z":{"y":[{"b":1,"a":2}]},"B":0})", R"({"B":0,"z":{"y":[{"a":2,"b":1}]}})"},
      {R"("a\"b\\c\/d\b\f\n\r\t")", R"("a\"b\\c/d\b\f\n\r\t")"},
      {R"("\u00e9\ud83d\ude00")", "\"\u00e9\U0001F600\""},
      {R"("\ud83d")", R"("�")"},
      {R"("\ud83dx")", R"("�x")"},
      {R"("\ud83d\u0041")", R"("�A")"},
      {"\"a very long string that does not fit inline\"", "\"a very long string that does not fit inline\""},
      {R"({"":1,"a":{"":2}})", R"({"":1,"a":{"":2}})"},
      {"[12345678,123456789,1234567,1234567890123456789012345,-9.87654321098765e-123456789]",
       "[12345678,123456789,1234567,1234567890123456789012345,-9.87654321098765e-123456789]"},
      {"[1.12345678e+12345678,0.00000000,0e00000000000]", "[1.12345678e+12345678,0.00000000,0e00000000000]"},
  };
  for (const auto& c : cases) EXPECT_EQ(RoundTrip(c.in), c.out) << c.in;
}

// A malformed number is reported whole, as in "1-2", while a byte that cannot start a value gives
// the message about the value type.
TEST(Decode, RefusesBadInput) {
  struct Case {
    const char* in;
    const char* err;  // prefix of the message
  } cases[] = {
      {"1-2", "json: invalid number \"1-2\""},
      {"1e", "json: invalid number \"1e\""},
      {"01", "json: invalid number \"01\""},
      {"-", "json: invalid number \"-\""},
      {"1.", "json: invalid number \"1.\""},
      {"}", "unexpected value type: 0"},
      {"[1,}", "unexpected value type: 0"},
      {"+1", "unexpected value type: 0"},
      {"[1 2]", "json: invalid character '2' after array element"},
      {"{\"a\" 1}", "json: invalid character '1' after object key"},
      {"{\"a\":1 \"b\"}", "json: invalid character '\"' after object key:value pair"},
      {"{1:2}", "json: invalid character '1' looking for beginning of object key string"},
      {"[1,", "json: unexpected end of JSON input"},
      {"{\"a\":", "json: unexpected end of JSON input"},
      {"\"abc", "json: unexpected end of JSON input"},
      {"tru", "json: unexpected end of JSON input"},
      {"trux", "json: invalid character 'x' in literal true (expecting 'e')"},
      {"\"a\nb\"", "json: invalid character '\\n' in string literal"},
      {"\"\\x\"", "json: invalid character 'x' in string escape code"},
      {"\"\\u12G4\"", "json: invalid character 'G' in \\u hexadecimal character escape"},
      {"1 2", "json: invalid character '2' after top-level value"},
      {"[12345678\xff]", "json: invalid character '\\xff' after array element"},
      {"[123456789012e]", "json: invalid number \"123456789012e\""},
      {"[1.23456789.0]", "json: invalid number \"1.23456789.0\""},
  };
  for (const auto& c : cases) {
    auto v = DecodeText(c.in);
    // Leaves the whole test at the first row that decodes, since the next line needs an error to
    // read.
    ASSERT_FALSE(v.ok()) << c.in;
    EXPECT_EQ(v.error().Message().substr(0, std::string_view(c.err).size()), c.err) << c.in;
  }
}

TEST(Decode, EndOfInput) {
  Decoder empty("");
  auto v = empty.Decode();
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(Is(v.error(), ErrEOF()));
  EXPECT_TRUE(Is(empty.Decode().error(), ErrEOF()));  // sticky

  // Nothing but the end of input closes a bare number, so 42 has to be returned first and the end
  // reported by the following call.
  Decoder num("  42");
  auto n = num.Decode();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->Text(), "42");
  EXPECT_TRUE(Is(num.Decode().error(), ErrEOF()));

  Decoder seq("1 [2] {\"a\":3} x");
  EXPECT_EQ(seq.Decode()->MarshalJSON(), "1");
  EXPECT_EQ(seq.Decode()->MarshalJSON(), "[2]");
  EXPECT_EQ(seq.Decode()->MarshalJSON(), "{\"a\":3}");
  // After x has failed, the next call gives the same error again instead of reading on.
  auto bad = seq.Decode();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "unexpected value type: 0");
  EXPECT_EQ(seq.Decode().error().Message(), "unexpected value type: 0");
}

TEST(Decode, DepthLimit) {
  // Both sides of the limit: kMaxDepth nested arrays decode, one level more is refused.
  std::string ok(kMaxDepth, '[');
  ok += std::string(kMaxDepth, ']');
  EXPECT_TRUE(DecodeText(ok).ok());
  std::string deep(kMaxDepth + 1, '[');
  deep += std::string(kMaxDepth + 1, ']');
  auto v = DecodeText(deep);
  ASSERT_FALSE(v.ok());
  EXPECT_NE(v.error().Message().find("exceeded max depth"), std::string::npos);
}

// A source that hands out a few bytes at a time.
class Trickle : public ByteSource {
 public:
  Trickle(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // The smallest of the caller's room, the step and what is left. With 5 bytes left, step 7 and
    // room for 16 it hands out 5, then 0 on the next call, which the decoder takes as the end of
    // input.
    size_t k = std::min({n, step_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t step_;
  // Never passes data_.size(), which keeps the unsigned subtraction in Read from wrapping.
  size_t pos_ = 0;
};

TEST(Decode, StreamsInSmallPieces) {
  std::string text =
      R"({"name":"a string that is longer than the buffer of the reader","esc":"x\u00e9\n\ud83d\ude00y",)"
      R"("nums":[123456789012345678901234567890,-1.5e-300,0,true,false,null],"nested":{"k":[[],{}]}} 7 "tail")";
  // DecodeText refuses a second value, so the reference text is cut off before the 7.
  auto whole = DecodeText(text.substr(0, text.find(" 7")));
  ASSERT_TRUE(whole.ok());
  // At step 1 the twelve characters of the surrogate pair escape arrive in twelve separate reads.
  for (size_t step : {1, 2, 3, 7, 64}) {
    Trickle src(text, step);
    Decoder d(&src, 16);
    auto v = d.Decode();
    ASSERT_TRUE(v.ok()) << step << ": " << v.error().Message();
    EXPECT_EQ(v->MarshalJSON(), whole->MarshalJSON()) << step;
    EXPECT_EQ(d.Decode()->Text(), "7");
    EXPECT_EQ(d.Decode()->Text(), "tail");
    EXPECT_TRUE(Is(d.Decode().error(), ErrEOF()));
  }
}

TEST(Decode, PullReading) {
  Decoder d(R"({"op":"add","path":null,"value":{"x":[1]},"skip":[1,{"a":2}]})");
  std::vector<std::string> seen;
  Error err = d.UnmarshalObject([&](std::string_view name, Decoder& in) -> Error {
    seen.emplace_back(name);
    if (name == "op" || name == "path") {
      // UnmarshalString gives an empty string for null, which is why "path" is followed by a bare
      // "=" below.
      auto s = in.UnmarshalString();
      if (!s.ok()) return s.error();
      seen.push_back("=" + *s);
      return Error();
    }
    if (name == "value") {
      auto v = in.Decode();
      if (!v.ok()) return v.error();
      seen.push_back("=" + v->MarshalJSON());
      return Error();
    }
    return in.Skip();
  });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(seen, (std::vector<std::string>{"op", "=add", "path", "=", "value", "={\"x\":[1]}", "skip"}));

  Decoder arr("[1,2,3]");
  int count = 0;
  // An Error is true when it holds a failure, so ASSERT_FALSE means the array was read without
  // one.
  ASSERT_FALSE(arr.UnmarshalArray([&](Decoder& in) {
    count++;
    return in.Skip();
  }));
  EXPECT_EQ(count, 3);

  Decoder notString("[1]");
  EXPECT_FALSE(notString.UnmarshalString().ok());

  // null is an object without members; the callback's error stops the
  // reading; a member value left unread is the reader's error.
  Decoder null("null");
  // The callback would fail if it ran, so a false result shows that it did not.
  EXPECT_FALSE(null.UnmarshalObject([&](std::string_view, Decoder&) { return Error::New("called"); }));
  Decoder stop(R"({"a":1,"b":2})");
  int calls = 0;
  Error e = stop.UnmarshalObject([&](std::string_view, Decoder& in) {
    calls++;
    (void)in.Skip();
    return Error::New("stop here");
  });
  EXPECT_EQ(e.Message(), "stop here");
  EXPECT_EQ(calls, 1);
  Decoder unread(R"({"a":1,"b":2})");
  EXPECT_TRUE(unread.UnmarshalObject([](std::string_view, Decoder&) { return Error(); }));
  Decoder notObject("[1]");
  EXPECT_TRUE(notObject.UnmarshalObject([](std::string_view, Decoder& in) { return in.Skip(); }));
}

TEST(ValidateJson, Cases) {
  EXPECT_FALSE(ValidateJson("  {\"a\": [1, 2]}  \n"));
  EXPECT_FALSE(ValidateJson("5"));
  EXPECT_TRUE(ValidateJson(""));
  EXPECT_TRUE(ValidateJson("{"));
  Error e = ValidateJson("1 2");
  ASSERT_TRUE(e);
  // Positions count from 1: the 2 is the third byte. In the next case x is byte 17, and the
  // excerpt around it holds the ten bytes that end with x, from f on.
  EXPECT_EQ(e.Message(),
            "extra characters after JSON end: parsing #3 byte, around ...|1 2|..., whole buffer ...|1 2|...");
  e = ValidateJson("{\"abcdefghij\":1}x");
  EXPECT_EQ(e.Message(),
            "extra characters after JSON end: parsing #17 byte, around ...|fghij\":1}x|..., whole buffer "
            "...|{\"abcdefghij\":1}x|...");
}

}  // namespace
}  // namespace tarqo::json
