// Rendering the policies of one system of a generated type (200 policy
// templates of about 100 lines, each with a range over 50 parameters) and
// the type library (50 modules), beside parsing and formatting the same
// rendered texts with the policy engine alone. Goal: rendering within 2x of
// the engine's own work.
//
// Type-template functions on hostile arguments, refused by the execution's
// bounds (run one alone, --benchmark_filter, for its own peak_MB):
//   hostile/indent: indent 67108864 over 200 line breaks (13 GB), once an
//     abort for lack of memory; refused before it is made.
//   hostile/sha256sum: 100 sha256sum calls of a 13 MB text, once seconds a
//     call with a million more fitting in the step budget; refused at the
//     thirteenth.
// Goals: indent under 10 ms, sha256sum under 1 s, both under 200 MB.
//
// Packages whose templates are each within the bounds of one template but
// not together, refused by the package's one budget:
//   hostile/manifest: 20 library namespaces of the manifest, each an indent
//     of 30,000,000 blanks (a 1 KB manifest).
//   hostile/typelib: 20 type library files, each one such indent in a
//     comment (so that each is a module to format).
// Goals: both under 1 s and 300 MB. Before the one budget (each template
// bounded on its own), neither was refused: manifest 2.7 s and 653 MB,
// typelib 6.1 s and 800 MB; after, both are refused at the third template:
// 0.24 s and 123 MB, 0.89 s and 267 MB (the two 30 MB modules made before
// are formatted).
//
//   build/bench/type_render/type_render_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "rego/syntax/format.h"
#include "services/systems/system-types/utils/utils.h"
#include "rego/syntax/parser.h"
#include "services/systems/configurator/templates/system_type.h"
#include "services/systems/configurator/templates/template_parameters.h"
#include "storage/namespace2/fs/file.h"
#include "storage/namespace2/namespace2.h"
#include "types/types.h"
#include "utils/sprintf.h"

namespace {

using namespace tarqo;

constexpr int kPolicies = 200;
constexpr int kParameters = 50;
constexpr int kLibraries = 50;

void Put(fs::FileTree& tree, const std::string& path, const std::string& text) {
  fs::NewFile()->WithContents(fs::Bytes(text.begin(), text.end()))->PutInto(tree, path);
}

// One policy template: 50 rules from the parameters, 50 written out.
std::string PolicyTemplate(int i) {
  std::string t = Sprintf("package rules.p%d\n\nimport data.TYPELIB.lib0\n\n", i);
  t += "{{- range $name, $value := .Params }}\nparam_{{ $name }} := {{ $value | quote }}\n{{- end }}\n\n";
  for (int r = 0; r < 50; r++) {
    t += Sprintf("allow_%d { input.user == \"u%d\"; lib0.ok; count(input.roles) > %d }\n", r, r, r % 5);
  }
  return t;
}

std::string LibraryModule(int i) {
  std::string t = Sprintf("package lib%d\n\nok := true\n\n", i);
  for (int r = 0; r < 20; r++) t += Sprintf("f%d(x) = y { y := x + %d }\n", r, r);
  return t;
}

struct Fixture {
  templates::SystemType type;
  templates::TemplateParameters params;
  std::vector<std::string> rendered;  // the policy texts a rendering gives
  std::vector<std::string> library;   // the library texts a rendering gives
  Context ctx = WithTenant(Context(), "acme");

