// glob.match and glob.quote_meta. Compiled globs (glob_match.h) are shared
// process-wide.
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "rego/builtins/builtin_helpers.h"
#include "rego/builtins/builtins.h"
#include "rego/builtins/glob_match.h"

namespace rego {
namespace {

using namespace bi;
using tarqo::Error;

// A glob as compiled, or the reason it does not compile.
struct GlobCompiled {
  std::shared_ptr<const GlobPattern> glob;
  std::string error;
};

// Maps a pattern and its delimiters to the compile result. Failures are stored too, so a bad
// pattern returns its saved error instead of being compiled on each call.
class GlobCache {
 public:
  std::shared_ptr<const GlobCompiled> Get(const std::string& pattern, const std::vector<uint32_t>& seps) {
    std::string key = pattern;
    // The NUL keeps pattern and delimiters apart in the key: "a" with delimiter "." gives a, NUL,
    // dot, while "a." with none gives a, dot, NUL.
    key += '\0';
    for (uint32_t c : seps) AppendRune(&key, c);
    {
      std::shared_lock l(mu_);
      auto it = map_.find(key);
      if (it != map_.end()) return it->second;
    }
    // Compiling happens with no lock held, so other lookups go on meanwhile. Two threads may
    // compile the same glob; emplace keeps the first entry and each caller still gets a usable
    // result.
    auto g = std::make_shared<GlobCompiled>();
    auto compiled = GlobPattern::Compile(pattern, seps);
    if (compiled.ok()) g->glob = *compiled;
    else g->error = compiled.error().Message();
    std::unique_lock l(mu_);
    // The bound is kept by dropping the whole map. Callers hold a shared_ptr, so a glob still in
    // use outlives the clear.
    if (map_.size() >= 1000) map_.clear();
    map_.emplace(std::move(key), g);
    return g;
  }

 private:
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const GlobCompiled>> map_;
};

GlobCache& Cache() {
  static GlobCache* c = new GlobCache();
  return *c;
}

// glob.match(pattern, delimiters, match): delimiters null means none, an
// empty array means ".".
Error GlobMatch(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  REGO_BI_TRY(WantString(a, 3));
  std::vector<uint32_t> seps;
  const Value& d = a[1];
  if (d.Is(Kind::Array)) {
    for (const auto& t : d.Elems()) {
      if (!t.value.Is(Kind::String) || RuneCount(t.value.Str()) != 1)
        return TypeError("operand 2 must be array of runes but got array containing " +
                         std::string(TypeNameOf(t.value)));
      seps.push_back(DecodeRune(t.value.Str(), 0).cp);
    }
    // Null skips this branch and leaves seps empty, so the two cases stay distinct.
    if (seps.empty()) seps.push_back('.');
  } else if (!d.Is(Kind::Null)) {
    return OperandTypeError(2, d, "one of {array, null}");
  }
  auto g = Cache().Get(a[0].Str(), seps);
  if (!g->error.empty()) return BuiltinError(g->error);
  *out = Value::Bool(g->glob->Match(a[2].Str()));
  return {};
}

Error GlobQuoteMeta(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  std::string r;
  // Going byte by byte is fine for UTF-8, since these ASCII characters do not occur inside
  // multi-byte sequences. "a*b" becomes "a\*b".
  for (char c : a[0].Str()) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '{' || c == '}' || c == '\\') r += '\\';
    r += c;
  }
  *out = Value::String(std::move(r));
  return {};
}

}  // namespace

void RegisterGlobBuiltins(BuiltinRegistry& r) {
  using namespace types;
  Add(r, "glob.match", Fn({S(), AnyOf({Null(), Arr(S())}), S()}, B()), GlobMatch);
  Add(r, "glob.quote_meta", Fn({S()}, S()), GlobQuoteMeta);
}

}  // namespace rego
