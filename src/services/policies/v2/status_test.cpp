/*
 * Checks the tenant status lookup and the maintenance window parser against a mock registry,
 * comparing answers as short texts such as "(true, 0)". The status tests seed a tenant's flag and
 * marker files, then mostly ask through a reader that counts its reads, so an unchanged count
 * shows that a cache answered. Flags and caches outlive a single test, so the fixture clears both
 * afterwards, and tenant names are not reused between tests. The window test needs no tenant, just
 * a fixed clock and a flag override on the context.
 */
#include "services/policies/v2/status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "features/flag.h"
#include "json/value.h"
#include "log/testing/capture.h"
#include "storage/commitlog/mocks/mock_registry.h"
#include "storage/namespace2/namespace2.h"
#include "types/types.h"
#include "services/policies/v2/test_fixture.h"
#include "utils/time/clock.h"

namespace tarqo::policies {
namespace {

void SetTenantFlag(const std::string& tenant, const std::string& name, json::Json value) {
  // The counter is shared by all tenants and tests, so a later value always carries a higher
  // version than an earlier one, even for another flag.
  static std::atomic<int64_t> version{0};
  features::SetTenantValue(tenant, name, {value, value.String(), ++version});
}

class countingReader final : public fs::NamespaceReader {
 public:
  explicit countingReader(std::shared_ptr<fs::NamespaceReader> inner) : inner_(std::move(inner)) {}
  fs::TreeResult Read(const Context& ctx, const fs::TreeFilterPtr& filter) override {
    reads++;
    return inner_->Read(ctx, filter);
  }
  std::string Tenant() const override { return inner_->Tenant(); }
  std::atomic<int> reads{0};

 private:
  std::shared_ptr<fs::NamespaceReader> inner_;
};

class StatusTest : public ::testing::Test {
 protected:
  // With 5 ms between passes, the refresher gets several chances to run within the 30 ms sleep of
  // the concurrent test.
  void SetUp() override { SetStatusRefreshInterval(5 * Millisecond); }
  void TearDown() override {
    features::ClearStores();
    ResetStatusCaches();
  }

  // A tenant with the flag and these markers.
  Context Tenant(const std::string& tenant, bool flag, std::vector<std::string> markers) {
    Context ctx = types::WithTenant(Background(), tenant);
    SetTenantFlag(tenant, "POLICIES_V2_ENABLED", json::Bool(flag));
    // The unrelated file gives a tenant without markers something to write, and checks that files
    // outside the marker folder do not affect the status.
    std::map<std::string, std::any> m{{"other/x", std::string("x")}};
    for (const auto& name : markers) m["system/policies-v2/" + name] = std::string();
    auto ns = *provider->Open(ctx);
    EXPECT_FALSE(ns->Write(ctx, fs::BuildFileTree(m), "markers").error);
    return ctx;
  }
  std::shared_ptr<countingReader> Reader(const Context& ctx) {
    // A new reader opens at the current head and counts from zero; open another one after changing
    // markers.
    return std::make_shared<countingReader>(*provider->OpenReadonly(ctx, fs::HeadRevision()));
  }
  void RemoveMarker(const Context& ctx, const std::string& name) {
    auto ns = *provider->Open(ctx);
    // A path with an empty std::any is a deletion in the written tree, not an empty file.
    EXPECT_FALSE(ns->Write(ctx, fs::BuildFileTree({{"system/policies-v2/" + name, std::any()}}), "rm").error);
  }

