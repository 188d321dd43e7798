// The binary snapshot beside our JSON reader, on one generated document:
// encoding, opening and walking it whole, reading random pointers, and a
// delta of 1% changed members written through the copy-on-write layer
// against a full re-encode. Prints each time, the sizes and the ratios.
//
//   build/bench/snapshot_bench/snapshot_bench [--size_mb=40] [--benchmark_repetitions=3]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include "json/collections.h"
#include "json/decode.h"
#include "json/pointer.h"
#include "json/snapshot.h"
#include "json/value.h"
#include "json/view.h"

namespace {

using namespace tarqo;
using namespace tarqo::json;

// main may overwrite this from --size_mb, and it has to do so before the first call of F(), which
// reads it once while building the fixture; a later change has no effect.
size_t gTargetBytes = size_t(40) << 20;

// A list of like records (as resource data usually is), with nested
// objects, arrays, texts, integers held as text and number texts.
class Generator {
 public:
  // Appends whole records until the text reaches target, so the result overshoots by part of a
  // record plus the closing count; the extra 1 MiB reserved leaves room for that. The text is
  // moved out, so one Generator makes one document, while Records() stays valid afterwards.
  std::string Make(size_t target) {
    out_.reserve(target + (1 << 20));
    out_ += "{\"items\":[";
    while (out_.size() < target) {
      if (records_) out_ += ',';
      Record();
    }
    out_ += "],\"count\":" + std::to_string(records_) + "}";
    return std::move(out_);
  }
  size_t Records() const { return records_; }

 private:
  // Draws from 0 to n - 1; n must not be zero.
  uint32_t R(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }

  void Record() {
    static const char* words[] = {"alpha", "beta", "gamma", "delta", "service", "policy", "system", "tenant"};
    size_t i = records_++;
    out_ += "{\"id\":\"" + std::to_string(i) + "\",\"name\":\"record-" + std::to_string(i) + "\",\"kind\":\"";
    out_ += words[R(8)];
    // The fraction is not padded: draws of 123 and 5 give 123.5, not 123.05.
    out_ += "\",\"score\":" + std::to_string(R(100000)) + "." + std::to_string(R(100));
    out_ += ",\"active\":";
    out_ += R(2) ? "true" : "false";
    // Nineteen digits, in quotes: the value fits a signed 64-bit integer but is too large for a
    // double to hold every such number exactly.
    out_ += ",\"created\":\"" + std::to_string(1700000000000000000ull + rng_() % 1000000000000ull) + "\"";
    out_ += ",\"tags\":[";
    // Between 0 and 4 tags, so a record may have an empty array and the pointer "tags/0" then
    // finds nothing in it.
    for (int t = 0, n = static_cast<int>(R(5)); t < n; t++) {
      if (t) out_ += ',';
      out_ += '"';
      out_ += words[R(8)];
      out_ += '"';
    }
    out_ += "],\"owner\":{\"name\":\"";
    out_ += words[R(8)];
    out_ += "\",\"email\":\"user" + std::to_string(R(5000)) + "@example.com\",\"groups\":[" + std::to_string(R(50)) +
            "," + std::to_string(R(50)) + "]}";
    out_ += ",\"description\":\"";
    // Between 2 and 13 words, since R(12) gives 0 to 11.
    for (int w = 0, n = static_cast<int>(R(12)) + 2; w < n; w++) {
      if (w) out_ += ' ';
      out_ += words[R(8)];
    }
    // The path takes a whole 64-bit draw, so these texts hardly ever repeat between records,
    // unlike the words drawn from the short list.
    out_ += "\",\"settings\":{\"replicas\":" + std::to_string(R(10)) + ",\"limits\":{\"cpu\":\"" + std::to_string(R(4000)) +
            "m\",\"memory\":\"" + std::to_string(R(64)) + "Gi\"},\"path\":\"/v1/systems/" + std::to_string(rng_()) +
            "/policies\"}}";
  }

