// Regular expressions (regex.*, re_match) on RE2, with Go's regexp
// semantics for repeated matches, splitting and replacement, and Go's error
// texts. Compiled patterns are shared process-wide.
#include <re2/re2.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "rego/builtins/builtin_helpers.h"
#include "rego/builtins/builtins.h"
#include "utils/regexp.h"
#include "utils/sprintf.h"
#include "utils/utf8.h"

namespace rego {
namespace {

using namespace bi;
using tarqo::Error;

// Go's regexp accepts (?<name>...) as well as (?P<name>...); RE2 here only
// the latter.
std::string ToRE2Syntax(std::string_view p) {
  if (p.find("(?<") == std::string_view::npos) return std::string(p);
  std::string r;
  bool inClass = false;
  for (size_t i = 0; i < p.size(); i++) {
    char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      r += c;
      r += p[++i];
      continue;
    }
    if (inClass) {
      if (c == ']') inClass = false;
      r += c;
      continue;
    }
    if (c == '[') {
      inClass = true;
      r += c;
      if (i + 1 < p.size() && p[i + 1] == ']') r += p[++i];
      continue;
    }
    if (c == '(' && p.substr(i, 3) == "(?<" && i + 3 < p.size() && p[i + 3] != '=' && p[i + 3] != '!') {
      r += "(?P<";
      i += 2;
      continue;
    }
    r += c;
  }
  return r;
}

// Go's words for RE2's error codes.
const char* GoErrorCode(RE2::ErrorCode c) {
  switch (c) {
    case RE2::ErrorBadEscape: return "invalid escape sequence";
    case RE2::ErrorBadCharClass: return "invalid character class";
    case RE2::ErrorBadCharRange: return "invalid character class range";
    case RE2::ErrorMissingBracket: return "missing closing ]";
    case RE2::ErrorMissingParen: return "missing closing )";
    case RE2::ErrorUnexpectedParen: return "unexpected )";
    case RE2::ErrorTrailingBackslash: return "trailing backslash at end of expression";
    case RE2::ErrorRepeatArgument: return "missing argument to repetition operator";
    case RE2::ErrorRepeatSize: return "invalid repeat count";
    case RE2::ErrorRepeatOp: return "invalid nested repetition operator";
    case RE2::ErrorBadPerlOp: return "invalid or unsupported Perl syntax";
    case RE2::ErrorBadUTF8: return "invalid UTF-8";
    case RE2::ErrorBadNamedCapture: return "invalid named capture";
    case RE2::ErrorPatternTooLarge: return "expression too large";
    default: return "unexpected error";
  }
}

// The first of the reference's refusals that RE2 lacks: the escape \C (one
// byte, which RE2 has and Go does not) and a syntax tree nested more than
// 1,000 deep. The depth is counted from below (captures, repetitions and
// sequences of more than one item, where Go's tree surely has a node), so a
// pattern the reference takes is never refused. `at` is the byte offset
// where the reference's parser stops: after the token that makes the tree
// too deep, or at the \C.
struct Refusal {
  size_t at = std::string::npos;
  std::string what;
};

Refusal GoRefusal(std::string_view p) {
  constexpr int kMaxHeight = 1000;
  // One per open group and one for the whole pattern.
  struct Level {
    bool capture = false;
    bool alternated = false;
    int done = 0;         // height of the branches closed so far
    int items = 0;        // in the current branch, adjacent literals as one
    int tallest = 0;      // the current branch's tallest item
    int last = 0;         // height of its last item, 0 for none
    bool literal = false;  // whether its last item is literal text
    int spliced = 0;       // the last item's items, when it is a sequence taken in

    void Push(int h, bool lit) {
      spliced = 0;
      if (lit && literal && last > 0) return;  // one literal run
      items++;
      last = h;
      literal = lit;
      tallest = std::max(tallest, h);
    }
    // A group's sequence of n items: Go's tree takes them into this one's.
    void PushSequence(int n, int tall) {
      items += n;
      tallest = std::max(tallest, tall);
      last = tall + 1;
      literal = false;
      spliced = n;
    }
    // A repetition of the last item (a sequence stays one node under it).
    int Repeat() {
      if (last == 0) return 0;  // RE2 refuses it
      if (spliced > 0) items -= spliced - 1;
      spliced = 0;
      last++;
      literal = false;
      tallest = std::max(tallest, last);
      return last;
    }
    void EndBranch() {
      done = std::max(done, items >= 2 ? tallest + 1 : std::max(tallest, 1));
      items = tallest = last = spliced = 0;
      literal = false;
    }
  };
  std::vector<Level> levels(1);
  Refusal r;
  auto tooDeep = [&](int h, size_t at) {
    if (h > kMaxHeight && r.at == std::string::npos) {
      r.at = at;
      r.what = "expression nests too deeply";
    }
  };
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  // A "[:" past the last ":]" starts no class name; a search that finds one
  // moves past it, so the scan stays linear.
  const size_t lastNamedEnd = p.rfind(":]");
  size_t i = 0;
  while (i < p.size() && r.at == std::string::npos) {
    char c = p[i];
    Level& l = levels.back();
    if (c == '\\') {
      if (i + 1 >= p.size()) break;
      char e = p[i + 1];
      if (e == 'C') return {i, "invalid escape sequence: `\\C`"};
      if (e == 'Q') {
        size_t end = p.find("\\E", i + 2);
        if (end > i + 2) l.Push(1, true);
        i = end == std::string_view::npos ? p.size() : end + 2;
        continue;
      }
      i += 2;
      if ((e == 'p' || e == 'P' || e == 'x') && i < p.size() && p[i] == '{') {
        size_t end = p.find('}', i);
        i = end == std::string_view::npos ? p.size() : end + 1;
      } else if (e == 'p' || e == 'P') {
        i++;
      }
      l.Push(1, std::string_view("dDsSwWpPbBAz").find(e) == std::string_view::npos);
      continue;
    }
    if (c == '[') {
      // A bracket expression: literal at worst, as Go makes "[a]".
      size_t j = i + 1;
      if (j < p.size() && p[j] == '^') j++;
      if (j < p.size() && p[j] == ']') j++;
      while (j < p.size() && p[j] != ']') {
        if (p[j] == '\\') {
          if (j + 1 < p.size() && p[j + 1] == 'C') return {j, "invalid escape sequence: `\\C`"};
          j += 2;
        } else if (p[j] == '[' && j + 1 < p.size() && p[j + 1] == ':' && lastNamedEnd != std::string_view::npos &&
                   lastNamedEnd >= j + 2) {
          j = p.find(":]", j + 2) + 2;  // a class name ("[:alpha:]"), up to the next ":]" as in Go
        } else {
          j++;
        }
      }
      l.Push(1, true);
      i = j + 1;
      continue;
    }
    if (c == '(') {
      Level inner;
      inner.capture = true;
      i++;
      if (i < p.size() && p[i] == '?') {
        size_t j = i + 1;
        if (j < p.size() && (p[j] == 'P' || p[j] == '<')) {
          // A named capture; "(?<=" and "(?<!" are refused by RE2.
          size_t end = p.find('>', j);
          i = end == std::string_view::npos ? p.size() : end + 1;
        } else {
          while (j < p.size() && p[j] != ':' && p[j] != ')') j++;
          i = j + 1;
          if (j >= p.size() || p[j] == ')') continue;  // flags only
          inner.capture = false;
        }
      }
      levels.push_back(inner);
      continue;
    }
    if (c == ')') {
      i++;
      if (levels.size() == 1) continue;  // RE2 refuses it
      Level g = levels.back();
      levels.pop_back();
      bool empty = g.items == 0 && !g.alternated;
      bool lit = !g.capture && g.items == 1 && g.literal;
      if (!g.capture && !g.alternated && g.items >= 2) {
        tooDeep(g.tallest + 1, i);
        levels.back().PushSequence(g.items, g.tallest);
        continue;
      }
      g.EndBranch();
      int h = g.done + (g.capture ? 1 : 0);
      tooDeep(h, i);
      // Alternatives of single characters may become one bracket or literal.
      if (!g.capture && g.alternated) lit = h == 1;
      if (g.capture || !empty) levels.back().Push(h, lit);
      continue;
    }
    if (c == '|') {
      l.EndBranch();
      l.alternated = true;
      i++;
      continue;
    }
    size_t rep = 0;
    if (c == '*' || c == '+' || c == '?') {
      rep = 1;
    } else if (c == '{') {
      size_t j = i + 1;
      while (j < p.size() && isDigit(p[j])) j++;
      bool counted = j > i + 1;
      if (counted && j < p.size() && p[j] == ',') {
        j++;
        while (j < p.size() && isDigit(p[j])) j++;
      }
      if (counted && j < p.size() && p[j] == '}') rep = j + 1 - i;
    }
    if (rep > 0) {
      i += rep;
      if (i < p.size() && p[i] == '?') i++;
      tooDeep(l.Repeat(), i);
      continue;
    }
    l.Push(1, c != '.' && c != '^' && c != '$');
    i += tarqo::utf8::DecodeRune(p, i).len;
  }
  if (r.at == std::string::npos && levels.size() == 1) {
    levels[0].EndBranch();
    tooDeep(levels[0].done, p.size());
  }
  if (r.at != std::string::npos) r.what += ": `" + std::string(p) + "`";
  return r;
}

// Go's text for an RE2 error of the pattern.
std::string GoErrorText(const RE2& re, const std::string& pattern) {
  std::string arg = re.error_arg();
  RE2::ErrorCode code = re.error_code();
  if (code == RE2::ErrorMissingParen || code == RE2::ErrorUnexpectedParen || code == RE2::ErrorPatternTooLarge)
    arg = pattern;
  if (code == RE2::ErrorTrailingBackslash) arg.clear();
  return "error parsing regexp: " + std::string(GoErrorCode(code)) + ": `" + arg + "`";
}

// RE2's default memory budget refuses patterns the reference takes, such as
// "\pL{500}" (each \pL is hundreds of byte-level instructions): a pattern
// that does not fit in it gets this fixed budget, which holds any class of
// Unicode categories repeated the reference's most, 1,000 times, twice over
// ("[\p{Lu}\p{Mn}\p{No}\p{So}\p{Cf}\p{Sk}\p{Pd}]{1000}" is 1.7 million
// instructions and fits in half of it).
constexpr int64_t kLargePatternMemory = int64_t{64} << 20;

struct Compiled {
  std::unique_ptr<RE2> re;
  std::string error;  // Go's text when the pattern does not compile
  int64_t size = 1;   // instructions, for the cache's bound
};

std::shared_ptr<Compiled> CompilePattern(const std::string& pattern) {
  auto c = std::make_shared<Compiled>();
  RE2::Options o;
  o.set_log_errors(false);
  Refusal refusal = GoRefusal(pattern);
  if (refusal.at != std::string::npos) {
    // An error RE2 finds before that point comes first, as in the
    // reference's single pass; an open group or bracket there is no error.
    RE2 prefix(ToRE2Syntax(std::string_view(pattern).substr(0, refusal.at)), o);
    RE2::ErrorCode code = prefix.error_code();
    if (code == RE2::NoError || code == RE2::ErrorMissingParen || code == RE2::ErrorMissingBracket ||
        code == RE2::ErrorPatternTooLarge)
      c->error = "error parsing regexp: " + refusal.what;
    else
      c->error = GoErrorText(prefix, pattern);
    return c;
  }
  std::string syntax = ToRE2Syntax(pattern);
  c->re = std::make_unique<RE2>(syntax, o);
  if (c->re->error_code() == RE2::ErrorPatternTooLarge) {
    o.set_max_mem(kLargePatternMemory);
    c->re = std::make_unique<RE2>(syntax, o);
  }
  if (!c->re->ok()) c->error = GoErrorText(*c->re, pattern);
  else c->size = std::max(1, c->re->ProgramSize());
  return c;
}

// A bounded process-wide cache of compiled patterns (policies use a few
// patterns many times), bounded in count and in instructions.
class PatternCache {
 public:
  std::shared_ptr<const Compiled> Get(const std::string& pattern) {
    {
      std::shared_lock l(mu_);
      auto it = map_.find(pattern);
      if (it != map_.end()) return it->second;
    }
    std::shared_ptr<Compiled> c = CompilePattern(pattern);
    std::unique_lock l(mu_);
    if (map_.size() >= kMax || size_ + c->size > kMaxSize) {
      map_.clear();
      size_ = 0;
    }
    if (map_.emplace(pattern, c).second) size_ += c->size;
    return c;
  }

