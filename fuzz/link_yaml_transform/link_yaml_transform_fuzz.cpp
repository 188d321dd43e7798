// A YAML authoring document becomes Rego or an error; every module produced
// parses as Rego v0 (nothing from the document reaches the module as code
// unless it is an identifier).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "rego/syntax/parser.h"
#include "services/tarqo-cli/cmd/link/transform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto out = tarqo::link::transformYaml(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!out.ok()) return 0;
  rego::ParserOptions opts;
  opts.version = rego::RegoVersion::V0;
  auto module = rego::ParseModule("doc.rego", *out, opts);
  if (!module.ok()) {
    std::fprintf(stderr, "%s\n--\n%s\n", out->c_str(), module.error().Message().c_str());
    std::abort();
  }
  return 0;
}
