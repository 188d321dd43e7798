// Reading and writing a large generated document with our reader and writer,
// beside RapidJSON (DOM with numbers kept as strings, and its Writer) and
// simdjson's on-demand API (a full walk). Prints each time and our ratios.
//
//   build/bench/json_bench/json_bench [--size_mb=40] [--benchmark_repetitions=5] [--dump=file]
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include "json/decode.h"
#include "json/value.h"

namespace {

// Doc() reads this once, at its first call, so a new size must be set before then.
size_t gTargetBytes = size_t(40) << 20;

// A deterministic document: an object with a long array of records (deep and
// wide objects, numbers of every form, strings with and without escapes), a
// wide object of many members, a deeply nested chain and long number arrays.
class Generator {
 public:
  // Sections grow by size, not by count: records stop just past 70% of the target (28 of 40 MB),
  // the wide and deep parts have a fixed size, and number arrays fill the rest. The last item is
  // always completed, so the result runs a little over the target. A tiny target still gets the
  // wide and deep parts.
  std::string Make(size_t target) {
    // The extra 1 MB leaves room for that overrun without another reallocation.
    out_.reserve(target + (1 << 20));
    out_ += "{\"records\":[";
    size_t records = 0;
    while (out_.size() < target * 7 / 10) {
      if (records++) out_ += ',';
      Record(0);
    }
    out_ += "],\"wide\":{";
    for (int i = 0; i < 20000; i++) {
      if (i) out_ += ',';
      // 7919 shares no factor with 20000, so the remainders hit each key exactly once in scattered
      // order: key_0, key_7919, key_15838, key_3757. Another count needs a multiplier that is
      // again coprime with it, or names repeat.
      out_ += "\"key_" + std::to_string((i * 7919) % 20000) + "\":";
      Number();
    }
    out_ += "},\"deep\":";
    // Each level opens an object and an array, so 500 levels nest 1,000 containers inside the
    // outer object. The closing loop must run the same number of times.
    for (int i = 0; i < 500; i++) out_ += "{\"level\":" + std::to_string(i) + ",\"next\":[";
    out_ += "null";
    for (int i = 0; i < 500; i++) out_ += "]}";
    out_ += ",\"series\":[";
    bool first = true;
    while (out_.size() < target) {
      if (!first) out_ += ',';
      first = false;
      out_ += '[';
      for (int i = 0; i < 1000; i++) {
        if (i) out_ += ',';
        Number();
      }
      out_ += ']';
    }
    out_ += "]}";
    // out_ is a member, so without the move it would be copied. It is left moved-from, which makes
    // a Generator good for one document.
    return std::move(out_);
  }

 private:
  // Gives 0 to n - 1; n must not be zero.
  uint32_t R(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }

  // The forms include ones a double cannot hold faithfully: 30 digits exceed its precision, and
  // 1.50 would lose its last zero. A reader has to keep the text to write them back unchanged.
  void Number() {
    switch (R(8)) {
      case 0: out_ += std::to_string(R(100)); break;
      case 1: out_ += std::to_string(static_cast<int64_t>(rng_()) - (int64_t(1) << 40)); break;
      case 2: out_ += std::to_string(R(100000)) + "." + std::to_string(R(1000)); break;
      case 3: out_ += "-" + std::to_string(R(10)) + "." + std::to_string(R(100000)) + "e-" + std::to_string(R(300)); break;
      case 4: out_ += std::to_string(R(9) + 1) + "E+" + std::to_string(R(30)); break;
      case 5: out_ += "123456789012345678901234567890"; break;
      case 6: out_ += "0"; break;
      default: out_ += "1.50"; break;
    }
  }

  void Str() {
    static const char* words[] = {"alpha", "beta", "gamma", "delta", "service", "policy", "system", "tenant"};
    out_ += '"';
    switch (R(6)) {
      case 0: out_ += words[R(8)]; break;
      case 1:
        for (int i = 0, n = static_cast<int>(R(12)) + 4; i < n; i++) {
          if (i) out_ += ' ';
          out_ += words[R(8)];
        }
        break;
      // The doubled backslashes put JSON escapes into the document, so the reader has to decode
      // them.
      case 2: out_ += "line one\\nline \\\"two\\\"\\tend"; break;
      case 3: out_ += "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \\u00e9\\ud83d\\ude00"; break;
      case 4: out_ += "/v1/systems/" + std::to_string(rng_()) + "/policies"; break;
      default: out_ += std::to_string(R(1000000)); break;
    }
    out_ += '"';
  }