 private:
  static constexpr size_t kMax = 1000;
  static constexpr int64_t kMaxSize = int64_t{1} << 24;
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const Compiled>> map_;
  int64_t size_ = 0;
};

PatternCache& Patterns() {
  static PatternCache* c = new PatternCache();
  return *c;
}

Error Compile(const std::string& pattern, std::shared_ptr<const Compiled>* out) {
  *out = Patterns().Get(pattern);
  if (!(*out)->error.empty()) return BuiltinError((*out)->error);
  return {};
}

// What RE2 reads of a subject: the subject itself when it is UTF-8, else a
// copy with each byte that starts no UTF-8 sequence as U+FFFD, as Go's
// regexp reads it; offsets map back to the subject's own bytes.
class Subject {
 public:
  explicit Subject(std::string_view s) : own_(s), text_(s) {
    if (tarqo::utf8::Valid(s)) return;
    for (size_t i = 0; i < s.size();) {
      auto r = DecodeRune(s, i);
      if (r.cp == tarqo::utf8::kRuneError && r.len == 1) {
        bad_.push_back(fixed_.size());
        fixed_ += "\xEF\xBF\xBD";
      } else {
        fixed_.append(s.substr(i, r.len));
      }
      i += r.len;
    }
    text_ = fixed_;
  }
  Subject(const Subject&) = delete;
  Subject& operator=(const Subject&) = delete;

