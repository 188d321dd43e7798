/*
 * Exercises the CSV reader, decoder and encoder by comparing their results, error messages
 * included, with expected text. The reader is replayed step by step against a JSON file of
 * recorded cases. Decoding and encoding run through Parser by way of two small helpers, which fold
 * success and failure into one string, so that a single comparison covers both. Decoded rows are
 * looked at as JSON text or as a list of structs, and the encoder is given JSON values as well as
 * structs.
 */
#include "utils/parser/csv.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "utils/ferrors/ferrors.h"
#include "utils/io.h"
#include "utils/parser/json_format.h"

namespace tarqo::parser::csv {
namespace {

namespace tj = tarqo::json;

// The path is relative to the working directory. A file that cannot be opened gives an empty
// string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Decodes the first UTF-8 character of `s`: the lead byte gives the width and its top bits, and
// each further byte adds six. For C3 A9 the width is 2, r starts at 3, and (3 << 6) | 0x29 gives
// 0xE9. The sequence must be complete, as its length is not checked. Empty text gives 0, which as
// Reader::comment means none.
char32_t DecodeRune(std::string_view s) {
  if (s.empty()) return 0;
  const unsigned char c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return c;
  const size_t w = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
  char32_t r = w == 2 ? (c & 0x1F) : w == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < w; k++) r = (r << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
  return r;
}

// Each input of testdata/csv_reader_golden.json read record by record, as
// Go's encoding/csv reads it.
TEST(Reader, Goldens) {
  auto golden = tj::DecodeText(ReadFile("testdata/csv_reader_golden.json"));
  ASSERT_TRUE(golden.ok());
  tj::Array cases = golden->AsArray();
  for (int64_t i = 0; i < cases.Len(); i++) {
    tj::Object c = cases.Value(i).AsObject();
    const std::string in(c.Value("in").Text());
    BytesSource src(in);
    Reader r(src);
    tj::Object o = c.Value("opts").AsObject();
    // An option missing from the case leaves the reader's default in place. All must be set before
    // the first Read below.
    if (o.Value("comma").IsString()) r.comma = DecodeRune(o.Value("comma").Text());
    if (o.Value("comment").IsString()) r.comment = DecodeRune(o.Value("comment").Text());
    if (o.Value("fields").IsFloat()) r.fieldsPerRecord = std::stoi(std::string(o.Value("fields").Text()));
    r.lazyQuotes = o.Value("lazy").BoolValue();
    r.trimLeadingSpace = o.Value("trim").BoolValue();
    tj::Array steps = c.Value("steps").AsArray();
    for (int64_t k = 0; k < steps.Len(); k++) {
      tj::Object step = steps.Value(k).AsObject();
      std::vector<std::string> rec;
      Error e = r.Read(&rec);
      const std::string want = step.Value("error").IsString() ? std::string(step.Value("error").Text()) : "";
      // A step without an error expects an empty message, so success and failure share this check.
      EXPECT_EQ(e.Message(), want) << "case " << i << " step " << k << ": " << in;
      // Records that come with a syntax error are not used.
      if (!want.empty() && want.find("wrong number of fields") == std::string::npos) continue;
      std::vector<std::string> wantRec;
      tj::Array wr = step.Value("record").AsArray();
      for (int64_t f = 0; wr && f < wr.Len(); f++) wantRec.emplace_back(wr.Value(f).Text());
      EXPECT_EQ(rec, wantRec) << "case " << i << " step " << k << ": " << in;
    }
  }
}

// A source that fails after its data.
class FailingSource : public tj::ByteSource {
 public:
  explicit FailingSource(std::string data) : data_(std::move(data)) {}
  // The first call hands over the data and the next one fails, so the error comes after bytes were
  // delivered. Whatever does not fit into the first buffer is dropped, so the data has to be
  // short.
  Result<size_t> Read(char* buf, size_t n) override {
    if (done_) return Error::New("disk on fire");
    done_ = true;
    const size_t k = std::min(n, data_.size());
    std::copy(data_.begin(), data_.begin() + static_cast<long>(k), buf);
    return k;
  }

