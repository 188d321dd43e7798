// Parsing and formatting speed over a generated module set of about 10 MB.
// Goal: at least 20 MB/s parse.
//
// "annotations/on" and "annotations/off": parsing 1,000 modules of the set
// whose package and some rules carry `# METADATA` blocks (6 per module),
// with the blocks read and with annotations off. Goal: on within 1.25x of
// off.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "rego/syntax/format.h"
#include "rego/syntax/parser.h"

namespace {

// One module of typical policy shapes; `i` varies names and constants.
std::string Module(int i) {
  std::string n = std::to_string(i);
  // AnnotatedModule cuts this header off by searching for the first "package ", so nothing ahead
  // of the package clause may contain that text.
  std::string m = "# METADATA\n# title: Policy " + n + "\n# description: generated for the benchmark\npackage bench.p" + n +
                  "\n\nimport data.lib.util\nimport future.keywords.in\nimport future.keywords.if\nimport future.keywords.contains\n\n";
  for (int r = 0; r < 20; r++) {
    // Module number and group number together make each rule name unique across the set: group 7
    // of module 3 gives "3_7" and so allow_3_7, deny_3_7 and the rest.
    std::string k = n + "_" + std::to_string(r);
    m += "# rule " + k + " checks the request\n";
    // AnnotatedModule looks for exactly this text to place its blocks. If the two drift apart the
    // search finds nothing, and the annotated set silently loses its rule annotations.
    m += "default allow_" + k + " := false\n\n";
    m += "allow_" + k + " if {\n\tinput.method == \"GET\"\n\tsome role in input.user.roles\n\trole == \"admin_" + k +
         "\"\n\tnot deny_" + k + "\n\tcount(input.items) > " + std::to_string(r) + "\n}\n\n";
    m += "deny_" + k + " contains msg if {\n\titem := input.items[i]\n\titem.size >= 1e3\n\tmsg := sprintf(\"item %v too large: %v\", [i, item.size])\n}\n\n";
    m += "limits_" + k + " := {\n\t\"cpu\": 1.5,\n\t\"memory\": \"512Mi\",\n\t\"tags\": [\"a\", \"b\", \"c\"],\n\t\"nested\": {\"x\": [1, 2, 3], \"y\": null},\n}\n\n";
    m += "f_" + k + "(x, y) := z if {\n\tz := [v | some v in x; v > y]\n} else := []\n\n";
    m += "names_" + k + " := {name: count(ids) | some name, ids in data.groups; ids != []}\n\n";
    m += "check_" + k + " if {\n\tevery x in input.list {\n\t\tx.ok == true\n\t}\n\tutil.valid(input) with input.mode as \"strict\"\n}\n\n";
  }
  return m;
}

// Generates the set on the first call and hands out the same vector afterwards. The vector is
// allocated once and never freed, so references to it and to its strings stay valid until the
// process ends.
const std::vector<std::string>& Modules() {
  static const auto* mods = [] {
    auto* v = new std::vector<std::string>();
    size_t total = 0;
    // The size is tested before each module is added, so the set ends at or just above 10,000,000
    // bytes, by less than one module.
    for (int i = 0; total < 10 * 1000 * 1000; i++) {
      v->push_back(Module(i));
      total += v->back().size();
    }
    return v;
  }();
  return *mods;
}

// Adds up the sizes anew on each call, which is why the benchmarks call it after their timed loop.
size_t TotalBytes() {
  size_t n = 0;
  for (const auto& m : Modules()) n += m.size();
  return n;
}

// One iteration parses the whole set, so the bytes processed are the iterations times the size of
// the set.
void BM_Parse(benchmark::State& state) {
  const auto& mods = Modules();
  for (auto _ : state) {
    for (size_t i = 0; i < mods.size(); i++) {
      auto m = rego::ParseModule("m.rego", mods[i]);
      if (!m.ok()) state.SkipWithError(m.error().Message().c_str());
      benchmark::DoNotOptimize(m);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(TotalBytes()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

void BM_Format(benchmark::State& state) {
  const auto& mods = Modules();
  // Parsing happens ahead of the timed loop and the results are all kept, so that only formatting
  // is measured.
  std::vector<rego::Module> parsed;
  for (const auto& s : mods) parsed.push_back(*rego::ParseModule("m.rego", s));
  for (auto _ : state) {
    for (const auto& m : parsed) {
      auto out = rego::FormatModule(m);
      benchmark::DoNotOptimize(out);
    }
  }
  // The rate counts bytes of the source text, not of the formatted output, which keeps it
  // comparable with BM_Parse.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(TotalBytes()));
}
BENCHMARK(BM_Format)->Unit(benchmark::kMillisecond);

void BM_ParseAndFormat(benchmark::State& state) {
  const auto& mods = Modules();
  for (auto _ : state) {
    for (const auto& s : mods) {
      // Starts from source text each time, so unlike BM_Format the cost of parsing is part of the
      // figure.
      auto out = rego::FormatSource("m.rego", s);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(TotalBytes()));
}
BENCHMARK(BM_ParseAndFormat)->Unit(benchmark::kMillisecond);

// A module of the set above whose package carries a full METADATA block
// and whose first rule of every fourth group carries a short one.
std::string AnnotatedModule(int i) {
  const std::string n = std::to_string(i);
  std::string m = "# METADATA\n# title: Policy " + n +
                  "\n# description: |\n#   Checks requests of team " + n +
                  ".\n#   Second line.\n# authors:\n# - name: Jane Doe\n#   email: jane@example.com\n"
                  "# - Joe <joe@example.com>\n# organizations: [Orrim]\n# related_resources:\n"
                  "# - ref: https://example.com/policies/" + n +
                  "\n#   description: the rule book\n# custom:\n#   severity: high\n#   tags: [a, b]\n"
                  "#   limits: {cpu: 1.5, count: 3}\n";
  std::string body = Module(i);
  // Drops the short header that Module writes, so that the full block built above stands directly
  // before the package clause.
  body = body.substr(body.find("package "));
  // Groups 0, 4, 8, 12 and 16 get a block: five, and with the package's own block six per module.
  for (int r = 0; r < 20; r += 4) {
    const std::string k = n + "_" + std::to_string(r);
    const std::string at = "default allow_" + k + " := false";
    // Searched afresh for each group, since every insertion shifts the text behind it.
    size_t pos = body.find(at);
    if (pos == std::string::npos) continue;
    // Inserted right before the default rule, so the block follows the "# rule ..." comment line
    // that Module puts there.
    body.insert(pos, "# METADATA\n# title: Allow " + k + "\n# description: allows GET for role admin_" + k +
                         "\n# entrypoint: true\n# custom:\n#   level: " + std::to_string(r) + "\n");
  }
  return m + body;
}

const std::vector<std::string>& AnnotatedModules() {
  static const auto* mods = [] {
    auto* v = new std::vector<std::string>();
    for (int i = 0; i < 1000; i++) v->push_back(AnnotatedModule(i));
    return v;
  }();
  return *mods;
}

// Both variants parse the same texts and differ in this one option, so the gap between their times
// is the cost of reading the blocks.
void ParseAnnotated(benchmark::State& state, bool annotations) {
  rego::ParserOptions o;
  o.processAnnotations = annotations;
  for (auto _ : state) {
    for (const auto& s : AnnotatedModules()) {
      auto m = rego::ParseModule("m.rego", s, o);
      if (!m.ok()) state.SkipWithError(m.error().Message().c_str());
      benchmark::DoNotOptimize(m);
    }
  }
}
BENCHMARK_CAPTURE(ParseAnnotated, on, true)->Name("annotations/on")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ParseAnnotated, off, false)->Name("annotations/off")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Asking for the figures here also builds the module set before any benchmark starts, which
  // keeps its generation out of the timings.
  std::printf("module set: %zu modules, %.1f MB\n", Modules().size(), TotalBytes() / 1e6);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