  std::string_view own() const { return own_; }
  std::string_view text() const { return text_; }
  // The subject's offset for an offset of text() at a character boundary.
  int64_t Own(int64_t t) const {
    if (t < 0 || bad_.empty()) return t;
    auto n = std::lower_bound(bad_.begin(), bad_.end(), static_cast<size_t>(t)) - bad_.begin();
    if (n > 0 && static_cast<size_t>(t) < bad_[n - 1] + 3) return Own(static_cast<int64_t>(bad_[n - 1])) + 1;
    return t - 2 * n;
  }

 private:
  std::string_view own_, text_;
  std::string fixed_;
  std::vector<size_t> bad_;  // offsets in text() of the replacements
};

// The offsets of a match in the subject's bytes: 2*(groups+1) of them, -1
// for groups that did not take part.
std::vector<int64_t> Offsets(const std::vector<re2::StringPiece>& sub, const Subject& subj) {
  std::vector<int64_t> m;
  m.reserve(sub.size() * 2);
  for (const auto& g : sub) {
    if (g.data() == nullptr) {
      m.push_back(-1);
      m.push_back(-1);
    } else {
      int64_t b = g.data() - subj.text().data();
      m.push_back(subj.Own(b));
      m.push_back(subj.Own(b + static_cast<int64_t>(g.size())));
    }
  }
  return m;
}

// Go's allMatches: successive non-overlapping matches; an empty match right
// after a previous match is skipped.
template <class F>
void AllMatches(const RE2& re, const Subject& subj, int64_t n, F&& deliver) {
  std::string_view s = subj.text();
  int groups = re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> sub(static_cast<size_t>(groups + 1));
  if (n < 0) n = static_cast<int64_t>(s.size()) + 1;
  size_t pos = 0;
  int64_t prevEnd = -1;
  re2::StringPiece text(s.data(), s.size());
  for (int64_t i = 0; i < n && pos <= s.size();) {
    if (!re.Match(text, pos, s.size(), RE2::UNANCHORED, sub.data(), groups + 1)) break;
    size_t mStart = static_cast<size_t>(sub[0].data() - s.data());
    size_t mEnd = mStart + sub[0].size();
    bool accept = true;
    if (mEnd == pos) {
      if (static_cast<int64_t>(mStart) == prevEnd) accept = false;
      pos += pos < s.size() ? DecodeRune(s, pos).len : 1;
    } else {
      pos = mEnd;
    }
    prevEnd = static_cast<int64_t>(mEnd);
    if (accept) {
      deliver(Offsets(sub, subj));
      i++;
    }
  }
}

Error RegexMatch(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  REGO_BI_TRY(WantString(a, 2));
  std::shared_ptr<const Compiled> c;
  REGO_BI_TRY(Compile(a[0].Str(), &c));
  Subject subj(a[1].Str());
  *out = Value::Bool(RE2::PartialMatch(subj.text(), *c->re));
  return {};
}

Error RegexIsValid(BuiltinContext&, Args a, Out out) {
  if (!a[0].Is(Kind::String)) {
    *out = Value::Bool(false);
    return {};
  }
  *out = Value::Bool(Patterns().Get(a[0].Str())->error.empty());
  return {};
}

Error RegexSplit(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  REGO_BI_TRY(WantString(a, 2));
  std::shared_ptr<const Compiled> c;
  REGO_BI_TRY(Compile(a[0].Str(), &c));
  const std::string& s = a[1].Str();
  std::vector<Term> r;
  if (!a[0].Str().empty() && s.empty()) {
    r.emplace_back(Value::String(""));
    *out = Value::Array(std::move(r));
    return {};
  }
  size_t beg = 0, end = 0;
  Subject subj(s);
  AllMatches(*c->re, subj, -1, [&](const std::vector<int64_t>& m) {
    end = static_cast<size_t>(m[0]);
    if (m[1] != 0) r.emplace_back(Value::String(s.substr(beg, end - beg)));
    beg = static_cast<size_t>(m[1]);
  });
  if (end != s.size()) r.emplace_back(Value::String(s.substr(beg)));
  *out = Value::Array(std::move(r));
  return {};
}

Error RegexFindN(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  REGO_BI_TRY(WantString(a, 2));
  int64_t n;
  REGO_BI_TRY(WantInteger(a, 3, &n));
  std::shared_ptr<const Compiled> c;
  REGO_BI_TRY(Compile(a[0].Str(), &c));
  const std::string& s = a[1].Str();
  std::vector<Term> r;
  Subject subj(s);
  if (n != 0)
    AllMatches(*c->re, subj, n, [&](const std::vector<int64_t>& m) {
      r.emplace_back(Value::String(s.substr(static_cast<size_t>(m[0]), static_cast<size_t>(m[1] - m[0]))));
    });
  *out = Value::Array(std::move(r));
  return {};
}

Error RegexFindAllStringSubmatchN(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  REGO_BI_TRY(WantString(a, 2));
  int64_t n;
  REGO_BI_TRY(WantInteger(a, 3, &n));
  std::shared_ptr<const Compiled> c;
  REGO_BI_TRY(Compile(a[0].Str(), &c));
  const std::string& s = a[1].Str();
  std::vector<Term> r;
  Subject subj(s);
  if (n != 0)
    AllMatches(*c->re, subj, n, [&](const std::vector<int64_t>& m) {
      std::vector<Term> groups;
      for (size_t g = 0; g + 1 < m.size(); g += 2) {
        std::string v = m[g] < 0 ? "" : s.substr(static_cast<size_t>(m[g]), static_cast<size_t>(m[g + 1] - m[g]));
        groups.emplace_back(Value::String(std::move(v)));
      }
      r.emplace_back(Value::Array(std::move(groups)));
    });
  *out = Value::Array(std::move(r));
  return {};
}

// Go's Regexp.Expand: $1, $name, ${name}, $$.
void Expand(const RE2& re, std::string_view tmpl, std::string_view src, const std::vector<int64_t>& m,
            std::string* dst) {
  const auto& names = re.CapturingGroupNames();
  while (!tmpl.empty()) {
    size_t d = tmpl.find('$');
    if (d == std::string_view::npos) break;
    dst->append(tmpl.substr(0, d));
    tmpl = tmpl.substr(d + 1);
    if (!tmpl.empty() && tmpl[0] == '$') {
      *dst += '$';
      tmpl = tmpl.substr(1);
      continue;
    }
    std::string_view name;
    bool ok = false;
    if (!tmpl.empty() && tmpl[0] == '{') {
      size_t close = tmpl.find('}');
      if (close != std::string_view::npos && close > 1) {
        name = tmpl.substr(1, close - 1);
        ok = true;
        for (char c : name)
          if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) ok = false;
        if (ok) tmpl = tmpl.substr(close + 1);
      }
    } else {
      size_t k = 0;
      while (k < tmpl.size() && (std::isalnum(static_cast<unsigned char>(tmpl[k])) || tmpl[k] == '_')) k++;
      if (k > 0) {
        name = tmpl.substr(0, k);
        tmpl = tmpl.substr(k);
        ok = true;
      }
    }
    if (!ok) {
      *dst += '$';
      continue;
    }
    int64_t num = -1;
    if (name.find_first_not_of("0123456789") == std::string_view::npos && name.size() < 9)
      num = std::stoll(std::string(name));
    auto group = [&](int64_t g) {
      size_t i = static_cast<size_t>(2 * g);
      if (i + 1 < m.size() && m[i] >= 0) dst->append(src.substr(static_cast<size_t>(m[i]), static_cast<size_t>(m[i + 1] - m[i])));
    };
    if (num >= 0) {
      group(num);
    } else {
      for (const auto& [idx, n] : names)
        if (n == name) {
          group(idx);
          break;
        }
    }
  }
  dst->append(tmpl);
}