 private:
  std::string data_;
  bool done_ = false;
};

// Renders the decoded rows as JSON, which makes the type of a cell visible: 1 is a number, "1" a
// text.
std::string CsvIn(std::string_view input, const decoder::Options& o = {}) {
  Parser p;
  tj::Json out;
  if (Error e = p.Unmarshal(input, &out, o)) return "error: " + e.Message();
  return out.MarshalJSON();
}

// In the column of mixed cells, 0x1p-2 is 1 * 2^-2 = 0.25, and 1e400 is too large for a double and
// so stays text. The blank line before -0 makes no row.
TEST(Decode, Rows) {
  // A field beyond the header is named by its position.
  EXPECT_EQ(CsvIn("a,b\n1,x,true\n"), R"([{"2":true,"a":1,"b":"x"}])");
  // Cells: numbers (Go's float syntax), booleans, texts; "1" and "0" are numbers.
  EXPECT_EQ(CsvIn("n\n1.5\n0x1p-2\n1_000\n1e400\nT\nfalse\n0\nyes\n\n-0\n"),
            R"([{"n":1.5},{"n":0.25},{"n":1000},{"n":"1e400"},{"n":true},{"n":false},{"n":0},{"n":"yes"},{"n":-0}])");
  // With a repeated column name the later cell wins, so `a` is 2. The record is one field short,
  // and `b` is left out instead of being null.
  EXPECT_EQ(CsvIn("a,a,b\n1,2\n"), R"([{"a":2}])");
  EXPECT_EQ(CsvIn("a,b\n1\n"), R"([{"a":1}])");
  EXPECT_EQ(CsvIn("a;b\n1;x\n", {Comma(';')}), R"([{"a":1,"b":"x"}])");
  EXPECT_EQ(CsvIn("# c\na\n# d\nx\n", {Comment('#')}), R"([{"a":"x"}])");
  EXPECT_EQ(CsvIn("a\n\"multi\nline\"\n"), R"([{"a":"multi\nline"}])");
  // A malformed record is a row of the fields read before the fault, and
  // reading goes on.
  EXPECT_EQ(CsvIn("a,b\nx\"y,z\n1,2\n"), R"([{},{"a":1,"b":2}])");
  EXPECT_EQ(CsvIn("a,b\nx,y\"z\n"), R"([{"a":"x"}])");
  // The fault lies in the second field, where x follows the closing quote, so only `a` survives.
  // The next record is merely short and keeps both its fields.
  EXPECT_EQ(CsvIn("a,b,c\n1,\"q\"x,3\n4,5\n"), R"([{"a":1},{"a":4,"b":5}])");
  EXPECT_EQ(CsvIn("a\n\"open\n"), R"([{}])");
}

TEST(Decode, Errors) {
  EXPECT_EQ(CsvIn(""), "error: csv: decode error: read headers: EOF");
  // NaN and -Inf parse as numbers, but JSON cannot hold them. The rows pass through JSON on their
  // way to the target, so one such cell fails the whole decoding.
  EXPECT_EQ(CsvIn("n\nNaN\n"), "error: csv: decode error: conversion error: encode failed: json: unsupported value: NaN");
  EXPECT_EQ(CsvIn("n\n-Inf\n"),
            "error: csv: decode error: conversion error: encode failed: json: unsupported value: -Inf");
  // The count applies to the header too. A wrong count there is an error, while in a later record
  // it still gives a row.
  EXPECT_EQ(CsvIn("a,b\n1,2\n", {FieldsPerRecord(3)}),
            "error: csv: decode error: read headers: record on line 1: wrong number of fields");

  // A failing input ends the decoding.
  FailingSource src("a,b\n1,2\n3,");
  Parser p;
  tj::Json out;
  Error e = p.Decode(src, &out);
  EXPECT_EQ(e.Message(), "csv: decode error: read record: disk on fire");
}

struct Row {
  std::string Name;
  int64_t Count = 0;
  bool Active = false;
};
// Ties the lower-case column names to the members; the encoder test below gets its header from the
// same names.
TARQO_JSON_FIELDS(Row, {"name", &T::Name}, {"count", &T::Count}, {"active", &T::Active});

TEST(Decode, IntoRecords) {
  Parser p;
  std::vector<Row> rows;
  // The column `extra` has no member in Row and is ignored unless DisallowUnknownFields is given,
  // as at the end of this test.
  ASSERT_FALSE(p.Unmarshal("name,count,active,extra\nweb,3,true,x\ndb,0,f,y\n", &rows));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Name, "web");
  EXPECT_EQ(rows[0].Count, 3);
  EXPECT_TRUE(rows[0].Active);
  EXPECT_EQ(rows[1].Name, "db");
  EXPECT_FALSE(rows[1].Active);

