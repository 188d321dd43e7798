#include "apis/meta/v2/meta.h"

#include <gtest/gtest.h>

#include "apis/testing/golden.h"

namespace tarqo::apis::meta::v2 {
namespace {

using testing::ExpectGolden;

struct TestPrincipal : Principal {
  TestPrincipal(std::string n, std::string u) : name(std::move(n)), user(std::move(u)) {}
  std::string Name() const override { return name; }
  std::string Tenant() const override { return "tenant"; }
  std::string User() const override { return user; }
  std::string name, user;
};

Time At(const char* text) { return *Time::Parse(Time::RFC3339, text); }

TEST(ObjectMeta, Golden) {
  ExpectGolden(ObjectMeta{}, "object_meta_zero");
  ObjectMeta m{"alice", "cli", At("2024-01-02T03:04:05.678+01:00"), "bob", "ui", At("2024-02-03T04:05:06Z")};
  ExpectGolden(m, "object_meta_filled");
}

TEST(ObjectMeta, AsMapHoldsTheSetFieldsOnly) {
  EXPECT_TRUE(ObjectMeta{}.AsMap().empty());
  ObjectMeta m;
  m.CreatedBy = "alice";
  m.LastModifiedAt = At("2024-02-03T04:05:06Z");
  ValueMap got = m.AsMap();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::any_cast<std::string>(got.at("created_by")), "alice");
  // Times stay times.
  EXPECT_EQ(std::any_cast<Time>(got.at("last_modified_at")), At("2024-02-03T04:05:06Z"));
}

TEST(ObjectMeta, Update) {
  Time t1 = At("2024-01-01T00:00:00Z");
  Time t2 = At("2024-01-02T00:00:00Z");

  // No principal: both times set, the texts stay empty.
  ObjectMeta none = ObjectMeta{}.Update(nullptr, t1);
  EXPECT_EQ(none, (ObjectMeta{"", "", t1, "", "", t1}));

  // A user acting through a channel of another name.
  TestPrincipal alice("cli", "alice");
  ObjectMeta created = ObjectMeta{}.Update(&alice, t1);
  EXPECT_EQ(created, (ObjectMeta{"alice", "cli", t1, "alice", "cli", t1}));

  // A second user: the created pair stays, the last-modified fields name the
  // latest change. The name equal to the user gives no channel.
  TestPrincipal bob("bob", "bob");
  ObjectMeta changed = created.Update(&bob, t2);
  EXPECT_EQ(changed, (ObjectMeta{"alice", "cli", t1, "bob", "", t2}));
  EXPECT_EQ(created.LastModifiedBy, "alice");  // the receiver is unchanged

  // Without a principal only the times move.
  EXPECT_EQ(changed.Update(nullptr, t1), (ObjectMeta{"alice", "cli", t1, "bob", "", t1}));
}

}  // namespace
}  // namespace tarqo::apis::meta::v2
