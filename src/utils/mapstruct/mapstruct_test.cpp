/*
 * Runs DecodeInto against one record, Meta, whose members cover texts, numbers, a flag, times, a
 * raw document, a list and a nested record. The C++ type of the input picks the route: byte
 * vectors are parsed as JSON text, json values go to the codec as they stand, and maps take the
 * generic route, where a number may fill a time. A returned Error tests true on failure, so
 * EXPECT_FALSE around a call means that it succeeded.
 */
#include "utils/mapstruct/mapstruct.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

namespace tarqo::mapstruct {
namespace {

using Map = std::map<std::string, std::any, std::less<>>;

struct Owner {
  std::string Name;
};
TARQO_JSON_FIELDS(Owner, {"name", &T::Name});

struct Meta {
  Time Created;
  std::optional<Time> Updated;
  std::string Title;
  int64_t Count = 0;
  double Ratio = 0;
  bool Flag = false;
  json::Json Extra;
  std::vector<std::string> Tags;
  Owner By;
};
TARQO_JSON_FIELDS(Meta, {"created", &T::Created}, {"updated", &T::Updated, json::OmitEmpty}, {"title", &T::Title},
                  {"count", &T::Count}, {"ratio", &T::Ratio}, {"flag", &T::Flag}, {"extra", &T::Extra},
                  {"tags", &T::Tags}, {"by", &T::By});

TEST(DecodeInto, Nothing) {
  Meta m;
  // Set beforehand, so that a decode which reset the record would show.
  m.Title = "kept";
  EXPECT_FALSE(DecodeInto(std::any(), &m));
  EXPECT_EQ(m.Title, "kept");
}

TEST(DecodeInto, MapByJsonNames) {
  Meta m;
  // The field list has "title" and "count" in lower case, so "Title" and "COUNT" can only match
  // through the comparison without regard to case.
  Map src = {{"Title", std::string("t")},
             {"COUNT", int64_t{12}},
             {"ratio", 0.5},
             {"flag", true},
             {"extra", Map{{"n", uint64_t{18446744073709551615u}}}},
             {"tags", std::vector<std::any>{std::string("a"), std::string("b")}},
             {"by", Map{{"name", std::string("me")}}},
             {"unknown", std::string("ignored")}};
  ASSERT_FALSE(DecodeInto(src, &m));
  EXPECT_EQ(m.Title, "t");
  EXPECT_EQ(m.Count, 12);
  EXPECT_EQ(m.Ratio, 0.5);
  EXPECT_TRUE(m.Flag);
  // 2^64 - 1 fits neither int64_t nor, exactly, a double; the digits survive only if the number is
  // never converted to one of them.
  EXPECT_EQ(m.Extra.MarshalJSON(), R"({"n":18446744073709551615})");
  EXPECT_EQ(m.Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m.By.Name, "me");
}

TEST(DecodeInto, Times) {
  Meta m;
  ASSERT_FALSE(DecodeInto(Map{{"created", std::string("2021-03-04T05:06:07.5Z")}}, &m));
  EXPECT_EQ(m.Created, Time::DateUTC(2021, 3, 4, 5, 6, 7, 500000000));

  // Numbers count milliseconds; the time is shown in the local zone.
  ASSERT_FALSE(DecodeInto(Map{{"created", int64_t{1500}}, {"updated", 2500.9}}, &m));
  EXPECT_EQ(m.Created.UnixMilli(), 1500);
  EXPECT_TRUE(m.Created.IsLocal());
  ASSERT_TRUE(m.Updated.has_value());
  // The fraction is cut, not rounded: 2500.9 gives 2500.
  EXPECT_EQ(m.Updated->UnixMilli(), 2500);

  Time t = Time::DateUTC(2020, 1, 2, 3, 4, 5, 6);
  ASSERT_FALSE(DecodeInto(Map{{"created", t}}, &m));
  EXPECT_EQ(m.Created, t);

  Error e = DecodeInto(Map{{"created", std::string("yesterday")}}, &m);
  // The layout is Go's reference time, and parsing stops at its first element, the year "2006".
  EXPECT_EQ(e.Message(), R"(parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse "yesterday" as "2006")");
}

TEST(DecodeInto, BytesAndDocuments) {
  Meta m;
  std::string text = R"({"title":"from bytes","count":3})";
  // The vector type matters: a std::string counts as a text value, not as JSON to parse, and fails
  // for a record as Mismatches shows.
  ASSERT_FALSE(DecodeInto(std::vector<uint8_t>(text.begin(), text.end()), &m));
  EXPECT_EQ(m.Title, "from bytes");
  EXPECT_EQ(m.Count, 3);

  auto doc = json::DecodeText(R"({"title":"doc","created":"2021-01-01T00:00:00Z"})");
  ASSERT_TRUE(doc.ok());
  ASSERT_FALSE(DecodeInto(*doc, &m));
  EXPECT_EQ(m.Title, "doc");
  // A document is read as JSON: a number is no time there.
  auto bad = json::DecodeText(R"({"created":1500})");
  EXPECT_TRUE(DecodeInto(*bad, &m));

  std::string broken = "{";
  EXPECT_TRUE(DecodeInto(std::vector<uint8_t>(broken.begin(), broken.end()), &m));
}

TEST(DecodeInto, Mismatches) {
  Meta m;
  // The message names the field by its JSON name, "count", not by the member Count.
  EXPECT_EQ(DecodeInto(Map{{"count", std::string("x")}}, &m).Message(),
            "json: cannot unmarshal string into Go struct field Meta.count of type int64");
  EXPECT_EQ(DecodeInto(std::string("text"), &m).Message(), "json: cannot unmarshal string into Go value of type Meta");
  // A type outside the kinds that DecodeInto reads: the call fails although "title" is a known
  // field.
  struct Unknown {};
  EXPECT_TRUE(DecodeInto(Map{{"title", Unknown{}}}, &m));
}

}  // namespace
}  // namespace tarqo::mapstruct
