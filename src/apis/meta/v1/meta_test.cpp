/*
 * Checks the JSON and text forms of the error body, including members outside its fixed fields,
 * and the equality and encoding of metadata and status records. Expected JSON is compared as exact
 * text, so key order and left-out keys count as much as values.
 */
#include "apis/meta/v1/meta.h"

#include <gtest/gtest.h>

namespace tarqo::apis::meta::v1 {
namespace {

TEST(ErrorResponse, Marshal) {
  ErrorResponse r;
  r.Code = "c";
  r.Message = "m";
  // The extra members follow the record's own in key order, so a comes before b although it is
  // given second. The extra code clashes with the field: "c" is written and "lost" is dropped.
  r.Extra = json::NewObject({{"b", json::Float(2)}, {"a", json::String("x")}, {"code", json::String("lost")}});
  EXPECT_EQ(*MarshalJSON(r), R"({"code":"c","message":"m","a":"x","b":2})");
  // The extra map given is left as it was.
  EXPECT_EQ(r.Extra.Len(), 3);
  r.Extra = json::Object();
  r.Errors = {"e1"};
  r.SetRequestId("id");
  EXPECT_EQ(*MarshalJSON(r), R"({"request_id":"id","code":"c","message":"m","errors":["e1"]})");
  // Inside other records the same form is used.
  EXPECT_EQ(*json::Encode(r), R"({"request_id":"id","code":"c","message":"m","errors":["e1"]})");
}

TEST(ErrorResponse, Unmarshal) {
  ErrorResponse r;
  // The input has no request_id, so decoding has to leave this earlier value in place.
  r.Header.RequestId = "kept";
  ASSERT_FALSE(UnmarshalJSON(R"({"code":"c","message":"m","errors":["x","y"],"more":{"n":1.0}})", r));
  EXPECT_EQ(r.Code, "c");
  EXPECT_EQ(r.Message, "m");
  EXPECT_EQ(r.Errors, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(r.Header.RequestId, "kept");
  ASSERT_TRUE(r.Extra);
  EXPECT_EQ(r.Extra.MarshalJSON(), R"({"more":{"n":1}})");
  EXPECT_EQ(r.String(), R"(c: m. Request Id: kept. Errors: []string{"x", "y"}. Extra: map[string]interface {}{"more":map[string]interface {}{"n":1}})");

  ErrorResponse plain;
  ASSERT_FALSE(UnmarshalJSON(R"({"code":"c","message":"m"})", plain));
  EXPECT_FALSE(plain.Extra);
  EXPECT_EQ(plain.String(), "c: m");
  // An array cannot fill the record. Only the start of the message is compared, which leaves the
  // wording of the cause free.
  Error e = UnmarshalJSON("[1]", plain);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().rfind("error response unmarshal failed: ", 0), 0u);
}

TEST(ObjectMeta, EqualAndJson) {
  ObjectMeta a, b;
  a.CreatedBy = b.CreatedBy = "u";
  a.CreatedAt = *Time::Parse(Time::RFC3339, "2025-06-02T19:27:53Z");
  // 21:27:53 at +02:00 is 19:27:53 UTC, the same instant as the other time, so equality must not
  // depend on the offset.
  b.CreatedAt = *Time::Parse(Time::RFC3339, "2025-06-02T21:27:53+02:00");
  EXPECT_TRUE(a.Equal(b));
  b.LastModifiedAt = a.CreatedAt;
  EXPECT_FALSE(a.Equal(b));
  EXPECT_EQ(*json::Encode(a), R"({"created_by":"u","created_at":"2025-06-02T19:27:53Z"})");
  EXPECT_EQ(*json::Encode(ObjectMeta()), "{}");
  Status s{"ok", "fine", *Time::Parse(Time::RFC3339Nano, "2025-01-02T03:04:05.5Z")};
  EXPECT_EQ(*json::Encode(s), R"({"code":"ok","message":"fine","timestamp":"2025-01-02T03:04:05.5Z"})");
}

}  // namespace
}  // namespace tarqo::apis::meta::v1
