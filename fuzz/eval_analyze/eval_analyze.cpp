// Parses arbitrary text as a module (v0 and v1), compiles it when it can and
// analyses its data references under a system's sandbox, parsed and compiled:
// every input ends, without a crash, in a tree (or an error of parsing).
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "eval/evaluator.h"
#include "eval/refs/refs.h"
#include "rego/compiler/compiler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tarqo::Context ctx;
  auto sandbox = tarqo::eval::StaticSandbox("systems/s1");
  for (auto version : {rego::RegoVersion::V0, rego::RegoVersion::V1}) {
    tarqo::eval::ParserOptions opts;
    opts.RegoVersion = version;
    auto m = tarqo::eval::ParseModule(ctx, "systems/s1/p/m.rego", text, *sandbox, false, nullptr, opts);
    if (!m.ok()) continue;
    std::map<std::string, rego::Module> modules{{"m.rego", *m}};
    std::set<std::string> out;
    tarqo::eval::AnalyzeDependencies(modules, *sandbox, {}, out);
    auto tree = tarqo::refs::Analyze(modules);
    (void)tree->GroundPaths();
    (void)tree->String();
    rego::Compiler c;
    if (!c.Compile(modules)) {
      auto compiled = tarqo::refs::Analyze(c.Modules());
      (void)compiled->GroundPaths();
    }
  }
  return 0;
}