  // The fixed seed makes repeated runs of one build at the same size work on the same document, so
  // their times can be compared.
  std::mt19937_64 rng_{42};
  std::string out_;
  size_t records_ = 0;
};

// The inputs that the benchmarks and the profiling loops share. F() fills it once and hands it out
// as const, so no benchmark can change what the next one measures.
struct Fixture {
  std::string text;
  size_t records = 0;
  Json doc;
  std::string snapshot;        // the document alone
  std::string tree;            // a resource tree holding it at "doc"
  std::vector<std::string> pointers;
  Patch onePercent;            // 1% of the records' scores changed
  Json changedDoc;
};

// Builds the fixture on the first call and returns the same one from then on; it is never freed.
// main calls it before running any benchmark, which keeps the building out of the measured times.
const Fixture& F() {
  static const Fixture* f = [] {
    auto* x = new Fixture;
    Generator g;
    x->text = g.Make(gTargetBytes);
    x->records = g.Records();
    x->doc = *DecodeText(x->text);
    x->snapshot = *Marshal(x->doc);
    auto w = NewCollections();
    w->WriteJSON("doc", x->doc);
    std::string bytes;
    StringSink sink(&bytes);
    (void)w->Prepare(Time::Unix(1700000000))->WriteTo(sink);
    x->tree = std::move(bytes);
    // A generator separate from the document's, so the choice of pointers does not depend on the
    // state in which the document's draws ended.
    std::mt19937_64 rng(7);
    static const char* fields[] = {"name", "owner/email", "settings/limits/cpu", "tags/0", "score", "id"};
    for (int i = 0; i < 1000; i++) {
      // Gives pointers such as /items/17/owner/email. The record index is taken modulo the record
      // count, so it is in range.
      x->pointers.push_back("/items/" + std::to_string(rng() % x->records) + "/" + fields[rng() % 6]);
    }
    // The same changes as a patch and made in place on a second copy.
    std::string ops = "[";
    // Decoded afresh instead of copied from doc, so the edits below cannot reach x->doc.
    x->changedDoc = *DecodeText(x->text);
    // Nothing is stored back into changedDoc after the edits, so this counts on AsObject, AsArray
    // and Value handing out the document's own containers and not copies.
    Array items = x->changedDoc.AsObject().Value("items").AsArray();
    // Takes records 0, 100, 200 and so on: 250 records give 3 changes. Index 0 comes first, which
    // is why testing i is enough to place the commas.
    for (size_t i = 0; i < x->records; i += 100) {
      std::string score = std::to_string(rng() % 1000);
      if (i) ops += ',';
      // The score is spliced in without quotes, as a JSON number, and the same digits go to Float
      // below, so the patch and the edited copy carry the same value.
      ops += R"({"op":"replace","path":"/items/)" + std::to_string(i) + R"(/score","value":)" + score + "}";
      Object item = items.Value(static_cast<int64_t>(i)).AsObject();
      item.Set("score", Float(std::string_view(score)));
    }
    ops += "]";
    (void)x->onePercent.UnmarshalJSON(ops);
    return x;
  }();
  return *f;
}

// A space over bytes that stay put: opening it copies nothing.
std::shared_ptr<MultiReader> Space(const std::string& bytes) {
  // Keyed by the string's address, not its contents: the first call for a string copies it into
  // shared storage and later calls reuse that copy. A string passed here must therefore keep its
  // contents. Nothing locks the map, so calls must not overlap.
  static std::map<const std::string*, std::shared_ptr<const std::string>>* shared =
      new std::map<const std::string*, std::shared_ptr<const std::string>>;
  auto& s = (*shared)[&bytes];
  if (!s) s = std::make_shared<const std::string>(bytes);
  return NewMultiReaderFromBytesReader(BytesReader(s));
}

// Visits every value of a snapshot straight through its bytes: type, text
// and table reads, bounds-checked, nothing decoded into values.
struct RawWalk {
  detail::Cursor c;
  std::string_view base;  // the first piece of the space, for prefetching
  size_t values = 0;
  size_t bytes = 0;
  // Once false it stays false, and the loops in Container stop at their next check.
  bool ok = true;

