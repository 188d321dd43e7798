// A pattern, a NUL, separators (one character each), a NUL, a text: the glob
// compiles or not, and the bit-set and general automata agree on the text;
// the regular expression compiles or not, each match found is a piece of
// the text, and replacing each match by itself gives back the text's bytes
// (invalid bytes included).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "rego/builtins/builtins.h"
#include "rego/builtins/glob_match.h"
#include "utils/utf8.h"

namespace {

bool Call(const char* name, std::vector<rego::Value> args, rego::Value* out) {
  static auto& registry = rego::BuiltinRegistry::Global();
  auto b = registry.Lookup(name);
  rego::BuiltinContext bctx;
  std::optional<rego::Value> v;
  if (b->fn(bctx, args, &v)) return false;
  if (!v) std::abort();
  *out = *v;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t a = in.find('\0');
  std::string pattern = in.substr(0, a);
  std::string seps, text;
  if (a != std::string::npos) {
    size_t b = in.find('\0', a + 1);
    seps = in.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
    if (b != std::string::npos) text = in.substr(b + 1);
  }
  std::vector<uint32_t> runes;
  for (size_t i = 0; i < seps.size();) {
    auto r = tarqo::utf8::DecodeRune(seps, i);
    runes.push_back(r.cp);
    i += r.len;
  }
  auto glob = rego::GlobPattern::Compile(pattern, runes);
  if (glob.ok() && (*glob)->Match(text) != (*glob)->MatchGeneral(text)) std::abort();
  if (!glob.ok() && glob.error().Message().rfind("glob: syntax error at ", 0) != 0) std::abort();

  using rego::Value;
  Value found;
  if (!Call("regex.find_n", {Value::String(pattern), Value::String(text), Value::Int(16)}, &found)) return 0;
  for (const rego::Term& t : found.Elems())
    if (text.find(t.value.Str()) == std::string::npos) std::abort();
  Value same;
  if (!Call("regex.replace", {Value::String(text), Value::String(pattern), Value::String("${0}")}, &same) ||
      same.Str() != text)
    std::abort();
  return 0;
}
