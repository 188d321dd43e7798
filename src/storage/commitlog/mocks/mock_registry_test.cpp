/*
 * Checks the in-memory registry through its public calls: checked and unchecked appends, resolving
 * positions, transactions, waiting, listing, populating and concurrent writers. Doc builds a tree
 * whose resource v holds a text, and AppendAt stores such a tree, expects success and hands back
 * the new sequence. Sequences start at 0 in each log, so the expected numbers follow from how many
 * appends that log took before. Each test makes its own registry, so no state passes between them.
 */
#include "storage/commitlog/mocks/mock_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "json/collections.h"
#include "utils/time/clock.h"

namespace tarqo::commitlog::mocks {
namespace {

const Time kT0 = Time::DateUTC(2024, 5, 1);

Time At(int s) { return kT0.Add(std::chrono::seconds(s)); }

CollectionsPtr Doc(const std::string& text, Time ts = kT0) {
  auto w = json::NewCollections();
  w->WriteBlob("v", json::NewBlob(text));
  return w->Prepare(ts);
}

std::string Text(const CollectionsPtr& c) { return std::string(c->Resource("v")->Blob().Value()); }

// The log's name doubles as the stored text, and ts stamps both the tree and the entry. The
// default expected of -1 makes the append unchecked; 0 or more must be the log's next free
// sequence.
int64_t AppendAt(MockRegistry& r, const std::string& log, Time ts, int64_t expected = -1) {
  AppendResult a = r.Append(Background(), "t", log, expected, std::nullopt, Doc(log, ts), ts, NewResolutionAttributes());
  EXPECT_FALSE(a.error);
  return a.revision.at(0).Seq;
}

TEST(MockRegistry, CheckedAppends) {
  auto r = NewMockRegistry();
  EXPECT_EQ(AppendAt(*r, "l", kT0, 0), 0);
  // Sequence 0 is already taken, so expecting it again fails and stores nothing: the unchecked
  // append after it gets 1, and the total is 2 rather than 3.
  AppendResult again = r->Append(Background(), "t", "l", 0, std::nullopt, Doc("x"), kT0, NewResolutionAttributes());
  EXPECT_TRUE(again.error.SameAs(ErrConcurrentAppend()));
  EXPECT_EQ(again.revision.at(0).Seq, 0) << "the log's last sequence";
  EXPECT_EQ(AppendAt(*r, "l", kT0, -1), 1);
  EXPECT_EQ(r->Revision().revisionNum, 2);
  // A failed append to a new log leaves no log behind.
  EXPECT_TRUE(r->Append(Background(), "t", "m", 3, std::nullopt, Doc("x"), kT0, {}).error);
  EXPECT_EQ(r->Logs("t"), std::vector<std::string>{"l"});
  EXPECT_TRUE(r->Logs("other").empty());
}

TEST(MockRegistry, ResolvePositions) {
  auto r = NewMockRegistry();
  AppendAt(*r, "l", At(10));
  AppendAt(*r, "l", At(20));
  AppendAt(*r, "l", At(20));
  AppendAt(*r, "k", At(5));
  // Log l has entries at 10, 20 and 20 seconds. Instant 9 precedes them all and gives -1, instant
  // 10 includes the entry stamped 10 and gives 0, and 25 gives 2, the later of the two equal
  // stamps. A named sequence outside 0 to 2 gives -1, not the nearest entry.
  struct Case {
    const char* name;
    RevisionHolder at;
    const char* log;
    int64_t want;
  } cases[] = {
      {"head", HeadRevision(), "l", 2},
      {"empty log", HeadRevision(), "none", -1},
      {"before first", {{}, "", At(9)}, "l", -1},
      {"equal timestamp", {{}, "", At(10)}, "l", 0},
      {"same timestamp picks later", {{}, "", At(25)}, "l", 2},
      {"named", {{{"l", 1}}, "", std::nullopt}, "l", 1},
      {"beyond last", {{{"l", 5}}, "", std::nullopt}, "l", -1},
      {"negative", {{{"l", -2}}, "", std::nullopt}, "l", -1},
      {"not named reads head", {{{"l", 0}}, "", std::nullopt}, "k", 0},
      {"first element decides", {{{"l", 0}, {"l", 2}}, "", std::nullopt}, "l", 0},
  };
  for (const Case& c : cases) {
    LogSeqAttributes got = r->Resolve("t", c.log, c.at);
    EXPECT_EQ(got.Seq, c.want) << c.name;
    // The attribute map is present even when the sequence is -1, so a caller need not test the
    // sequence before using it.
    EXPECT_TRUE(got.Attributes.has_value()) << c.name;
  }
}

TEST(MockRegistry, TransactionFixesWhatItReads) {
  auto r = NewMockRegistry();
  auto tx = *r->Begin("t", HeadRevision());
  // No entry: an empty tree at the given instant, nothing fixed.
  LogSnapshot empty = *tx->Snapshot(Background(), "l", At(1));
  EXPECT_EQ(empty.seq, -1);
  EXPECT_FALSE(empty.data->Resource("v"));
  EXPECT_TRUE(tx->Revision().empty());
  // The empty read fixed nothing, so entries appended after Begin are still visible to this
  // transaction, and the next read fixes l at 2.
  for (int i = 0; i < 3; i++) AppendAt(*r, "l", At(i));
  LogSnapshot s = *tx->Snapshot(Background(), "l", At(9));
  EXPECT_EQ(s.seq, 2);
  AppendAt(*r, "l", At(3));
  AppendAt(*r, "l", At(4));
  EXPECT_EQ(tx->Snapshot(Background(), "l", At(9))->seq, 2);
  Revision rev = tx->Revision();
  ASSERT_EQ(rev.size(), 1u);
  // Revision reports the log's last sequence, 4, although the transaction keeps reading 2.
  EXPECT_EQ(rev[0].Seq, 4);
  EXPECT_FALSE(tx->Wait(Background())) << "already behind the head";
  EXPECT_EQ(tx->Resolve(Background(), "l").error().Message(), "not implemented");

  // Extend moves only logs not read yet.
  AppendAt(*r, "k", At(0));
  AppendAt(*r, "k", At(1));
  // l was already read at 2, so naming 0 for it changes nothing; k is unread, so it is fixed at 0
  // although its last entry is 1.
  tx->Extend(RevisionHolder{{{"l", 0}, {"k", 0}}, "", std::nullopt});
  EXPECT_EQ(tx->Snapshot(Background(), "l", At(9))->seq, 2);
  EXPECT_EQ(tx->Snapshot(Background(), "k", At(9))->seq, 0);
}

TEST(MockRegistry, WaitEndsWithContextOrAppend) {
  auto r = NewMockRegistry();
  auto idle = *r->Begin("t", HeadRevision());
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(20));
  // This append touches a log the transaction has not read, so only the 20 millisecond timeout can
  // end the wait, and it ends with an error.
  AppendAt(*r, "other", kT0);
  EXPECT_TRUE(idle->Wait(ctx)) << "a transaction that read nothing waits for its context";
  cancel();