  std::shared_ptr<commitlog::mocks::MockRegistry> reg = commitlog::mocks::NewMockRegistry();
  std::shared_ptr<fs::NamespaceProvider> provider = namespace2::NewNamespaceProvider(reg);
};

std::string Text(const Result<StoreStatus>& s) {
  if (!s.ok()) return "error: " + s.error().Message();
  return Sprintf("(%t, %d)", s->enabled, s->state);
}

TEST_F(StatusTest, MarkersAndFlag) {
  struct Case {
    const char* tenant;
    bool flag;
    std::vector<std::string> markers;
    const char* want;
  };
  // The flag picks the target: v2 when true, v1 when false. In s3 both v2 markers are present and
  // maintenance wins (3); in s4 maintenance-v1 belongs to the other target, so migrating-v2
  // decides (2); in s5 migrating-v1 does not count and the switch is not started (1).
  const Case cases[] = {
      {"s1", false, {}, "(false, 0)"},
      {"s2", true, {"migrated"}, "(true, 0)"},
      {"s3", true, {"maintenance-v2", "migrating-v2"}, "(false, 3)"},
      {"s4", true, {"migrating-v2", "maintenance-v1"}, "(false, 2)"},
      {"s5", true, {"migrating-v1"}, "(false, 1)"},
      {"s6", false, {"migrated", "migrating-v1"}, "(true, 2)"},
      {"s7", false, {"migrated"}, "(true, 1)"},
  };
  for (const Case& c : cases) {
    Context ctx = Tenant(c.tenant, c.flag, c.markers);
    auto r = Reader(ctx);
    EXPECT_EQ(Text(StatusNs2(ctx, *r)), c.want) << c.tenant;
  }
  // Through the registry, as the evaluator asks.
  EXPECT_EQ(Text(Status(Tenant("s8", true, {"migrated"}), reg)), "(true, 0)");
}

TEST_F(StatusTest, SettledTenantsAreServedFromTheCacheUntilTheFlagFlips) {
  Context ctx = Tenant("c1", false, {});
  auto r = Reader(ctx);
  EXPECT_EQ(Text(StatusNs2(ctx, *r)), "(false, 0)");
  EXPECT_EQ(Text(StatusNs2(ctx, *r)), "(false, 0)");
  EXPECT_EQ(r->reads, 1);
  // No wait for the refresher follows: the flipped flag alone must make the cached settled answer
  // unusable, which the second read confirms.
  SetTenantFlag("c1", "POLICIES_V2_ENABLED", json::Bool(true));
  EXPECT_EQ(Text(StatusNs2(ctx, *r)), "(false, 1)");
  EXPECT_EQ(r->reads, 2);

  // A read error leaves the caches alone.
  class failing final : public fs::NamespaceReader {
   public:
    fs::TreeResult Read(const Context&, const fs::TreeFilterPtr&) override { return {nullptr, -1, Error::New("down")}; }
    std::string Tenant() const override { return "c2"; }
  } down;
  // Tenant c2 was not asked about before, so no cached answer can hide the failed read.
  EXPECT_EQ(Text(StatusNs2(types::WithTenant(Background(), "c2"), down)), "error: down");
}

TEST_F(StatusTest, MigratingTenantWaitsForItsWindow) {
  // A window that has not started keeps the answer cached.
  Context ctx = Tenant("m1", true, {"migrating-v2"});
  SetTenantFlag("m1", "MAINTENANCE_WINDOW", json::String("2100-01-01T00:00:00Z"));
  auto r = Reader(ctx);
  EXPECT_EQ(Text(StatusNs2(ctx, *r)), "(false, 2)");
  RemoveMarker(ctx, "migrating-v2");
  auto after = Reader(ctx);
  // Storage without the marker would give state 1, so the old 2 together with zero reads proves
  // that the cache answered.
  EXPECT_EQ(Text(StatusNs2(ctx, *after)), "(false, 2)");
  EXPECT_EQ(after->reads, 0);
  // Once the window has started, storage is read again.
  Context later = time::WithClock(ctx, std::make_shared<testing::FixedClock>(Time::DateUTC(2100, 1, 1, 0, 0, 1)));
  EXPECT_EQ(Text(StatusNs2(later, *after)), "(false, 1)");
}

TEST_F(StatusTest, RefresherDropsTenantsWhoseFlagsChangedWhileOthersRead) {
  std::vector<Context> tenants;
  for (const char* t : {"r0", "r1", "r2"}) tenants.push_back(Tenant(t, true, {"migrated"}));
  tenants.push_back(Tenant("r3", true, {"migrating-v2"}));  // no window: cached until the flag changes
  // This fills the cache while the marker still exists. Asked after the removal, the tenant would
  // start at state 1 and the later change could not be seen.
  EXPECT_EQ(Text(Status(tenants[3], reg)), "(false, 2)");
  RemoveMarker(tenants[3], "migrating-v2");

  std::atomic<bool> done{false};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; i++) {
    // The index i is captured by value because the loop changes it while the threads run; the rest
    // is shared by reference and outlives them through the joins below.
    readers.emplace_back([&, i] {
      for (int n = 0; !done; n++) {
        std::string got = Text(Status(tenants[(i + n) % 4], reg));
        // Index 3 is r3, which may show the old or the new answer depending on when its entry is
        // dropped. The settled tenants must not waver meanwhile.
        bool ok = (i + n) % 4 == 3 ? (got == "(false, 2)" || got == "(false, 1)") : got == "(true, 0)";
        if (!ok) unexpected++;
      }
    });
  }
  // Let the refresher note the current window text, then change it.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // The window starts in 2100, so its start cannot trigger the new read; the changed flag text has
  // to.
  SetTenantFlag("r3", "MAINTENANCE_WINDOW", json::String("2100-01-01T00:00:00Z~1h"));
  // The deadline turns a refresher that never drops the entry into a failed expectation instead of
  // a hang.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string r3;
  while ((r3 = Text(Status(tenants[3], reg))) != "(false, 1)" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(r3, "(false, 1)");
  EXPECT_EQ(unexpected, 0);
}

TEST(NextMaintenanceWindow, Entries) {
  Context base = time::WithClock(Background(), std::make_shared<testing::FixedClock>(Time::DateUTC(2024, 5, 1)));
  auto window = [&](const char* flag) {
    MaintenanceWindow w = NextMaintenanceWindow(features::WithOverride(base, "MAINTENANCE_WINDOW", json::String(flag)));
    // The raw text comes back even when no entry yields a window.
    EXPECT_EQ(w.raw, flag);
    std::string start = w.start ? w.start->UTC().Format(Time::RFC3339) : "none";
    std::string end = w.end ? w.end->UTC().Format(Time::RFC3339) : "none";
    return start + " " + end;
  };
  log::ScopedCapture capture(log::kError);
  EXPECT_EQ(window("2030-01-01T00:00:00Z~2h"), "2030-01-01T00:00:00Z 2030-01-01T02:00:00Z");
  EXPECT_EQ(window(""), "none none");
  EXPECT_EQ(window("2020-01-01"), "2020-01-01T00:00:00Z none");  // passed, but without duration
  // The end, 01:00 on 2020-01-01, lies before the fixed clock of May 2024, so the entry is passed
  // over without a log line.
  EXPECT_EQ(window("2020-01-01~1h"), "none none");
  EXPECT_EQ(window(" 2020-01-01 ~ 1h , 2030-01-01T00:00:00Z ~ 30m"), "2030-01-01T00:00:00Z 2030-01-01T00:30:00Z");
  EXPECT_TRUE(capture->Lines().empty());
  EXPECT_EQ(window("~1h,2030-01-01T00:00:00Z~1x,2031-01-01T00:00:00Z"), "2031-01-01T00:00:00Z none");
  auto lines = capture->Matching("invalid MAINTENANCE_WINDOW value");
  // An assertion, not an expectation, because the next lines index both elements.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"(\"~1h\" format: value is not a date)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"(\"2030-01-01T00:00:00Z~1x\" format: time: unknown unit)"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace tarqo::policies
