#include <gtest/gtest.h>

#include "utils/types/bytesize.h"
#include "utils/types/convert.h"

#include <cmath>

#include "json/number.h"

namespace tarqo::utils::types {
namespace {

TEST(ParseByteSizeMB, Table) {
  struct Case {
    const char* in;
    uint64_t want;
    const char* err;
  };
  const Case cases[] = {
      {"5", 5242880, nullptr},
      {"5MB", 5242880, nullptr},
      {"5 mb", 5242880, nullptr},
      {"5 ", 5, nullptr},  // no plain number: a byte count without unit
      {"", 0, nullptr},
      {"0", 0, nullptr},
      {"7b", 7, nullptr},
      {"7 Byte", 7, nullptr},
      {"2k", 2048, nullptr},
      {"2KiloBytes", 2048, nullptr},
      {"3g", 3221225472, nullptr},
      {"1 tb", 1099511627776, nullptr},
      {"1PETA", 1125899906842624, nullptr},
      {"1e", 1152921504606846976, nullptr},
      {"15EB", 17293822569102704640u, nullptr},
      {"16EB", 0, "invalid byte size \"16EB\": value out of range"},
      // 2^44 mebibytes no longer fit: refused instead of wrapped.
      {"17592186044415", 18446744073708503040u, nullptr},
      {"17592186044416", 0, "invalid byte size \"17592186044416\": value out of range"},
      {"99999999999999999999", 0, "invalid byte size \"99999999999999999999\": value out of range"},
      {"5Mb", 0, "invalid byte size \"5Mb\": a capital prefix with a lower-case b counts bits, not bytes"},
      {"5mb", 5242880, nullptr},
      {"5MiB", 0, "invalid byte size \"5MiB\": invalid syntax"},
      {"1.5GB", 0, "invalid byte size \"1.5GB\": invalid syntax"},
      {" 5", 0, "invalid byte size \" 5\": invalid syntax"},
      {"-5", 0, "invalid byte size \"-5\": invalid syntax"},
      {"MB", 0, "invalid byte size \"MB\": invalid syntax"},
  };
  for (const Case& c : cases) {
    auto r = ParseByteSizeMB(c.in);
    if (c.err) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Message(), c.err);
    } else {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
  EXPECT_EQ(MustByteSizeMB("1k"), 1024u);
  EXPECT_DEATH(MustByteSizeMB("x"), "panic: invalid byte size");
}

std::string Text(const Result<Value>& r) {
  if (!r.ok()) return "error: " + r.error().Message();
  const Value& v = *r;
  if (IsAbsent(v)) return "nothing";
  if (auto* s = std::get_if<std::string>(&v)) return "string " + *s;
  if (auto* b = std::get_if<bool>(&v)) return *b ? "bool true" : "bool false";
  if (auto* i = std::get_if<int64_t>(&v)) return "int " + std::to_string(*i);
  if (auto* d = std::get_if<double>(&v)) return "float " + json::FormatJSONFloat(*d);
  if (auto* t = std::get_if<Time>(&v)) return "time " + t->UTC().Format(Time::RFC3339Nano);
  return "json";
}

TEST(ConvertType, Table) {
  struct Case {
    Value in;
    const char* type;
    const char* want;
  };
  const Case cases[] = {
      // Nothing stays nothing whatever the name.
      {Value(), "integer", "nothing"},
      {Value(json::Json()), "date", "nothing"},
      {Value(), "Integer", "nothing"},
      {Value(std::string("42")), "Integer", "error: invalid type name Integer"},
      {Value(std::string("42")), "number", "error: invalid type name number"},

      {Value(std::string("abc")), "string", "string abc"},
      {Value(std::string("abc")), "", "string abc"},
      {Value(json::String("x y")), "string", "string x y"},
      {Value(json::Float("1.50")), "string", "string 1.50"},
      {Value(json::Bool(true)), "string", "string true"},
      {Value(json::Null()), "string", "string null"},
      {Value(json::NewObject({{"a", json::String("x")}, {"b", json::Float(1)}})), "string", "string {\"a\":\"x\",\"b\":1}"},
      {Value(int64_t{42}), "string", "string 42"},
      {Value(1.5), "string", "string 1.5"},
      {Value(1e21), "string", "string 1e+21"},
      {Value(true), "string", "string true"},
      {Value(std::nan("")), "string", "error: json: unsupported value: NaN"},

      {Value(true), "boolean", "bool true"},
      {Value(json::Bool(false)), "boolean", "bool false"},
      {Value(std::string("T")), "boolean", "bool true"},
      {Value(std::string("False")), "boolean", "bool false"},
      {Value(std::string("yes")), "boolean", "error: value is not a boolean"},
      {Value(int64_t{1}), "boolean", "error: value is not a boolean"},
      {Value(json::Null()), "boolean", "error: value is not a boolean"},

      {Value(std::string("42")), "integer", "int 42"},
      {Value(std::string("-9223372036854775808")), "integer", "int -9223372036854775808"},
      {Value(json::Float("42")), "integer", "int 42"},
      {Value(int64_t{42}), "integer", "error: value is not an integer"},
      {Value(42.0), "integer", "error: value is not an integer"},
      {Value(std::string("1.0")), "integer", "error: value is not an integer"},
      {Value(std::string("9223372036854775808")), "integer", "error: value is not an integer"},
      {Value(json::String("42")), "integer", "error: value is not an integer"},

      {Value(std::string("1.5")), "float", "float 1.5"},
      {Value(json::Float("1e3")), "float", "float 1000"},
      {Value(std::string("0x1p-2")), "float", "float 0.25"},
      {Value(1.5), "float", "error: value is not a float"},
      {Value(std::string("x")), "float", "error: value is not a float"},

      {Value(std::string("2021-03-04")), "date", "time 2021-03-04T00:00:00Z"},
      {Value(std::string("1500000000")), "date", "time 2017-07-14T02:40:00Z"},
      {Value(json::Float("1500000000")), "date", "time 2017-07-14T02:40:00Z"},
      {Value(std::string("2021-03-04T05:06:07.5+02:00")), "date", "time 2021-03-04T03:06:07.5Z"},
      {Value(json::String("2021-03-04T05:06:07")), "date", "time 2021-03-04T05:06:07Z"},
      {Value(std::string("Thu, 04 Mar 2021 05:06:07 -0100")), "date", "time 2021-03-04T06:06:07Z"},
      {Value(std::string("Thu Mar  4 05:06:07 2021")), "date", "time 2021-03-04T05:06:07Z"},
      {Value(std::string("04 Mar 21 05:06 +0000")), "date", "time 2021-03-04T05:06:00Z"},
      {Value(std::string("March 4")), "date", "error: value is not a date"},
      {Value(int64_t{1500000000}), "date", "error: value is not a date"},
      {Value(Time::DateUTC(2020, 1, 2)), "date", "time 2020-01-02T00:00:00Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(ConvertType(c.in, c.type)), c.want) << c.type;
  }
  // Seconds are read in the local zone; text dates without zone in UTC.
  auto local = ConvertType(Value(std::string("0")), "date");
  ASSERT_TRUE(local.ok());
  EXPECT_TRUE(std::get<Time>(*local).IsLocal());
  auto utc = ConvertType(Value(std::string("2021-03-04")), "date");
  EXPECT_TRUE(std::get<Time>(*utc).IsUTC());
}

}  // namespace
}  // namespace tarqo::utils::types