  // A child value: scalars are read here, containers recursed into.
  void Child(int64_t off, int depth) {
    // Counted before the offset is looked at, so values includes children that have no record to
    // read.
    values++;
    // A negative offset leads to no record; it is not taken as damage.
    if (off < 0) return;
    int type;
    if (!c.Type(off, &type)) {
      ok = false;
      return;
    }
    std::string_view text;
    int64_t n, next;
    switch (type) {
      case kRecString:
      case kRecNumber:
      case kRecBlob:
        // The type takes one byte at off, so what belongs to the record starts at off + 1.
        ok &= c.Text(off + 1, &text);
        bytes += text.size();
        return;
      case kRecStringInt:
        ok &= c.Varint(off + 1, &n, &next);
        // Adds just the lowest bit of the integer, to make use of what was read; bytes is thus not
        // an exact total of text lengths.
        bytes += static_cast<size_t>(n & 1);
        return;
      case kRecArray:
      case kRecObject:
      case kRecThinObject: Container(off, type, depth + 1); return;
      // Other types have nothing more that this walk reads, and they do not clear ok.
      default: return;
    }
  }

  // Asks for the records of the next few children ahead of the visit.
  void Prefetch(int64_t table, int64_t n) {
    // Looks at no more than 16 table entries of four bytes each, so entry 3 is read at table + 12.
    // Offsets outside the first piece are passed over, and a failed read leaves ok alone, because
    // this is a hint and the real visit does its own checks.
    int32_t v;
    for (int64_t i = 0; i < n && i < 16; i++) {
      if (c.BE32(table + 4 * i, &v) && v >= 0 && static_cast<uint64_t>(v) < base.size()) {
        __builtin_prefetch(base.data() + v);
      }
    }
  }

  void Container(int64_t off, int type, int depth) {
    // The limit bounds the recursion, so a damaged snapshot whose offsets lead back to a container
    // already being visited ends as an error instead of exhausting the stack. The root container
    // has depth 1.
    if (depth > kMaxSnapshotDepth) {
      ok = false;
      return;
    }
    int64_t n = 0, names = 0, vals = 0;
    int32_t v = -1;
    std::string_view text;
    if (type == kRecArray) {
      // An array is its type byte, a varint count and then that many four-byte offsets; names here
      // is simply where that table starts.
      if (!c.Varint(off + 1, &n, &names) || n < 0) {
        ok = false;
        return;
      }
      Prefetch(names, n);
      for (int64_t i = 0; i < n && ok; i++) {
        ok &= c.BE32(names + 4 * i, &v);
        Child(v, depth);
      }
      return;
    }
    if (type == kRecObject) {
      ok &= c.Varint(off + 1, &n, &names);
      // The table of value offsets follows the table of name offsets: with 3 members it starts 12
      // bytes after names.
      vals = names + 4 * n;
    } else {
      // A thin object stores no names. The four bytes after its type give the position of another
      // record, whose count and name table it uses, and its own value offsets start at off + 5,
      // after one type byte and those four. The position must lie before the object itself, which
      // rules out a reference to itself or forward.
      ok &= c.BE32(off + 1, &v) && v < off && c.Varint(int64_t(v) + 1, &n, &names);
      vals = off + 5;
    }
    Prefetch(vals, n);
    for (int64_t i = 0; i < n && ok; i++) {
      // A name's offset leads straight to its text, with no type byte to step over, unlike the
      // string values read in Child.
      ok &= c.BE32(names + 4 * i, &v) && c.Text(v, &text);
      bytes += text.size();
      ok &= c.BE32(vals + 4 * i, &v);
      Child(v, depth);
    }
  }
};

// Visits every value through the public views: members handed out in place.
size_t ViewWalk(const View& v) {
  // The result mixes one per value with the lengths of names and texts, so each of them has to be
  // read: {"a":"xy"} gives 1 for the object, 1 for the name and 1 + 2 for the string, 5 in all.
  size_t n = 1;
  if (v.kind() == Kind::Object) {
    v.ForEachMember([&](std::string_view name, const View& m) { n += name.size() + ViewWalk(m); });
  } else if (v.kind() == Kind::Array) {
    v.ForEachElement([&](int64_t, const View& e) { n += ViewWalk(e); });
  } else {
    n += v.Text().size();
  }
  return n;
}

// Rates are based on the size of the JSON text even where the snapshot is what is read, so the
// throughput columns can be compared with each other.
void SetBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(F().text.size()));
}