  // Beyond depth 4 the draw is limited to 0 to 5, the scalar cases, which ends the recursion. Up
  // to there, three draws in nine open a container: two an object, one an array.
  void Value(int depth) {
    uint32_t k = R(depth > 4 ? 6 : 9);
    switch (k) {
      case 0:
      case 1: Number(); break;
      case 2:
      case 3: Str(); break;
      case 4: out_ += R(2) ? "true" : "false"; break;
      case 5: out_ += "null"; break;
      case 6:
      case 7: Record(depth + 1); break;
      default: {
        out_ += '[';
        for (int i = 0, n = static_cast<int>(R(8)); i < n; i++) {
          if (i) out_ += ',';
          Value(depth + 1);
        }
        out_ += ']';
      }
    }
  }

  // Writes 1 to 15 members at the top level and 1 to 6 when nested, so a record is never empty.
  void Record(int depth) {
    static const char* keys[] = {"id",      "name",     "type",      "description", "created_at",
                                 "labels",  "metadata", "spec",      "status",      "a_rather_long_member_name",
                                 "zeta",    "enabled",  "count",     "ratio",       "items"};
    out_ += '{';
    int n = static_cast<int>(R(depth == 0 ? 15 : 6)) + 1;
    for (int i = 0; i < n; i++) {
      if (i) out_ += ',';
      out_ += '"';
      // Stepping by 4 through 15 names repeats none within 15 members, as the two share no factor.
      // At depth 0 the order is id, created_at, status, count, name; depth shifts the start. A
      // change to the list must keep this and the limit of 15 in step.
      out_ += keys[(i * 4 + depth) % 15];
      out_ += "\":";
      Value(depth);
    }
    out_ += '}';
  }

  // The fixed seed makes every run draw the same numbers.
  std::mt19937_64 rng_{42};
  std::string out_;
};

// Built on first use and kept until the process ends, so all benchmarks work on the same text.
const std::string& Doc() {
  static const std::string* doc = new std::string(Generator().Make(gTargetBytes));
  return *doc;
}

void SetBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Doc().size()));
}

// The decoded value dies at the end of each round, so the time includes freeing it.
void BM_TarqoRead(benchmark::State& state) {
  const std::string& text = Doc();
  for (auto _ : state) {
    tarqo::json::Decoder d(text);
    auto v = d.Decode();
    if (!v.ok()) state.SkipWithError(v.error().Message().c_str());
    benchmark::DoNotOptimize(v);
  }
  SetBytes(state);
}

// The same, with the document freed outside the timed part.
void BM_TarqoReadOnly(benchmark::State& state) {
  const std::string& text = Doc();
  for (auto _ : state) {
    tarqo::json::Decoder d(text);
    auto v = d.Decode();
    if (!v.ok()) state.SkipWithError(v.error().Message().c_str());
    state.PauseTiming();
    // Assigning an empty value releases the decoded document while the clock is stopped.
    v = tarqo::json::Json();
    state.ResumeTiming();
  }
  SetBytes(state);
}

void BM_RapidJsonReadOnly(benchmark::State& state) {
  const std::string& text = Doc();
  for (auto _ : state) {
    // On the heap so that the delete can sit inside the pause; a local would be freed after timing
    // resumes.
    auto* d = new rapidjson::Document;
    d->Parse<rapidjson::kParseNumbersAsStringsFlag>(text.c_str(), text.size());
    if (d->HasParseError()) state.SkipWithError("rapidjson parse error");
    state.PauseTiming();
    delete d;
    state.ResumeTiming();
  }
  SetBytes(state);
}

void BM_RapidJsonRead(benchmark::State& state) {
  const std::string& text = Doc();
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse<rapidjson::kParseNumbersAsStringsFlag>(text.c_str(), text.size());
    if (d.HasParseError()) state.SkipWithError("rapidjson parse error");
    benchmark::DoNotOptimize(d);
  }
  SetBytes(state);
}

