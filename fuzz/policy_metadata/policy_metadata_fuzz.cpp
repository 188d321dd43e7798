// Arbitrary text parsed as a v0 module and searched for rule metadata blocks,
// and the same bytes decoded as a context folder name. Either gives a result
// or an error, never a crash; a decoded name escapes back to a name that
// decodes to it again, and every rule that is not a function is listed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nethttp/url.h"
#include "rego/syntax/parser.h"
#include "rego/value/ast.h"
#include "services/policies/v2/rules_meta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  rego::ParserOptions opts;
  opts.version = rego::RegoVersion::V0;
  opts.processAnnotations = false;
  auto module = rego::ParseModule("fuzz.rego", text, opts);
  if (module.ok()) {
    tarqo::policies::RulesMetadata meta = tarqo::policies::ExtractRulesMeta(*module, text);
    for (const rego::Rule& r : module->rules) {
      if (r.head.IsFunction() || r.head.ref.empty()) continue;
      const rego::Value& first = r.head.ref[0].value;
      if (first.Is(rego::Kind::Var) && !meta.count(first.Str())) std::abort();
    }
  }
  auto name = nethttp::PathUnescape(text);
  if (name.ok()) {
    auto again = nethttp::PathUnescape(nethttp::PathEscape(*name));
    if (!again.ok() || *again != *name) std::abort();
  }
  return 0;
}
