// glob.match and glob.quote_meta. A glob is lexed as the reference does
// (text, *, **, ?, [ranges], {alternatives}) and compiled into an RE2
// pattern; compiled globs are shared process-wide.
#include <re2/re2.h>

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "rego/builtins/builtin_helpers.h"
#include "rego/builtins/builtins.h"
#include "utils/sprintf.h"

namespace rego {
namespace {

using namespace bi;
using tarqo::Error;

struct GlobCompiled {
  std::unique_ptr<RE2> re;
  std::string error;
};

// A rune as an RE2 escape.
std::string Esc(uint32_t cp) { return tarqo::Sprintf("\\x{%x}", cp); }

class GlobCompiler {
 public:
  GlobCompiler(std::string_view pattern, const std::vector<uint32_t>& seps) : seps_(seps) {
    for (size_t i = 0; i < pattern.size();) {
      Rune r = DecodeRune(pattern, i);
      runes_.push_back(r.cp);
      i += r.len;
    }
  }

  // The RE2 pattern, or an error text.
  bool Compile(std::string* out, std::string* err) {
    std::string body;
    if (!Sequence(0, &body, err)) return false;
    *out = "(?s)" + body;
    return true;
  }

 private:
  std::string Error(const std::string& what) const {
    return "glob: syntax error at " + std::to_string(pos_) + ": " + what;
  }

  std::string NotSep() const {
    if (seps_.empty()) return ".";
    std::string s = "[^";
    for (uint32_t c : seps_) s += Esc(c);
    return s + "]";
  }

  bool AtEnd() const { return pos_ >= runes_.size(); }
  bool IsBreaker(uint32_t c, int depth) const {
    return c == '?' || c == '*' || c == '[' || c == '{' || (depth > 0 && (c == '}' || c == ','));
  }

  // Items until the end, or (inside braces) until ',' or '}'.
  bool Sequence(int depth, std::string* out, std::string* err) {
    while (!AtEnd()) {
      uint32_t c = runes_[pos_];
      if (depth > 0 && (c == ',' || c == '}')) return true;
      pos_++;
      if (c == '{') {
        std::string alts;
        bool first = true;
        for (;;) {
          std::string alt;
          if (!Sequence(depth + 1, &alt, err)) return false;
          if (!first) alts += "|";
          first = false;
          alts += alt;
          if (AtEnd()) {
            *err = Error("unclosed `{`");
            return false;
          }
          uint32_t d = runes_[pos_++];
          if (d == '}') break;
        }
        *out += "(?:" + alts + ")";
      } else if (c == '[') {
        if (!Range(out, err)) return false;
      } else if (c == '?') {
        *out += NotSep();
      } else if (c == '*') {
        if (!AtEnd() && runes_[pos_] == '*') {
          pos_++;
          *out += ".*";
        } else {
          *out += NotSep() + "*";
        }
      } else {
        pos_--;
        if (!Text(depth, out, err)) return false;
      }
    }
    return true;
  }

  bool Text(int depth, std::string* out, std::string* err) {
    bool escaped = false;
    while (!AtEnd()) {
      uint32_t c = runes_[pos_++];
      if (!escaped) {
        if (c == '\\') {
          escaped = true;
          continue;
        }
        if (IsBreaker(c, depth)) {
          pos_--;
          return true;
        }
      }
      escaped = false;
      *out += Esc(c);
    }
    if (escaped) {
      *err = Error("trailing backslash");
      return false;
    }
    return true;
  }

  // After '[': "!"? then "lo-hi" or a list of characters, then ']'.
  bool Range(std::string* out, std::string* err) {
    bool negate = false;
    bool wantClose = false;
    std::vector<uint32_t> chars;
    bool isRange = false;
    uint32_t lo = 0, hi = 0;
    for (;;) {
      if (AtEnd()) {
        *err = Error("unexpected end of input");
        return false;
      }
      uint32_t c = runes_[pos_++];
      if (wantClose) {
        if (c != ']') {
          *err = Error("expected close range character");
          return false;
        }
        break;
      }
      if (!negate && c == '!' && chars.empty() && !isRange) {
        negate = true;
        continue;
      }
      if (!AtEnd() && runes_[pos_] == '-') {
        pos_++;
        if (AtEnd()) {
          *err = Error("unexpected end of input");
          return false;
        }
        lo = c;
        hi = runes_[pos_++];
        isRange = true;
        wantClose = true;
        continue;
      }
      // A list of characters up to ']' ('\' escapes).
      pos_--;
      bool escaped = false;
      while (!AtEnd()) {
        uint32_t d = runes_[pos_++];
        if (!escaped) {
          if (d == '\\') {
            escaped = true;
            continue;
          }
          if (d == ']') {
            pos_--;
            break;
          }
        }
        escaped = false;
        chars.push_back(d);
      }
      if (escaped && AtEnd()) {
        *err = Error("trailing backslash");
        return false;
      }
      wantClose = true;
    }
    if (isRange) {
      if (hi < lo) {
        *err = Error("range hi character is less than lo");
        return false;
      }
      *out += std::string(negate ? "[^" : "[") + Esc(lo) + "-" + Esc(hi) + "]";
      return true;
    }
    if (chars.empty()) {
      *err = Error("could not parse range");
      return false;
    }
    std::string cls = negate ? "[^" : "[";
    for (uint32_t c : chars) cls += Esc(c);
    *out += cls + "]";
    return true;
  }

  std::vector<uint32_t> runes_;
  std::vector<uint32_t> seps_;
  size_t pos_ = 0;
};

class GlobCache {
 public:
  std::shared_ptr<const GlobCompiled> Get(const std::string& pattern, const std::vector<uint32_t>& seps) {
    std::string key = pattern;
    key += '\0';
    for (uint32_t c : seps) AppendRune(&key, c);
    {
      std::shared_lock l(mu_);
      auto it = map_.find(key);
      if (it != map_.end()) return it->second;
    }
    auto g = std::make_shared<GlobCompiled>();
    std::string re, err;
    if (GlobCompiler(pattern, seps).Compile(&re, &err)) {
      RE2::Options o;
      o.set_log_errors(false);
      g->re = std::make_unique<RE2>(re, o);
      if (!g->re->ok()) g->error = "glob: " + g->re->error();
    } else {
      g->error = err;
    }
    std::unique_lock l(mu_);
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
    if (seps.empty()) seps.push_back('.');
  } else if (!d.Is(Kind::Null)) {
    return OperandTypeError(2, d, "one of {array, null}");
  }
  auto g = Cache().Get(a[0].Str(), seps);
  if (!g->error.empty()) return BuiltinError(g->error);
  *out = Value::Bool(RE2::FullMatch(a[2].Str(), *g->re));
  return {};
}

Error GlobQuoteMeta(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  std::string r;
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