// regex.replace(s, pattern, value): Go's ReplaceAllString.
Error RegexReplace(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  REGO_BI_TRY(WantString(a, 2));
  REGO_BI_TRY(WantString(a, 3));
  std::shared_ptr<const Compiled> c;
  REGO_BI_TRY(Compile(a[1].Str(), &c));
  const RE2& re = *c->re;
  const std::string& own = a[0].Str();
  const std::string& repl = a[2].Str();
  Subject subj(own);
  std::string_view s = subj.text();
  int groups = re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> sub(static_cast<size_t>(groups + 1));
  re2::StringPiece text(s.data(), s.size());
  std::string buf;
  // Positions in s; the text kept between matches is the subject's own.
  size_t lastMatchEnd = 0, searchPos = 0;
  while (searchPos <= s.size()) {
    if (!re.Match(text, searchPos, s.size(), RE2::UNANCHORED, sub.data(), groups + 1)) break;
    size_t a0 = static_cast<size_t>(sub[0].data() - s.data()), a1 = a0 + sub[0].size();
    std::vector<int64_t> m = Offsets(sub, subj);
    auto ownFrom = static_cast<size_t>(subj.Own(static_cast<int64_t>(lastMatchEnd)));
    buf.append(own, ownFrom, static_cast<size_t>(m[0]) - ownFrom);
    if (a1 > lastMatchEnd || a0 == 0) Expand(re, repl, own, m, &buf);
    lastMatchEnd = a1;
    size_t width = searchPos < s.size() ? DecodeRune(s, searchPos).len : 0;
    if (searchPos + width > a1) searchPos += width;
    else if (searchPos + 1 > a1) searchPos++;
    else searchPos = a1;
  }
  buf.append(own, static_cast<size_t>(subj.Own(static_cast<int64_t>(lastMatchEnd))), std::string::npos);
  *out = Value::String(std::move(buf));
  return {};
}