void BM_ParseJSON(benchmark::State& state) {
  for (auto _ : state) {
    // v is destroyed at the end of each round, so freeing the parsed document is part of the
    // measured time.
    auto v = DecodeText(F().text);
    benchmark::DoNotOptimize(v);
  }
  SetBytes(state);
}

void BM_Encode(benchmark::State& state) {
  size_t n = 0;
  for (auto _ : state) {
    auto b = Marshal(F().doc);
    n = b->size();
    benchmark::DoNotOptimize(b);
  }
  // RatioReporter looks this counter up by the name "bytes"; the other benchmarks that report a
  // size use the same name.
  state.counters["bytes"] = static_cast<double>(n);
  SetBytes(state);
}

void BM_OpenWalk(benchmark::State& state) {
  for (auto _ : state) {
    auto r = newSnapshotReader(Space(F().snapshot));
    RawWalk w{detail::Cursor(r->Bytes()), {r->Bytes().FirstData(), r->Bytes().FirstLen()}};
    // The root value's record is at offset 0.
    w.Child(0, 0);
    if (!w.ok) state.SkipWithError("damaged snapshot");
    benchmark::DoNotOptimize(w.values);
  }
  SetBytes(state);
}

void BM_OpenWalkViews(benchmark::State& state) {
  for (auto _ : state) {
    auto root = OpenSnapshot(Space(F().snapshot));
    size_t n = ViewWalk(View(*root));
    benchmark::DoNotOptimize(n);
  }
  SetBytes(state);
}

void BM_RandomPointers(benchmark::State& state) {
  // Opened once outside the loop, so the rounds time the lookups alone.
  auto root = OpenSnapshot(Space(F().snapshot))->AsJson();
  for (auto _ : state) {
    size_t n = 0;
    // A pointer that finds nothing, such as tags/0 in a record without tags, falls back to an
    // empty Json and the loop goes on.
    for (const std::string& p : F().pointers) n += root.Extract(p).value_or(Json()).Text().size();
    benchmark::DoNotOptimize(n);
  }
}

void BM_RandomPointersParsed(benchmark::State& state) {
  for (auto _ : state) {
    // Parsing belongs inside the loop here: this measures what the same 1000 lookups cost when one
    // starts from JSON text.
    auto doc = DecodeText(F().text);
    size_t n = 0;
    for (const std::string& p : F().pointers) n += doc->Extract(p).value_or(Json()).Text().size();
    benchmark::DoNotOptimize(n);
  }
}

void BM_Delta1Percent(benchmark::State& state) {
  int64_t size = 0;
  for (auto _ : state) {
    // Opened anew in each round, so the patch meets the unchanged tree every time and changes do
    // not pile up from round to round.
    auto c = *OpenCollections(Space(F().tree));
    auto changed = c->PatchJSON("doc", F().onePercent);
    if (!changed.ok()) state.SkipWithError(changed.error().Message().c_str());
    auto d = c->DeltaReader();
    size = d->Len();
    benchmark::DoNotOptimize(d);
  }
  state.counters["bytes"] = static_cast<double>(size);
}

void BM_FullReencode(benchmark::State& state) {
  size_t size = 0;
  for (auto _ : state) {
    auto w = NewCollections();
    // Writes the document with the changes already made, so the comparison with the delta is
    // between two ways to store the same new state.
    w->WriteJSON("doc", F().changedDoc);
    auto c = w->Prepare(Time::Unix(1700000000));
    size = static_cast<size_t>(c->Len());
    benchmark::DoNotOptimize(c);
  }
  state.counters["bytes"] = static_cast<double>(size);
}

