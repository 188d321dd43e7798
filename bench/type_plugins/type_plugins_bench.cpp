// Importing a generated type package (300 policy templates, 50 library
// modules, 2 MB of assets) into an in-memory store and computing the
// default policies, with module texts, of one system of the type; beside
// untarring the same archive and parsing its Rego files with the policy
// engine alone. Goal: import and defaults within 3x of the engine's work.
//
//   build/bench/type_plugins/type_plugins_bench
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "features/flag.h"
#include "rego/syntax/parser.h"
#include "services/policies/v2/roots_controller.h"
#include "services/systems/configurator/templates/controller.h"
#include "services/systems/configurator/templates/scanner.h"
#include "services/systems/converger/policy-manager/policy_manager.h"
#include "services/systems/system-types/template/system_template.h"
#include "storage/commitlog/mocks/mock_registry.h"
#include "storage/namespace2/namespace2.h"
#include "types/types.h"
#include "utils/gzip/gzip.h"
#include "utils/sprintf.h"
#include "utils/tar/tar.h"

namespace {

using namespace tarqo;

constexpr int kPolicies = 300;
constexpr int kLibraries = 50;
constexpr int kAssets = 20;
constexpr size_t kAssetSize = 100 * 1024;  // 2 MB in all

// The policies differ only in their package name. Each has 30 rules, whose role threshold r % 5
// cycles through 0 to 4, and each uses ok from the module that Library(0) makes. The rule bodies
// have no "if", which is the older Rego syntax, so the parser below must be set to V0.
std::string Policy(int i) {
  std::string t = Sprintf("package rules.p%d\n\nimport data.TYPELIB.lib0\n\n", i);
  for (int r = 0; r < 30; r++) {
    t += Sprintf("allow_%d {\n  input.user == \"u%d\"\n  lib0.ok\n  count(input.roles) > %d\n}\n\n", r, r, r % 5);
  }
  return t;
}

std::string Library(int i) {
  std::string t = Sprintf("package lib%d\n\nok := true\n\n", i);
  for (int r = 0; r < 20; r++) t += Sprintf("f%d(x) = y {\n  y := x + %d\n}\n\n", r, r);
  return t;
}

// The archive is the gzipped tar of files, with the entries in the same order.
struct Package {
  std::string archive;
  std::vector<std::pair<std::string, std::string>> files;
};

Package Generate() {
  Package p;
  // BM_ImportAndDefaultPolicies asks for "bench:1.0", so a change to this name or version has to
  // be made there as well.
  p.files.emplace_back("manifest.yaml", "kind: SystemTemplate\napiVersion: 1.0.0\nname: bench\nversion: 1.0.0\n");
  for (int i = 0; i < kPolicies; i++) {
    p.files.emplace_back(Sprintf("policies/rules/p%d/policy.rego.template", i), Policy(i));
  }
  for (int i = 0; i < kLibraries; i++) p.files.emplace_back(Sprintf("typelib/lib%d/m.rego", i), Library(i));
  for (int i = 0; i < kAssets; i++) {
    std::string blob(kAssetSize, '\0');
    // The bytes repeat every 251 positions, so the assets compress well and the archive is far
    // smaller than their 2 MB. Blob 0 starts 0, 131, 11 (262 % 251); each later blob is shifted by
    // one.
    for (size_t k = 0; k < blob.size(); k++) blob[k] = static_cast<char>((k * 131 + i) % 251);
    p.files.emplace_back(Sprintf("assets/blob%d.bin", i), std::move(blob));
  }
  StringWriter out;
  auto [gz, release] = gzip::GetWriter(out);
  tar::TarWriter tw(gz);
  for (const auto& [name, text] : p.files) {
    // A tar header carries the size of its entry, so the whole text must be known before its data
    // is written.
    if (tw.Header(name, false, static_cast<int64_t>(text.size())) || tw.Data(text)) std::abort();
  }
  // The order matters: closing the tar writes its end blocks through the gzip writer, which must
  // still be open. The archive is complete only after both steps.
  if (tw.Close() || release()) std::abort();
  p.archive = std::move(out.out);
  return p;
}

const Package& Pkg() {
  // Generated once, and both benchmarks fetch it before their loops, so making the archive is not
  // timed and both read the same bytes.
  static const Package* p = new Package(Generate());
  return *p;
}

void Check(const Error& err) {
  if (err) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    std::abort();
  }
}

void BM_ImportAndDefaultPolicies(benchmark::State& state) {
  const Package& pkg = Pkg();
  for (auto _ : state) {
    Context ctx = features::WithOverride(WithTenant(Context(), "acme"), "POLICIES_V2_ENABLED", json::Bool(false));
    // A new registry in each iteration makes every import start from an empty store, without the
    // type left by the previous round. This setup is part of the measured time.
    auto provider = namespace2::NewNamespaceProvider(commitlog::mocks::NewMockRegistry());
    auto ns = *provider->Open(ctx);
    auto controller = templates::NewSystemTypesController(ns, policymanager::NewMockPolicyManager(), nullptr,
                                                          policies::NewRootsController(ctx, ns));
    auto imported = controller->Create(ctx, *templates::NewFileStreamScanner(std::make_shared<StringReader>(pkg.archive)),
                                       false, nullptr);
    if (!imported.ok()) Check(imported.error());
    systemtemplate::templatePluginProvider types;
    // The factory gets the provider that the import wrote through; with another one it would look
    // for the type in a different store.
    types.ns2Provider = provider;
    auto factory = types.Factory(ctx);
    if (!factory.ok()) Check(factory.error());
    auto plugin = (*factory)->Create(ctx, "bench:1.0", "s1", json::NewObject(), false, nullptr);
    if (!plugin.ok()) Check(plugin.error());
    auto defaults = (*plugin)->DefaultPolicies(ctx, true);
    if (!defaults.ok()) Check(defaults.error());
    benchmark::DoNotOptimize(defaults);
  }
}
BENCHMARK(BM_ImportAndDefaultPolicies)->Unit(benchmark::kMillisecond);

void BM_EngineUntarAndParse(benchmark::State& state) {
  const Package& pkg = Pkg();
  rego::ParserOptions opts;
  opts.version = rego::RegoVersion::V0;
  opts.processAnnotations = false;
  for (auto _ : state) {
    // The baseline unpacks with libarchive directly. The filter and the format must be enabled
    // before the archive is opened.
    archive* a = archive_read_new();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    if (archive_read_open_memory(a, pkg.archive.data(), pkg.archive.size()) != ARCHIVE_OK) std::abort();
    archive_entry* e;
    std::string data;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
      std::string name = archive_entry_pathname(e);
      // Clearing keeps the string's capacity, so later entries mostly reuse the same buffer.
      data.clear();
      char buf[65536];
      // archive_read_data returns 0 at the end of an entry and a negative value on an error;
      // either ends the loop. The assets are read in full as well, so their decompression counts
      // here.
      for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;) data.append(buf, static_cast<size_t>(n));
      // This picks 350 of the 371 entries: 300 policies and 50 library modules. The templates
      // contain no template actions, so they parse as plain Rego without being rendered.
      if (name.ends_with(".rego") || name.ends_with(".rego.template")) {
        auto m = rego::ParseModule(name, data, opts);
        benchmark::DoNotOptimize(m);
      }
    }
    archive_read_free(a);
  }
}
BENCHMARK(BM_EngineUntarAndParse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