// regex.template_match(template, value, start, end): the template's literal
// text must match exactly and each delimited part as a pattern.
Error RegexTemplateMatch(BuiltinContext&, Args a, Out out) {
  for (int i = 1; i <= 4; i++) REGO_BI_TRY(WantString(a, i));
  const std::string& tpl = a[0].Str();
  size_t ls = RuneCount(a[2].Str()), le = RuneCount(a[3].Str());
  if (ls != 1) return BuiltinError("start delimiter has to be exactly one character long but is " + std::to_string(ls) + " long");
  if (le != 1) return BuiltinError("end delimiter has to be exactly one character long but is " + std::to_string(le) + " long");
  const std::string& ds = a[2].Str();
  const std::string& de = a[3].Str();
  // Balanced delimiter pairs (nested ones belong to the outer part).
  std::vector<size_t> idxs;
  int level = 0;
  size_t idx = 0;
  for (size_t i = 0; i < tpl.size();) {
    if (tpl.compare(i, ds.size(), ds) == 0) {
      if (++level == 1) idx = i;
      i += ds.size();
      continue;
    }
    if (tpl.compare(i, de.size(), de) == 0) {
      if (--level == 0) {
        idxs.push_back(idx);
        idxs.push_back(i + de.size());
      } else if (level < 0) {
        return BuiltinError("unbalanced braces in " + tarqo::Quote(tpl));
      }
      i += de.size();
      continue;
    }
    i++;
  }
  if (level != 0) return BuiltinError("unbalanced braces in " + tarqo::Quote(tpl));
  std::string pattern = "^";
  size_t end = 0;
  for (size_t i = 0; i < idxs.size(); i += 2) {
    pattern += tarqo::regexp::QuoteMeta(std::string_view(tpl).substr(end, idxs[i] - end));
    end = idxs[i + 1];
    std::string part = tpl.substr(idxs[i] + ds.size(), end - de.size() - idxs[i] - ds.size());
    std::shared_ptr<const Compiled> c;
    REGO_BI_TRY(Compile("^" + part + "$", &c));
    pattern += "(" + part + ")";
  }
  pattern += tarqo::regexp::QuoteMeta(std::string_view(tpl).substr(end)) + "$";
  std::shared_ptr<const Compiled> c;
  REGO_BI_TRY(Compile(pattern, &c));
  Subject subj(a[1].Str());
  *out = Value::Bool(RE2::PartialMatch(subj.text(), *c->re));
  return {};
}