void BM_DiffSnapshots1Percent(benchmark::State& state) {
  // Encoded before the loop; the rounds time opening both snapshots and comparing them, not the
  // encoding.
  std::string changed = *Marshal(F().changedDoc);
  int64_t size = 0;
  for (auto _ : state) {
    auto o = newSnapshotReader(Space(F().snapshot));
    auto n = newSnapshotReader(Space(changed));
    auto d = diff(*o, static_cast<int64_t>(F().snapshot.size()), *n);
    size = d->length;
    benchmark::DoNotOptimize(d);
  }
  state.counters["bytes"] = static_cast<double>(size);
}

// main finds the results by these function names written as strings, so renaming a benchmark means
// changing the ratio calls there too.
BENCHMARK(BM_ParseJSON)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_OpenWalk)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_OpenWalkViews)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_RandomPointers)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_RandomPointersParsed)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_Delta1Percent)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_FullReencode)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_DiffSnapshots1Percent)->Unit(benchmark::kMillisecond)->MinTime(1);

// Prints as the console reporter does and also keeps, per benchmark function, the figures main
// needs for its ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      // Leaves out the mean, median and similar rows that repetitions add, and runs that ended
      // without iterations, which would divide by zero below.
      if (r.run_type != Run::RT_Iteration || r.iterations <= 0) continue;
      // The accumulated times are in seconds whatever unit a benchmark prints in, which is why
      // main multiplies by 1e3.
      double t = r.real_accumulated_time / static_cast<double>(r.iterations);
      double c = r.cpu_accumulated_time / static_cast<double>(r.iterations);
      std::string name = r.run_name.function_name;
      // Keeps the fastest repetition: 12, 10 and 11 ms leave 10. Real and CPU minima are kept
      // apart and may come from different repetitions.
      if (!times.count(name) || t < times[name]) times[name] = t;
      if (!cpu.count(name) || c < cpu[name]) cpu[name] = c;
      auto b = r.counters.find("bytes");
      if (b != r.counters.end()) sizes[name] = b->second.value;
    }
  }
  std::map<std::string, double> times, cpu, sizes;
};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    // The prefix is 10 characters long, so the number starts at argv[i] + 10; the shift by 20
    // turns megabytes into bytes.
    if (std::strncmp(argv[i], "--size_mb=", 10) == 0) gTargetBytes = std::stoul(argv[i] + 10) << 20;
  }
  int repeatDelta = 0, repeatWalk = 0, repeatViews = 0;
  for (int i = 1; i < argc; i++) {
    // --repeat_delta=N, --repeat_walk=N, --repeat_views=N: only make the 1% delta, the walk or the walk
    // through views N times, for profiling.
    if (std::strncmp(argv[i], "--repeat_delta=", 15) == 0) repeatDelta = std::stoi(argv[i] + 15);
    if (std::strncmp(argv[i], "--repeat_walk=", 14) == 0) repeatWalk = std::stoi(argv[i] + 14);
    if (std::strncmp(argv[i], "--repeat_views=", 15) == 0) repeatViews = std::stoi(argv[i] + 15);
  }
  // Takes the library's own flags out of argv and leaves the ones parsed above, which do no harm
  // as nothing here rejects unknown arguments.
  benchmark::Initialize(&argc, argv);
  const Fixture& f = F();
  // The profiling modes are tried in the order walk, views, delta. The first with a positive count
  // runs alone and ends the program, so no benchmark follows.
  if (repeatWalk > 0) {
    auto space = Space(f.snapshot);
    for (int i = 0; i < repeatWalk; i++) {
      auto r = newSnapshotReader(space);
      RawWalk w{detail::Cursor(r->Bytes()), {r->Bytes().FirstData(), r->Bytes().FirstLen()}};
      w.Child(0, 0);
      benchmark::DoNotOptimize(w.values);
    }
    return 0;
  }
  if (repeatViews > 0) {
    for (int i = 0; i < repeatViews; i++) {
      auto root = OpenSnapshot(Space(f.snapshot));
      benchmark::DoNotOptimize(ViewWalk(View(*root)));
    }
    return 0;
  }
  if (repeatDelta > 0) {
    for (int i = 0; i < repeatDelta; i++) {
      auto c = *OpenCollections(Space(f.tree));
      (void)c->PatchJSON("doc", f.onePercent);
      benchmark::DoNotOptimize(c->DeltaReader());
    }
    return 0;
  }
  std::printf("document: %.1f MB of JSON, %zu records, snapshot %.1f MB, tree %.1f MB\n",
              static_cast<double>(f.text.size()) / (1 << 20), f.records,
              static_cast<double>(f.snapshot.size()) / (1 << 20), static_cast<double>(f.tree.size()) / (1 << 20));
  {
    // Where the time of one 1% delta goes: the fastest of a few runs per step.
    using Clock = std::chrono::steady_clock;
    auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
    // Starts far above any real time, so the first run replaces it.
    double open = 1e9, layer = 1e9, delta = 1e9;
    long long bytes = 0;
    for (int i = 0; i < 5; i++) {
      auto t0 = Clock::now();
      // In the first run Space also copies the tree, inside the timed span; taking the minimum of
      // five runs keeps that out of the result.
      auto c = *OpenCollections(Space(f.tree));
      auto t1 = Clock::now();
      (void)c->PatchJSON("doc", f.onePercent);
      auto t2 = Clock::now();
      auto d = c->DeltaReader();
      auto t3 = Clock::now();
      open = std::min(open, ms(t0, t1));
      layer = std::min(layer, ms(t1, t2));
      delta = std::min(delta, ms(t2, t3));
      bytes = static_cast<long long>(d->Len());
    }
    std::printf("1%% delta: open %.2f ms, %zu changes through the layer %.2f ms, delta %.2f ms (%lld bytes)\n", open,
                f.onePercent.Ops.size(), layer, delta, bytes);
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.times;
  auto& s = reporter.sizes;
  auto& cpu = reporter.cpu;
  // Real time, and CPU time, which a busy machine disturbs less.
  auto ratio = [&](const char* what, const char* slow, const char* fast) {
    // Prints nothing unless both benchmarks ran, as when a filter picks out some of them. Checking
    // with count first also keeps operator[] from adding zero entries to divide by.
    if (t.count(slow) && t.count(fast)) {
      std::printf("%-44s %9.2f ms vs %9.2f ms  = %.1fx   (cpu %.2f vs %.2f ms = %.1fx)\n", what, t[slow] * 1e3,
                  t[fast] * 1e3, t[slow] / t[fast], cpu[slow] * 1e3, cpu[fast] * 1e3, cpu[slow] / cpu[fast]);
    }
  };
  ratio("parse JSON / open and walk the snapshot", "BM_ParseJSON", "BM_OpenWalk");
  ratio("parse JSON / open and walk through views", "BM_ParseJSON", "BM_OpenWalkViews");
  ratio("parse + 1000 pointers / 1000 pointers", "BM_RandomPointersParsed", "BM_RandomPointers");
  ratio("full re-encode / 1% delta (time)", "BM_FullReencode", "BM_Delta1Percent");
  ratio("full re-encode / diff of two snapshots", "BM_FullReencode", "BM_DiffSnapshots1Percent");
  // Sizes come from the last run of each benchmark, and the ratio again needs both.
  if (s.count("BM_FullReencode") && s.count("BM_Delta1Percent")) {
    std::printf("%-44s %9.0f B  vs %9.0f B   = %.1fx\n", "full re-encode / 1% delta (size)", s["BM_FullReencode"],
                s["BM_Delta1Percent"], s["BM_FullReencode"] / s["BM_Delta1Percent"]);
  }
  if (s.count("BM_DiffSnapshots1Percent")) {
    std::printf("%-44s %9.0f B\n", "diff of two snapshots (size)", s["BM_DiffSnapshots1Percent"]);
  }
  benchmark::Shutdown();
  return 0;
}
