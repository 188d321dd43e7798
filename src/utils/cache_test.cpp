/*
 * Tests how MapCache shares, abandons, fails and releases loads, then how the LRU store evicts.
 * The cache tests use a loader that blocks on a gate, so a test can first bring the callers into a
 * known state, often by watching the miss or call counter, and only then let the load finish.
 */
#include "utils/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "utils/ferrors/ferrors.h"

namespace tarqo {
namespace {

// A loader that blocks until released and counts its calls.
struct GatedLoader {
  std::atomic<int> calls{0};
  Signal gate = Signal::Make();
  Error fail;

  MapCache<std::string, int>::CacheGet Fn() {
    // Loads run on detached threads and reach this struct through a raw pointer, so it has to
    // outlive them.
    return [this](const Context&, const std::string& key) -> Result<int> {
      calls++;
      gate.Wait();
      if (fail) return fail;
      return static_cast<int>(key.size());
    };
  }
};

TEST(MapCache, ConcurrentGetsShareOneLoad) {
  GatedLoader loader;
  MapCache<std::string, int> cache(NewMapCacheStore<int>(), loader.Fn());
  Result<int> r1 = Error::New("unset"), r2 = Error::New("unset");
  std::thread a([&] { r1 = cache.Get(Background(), "abc"); });
  std::thread b([&] { r2 = cache.Get(Background(), "abc"); });
  while (cache.Misses() < 2) std::this_thread::yield();
  // A miss is counted under the same lock that joins or creates the pending entry, so two misses
  // mean both callers already share one load.
  loader.gate.Close();
  a.join();
  b.join();
  EXPECT_EQ(*r1, 3);
  EXPECT_EQ(*r2, 3);
  EXPECT_EQ(loader.calls, 1);
  EXPECT_EQ(cache.Hits(), 0);
  EXPECT_EQ(*cache.Get(Background(), "abc"), 3);
  EXPECT_EQ(cache.Hits(), 1);
  EXPECT_EQ(*cache.Lookup("abc"), 3);
  EXPECT_FALSE(cache.Lookup("zz"));
}

TEST(MapCache, CancelledWaiterLeavesTheLoadRunning) {
  GatedLoader loader;
  MapCache<std::string, int> cache(NewMapCacheStore<int>(), loader.Fn());
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([cancel = cancel] { cancel(); });
  // The gate is still shut, so only the cancelled context can end this wait.
  Result<int> r = cache.Get(ctx, "abcd");
  t.join();
  EXPECT_TRUE(Is(r.error(), Canceled()));
  loader.gate.Close();
  // The load completes by itself and is stored.
  for (int i = 0; i < 2000 && !cache.Lookup("abcd"); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(*cache.Lookup("abcd"), 4);
  EXPECT_EQ(*cache.Get(Background(), "abcd"), 4);
  EXPECT_EQ(loader.calls, 1);
}

TEST(MapCache, FailuresAreNotKept) {
  GatedLoader loader;
  loader.fail = Error::New("backend down");
  MapCache<std::string, int> cache(NewMapCacheStore<int>(), loader.Fn());
  Result<int> r1 = 0, r2 = 0;
  std::thread a([&] { r1 = cache.Get(Background(), "k"); });
  std::thread b([&] { r2 = cache.Get(Background(), "k"); });
  while (cache.Misses() < 2) std::this_thread::yield();
  loader.gate.Close();
  a.join();
  b.join();
  EXPECT_EQ(r1.error().Message(), "backend down");
  EXPECT_EQ(r2.error().Message(), "backend down");
  EXPECT_FALSE(cache.Lookup("k"));
  // Both waiters have returned, so the failed load has already read fail and this write does not
  // race with it.
  loader.fail = Error();
  EXPECT_EQ(*cache.Get(Background(), "k"), 1);
  EXPECT_EQ(loader.calls, 2);
}

TEST(MapCache, PutReleasesAPendingLoad) {
  GatedLoader loader;
  MapCache<std::string, int> cache(NewMapCacheStore<int>(), loader.Fn());
  Result<int> r = 0;
  std::thread a([&] { r = cache.Get(Background(), "key"); });
  while (loader.calls < 1) std::this_thread::yield();
  // The load has begun, so its pending entry exists; had Put run first, Get would have found 42
  // and returned no error.
  cache.Put("key", 42);
  a.join();
  EXPECT_EQ(r.error().Message(), "get leaked");
  loader.gate.Close();  // the late result is dropped
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Had the late result been stored, this would be 3, the length of "key".
  EXPECT_EQ(*cache.Get(Background(), "key"), 42);
  // A loader given to one call replaces the cache's.
  EXPECT_EQ(*cache.Get(Background(), "other", [](const Context&, const std::string&) -> Result<int> { return 7; }), 7);
}

TEST(LRUCacheStore, EvictsTheLeastRecentlyUsed) {
  EXPECT_EQ(NewLRUCacheStore<int>(0).error().Message(), "must provide a positive size");
  auto store = std::move(NewLRUCacheStore<int>(2)).value();
  store->Add("a", 1);
  store->Add("b", 2);
  EXPECT_EQ(*store->Get("a"), 1);
  // Reading "a" left "b" as the least recently used, so this third entry pushes "b" out of a store
  // of two.
  store->Add("c", 3);
  EXPECT_FALSE(store->Get("b"));
  EXPECT_EQ(*store->Get("a"), 1);
  EXPECT_EQ(*store->Get("c"), 3);
  store->Remove("a");
  EXPECT_FALSE(store->Get("a"));
}

}  // namespace
}  // namespace tarqo