// --- regex.globs_match ----------------------------------------------------
//
// Globs here are sequences of tokens: a character, '.', or a set [...] of
// characters and ranges, each optionally followed by '*' or '+'; '\' escapes
// the next character. Two globs match when some text fits both, where a
// starred token may only be skipped while the other glob still has tokens.

struct GlobToken {
  std::vector<std::pair<uint32_t, uint32_t>> ranges;  // empty with any=false: matches nothing
  bool any = false;
  char flag = 0;  // 0, '*' or '+'
};

Error GlobError(std::string_view in, size_t pos, const std::string& what) {
  return BuiltinError("input:" + std::string(in) + ", pos:" + std::to_string(pos) + ", " + what +
                      ": the input provided is invalid");
}

Error ParseGlob(std::string_view in, std::vector<GlobToken>* out) {
  std::vector<uint32_t> rs;
  for (size_t i = 0; i < in.size();) {
    Rune r = DecodeRune(in, i);
    rs.push_back(r.cp);
    i += r.len;
  }
  auto quote = [](uint32_t c) {
    std::string s;
    AppendRune(&s, c);
    return "'" + s + "'";
  };
  for (size_t i = 0; i < rs.size(); i++) {
    uint32_t c = rs[i];
    if (c == '*' || c == '+') {
      if (out->empty() || out->back().flag)
        return GlobError(in, i + 1, std::string("flag ") + quote(c) + " must be preceded by a non-flag");
      out->back().flag = static_cast<char>(c);
      continue;
    }
    GlobToken t;
    if (c == '.') {
      t.any = true;
    } else if (c == '\\') {
      if (i + 1 >= rs.size()) return GlobError(in, i, "input ends with a \\ (escape) character");
      c = rs[++i];
      t.ranges.emplace_back(c, c);
    } else if (c == ']') {
      return GlobError(in, i + 1, "set-close ']' with no preceding '['");
    } else if (c == '[') {
      size_t j = i + 1;
      bool closed = false;
      for (; j < rs.size(); j++) {
        uint32_t x = rs[j];
        if (x == ']') {
          closed = true;
          break;
        }
        if (x == '\\' && j + 1 < rs.size()) x = rs[++j];
        if (j + 1 < rs.size() && rs[j + 1] == '-') {
          if (j + 2 >= rs.size() || rs[j + 2] == ']')
            return GlobError(in, j + 2, "range character '-' must be followed by a Unicode character");
          uint32_t hi = rs[j + 2];
          if (hi < x)
            return GlobError(in, j + 3, "range is out of order: " + quote(hi) + " comes before " + quote(x) + " in Unicode");
          t.ranges.emplace_back(x, hi);
          j += 2;
          continue;
        }
        t.ranges.emplace_back(x, x);
      }
      if (!closed) return GlobError(in, rs.size(), "found [ without matching ]");
      i = j;
    } else {
      t.ranges.emplace_back(c, c);
    }
    out->push_back(std::move(t));
  }
  return {};
}