  AppendAt(*r, "l", kT0);
  auto tx = *r->Begin("t", HeadRevision());
  ASSERT_EQ(tx->Snapshot(Background(), "l", kT0)->seq, 0);
  std::atomic<int> result{-1};
  // The thread may begin to wait before or after the appends. Both orders must give 0, because an
  // entry in l past the read sequence 0 either wakes the waiter or is already there.
  std::thread waiter([&] { result = tx->Wait(Background()) ? 1 : 0; });
  AppendAt(*r, "unrelated", kT0);
  AppendAt(*r, "l", kT0);
  waiter.join();
  EXPECT_EQ(result, 0);
}

TEST(MockRegistry, LogListing) {
  auto r = NewMockRegistry();
  // Even instants go to a and odd ones to b, so a holds 0, 2 and 4 and b holds 1 and 3. The entry
  // in c must not show up, as c is not asked for.
  for (int i = 0; i < 5; i++) AppendAt(*r, i % 2 ? "b" : "a", At(i));
  AppendAt(*r, "c", At(2));
  auto all = *r->Log(Background(), "t", {"a", "b"}, At(0), At(10), 0);
  ASSERT_EQ(all.size(), 5u);
  // At instant 0 only a has an entry, so that revision names one log; by instant 4 it names both,
  // a at 2 and b at 1.
  EXPECT_EQ(all[0].revision.size(), 1u);
  EXPECT_EQ(all[4].Timestamp, At(4).UnixNano());
  ASSERT_EQ(all[4].revision.size(), 2u);
  EXPECT_EQ(all[4].revision[0].Log, "a");
  EXPECT_EQ(all[4].revision[0].Seq, 2);
  EXPECT_EQ(all[4].revision[1].Seq, 1);

  auto oldest = *r->Log(Background(), "t", {"a", "b"}, At(0), At(10), 2);
  ASSERT_EQ(oldest.size(), 2u);
  EXPECT_EQ(oldest[0].Timestamp, At(0).UnixNano());
  // A from later than to selects the newest entries. The limit of 2 keeps instants 3 and 4, still
  // listed oldest first.
  auto newest = *r->Log(Background(), "t", {"a", "b"}, At(10), At(0), 2);
  ASSERT_EQ(newest.size(), 2u);
  EXPECT_EQ(newest[0].Timestamp, At(3).UnixNano());
  EXPECT_EQ(newest[1].Timestamp, At(4).UnixNano());
  EXPECT_EQ(r->Log(Background(), "t", {"a"}, At(1), At(3), 0)->size(), 1u);
}

TEST(MockRegistry, Populate) {
  auto r = NewMockRegistry();
  // The log name ends at the first colon, so cfg:b:c is resource b:c of log cfg. The three cfg
  // keys share one entry, hence sequence 0 below, and the empty value leaves no resource n.
  r->PopulateWithTimestamp(Background(), "t",
                           {{"cfg:a", std::string("A")},
                            {"cfg:b:c", json::Json(json::NewObject({{"x", json::Float(1)}}))},
                            {"cfg:n", std::any()},
                            {"other", std::map<std::string, std::any>{{"k", true}}}},
                           kT0);
  EXPECT_EQ(r->Logs("t"), (std::vector<std::string>{"cfg", "other"}));
  LogSnapshot cfg = *(*r->Begin("t", HeadRevision()))->Snapshot(Background(), "cfg", kT0);
  EXPECT_EQ(cfg.seq, 0);
  EXPECT_EQ(cfg.data->Resource("a")->Blob().Value(), "A");
  EXPECT_EQ(cfg.data->Resource("b:c")->JSON().String(), R"({"x":1})");
  EXPECT_FALSE(cfg.data->Resource("n"));
  LogSnapshot other = *(*r->Begin("t", HeadRevision()))->Snapshot(Background(), "other", kT0);
  EXPECT_EQ(other.data->Resource("")->JSON().String(), R"({"k":true})");
  EXPECT_EQ(r->Revision().minTimeStamp, kT0);
}

TEST(MockRegistry, ConcurrentCheckedAppends) {
  auto r = NewMockRegistry();
  constexpr int kThreads = 16, kEach = 20;
  std::vector<std::thread> threads;
  std::atomic<int> lost{0};
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int done = 0; done < kEach;) {
        // Another thread can append between this read and the append. The append then fails with a
        // transient error, and the loop reads the head again without counting the attempt.
        int64_t next = r->Resolve("t", "l", HeadRevision()).Seq + 1;
        AppendResult a = r->Append(Background(), "t", "l", next, std::nullopt, Doc(std::to_string(t)), kT0, {});
        if (a.error) {
          EXPECT_TRUE(IsTransient(a.error));
          lost++;
          continue;
        }
        EXPECT_EQ(a.revision[0].Seq, next);
        done++;
      }
    });
  }
  for (auto& th : threads) th.join();
  // 16 threads with 20 successes each make 320 entries, so the last sequence is 319 however many
  // attempts were lost.
  EXPECT_EQ(r->Resolve("t", "l", HeadRevision()).Seq, kThreads * kEach - 1);
  EXPECT_EQ(r->Revision().revisionNum, kThreads * kEach);
  std::map<std::string, int> per;
  for (int64_t i = 0; i < kThreads * kEach; i++) per[Text(r->readData("t", "l", i))]++;
  for (const auto& [who, n] : per) EXPECT_EQ(n, kEach) << who;
}

TEST(MockRegistry, AppendMultipleReportsEachCall) {
  auto r = NewMockRegistry();
  // The second call expects 0 in x, which the first has just taken, so it fails and reports x's
  // last sequence, 0. The third call still runs and takes 0 in y, and its success does not clear
  // the earlier error.
  AppendResult a = r->AppendMultiple(
      Background(), "t",
      [](const Appender& app) {
        app("x", 0, std::nullopt, Doc("1"), kT0, {});
        app("x", 0, std::nullopt, Doc("2"), kT0, {});
        app("y", -1, std::nullopt, Doc("3"), kT0, {});
      },
      7);
  ASSERT_EQ(a.revision.size(), 3u);
  EXPECT_TRUE(a.error.SameAs(ErrConcurrentAppend()));
  EXPECT_EQ(a.revision[1].Seq, 0);
  EXPECT_EQ(a.revision[2].Seq, 0);
  EXPECT_EQ(*r->Open(Background(), "t", std::string("named"), 1), "named");
  EXPECT_NE(*r->Open(Background(), "t", std::nullopt, 1), *r->Open(Background(), "t", std::nullopt, 1));
}

}  // namespace
}  // namespace tarqo::commitlog::mocks
