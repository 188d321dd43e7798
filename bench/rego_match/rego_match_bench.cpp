// glob.match and the regex built-ins on hostile and everyday inputs.
//
// "glob/stars/N": N times "*a" then "b" against 3N "a" (no match). A
// matcher that backtracks into earlier stars takes seconds and grows much
// faster than the input (the RE2 translation that came before: 8.4 s at
// N=8,000, 23.8 s at 16,000; the reference engine 0.09 s and 0.58 s). Goal:
// at most pattern × input steps, here a bit-set step per character; first
// run 15 ms and 60 ms (load 12 on 8 cores).
// "glob/classes/N": N times "[a-z]" against N "a" (a match), then N
// classes of ten kinds in turn. A step tests each distinct class once and
// lights its states as a bit set, as for literals: one pass over the states'
// words per character. Testing each bracket state on its own took 6.0 s at
// N=50,000 (the reference engine 0.24 s). Goal: well under the reference;
// first run 0.14 s and 0.21 s (load 20 on 8 cores).
// "glob/alternatives": the general automaton ("{*a,x}" 1,000 times against
// 3,000 "a"): 60 ms.
// "glob/everyday": "*.github.com" with "." as the separator, compiled once.
// "regex/large-class": compiling "^[\p{L}\p{N} ]{1,1000}$" (1.3 million RE2
// instructions), which RE2's default budget refuses: 0.6 s.
// "regex/not-utf8": regex.find_n(".", s, -1) on 64 KiB with one invalid byte
// in eight, against the same length of valid text: 13.7 ms against 11.5 ms.
//
//   build/bench/rego_match/rego_match_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "rego/builtins/builtins.h"
#include "rego/builtins/glob_match.h"

namespace {

using rego::Value;

Value Call(const std::string& name, std::vector<Value> args) {
  auto b = rego::BuiltinRegistry::Global().Lookup(name);
  rego::BuiltinContext bctx;
  std::optional<Value> out;
  if (b->fn(bctx, args, &out) || !out) std::abort();
  return *out;
}

void GlobStars(benchmark::State& state) {
  auto n = static_cast<size_t>(state.range(0));
  std::string pattern;
  for (size_t i = 0; i < n; i++) pattern += "*a";
  auto glob = rego::GlobPattern::Compile(pattern + "b", {});
  std::string text(3 * n, 'a');
  for (auto _ : state) benchmark::DoNotOptimize((*glob)->Match(text));
}
BENCHMARK(GlobStars)->Name("glob/stars")->Arg(8000)->Arg(16000)->Unit(benchmark::kMillisecond);

void GlobClasses(benchmark::State& state) {
  auto n = static_cast<size_t>(state.range(0));
  const bool mixed = state.range(1) != 0;
  std::string pattern, text;
  for (size_t i = 0; i < n; i++) {
    const char c = static_cast<char>('a' + (mixed ? i % 10 : 0));
    pattern += mixed ? std::string("[") + c + "-z]" : "[a-z]";
    text += c;
  }
  auto glob = rego::GlobPattern::Compile(pattern, {});
  if (!(*glob)->Match(text)) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize((*glob)->Match(text));
}
BENCHMARK(GlobClasses)->Name("glob/classes")->Args({50000, 0})->Args({50000, 1})->Unit(benchmark::kMillisecond);

void GlobAlternatives(benchmark::State& state) {
  std::string pattern;
  for (int i = 0; i < 1000; i++) pattern += "{*a,x}";
  auto glob = rego::GlobPattern::Compile(pattern + "b", {});
  std::string text(3000, 'a');
  for (auto _ : state) benchmark::DoNotOptimize((*glob)->Match(text));
}
BENCHMARK(GlobAlternatives)->Name("glob/alternatives")->Unit(benchmark::kMillisecond);

void GlobEveryday(benchmark::State& state) {
  std::vector<Value> args{Value::String("*.github.com"), Value::Array({rego::Term(Value::String("."))}),
                          Value::String("api.github.com")};
  for (auto _ : state) benchmark::DoNotOptimize(Call("glob.match", args));
}
BENCHMARK(GlobEveryday)->Name("glob/everyday");

void RegexLargeClass(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    // A new pattern each time, past the cache of compiled ones.
    std::string p = "^[\\p{L}\\p{N} ]{1,1000}$|^" + std::to_string(i++) + "$";
    benchmark::DoNotOptimize(Call("regex.match", {Value::String(p), Value::String("abc")}));
  }
}
BENCHMARK(RegexLargeClass)->Name("regex/large-class")->Unit(benchmark::kMillisecond)->Iterations(3);

void RegexNotUTF8(benchmark::State& state) {
  std::string s;
  for (int i = 0; i < 8192; i++) s += state.range(0) ? "abcdefg\xFF" : "abcdefgh";
  std::vector<Value> args{Value::String("."), Value::String(s), Value::Int(-1)};
  for (auto _ : state) benchmark::DoNotOptimize(Call("regex.find_n", args));
}
BENCHMARK(RegexNotUTF8)->Name("regex/not-utf8")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