// Visits every value, reading number texts and strings.
size_t Walk(simdjson::ondemand::value v) {
  // Each value counts one plus the size of its text, so [1,"ab"] gives 1 + 2 + 3 = 6. The
  // on-demand API parses lazily, and a value left untouched would not be fully read.
  size_t n = 1;
  switch (v.type()) {
    case simdjson::ondemand::json_type::object:
      for (auto field : v.get_object()) {
        // The key is read before the value because on-demand parsing only moves forward.
        n += field.unescaped_key().value().size();
        n += Walk(field.value());
      }
      break;
    case simdjson::ondemand::json_type::array:
      for (auto e : v.get_array()) n += Walk(e.value());
      break;
    case simdjson::ondemand::json_type::string: n += v.get_string().value().size(); break;
    case simdjson::ondemand::json_type::number: n += v.raw_json_token().size(); break;
    case simdjson::ondemand::json_type::boolean: n += v.get_bool().value(); break;
    case simdjson::ondemand::json_type::null: n += v.is_null(); break;
  }
  return n;
}

void BM_SimdjsonOnDemandWalk(benchmark::State& state) {
  // simdjson may read past the end of its input, hence the padded copy, made once outside the
  // timing.
  simdjson::padded_string padded(Doc());
  simdjson::ondemand::parser parser;
  for (auto _ : state) {
    auto doc = parser.iterate(padded);
    size_t n = Walk(doc.get_value().value());
    benchmark::DoNotOptimize(n);
  }
  SetBytes(state);
}

void BM_TarqoWrite(benchmark::State& state) {
  auto v = tarqo::json::DecodeText(Doc());
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the capacity, so later rounds write into memory already allocated.
    out.clear();
    v->AppendTo(out);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts bytes written, whose number may differ from the size of the source text.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}

void BM_RapidJsonWrite(benchmark::State& state) {
  rapidjson::Document d;
  d.Parse<rapidjson::kParseNumbersAsStringsFlag>(Doc().c_str(), Doc().size());
  size_t size = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    d.Accept(w);
    size = buf.GetSize();
    benchmark::DoNotOptimize(buf.GetString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

BENCHMARK(BM_TarqoRead)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_RapidJsonRead)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_TarqoReadOnly)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_RapidJsonReadOnly)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_SimdjsonOnDemandWalk)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_TarqoWrite)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_RapidJsonWrite)->Unit(benchmark::kMillisecond)->MinTime(2);

// Keeps the CPU time per iteration of every run for the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      // Skips aggregates such as mean and median, which would otherwise compete with the real
      // runs.
      if (r.run_type != Run::RT_Iteration || r.iterations <= 0) continue;
      // CPU time: steadier than wall time on a shared machine.
      double t = r.cpu_accumulated_time / static_cast<double>(r.iterations);
      // The bare function name, without suffixes such as the minimum time, matches the names given
      // to ratio().
      std::string name = r.run_name.function_name;
      if (!times.count(name) || t < times[name]) times[name] = t;
    }
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    // The shift turns megabytes into bytes: 40 becomes 41,943,040. Arguments are handled in order,
    // so a size takes effect on a dump only when it comes before --dump.
    if (std::strncmp(argv[i], "--size_mb=", 10) == 0) gTargetBytes = std::stoul(argv[i] + 10) << 20;
    if (std::strncmp(argv[i], "--dump=", 7) == 0) {
      // Writes the generated document to a file and stops.
      FILE* f = std::fopen(argv[i] + 7, "wb");
      if (!f) return 1;
      std::fwrite(Doc().data(), 1, Doc().size(), f);
      std::fclose(f);
      return 0;
    }
  }
  benchmark::Initialize(&argc, argv);
  // Ratios use the fastest of the repetitions (--benchmark_repetitions=N).
  std::printf("document: %.1f MB\n", static_cast<double>(Doc().size()) / (1 << 20));
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.times;
  // Prints nothing unless both benchmarks ran, as under a filter. Times are in seconds per
  // iteration, so 0.09 against 0.12 prints 90.0 ms, 120.0 ms and ratio 0.75; below 1 means ours is
  // faster.
  auto ratio = [&](const char* ours, const char* theirs) {
    if (t.count(ours) && t.count(theirs)) {
      std::printf("%-20s %7.1f ms  vs %-24s %7.1f ms  ratio %.2f\n", ours, t[ours] * 1e3, theirs, t[theirs] * 1e3,
                  t[ours] / t[theirs]);
    }
  };
  ratio("BM_TarqoRead", "BM_RapidJsonRead");
  ratio("BM_TarqoReadOnly", "BM_RapidJsonReadOnly");
  ratio("BM_TarqoRead", "BM_SimdjsonOnDemandWalk");
  ratio("BM_TarqoWrite", "BM_RapidJsonWrite");
  benchmark::Shutdown();
  return 0;
}