  Fixture() {
    type.Manifest.Kind = "SystemTemplate";
    type.Manifest.Name = "bench";
    type.Manifest.Version = "1.0.0";
    type.Manifest.APIVersion = "1.0.0";
    type.Version = *semver::Parse("1.0.0");
    type.APIVersion = *semver::Parse("1.0.0");
    templates::v1::ParameterGroup g;
    g.Group = "g";
    for (int p = 0; p < kParameters; p++) {
      templates::v1::Parameter param;
      param.Name = Sprintf("param%02d", p);
      param.Default = json::String(Sprintf("value-%d", p));
      g.Parameters.push_back(param);
    }
    type.Manifest.Parameters.System = {g};
    auto tree = fs::NewFileTree();
    for (int i = 0; i < kPolicies; i++) Put(*tree, Sprintf("policies/rules/p%d/policy.rego.template", i), PolicyTemplate(i));
    for (int i = 0; i < kLibraries; i++) Put(*tree, Sprintf("typelib/lib%d/m.rego", i), LibraryModule(i));
    type.Namespace = namespace2::NewTreeReader(fs::NewFileTree(), 1, "acme");
    type.Tree = tree;
    params = *type.TemplateParameters(ctx).WithInstanceParameters(ctx, type.Manifest.Parameters.System, "s1", {});
    auto policies = type.RenderPolicies(ctx, params, nullptr, true);
    if (!policies.ok()) {
      std::fprintf(stderr, "%s\n", policies.error().Message().c_str());
      std::abort();
    }
    for (const auto& [dir, cfg] : **policies) {
      for (const auto& [name, text] : cfg.Modules) rendered.push_back(text);
    }
    auto lib = type.RenderTypelibPolicies(ctx);
    if (!lib.ok()) std::abort();
    for (const auto& p : *lib) {
      for (const auto& m : p.Modules()) library.push_back(m.Content());
    }
  }
};

Fixture& F() {
  static Fixture* f = new Fixture();
  return *f;
}

void ParseAndFormat(const std::vector<std::string>& texts) {
  rego::ParserOptions opts;
  opts.version = rego::RegoVersion::V0;
  opts.processAnnotations = false;
  rego::FormatOptions fmt;
  fmt.version = rego::RegoVersion::V0;
  for (size_t i = 0; i < texts.size(); i++) {
    auto m = rego::ParseModule("p.rego", texts[i], opts);
    auto out = rego::FormatModule(*m, fmt);
    benchmark::DoNotOptimize(out);
  }
}

void BM_RenderPolicies(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    auto r = f.type.RenderPolicies(f.ctx, f.params, nullptr, true);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RenderPolicies)->Unit(benchmark::kMillisecond);

void BM_EngineParseFormatPolicies(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) ParseAndFormat(f.rendered);
}
BENCHMARK(BM_EngineParseFormatPolicies)->Unit(benchmark::kMillisecond);

void BM_RenderTypelibPolicies(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    auto r = f.type.RenderTypelibPolicies(f.ctx);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RenderTypelibPolicies)->Unit(benchmark::kMillisecond);

void BM_EngineParseFormatLibrary(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) ParseAndFormat(f.library);
}
BENCHMARK(BM_EngineParseFormatLibrary)->Unit(benchmark::kMillisecond);

void RefusedRender(benchmark::State& state, const std::string& text) {
  tmpl::Value data = tmpl::Value::Map({{"nl", tmpl::Value::Text(std::string(200, '\n'))}});
  for (auto _ : state) {
    auto out = systemtypes::utils::RenderTemplate(text, data, {});
    if (out.ok()) state.SkipWithError("not refused");
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_MB"] = static_cast<double>(usage.ru_maxrss) / 1024;
}

void BM_HostileIndent(benchmark::State& state) { RefusedRender(state, "{{ $x := indent 67108864 .nl }}"); }
BENCHMARK(BM_HostileIndent)->Name("hostile/indent")->Unit(benchmark::kMillisecond);

void BM_HostileSha256sum(benchmark::State& state) {
  RefusedRender(state, "{{ $x := indent 65536 .nl }}{{ range 100 }}{{ $y := sha256sum $x }}{{ end }}");
}
BENCHMARK(BM_HostileSha256sum)->Name("hostile/sha256sum")->Unit(benchmark::kMillisecond);

// A package's templates charge one budget: 20 library namespaces of the
// manifest each indented 30,000,000 blanks, and 20 type library files each
// one such indent. Each is within the bound of one template.
void RefusedPackage(benchmark::State& state, const std::function<Error()>& run) {
  for (auto _ : state) {
    Error err = run();
    if (!err) state.SkipWithError("not refused");
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_MB"] = static_cast<double>(usage.ru_maxrss) / 1024;
}

const char kHugeIndent[] = "{{ indent 30000000 \"x\" }}";

void BM_HostileManifest(benchmark::State& state) {
  std::string manifest = "kind: SystemTemplate\napiVersion: 1.0.0\nname: bench\nversion: 1.0.0\nlibraries:\n";
  for (int i = 0; i < 20; i++) manifest += Sprintf("  l%d:\n    - namespace: '%sN'\n", i, kHugeIndent);
  RefusedPackage(state, [&] { return templates::loadManifest(WithTenant(Context(), "acme"), manifest, nullptr).error(); });
}
BENCHMARK(BM_HostileManifest)->Name("hostile/manifest")->Unit(benchmark::kMillisecond);

void BM_HostileTypelib(benchmark::State& state) {
  templates::SystemType type;
  type.Manifest.Name = "bench";
  type.Version = *semver::Parse("1.0.0");
  auto tree = fs::NewFileTree();
  for (int i = 0; i < 20; i++) Put(*tree, Sprintf("typelib/l%d/m.rego.template", i), Sprintf("package l%d\n\n# %s\n", i, kHugeIndent));
  type.Namespace = namespace2::NewTreeReader(fs::NewFileTree(), 1, "acme");
  type.Tree = tree;
  RefusedPackage(state, [&] { return type.RenderTypelibPolicies(WithTenant(Context(), "acme")).error(); });
}
BENCHMARK(BM_HostileTypelib)->Name("hostile/typelib")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
