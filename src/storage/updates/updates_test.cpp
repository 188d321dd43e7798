/*
 * Checks how a notifier is chosen and how it reacts when the flag moves under it. The fixture
 * registers one backend that counts Opens and one that declines; tests set the global flag through
 * SetBackend, and the count shows whether a call reached the backend or stopped at the validity
 * check.
 */
#include "storage/updates/updates.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "features/flag.h"
#include "json/value.h"

namespace tarqo::updates {
namespace {

void SetBackend(const std::string& name) {
  static int64_t version = 0;
  // The counter is static, so the version keeps rising from one test to the next.
  features::SetGlobalValue("UPDATES_BACKEND", {json::String(name), "\"" + name + "\"", ++version});
}

// A backend that counts the announcements it receives.
class CountingNotifier final : public Notifier {
 public:
  Result<std::shared_ptr<Transaction>> Open(const Context&, Duration, const Update&) override {
    opens++;
    return DummyTransaction();
  }
  std::atomic<int> opens{0};
};

class GetNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend = std::make_shared<CountingNotifier>();
    // The lambda holds the fixture's this pointer and the registry outlives the fixture, so
    // TearDown has to clear it.
    NotifierFactories()["coordinator"] = [this](const Context&, const std::string& tenant) {
      tenants.push_back(tenant);
      return backend;
    };
    NotifierFactories()["declining"] = [](const Context&, const std::string&) { return nullptr; };
  }
  void TearDown() override {
    NotifierFactories().clear();
    features::ClearStores();
  }
  std::shared_ptr<CountingNotifier> backend;
  std::vector<std::string> tenants;
};

TEST_F(GetNotifierTest, NamesWithoutAServingBackendGiveTheDoNothingNotifier) {
  // Only "declining" is registered, with a factory that returns null; the other names miss in the
  // map.
  for (std::string name : {"none", "", "no-such-backend", "declining", "web"}) {
    SetBackend(name);
    auto n = GetNotifier(Background(), "t1");
    EXPECT_EQ(n, DummyNotifier()) << name;
    auto tx = n->Open(Background(), 300 * Second, {{"namespace/a"}, {}});
    ASSERT_TRUE(tx.ok()) << name;
    EXPECT_EQ(*tx, DummyTransaction());
    (*tx)->Cancel();
    (*tx)->Close(Background());
  }
  EXPECT_EQ(backend->opens, 0);
}

TEST_F(GetNotifierTest, AFlagChangeRefusesOneOpenThenTheSameBackendServes) {
  SetBackend("coordinator");
  auto n = GetNotifier(Background(), "t1");
  EXPECT_EQ(tenants, std::vector<std::string>{"t1"});
  EXPECT_TRUE(n->Open(Background(), Second, {}).ok());
  EXPECT_EQ(backend->opens, 1);

  SetBackend("none");
  auto refused = n->Open(Background(), Second, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().SameAs(ErrNotifierNoLongerValid()));
  EXPECT_EQ(refused.error().Message(), "notifier is no longer valid");
  EXPECT_EQ(backend->opens, 1);

  // The refused Open stored "none" as the last value, so this one matches and reaches the counting
  // backend, although the flag no longer names it.
  EXPECT_TRUE(n->Open(Background(), Second, {}).ok());
  EXPECT_EQ(backend->opens, 2);

  // A change and its undoing between two Opens is never seen.
  SetBackend("coordinator");
  EXPECT_FALSE(n->Open(Background(), Second, {}).ok());
  SetBackend("web");
  SetBackend("coordinator");
  // The last value seen was "coordinator", at the refused Open; no Open read "web" in between.
  EXPECT_TRUE(n->Open(Background(), Second, {}).ok());
}

TEST_F(GetNotifierTest, ConcurrentOpensReportAChangeOnce) {
  SetBackend("coordinator");
  auto n = GetNotifier(Background(), "t1");
  // Changed before the threads start, so they all read "none" and only the first to take the lock
  // finds a difference: 8 * 50 = 400 Opens, 1 refused, 399 passed on.
  SetBackend("none");
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] {
      for (int j = 0; j < 50; j++) {
        if (!n->Open(Background(), Second, {}).ok()) refused++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(backend->opens, 399);
}

TEST(RegistersBackends, NotForTestPrograms) {
  EXPECT_TRUE(RegistersBackends("tarqo"));
  EXPECT_TRUE(RegistersBackends("/usr/bin/tarqo"));
  EXPECT_TRUE(RegistersBackends("test"));
  EXPECT_FALSE(RegistersBackends("updates.test"));
  EXPECT_FALSE(RegistersBackends("/tmp/go-build1/b001/x.test"));
}

}  // namespace
}  // namespace tarqo::updates
