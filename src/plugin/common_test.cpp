/*
 * Exercises Common through its public methods: creation, the status drawn from the metrics, the
 * append retries and the sharing of metrics between instances. A ScriptedLog returns prepared
 * errors in order and records what was appended, so the retry test can count calls exactly. Metric
 * groups outlive a single Common, which is why the tests use different ids: a reused id would
 * bring its old counts along.
 */
#include "plugin/common.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/decode.h"
#include "plugin/test_fakes.h"
#include "types/types.h"
#include "utils/time/backoff.h"

namespace tarqo::plugin {
namespace {

using testing::ScriptedLog;

Config Named(const std::string& id, const std::string& category = "test/kind") {
  Config c;
  c.Set("id", json::File(json::String(id)));
  c.Set("category", json::File(json::String(category)));
  return c;
}

// The backoff scale is global, so it is set to 0 to make retries immediate and put back to 1 for
// whatever test runs next.
class CommonTest : public ::testing::Test {
 protected:
  void SetUp() override { time::SetBackoffScale(0); }
  void TearDown() override { time::SetBackoffScale(1); }
};

TEST_F(CommonTest, NewCommon) {
  auto c = Common::NewCommon(Context(), "acme", "https://svc", Named("ds"), nullptr, {});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->Name(), "ds");
  EXPECT_EQ(c->Category(), "test/kind");
  EXPECT_EQ(c->Tenant(), "acme");
  EXPECT_EQ(c->ServiceURL(), "https://svc");
  EXPECT_TRUE(c->Credentials().empty());
  EXPECT_EQ(Common::NewCommon(Context(), "", "", Named("x", ""), nullptr, {}).error().Message(),
            "Cannot instantiate plugin with blank category");
  // The id is read first, but here the category is present, so the failure can come from nothing
  // else.
  Config noId;
  noId.Set("category", json::File(json::String("k")));
  EXPECT_EQ(Common::NewCommon(Context(), "", "", noId, nullptr, {}).error().Message(),
            "plugin: illegal datasource configuration access ('id' does not exist)");
}

TEST_F(CommonTest, StatusFromTheMetrics) {
  auto c = *Common::NewCommon(Context(), "", "", Named("status-before"), nullptr, {});
  auto s = std::dynamic_pointer_cast<CommonStatus>(c.Status());
  ASSERT_NE(s, nullptr);
  // Compares the whole text to fix the field order as well: "sha" and "agent" are left out while
  // empty, whereas the zero time is still written.
  EXPECT_EQ(*MarshalJSON(*s),
            R"({"code":"started","message":"","timestamp":"1970-01-01T00:00:00Z","id":"status-before",)"
            R"("last_successful_update_at":"0001-01-01T00:00:00Z"})");
  s->SetAgent("agent-1");
  s->ShaVal = "abc";
  EXPECT_EQ(s->Id(), "status-before");
  EXPECT_THAT(*MarshalJSON(*s), ::testing::HasSubstr(R"("sha":"abc","last_successful_update_at":"0001-01-01T00:00:00Z","agent":"agent-1"})"));

  // Metrics() is const, but its members are shared pointers, so the test can write to the same
  // objects that Status() reads.
  c.Metrics().LastUpdated->SetTime(Time::Unix(1700000000));
  c.Metrics().LastError->Set("it broke");
  s = std::dynamic_pointer_cast<CommonStatus>(c.Status());
  EXPECT_EQ(s->Code, "failed");
  EXPECT_EQ(s->Message, "it broke");
  EXPECT_EQ(s->Timestamp, Time::Unix(1700000000));
  // Clearing the error is enough to reach "finished", because the update time set above is no
  // longer 0.
  c.Metrics().LastError->Set("");
  EXPECT_EQ(std::dynamic_pointer_cast<CommonStatus>(c.Status())->Code, "finished");
}

TEST_F(CommonTest, AppendRetriesConcurrentAppends) {
  const Error conflict = commitlog::ErrConcurrentAppend();
  // Three conflicts and then success make 4 calls and 3 retries. The middle error is wrapped,
  // which shows that the transient check looks through the chain.
  auto log = std::make_shared<ScriptedLog>(std::vector<Error>{conflict, Errorf("wrapped: %w", conflict), conflict});
  auto c = *Common::NewCommon(Context(), "", "", Named("retries"), log, {});
  Resource tree;
  ASSERT_FALSE(tree.SetContent("a", Time::Unix(1), json::Float(1)));
  ASSERT_FALSE(c.Append(Context(), Time::Unix(5), std::nullopt, tree, {{"k", json::String("v")}}, {"s1"}));
  EXPECT_EQ(log->calls, 4);
  EXPECT_EQ(c.Metrics().Retries->Get(), 3);
  ASSERT_EQ(log->appended.size(), 1u);
  EXPECT_TRUE(log->appended[0].resolution.has_value());
  EXPECT_TRUE(log->appended[0].resolution->empty());
  EXPECT_EQ(log->appended[0].signatures, std::vector<std::string>{"s1"});

  // Ten conflicts in a row give up.
  log->Script(std::vector<Error>(10, conflict));
  EXPECT_EQ(c.Append(Context(), Time::Unix(5), std::nullopt, tree, {}, {}).Message(),
            "maximum log append retries reached");
  // The 3 retries from the first append plus 10 from this one.
  EXPECT_EQ(c.Metrics().Retries->Get(), 13);

  // Any other failure comes back at once.
  log->Script({Error::New("disk full")});
  const int before = log->calls;
  EXPECT_EQ(c.Append(Context(), Time::Unix(5), std::nullopt, tree, {}, {}).Message(), "disk full");
  EXPECT_EQ(log->calls, before + 1);

  // A context that ends while waiting to retry ends the append.
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  // The context is already cancelled, yet the log is still tried once; the conflict it returns
  // leads to the wait, and the wait sees the cancellation.
  log->Script({conflict});
  EXPECT_EQ(c.Append(ctx, Time::Unix(5), std::nullopt, tree, {}, {}).Message(), "context canceled");
}

TEST_F(CommonTest, MetricsAreSharedPerDatasource) {
  Context ctx = WithTenant(Context(), "acme");
  auto first = *Common::NewCommon(ctx, "acme", "", Named("shared"), nullptr, {});
  auto again = *Common::NewCommon(ctx, "acme", "", Named("shared"), nullptr, {});
  // Compares pointers, not counts: both instances must hold the very same metric object.
  EXPECT_EQ(first.Metrics().Updates, again.Metrics().Updates);
  // The tenant in the context becomes a prefix of the group name, so equal ids under different
  // tenants do not meet.
  auto group = metrics::NewGroup("tenant.acme.plugins.shared");
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->Get("updates"), std::static_pointer_cast<metrics::Var>(first.Metrics().Updates));
  auto other = *Common::NewCommon(ctx, "acme", "", Named("other"), nullptr, {});
  EXPECT_NE(other.Metrics().Updates, first.Metrics().Updates);
}

}  // namespace
}  // namespace tarqo::plugin