bool TokensMeet(const GlobToken& a, const GlobToken& b) {
  if (a.any) return b.any || !b.ranges.empty();
  if (b.any) return !a.ranges.empty();
  for (const auto& [lo, hi] : a.ranges)
    for (const auto& [lo2, hi2] : b.ranges)
      if (lo <= hi2 && lo2 <= hi) return true;
  return false;
}

bool GlobsIntersect(const std::vector<GlobToken>& g1, const std::vector<GlobToken>& g2) {
  size_t n1 = g1.size(), n2 = g2.size();
  std::vector<char> seen((n1 + 1) * (n2 + 1), 0);
  std::vector<std::pair<size_t, size_t>> stack{{0, 0}};
  while (!stack.empty()) {
    auto [i, j] = stack.back();
    stack.pop_back();
    char& s = seen[i * (n2 + 1) + j];
    if (s) continue;
    s = 1;
    if (i == n1 && j == n2) return true;
    auto push = [&](size_t x, size_t y) {
      if (!seen[x * (n2 + 1) + y]) stack.emplace_back(x, y);
    };
    // A starred token may be skipped while the other side has tokens left.
    if (i < n1 && g1[i].flag == '*' && j < n2) push(i + 1, j);
    if (j < n2 && g2[j].flag == '*' && i < n1) push(i, j + 1);
    if (i < n1 && j < n2 && TokensMeet(g1[i], g2[j])) {
      bool r1 = g1[i].flag != 0, r2 = g2[j].flag != 0;
      push(i + 1, j + 1);
      if (r1) push(i, j + 1);
      if (r2) push(i + 1, j);
      if (r1 && r2) push(i, j);
    }
  }
  return false;
}

