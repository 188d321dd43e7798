/*
 * Checks the revision texts, the tag counter, the thread pool, the commit log and the JSON
 * metadata layer against fixed values. The log tests open one or more logs of the same tenant and
 * name over one mock registry, so that a second log, or a direct append, can get ahead of the
 * first and force it to read again. Sequences count from 0 and -1 stands for no entry; revision
 * texts are the same numbers in base 36, with an optional tag after a dot. Later steps of a test
 * build on the entries its earlier steps appended, so their order matters.
 */
#include "storage/namespace2/internal/commitlog/commit_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <stdexcept>
#include <thread>

#include "json/collections.h"
#include "json/decode.h"
#include "storage/commitlog/mocks/mock_registry.h"
#include "storage/namespace2/internal/commitlog/json_metadata.h"
#include "storage/namespace2/internal/commitlog/thread_pool.h"

namespace tarqo::namespace2::internal::commitlog {
namespace {

using cl::mocks::NewMockRegistry;

// A revision text is the sequence in base 36, read in either case but printed in lower case: "A"
// is 10, "z" is 35 and "10" is 1 * 36 + 0 = 36. The empty text and "-1" both read as -1, which
// prints as the empty text.
TEST(Revisions, ParseAndPrint) {
  struct Case {
    std::string text;
    int64_t want;
  } good[] = {{"", -1},    {"0", 0},      {"A", 10},     {"z", 35},
               {"10", 36},  {"-1", -1},    {"1y2p0ij32e8e7", INT64_MAX},
               {"0.5", 0},  {"10.az", 36}};  // tagged: the sequence before the tag
  for (const Case& c : good) {
    auto r = RevisionToSeq(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(*r, c.want) << c.text;
  }
  // The third text is INT64_MAX plus one, its last digit being 8 instead of 7, so overflow is an
  // error and does not wrap. The dotted ones show that a tag needs a sequence with digits before
  // it, must itself be a number of that base, and may occur once.
  for (const char* bad : {"x!", "-", "1y2p0ij32e8e8", " 1", "1.", "1.x!", ".5", ".a", "-.a", "+.1", "1.2.3"}) {
    EXPECT_EQ(RevisionToSeq(bad).error().Message(), std::string("invalid revision ") + bad);
  }
  EXPECT_EQ(SeqToRevision(-1), "");
  EXPECT_EQ(SeqToRevision(0), "0");
  EXPECT_EQ(SeqToRevision(36), "10");
  EXPECT_EQ(SeqToRevision(INT64_MAX), "1y2p0ij32e8e7");
  EXPECT_EQ(SeqToTaggedRevision(36, "5"), "10.5");
  EXPECT_EQ(SeqToTaggedRevision(36, ""), "10") << "untagged logs keep the plain text";
  EXPECT_EQ(SeqToTaggedRevision(-1, "5"), "") << "no entry";
  EXPECT_EQ(RevisionTag("10.5"), "5");
  EXPECT_EQ(RevisionTag("10"), "");
  // A file's own tag on its directory's revision: the newer tag wins.
  struct Retag {
    const char* revision;
    const char* tag;
    const char* want;
  } retags[] = {{"10", "5", "10.5"}, {"10.3", "5", "10.5"}, {"10.5", "3", "10.5"}, {"10.a", "z", "10.z"},
                {"10.z", "10", "10.10"}, {"10", "", "10"},   {"", "5", ""},        {"*", "5", "*"}};
  // Tags compare by value and not as text: "10" (36) replaces "z" (35), although it sorts before
  // it as a string. A smaller tag leaves the text alone, and so do an empty tag, the empty
  // revision and "*".
  for (const Retag& r : retags) {
    EXPECT_EQ(RetagRevision(r.revision, r.tag), r.want) << r.revision << " " << r.tag;
  }

  EXPECT_EQ(ParseRevision(std::nullopt, "l")->Ref, "HEAD");
  EXPECT_EQ(ParseRevision("*", "l")->Ref, "HEAD");
  // The empty text is a position of its own, sequence -1, and not the head, which only an absent
  // revision or "*" gives here.
  auto empty = *ParseRevision("", "l");
  ASSERT_EQ(empty.Revisions.size(), 1u);
  EXPECT_EQ(empty.Revisions[0].Seq, -1);
  EXPECT_EQ(ParseRevision("a", "l")->Revisions[0], (cl::LogSeq{"l", 10}));
  // The tag plays no part in finding the log entry: "a.3" and "a" both name sequence 10.
  EXPECT_EQ(ParseRevision("a.3", "l")->Revisions[0], (cl::LogSeq{"l", 10}));
  EXPECT_EQ(ParseRevision("x!", "l").error().Message(), "invalid revision x!");
  EXPECT_EQ(ParseRevision(".a", "l").error().Message(), "invalid revision .a");
}

// The counter starts at the write's index sequence, above every index
// sequence a tag was before, and never gives a tag twice; the tenant's first
// write gives none. A node whose text from above changed under a tag of the
// counter needs none of its own.
TEST(Revisions, TagCounter) {
  // The last argument marks the tenant's first write; then even a node that does not inherit its
  // text, which would need a tag otherwise, gets none.
  RevisionTags first = *RevisionTags::Read(json::Json(), 0, true);
  EXPECT_FALSE(first.Needs(false, std::nullopt, "0"));

  RevisionTags fresh = *RevisionTags::Read(json::Json(), 12, false);
  EXPECT_TRUE(fresh.Needs(true, "3", "4")) << "no tag of the counter yet";
  // The counter starts at 12, and tags are printed in base 36 like sequences, so 12 is "c" and 13
  // is "d".
  EXPECT_EQ(fresh.Take(), "c");
  EXPECT_EQ(fresh.Take(), "d");
  EXPECT_TRUE(fresh.Taken());
  // The start stays at 12 while the next tag moves to 14. Both are stored, because the start is
  // what tells the counter's own tags from older ones.
  EXPECT_EQ(fresh.ToJson().String(), R"({"first":12,"next":14})");
  RevisionTags again = *RevisionTags::Read(fresh.ToJson(), 40, false);
  EXPECT_EQ(again.Take(), "e") << "the stored counter, whatever the sequence";
  struct Case {
    bool inherits;
    std::optional<std::string> before, after;
    bool needs;
  } cases[] = {
      {false, "3", "4.d", true},          // a text of its own
      {true, "3.d", "4.d", false},        // moved under a tag of the counter
      {true, std::nullopt, "4.c", false},  // below a node made in this write
      {true, "4.d", "4.d", true},         // did not move
      {true, "3", "4", true},             // no tag
      {true, "3.b", "4.b", true},         // a tag from before the counter
      {true, "3", "4.x", true},           // a tag the counter never gave
  };
  // The counter has given "c", "d" and "e" by now, 12 to 14. So "b" (11) lies before its start and
  // "x" (33) beyond its next tag, and neither counts as a tag of the counter.
  for (const Case& c : cases) {
    EXPECT_EQ(again.Needs(c.inherits, c.before, c.after), c.needs)
        << c.inherits << " " << c.before.value_or("-") << " " << c.after.value_or("-");
  }
  // In turn: not an object, no next tag, a next tag below the start, a negative start and a
  // fraction. Each gives no counter at all instead of one that starts again, which could hand out
  // a tag twice.
  for (const char* bad : {R"(1)", R"({"first":2})", R"({"first":3,"next":2})", R"({"first":-1,"next":2})",
                          R"({"first":1.5,"next":2})"}) {
    EXPECT_FALSE(RevisionTags::Read(*json::DecodeText(bad), 5, false)) << bad;
  }
}

TEST(ThreadPool, RunsAndCancels) {
  // An empty list is a success.
  EXPECT_FALSE(NewThreadPool(0).Run(Background(), {}));
  std::thread::id caller = std::this_thread::get_id(), ran;
  EXPECT_FALSE(NewThreadPool(0).Run(Background(), {[&](const Context&) {
    ran = std::this_thread::get_id();
    return Error();
  }}));
  EXPECT_EQ(ran, caller);

  std::atomic<bool> sawCancel{false}, ran2{false};
  Error err = NewThreadPool(0).Run(Background(), {[](const Context&) { return Error::New("first"); },
                                                  [&](const Context& ctx) {
                                                    ran2 = true;
                                                    // Returns only once the context ends, so the test
                                                    // would hang here if the failure of the first task
                                                    // did not cancel the second.
                                                    ctx.Done().Wait();
                                                    Error e = ctx.Err();
                                                    sawCancel = bool(e);
                                                    return e;
                                                  }});
  EXPECT_EQ(err.Message(), "first");
  // Both outcomes are right: the second task may be waiting when the first fails, or its thread
  // may find the context ended and skip it, which leaves ran2 false.
  EXPECT_TRUE(!ran2 || sawCancel) << "the second task runs only under the cancelled context";

  // Bounded to 1: one at a time, in list order.
  std::vector<int> order;
  std::atomic<int> running{0}, most{0};
  std::vector<Task> tasks;
  for (int i = 0; i < 3; i++) {
    tasks.push_back([&, i](const Context&) {
      int now = ++running;
      most = std::max(most.load(), now);
      // The vector has no lock of its own. With a bound of 1 the next task starts only after the
      // slot is given back, so the appends neither overlap nor change order.
      order.push_back(i);
      // Keeps each task running for a moment, so that an overlap would show in the highest count.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      --running;
      return Error();
    });
  }
  EXPECT_FALSE(NewThreadPool(1).Run(Background(), tasks));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(most, 1);
}

// A task that throws fails with that error, alone or among others; the
// process goes on.
TEST(ThreadPool, ExceptionsBecomeErrors) {
  // One case for each handler of the pool: the error carried by damaged data, a fixed text for
  // lack of memory, and what() for other standard exceptions.
  struct Case {
    const char* name;
    std::function<void()> raise;
    const char* want;
  } cases[] = {
      {"damaged data", [] { throw json::CorruptedData(Error::New("json: nesting too deep")); }, "json: nesting too deep"},
      {"no memory", [] { throw std::bad_alloc(); }, "out of memory"},
      {"other", [] { throw std::runtime_error("boom"); }, "boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Task raising = [&](const Context&) -> Error {
      c.raise();
      return Error();
    };
    // The single task runs in the calling thread, the three below on threads of their own, where
    // an exception that got out would end the process.
    EXPECT_EQ(NewThreadPool(0).Run(Background(), {raising}).Message(), c.want);
    std::atomic<int> done{0};
    Task fine = [&](const Context&) {
      done++;
      return Error();
    };
    EXPECT_EQ(NewThreadPool(2).Run(Background(), {fine, raising, fine}).Message(), c.want);
  }
}

// A small document whose number tells which write made it.
json::Json Counter(int n) { return json::NewObject({{"n", json::Float(n)}}); }

TEST(CommitLog, ReadWriteAndRetry) {
  auto reg = NewMockRegistry();
  auto log = NewCommitLog(reg, "t", "doc", fs::IndexRevisionPointer{}, "index.v1");
  Document d = *log->Read(Background());
  EXPECT_TRUE(d.doc.IsNull());
  EXPECT_EQ(d.seq, -1);

  // The function receives the document and the sequence read, here none and -1; what it returns is
  // appended as the next entry, 0.
  SeqResult w = log->Write(Background(), [](const json::Json& doc, int64_t seq) -> Result<json::Json> {
    EXPECT_EQ(seq, -1);
    return Counter(1);
  });
  ASSERT_FALSE(w.error);
  EXPECT_EQ(w.seq, 0);

  // No document: nothing appended, the sequence read.
  w = log->Write(Background(), [](const json::Json&, int64_t) -> Result<json::Json> { return json::Json(); });
  EXPECT_EQ(w.seq, 0);
  // Still a single revision in the registry: the null document made no entry.
  EXPECT_EQ(reg->Revision().revisionNum, 1);
  w = log->Write(Background(), [](const json::Json&, int64_t) -> Result<json::Json> { return Error::New("no"); });
  // An error of the function comes back with the sequence that was read.
  EXPECT_EQ(w.seq, 0);
  EXPECT_EQ(w.error.Message(), "no");

  // A writer that loses the race reads the winner's document and goes on after it.
  int calls = 0;
  w = log->Write(Background(), [&](const json::Json& doc, int64_t seq) -> Result<json::Json> {
    // The first call appends {"n":2} through another log as entry 1, so this write, based on entry
    // 0, is refused. The second call is given that entry, and its document becomes entry 2.
    if (calls++ == 0) {
      auto other = NewCommitLog(reg, "t", "doc", fs::IndexRevisionPointer{}, "index.v1");
      EXPECT_FALSE(other->Write(Background(), [](const json::Json&, int64_t) -> Result<json::Json> {
                          return Counter(2);
                        }).error);
    } else {
      EXPECT_EQ(seq, 1);
      EXPECT_EQ(doc.String(), R"({"n":2})");
    }
    return Counter(3);
  });
  ASSERT_FALSE(w.error);
  EXPECT_EQ(w.seq, 2);
  // The function runs once for each attempt, so it has to derive its result from its arguments
  // anew each time.
  EXPECT_EQ(calls, 2);

  // A fixed position is read once.
  auto fixed = NewCommitLog(reg, "t", "doc", fs::IndexRevisionPointer{1, std::nullopt}, "index.v1");
  // Entry 1 is read although the head has moved on to 2.
  EXPECT_EQ(fixed->Read(Background())->doc.String(), R"({"n":2})");
  // A pointer that names both an index and a time is refused when it is read, not when the log is
  // made.
  EXPECT_EQ(NewCommitLog(reg, "t", "doc", fs::IndexRevisionPointer{1, Time()}, "index.v1")
                ->Read(Background())
                .error()
                .Message(),
            "invalid revision pointer");
}

// A position asked at every read follows it; a negative one there names no
// entry (a partition recorded before its first write), not the head.
TEST(CommitLog, MovingPosition) {
  auto reg = NewMockRegistry();
  auto head = NewCommitLog(reg, "t", "doc", fs::IndexRevisionPointer{}, "index.v1");
  for (int n = 1; n <= 2; n++) {
    ASSERT_FALSE(head->Write(Background(), [n](const json::Json&, int64_t) -> Result<json::Json> { return Counter(n); })
                     .error);
  }
  // Captured by reference, so a new value takes effect at the next read through the same log.
  int64_t at = -1;
  auto moving = NewCommitLogAt(reg, "t", "doc", [&at] { return fs::IndexRevisionPointer{at, std::nullopt}; }, "index.v1");
  Document d = *moving->Read(Background());
  // Two entries exist, yet position -1 reads as an empty log.
  EXPECT_TRUE(d.doc.IsNull());
  EXPECT_EQ(d.seq, -1);
  at = 0;
  EXPECT_EQ(moving->Read(Background())->doc.String(), R"({"n":1})");
  at = 1;
  EXPECT_EQ(moving->Read(Background())->doc.String(), R"({"n":2})");
  // A write there starts from what the position names, unchecked.
  at = -1;
  SeqResult w = moving->Write(Background(), [](const json::Json& doc, int64_t seq) -> Result<json::Json> {
    EXPECT_TRUE(doc.IsNull());
    EXPECT_EQ(seq, -1);
    return Counter(9);
  });
  ASSERT_FALSE(w.error);
  // The function was shown an empty log at -1, but the entry still goes after the two existing
  // ones, as number 2.
  EXPECT_EQ(w.seq, 2);
  // The head pointer of a fixed log still reads the head.
  EXPECT_EQ(NewCommitLog(reg, "t", "doc", fs::HeadRevision(), "index.v1")->Read(Background())->doc.String(),
            R"({"n":9})");
}

TEST(CommitLog, ContextEndsTheRetry) {
  auto reg = NewMockRegistry();
  auto log = NewCommitLog(reg, "t", "doc", fs::IndexRevisionPointer{}, "index.v1");
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(50));
  // Every attempt loses to another append, so the backoff wait meets the deadline.
  SeqResult w = log->Write(ctx, [&](const json::Json&, int64_t) -> Result<json::Json> {
    // Appends another entry inside the function, so the log has moved past what this attempt read
    // before its own document can be added.
    reg->Append(Background(), "t", "doc", -1, std::nullopt, json::NewCollections()->Prepare(Time()), Time(), {});
    return Counter(1);
  });
  cancel();
  // A write ended by its context reports -1 and not a sequence it read on the way.
  EXPECT_EQ(w.seq, -1);
  EXPECT_EQ(w.error.Message(), "context deadline exceeded");
}

TEST(CommitLog, NonDirectoryRootAndReadOnly) {
  auto reg = NewMockRegistry();
  // Puts text where a commit's root directory belongs, so the read has no directory to look for
  // the document in.
  reg->Populate(Background(), "t", {{"doc", std::string("blob at the root")}});
  auto log = NewCommitLog(reg, "t", "doc", fs::IndexRevisionPointer{0, std::nullopt}, "index.v1");
  EXPECT_EQ(log->Read(Background()).error().Message(), "commitlog \"doc\" has non-directory root");

  auto w = json::NewCollections();
  w->WriteJSON("index.v1", Counter(7));
  auto ro = NewReadOnlyCommitLogFromSnapshot(reg, "t", w->Prepare(Time()), 4, "index.v1");
  EXPECT_EQ(ro->Read(Background())->doc.String(), R"({"n":7})");
  // The sequence is the number passed in with the snapshot; the registry holds no such entry.
  EXPECT_EQ(ro->Read(Background())->seq, 4);
  // A null function will do, because the log refuses before it would call one.
  EXPECT_EQ(ro->Write(Background(), nullptr).error.Message(), "commitlog is read-only");
  EXPECT_EQ(ro->Tenant(), "t");
}

TEST(JsonMetadata, LayerOverObject) {
  auto m = NewJsonMetadata(json::NewObject({{"a", json::String("x")}, {"b", json::Bool(true)}}));
  // Laid over empty metadata, the object alone answers the lookups below.
  fs::FileMetadata chain = fs::NewFileMetadata(fs::FileMetadata(), m);
  EXPECT_EQ(chain.GetString("a"), "x");
  EXPECT_EQ(chain.GetBool("b"), true);
  EXPECT_FALSE(chain.HasValue("c"));
  fs::MetadataMap all;
  fs::MapTarget target(&all);
  ASSERT_FALSE(chain.Unmarshal(target));
  EXPECT_EQ(all.size(), 2u);
}

}  // namespace
}  // namespace tarqo::namespace2::internal::commitlog