  // Only a header: no rows, decoded as null, which empties a list and
  // leaves a record alone.
  std::vector<Row> list = {Row{"old", 1, true}};
  ASSERT_FALSE(p.Unmarshal("name,count\n", &list));
  EXPECT_TRUE(list.empty());
  Row kept{"keep", 1, true};
  ASSERT_FALSE(p.Unmarshal("name,count\n", &kept));
  EXPECT_EQ(kept.Name, "keep");

  // Options reach the JSON decoding that fills the target.
  Error e = p.Unmarshal("name,size\nweb,3\n", &rows, {json::DisallowUnknownFields()});
  EXPECT_EQ(e.Message(), "csv: decode error: conversion error: decode failed: json: unknown field \"size\"");
}

std::string CsvOut(const Value& v, const encoder::Options& o = {}) {
  Parser p;
  std::string out;
  if (Error e = p.Marshal(v, &out, o)) return "error: " + e.Message();
  return out;
}

TEST(Encode, Records) {
  // The second value carries its own quotes and is unquoted before writing, so it comes out as a
  // bare q. Text with quotes only inside it, as in the next case, keeps them, doubled by the CSV
  // quoting.
  auto v = tj::DecodeText(R"([{"n":1000000,"s":"\"q\""}])");
  EXPECT_EQ(CsvOut(*v, {SortColumns(true)}), "n,s\n1e+06,q\n");
  auto rows = tj::DecodeText(
      R"([{"b":"x,y","a":0.5},{"c":"he said \"hi\"","a":null,"d":true},{"a":" lead","e":[1,"two",{"k":2}]},{"e":"line\nbreak"}])");
  // A null and an absent key both give an empty cell. Lists and objects are written in Go's print
  // style, and columns are sorted to make the header predictable.
  EXPECT_EQ(CsvOut(*rows, {SortColumns(true)}),
            "a,b,c,d,e\n"
            "0.5,\"x,y\",,,\n"
            ",,\"he said \"\"hi\"\"\",true,\n"
            "\" lead\",,,,[1 two map[k:2]]\n"
            ",,,,\"line\nbreak\"\n");
  // The first 23 bytes are the header (9 + 2) and the first record (10 + 2). With ; as the
  // delimiter, x,y needs no quotes.
  EXPECT_EQ(CsvOut(*rows, {SortColumns(true), UseCRLF(), SetComma(';')}).substr(0, 23),
            "a;b;c;d;e\r\n0.5;x,y;;;\r\n");
  std::vector<Row> records = {{"web", 3, true}};
  EXPECT_EQ(CsvOut(records, {SortColumns(true)}), "active,count,name\ntrue,3,web\n");
  // A row of one empty cell is no empty line.
  EXPECT_EQ(CsvOut(*tj::DecodeText(R"([{"a":""},{"a":1}])")), "a\n\"\"\n1\n");
  // Nothing to write but the (empty) header.
  EXPECT_EQ(CsvOut(tj::Null()), "\n");
}

TEST(Encode, Errors) {
  EXPECT_EQ(CsvOut(tj::NewObject({{"a", tj::Float(1)}})),
            "error: csv: encode error: conversion error: decode failed: json: cannot unmarshal object into Go value "
            "of type []map[string]interface {}");
  EXPECT_EQ(CsvOut(tj::NewArraySlice({tj::String("x")})),
            "error: csv: encode error: conversion error: decode failed: json: cannot unmarshal string into Go value "
            "of type map[string]interface {}");
  // The text starts and ends with a quote, so it is unquoted, and \q is no valid escape.
  EXPECT_EQ(CsvOut(tj::NewArraySlice({tj::NewObject({{"a", tj::String("\"bad\\q\"")}})})),
            "error: csv: encode error: unquoting error: invalid syntax");
}

}  // namespace
}  // namespace tarqo::parser::csv
