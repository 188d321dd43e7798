// Parsing and executing a 300-line policy template (range over 200
// parameters, nested if and with, 50 function calls, printf), and the same
// work by Go's own text/template when `go` is on the PATH (peer/main.go).
// Goal: execution no slower than Go's, parsing within 2x of it.
//
// hostile/nested_with: a 1.6 KB template of 90 nested {{with .}} around a
// recursive {{template "r" .}}, once 12 s and 5 GB before the depth bound;
// refused at the bound of the frames' memory (64 MiB). Goal: under 200 ms
// and under 200 MB of peak memory (peak_MB; run it alone for its own).
//
//   build/bench/template/template_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "json/decode.h"
#include "json/value.h"
#include "template/template.h"
#include "utils/sprintf.h"
#include "utils/utf8.h"

namespace fs = std::filesystem;

namespace {

fs::path Dir() { return fs::path(TARQO_SOURCE_DIR) / "bench/template"; }

// A file that can't be opened reads as an empty string, not as an error, so a missing peer output
// shows up in ComparePeer as differing text.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Integers are int64 and other numbers float64, as the Go peer reads them.
tmpl::Value FromJson(const tarqo::json::Json& j) {
  using tarqo::json::Kind;
  using tmpl::Value;
  switch (j.kind()) {
    case Kind::Null: return Value::Null();
    case Kind::Bool: return Value::Bool(j.BoolValue());
    case Kind::String: return Value::Text(std::string(j.Text()));
    case Kind::Float: {
      std::string t(j.Text());
      // Kind::Float covers whole numbers too, so the number's own text decides: 3 becomes an
      // Int64, while 3.0 and 3e2 become Floats. std::stoll throws for a whole number beyond the
      // int64 range.
      return t.find_first_of(".eE") != std::string::npos ? Value::Float(std::stod(t)) : Value::Int64(std::stoll(t));
    }
    case Kind::Array: {
      tmpl::List l;
      j.AsArray().ForEach([&](int64_t, const tarqo::json::File& e) {
        l.push_back(FromJson(e.AsJson()));
        return true;
      });
      return Value::List(std::move(l));
    }
    case Kind::Object: {
      tmpl::Map m;
      j.AsObject().ForEach([&](std::string_view k, const tarqo::json::File& e) {
        m[std::string(k)] = FromJson(e.AsJson());
        return true;
      });
      return Value::Map(std::move(m));
    }
    default: return Value();
  }
}

tmpl::FuncMap Funcs() {
  using tmpl::Param;
  using tmpl::Value;
  tmpl::FuncMap f;
  // Each entry gives the parameter kinds, whether the last of them repeats, and the function. The
  // functions index their fixed arguments without checking the count, so they depend on the
  // template engine to hold calls to the declared parameters.
  f["quote"] = {{Param::Any}, false,
                [](std::span<const Value> a) -> tarqo::Result<Value> { return Value::Text(tarqo::Quote(a[0].String())); }};
  f["upper"] = {{Param::Text}, false, [](std::span<const Value> a) -> tarqo::Result<Value> {
                  return Value::Text(tarqo::utf8::ToUpper(a[0].AsText()));
                }};
  // The separator comes first: join "," "a" "b" gives "a,b". The loop starts at 1 to pass over the
  // separator and writes it only from the second item on; with no items the result is empty text.
  f["join"] = {{Param::Text, Param::Text}, true, [](std::span<const Value> a) -> tarqo::Result<Value> {
                 std::string out;
                 for (size_t i = 1; i < a.size(); i++) {
                   if (i > 1) out += a[0].AsText();
                   out += a[i].AsText();
                 }
                 return Value::Text(std::move(out));
               }};
  return f;
}

struct Fixture {
  std::string text;
  tmpl::Value data;
};

const Fixture& Load() {
  // Read and decoded on the first call, then kept until the process ends, so the references handed
  // out stay valid.
  static const auto* f = new Fixture{ReadFile(Dir() / "policy.tmpl"),
                                     FromJson(*tarqo::json::DecodeText(ReadFile(Dir() / "data.json")))};
  return *f;
}

tmpl::Template Parse() {
  tmpl::Template t = tmpl::New("policy");
  // The functions are registered before parsing, the order that Go's text/template needs, where an
  // unknown function name is already a parse error.
  t.Funcs(Funcs());
  if (auto err = t.Parse(Load().text)) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    std::abort();
  }
  return t;
}