Error RegexGlobsMatch(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  REGO_BI_TRY(WantString(a, 2));
  std::vector<GlobToken> g1, g2;
  REGO_BI_TRY(ParseGlob(a[0].Str(), &g1));
  REGO_BI_TRY(ParseGlob(a[1].Str(), &g2));
  *out = Value::Bool(GlobsIntersect(g1, g2));
  return {};
}

}  // namespace

void RegisterRegexBuiltins(BuiltinRegistry& r) {
  using namespace types;
  Add(r, "regex.match", Fn({S(), S()}, B()), RegexMatch);
  {
    Builtin b;
    b.name = "re_match";
    b.decl = Fn({S(), S()}, B());
    b.fn = RegexMatch;
    b.deprecated = true;
    r.Register(std::move(b));
  }
  Add(r, "regex.is_valid", Fn({S()}, B()), RegexIsValid);
  Add(r, "regex.split", Fn({S(), S()}, Arr(S())), RegexSplit);
  Add(r, "regex.find_n", Fn({S(), S(), N()}, Arr(S())), RegexFindN);
  Add(r, "regex.find_all_string_submatch_n", Fn({S(), S(), N()}, Arr(Arr(S()))), RegexFindAllStringSubmatchN);
  Add(r, "regex.replace", Fn({S(), S(), S()}, S()), RegexReplace);
  Add(r, "regex.template_match", Fn({S(), S(), S(), S()}, B()), RegexTemplateMatch);
  Add(r, "regex.globs_match", Fn({S(), S()}, B()), RegexGlobsMatch);
}

}  // namespace rego
