/*
 * Checks the JSON form of Value in both directions, the map built from key-value pairs, and the
 * task id the scheduled options store.
 */
#include "services/web/dstore/dstore.h"

#include <gtest/gtest.h>

#include "json/record.h"

namespace tarqo::dstore {
namespace {

TEST(Value, JsonLeavesOutEmptyMembers) {
  EXPECT_EQ(*json::Encode(Value{}), "{}");
  Value v;
  v.Version = 7;
  // The length is given because the first byte is zero and would otherwise end the string. The
  // bytes 00 ff 68 69 encode as "AP9oaQ==".
  v.BlobValue = std::string("\x00\xffhi", 4);
  v.VectorValue = {2, -1};
  v.Timestamp = Time::DateUTC(2024, 5, 6, 7, 8, 9, 0);
  std::string text = *json::Encode(v);
  EXPECT_EQ(text, R"({"version":7,"blob_value":"AP9oaQ==","vector_value":[2,-1],"timestamp":"2024-05-06T07:08:09Z"})");
  Value back;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the text was read.
  ASSERT_FALSE(json::Unmarshal(text, &back));
  EXPECT_EQ(back.BlobValue, v.BlobValue);
  EXPECT_EQ(back.VectorValue, v.VectorValue);
  // Five characters cannot form complete base64 groups, so decoding fails.
  EXPECT_FALSE(json::Unmarshal(R"({"blob_value":"AP9oa"})", &back).ok());
}

TEST(AsMap, TheLaterOfTwoPairsUnderOneKeyStays) {
  EXPECT_EQ(AsMap({}).Len(), 0);
  Value first, second;
  first.Version = 1;
  second.Version = 2;
  // Three pairs give two entries; the second "a/b" replaces the first, although another key lies
  // between them.
  auto m = AsMap({{fs::NewPath("a/b"), first}, {fs::NewPath("a"), first}, {fs::NewPath("a/b"), second}});
  EXPECT_EQ(m.Len(), 2);
  EXPECT_EQ(m.Get(fs::NewPath("a/b"))->Version, 2u);
}

TEST(ScheduledOptions, NameTheTaskBeforeItsFirstAt) {
  struct Case {
    std::string id, want;
  };
  for (const Case& c : std::vector<Case>{{"t1", "t1"}, {"t1@node@2", "t1"}, {"@x", ""}, {"", ""}}) {
    IncrementParams inc;
    IncrementScheduled(c.id)(inc);
    EXPECT_EQ(inc.ScheduledTask, c.want) << c.id;
    DeleteParams del;
    DeleteScheduled(c.id)(del);
    EXPECT_EQ(del.ScheduledTask, c.want) << c.id;
  }
}

}  // namespace
}  // namespace tarqo::dstore