void BM_Parse(benchmark::State& state) {
  // Each iteration also builds a new template and function map, so the figure covers more than the
  // parser itself.
  for (auto _ : state) benchmark::DoNotOptimize(Parse());
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMicrosecond);

void BM_Execute(benchmark::State& state) {
  // Parsed once ahead of the loop, which leaves only execution in the timing.
  tmpl::Template t = Parse();
  for (auto _ : state) benchmark::DoNotOptimize(t.Execute(Load().data));
}
BENCHMARK(BM_Execute)->Unit(benchmark::kMicrosecond);

void BM_NestedWithRecursion(benchmark::State& state) {
  std::string text = "{{define \"r\"}}";
  // The text comes to 1,587 bytes: 90 openings of 10 bytes, 90 ends of 7, and 57 for the define,
  // its end and the two template calls.
  for (int i = 0; i < 90; i++) text += "{{with .}}";
  text += "{{template \"r\" .}}";
  for (int i = 0; i < 90; i++) text += "{{end}}";
  text += "{{end}}{{template \"r\" .}}";
  tmpl::Template t = tmpl::New("t");
  if (auto err = t.Parse(text)) return state.SkipWithError(err.Message().c_str());
  for (auto _ : state) {
    // The value must not be zero: {{with}} skips its body for an empty value, and the recursion
    // inside would never be reached.
    auto out = t.Execute(tmpl::Value::Int(1));
    if (out.ok()) state.SkipWithError("not refused");
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in kilobytes, hence the division. It is the highest figure since the
  // process started and never falls, so benchmarks run earlier count in it.
  state.counters["peak_MB"] = static_cast<double>(usage.ru_maxrss) / 1024;
}
BENCHMARK(BM_NestedWithRecursion)->Name("hostile/nested_with")->Unit(benchmark::kMillisecond);

// Mean µs of f over about half a second.
double MeanMicros(const std::function<void()>& f) {
  using Clock = std::chrono::steady_clock;
  int n = 0;
  auto start = Clock::now();
  // Both conditions must be met to stop: a quick f repeats until 500 ms have passed, while one of
  // 200 ms still runs 10 times and takes 2 s. The count is therefore never zero in the division
  // below.
  while (Clock::now() < start + std::chrono::milliseconds(500) || n < 10) {
    f();
    n++;
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
}

// A command that can't be started and one that prints nothing both give an empty string, and the
// exit status is dropped. Callers have to judge success by the output.
std::string RunCapture(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

void ComparePeer() {
  tmpl::Template t = Parse();
  auto ours = t.Execute(Load().data);
  double parseUs = MeanMicros([] { benchmark::DoNotOptimize(Parse()); });
  double execUs = MeanMicros([&] { benchmark::DoNotOptimize(t.Execute(Load().data)); });
  std::printf("\nours: parse %.1f µs, execute %.1f µs (%zu bytes)\n", parseUs, execUs, ours->size());
  if (std::system("command -v go >/dev/null 2>&1") != 0) {
    std::printf("go: not on the PATH, no peer figures\n");
    return;
  }
  fs::path outFile = fs::temp_directory_path() / "template_bench_peer.txt";
  // The peer runs inside Dir() so that its relative paths resolve. It hands back two things: its
  // timings as JSON on standard output, and its rendered text in outFile.
  std::string cmd = "cd " + Dir().string() + " && go run peer/main.go policy.tmpl data.json " + outFile.string();
  auto res = tarqo::json::DecodeText(RunCapture(cmd));
  // A failed go run ends here too, since its standard output doesn't decode to an object.
  if (!res.ok() || !res->IsObject()) {
    std::printf("go peer: no result\n");
    return;
  }
  double goParse = std::stod(std::string(res->AsObject().Value("parse_us").Text()));
  double goExec = std::stod(std::string(res->AsObject().Value("exec_us").Text()));
  std::printf("go:   parse %.1f µs, execute %.1f µs; same output: %s\n", goParse, goExec,
              ReadFile(outFile) == *ours ? "yes" : "NO");
  // A ratio below 1 means ours is faster: 300 µs against Go's 200 µs prints 1.50.
  std::printf("ratio ours/go: parse %.2f, execute %.2f\n", parseUs / goParse, execUs / goExec);
  fs::remove(outFile);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The comparison comes after the registered benchmarks and runs whatever --benchmark_filter
  // selects.
  ComparePeer();
  return 0;
}
