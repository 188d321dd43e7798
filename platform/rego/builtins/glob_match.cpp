#include "rego/builtins/glob_match.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <unordered_map>

#include "utils/utf8.h"

namespace rego {

namespace {

using tarqo::utf8::kRuneError;

// A bracket item: one range or a list of characters, maybe negated ("[!...]").
struct Bracket {
  bool negate = false;
  bool isRange = false;
  uint32_t lo = 0, hi = 0;
  std::vector<uint32_t> chars;  // sorted

  bool Has(uint32_t r) const {
    bool in = isRange ? (lo <= r && r <= hi) : std::binary_search(chars.begin(), chars.end(), r);
    return in != negate;
  }
};

// One state of the automaton. Read states take one character and go to
// next; Loop states take characters and stay, or pass on to next without
// taking one; Split and Jump pass on without reading.
struct State {
  enum Op : uint8_t { Read, Loop, Split, Jump, Accept };
  enum What : uint8_t { Literal, One, InBracket, Star, Super };
  explicit State(Op o, What w = Literal, uint32_t a = 0) : op(o), what(w), arg(a) {}

  Op op;
  What what;
  uint32_t arg;  // the literal rune, or the bracket's index
  int32_t next = -1;
  std::vector<int32_t> alts;  // Split
};

bool Invalid(const tarqo::utf8::Rune& r) { return r.cp == kRuneError && r.len == 1; }

}  // namespace

struct GlobPattern::Impl {
  std::vector<uint32_t> separators;  // sorted
  std::vector<Bracket> brackets;
  std::vector<State> states;  // the start is states[0]

  // A glob without alternatives is a sequence: state j reads the j-th item
  // and the last state accepts. It runs as bit sets, bit j for state j.
  bool sequence = true;
  size_t words = 0;
  std::vector<uint64_t> loops, stars, supers, ones;
  // The states reading each literal: a bit set for a rune read by a word's
  // worth of states or more, else their list (so that a glob of many
  // different characters stays linear in size).
  struct Readers {
    std::vector<uint64_t> bits;
    std::vector<uint32_t> states;
  };
  std::unordered_map<uint32_t, Readers> literals;
  // The same for each distinct bracket (a glob repeating one class is tested
  // once per character): a bracket standing for it, and its readers.
  std::vector<std::pair<uint32_t, Readers>> classes;

  bool Separator(uint32_t r) const { return std::binary_search(separators.begin(), separators.end(), r); }

  // Whether a Read or Loop state takes r (whose invalid byte reads as U+FFFD).
  bool Takes(const State& s, const tarqo::utf8::Rune& r) const {
    switch (s.what) {
      case State::Literal: return r.cp == s.arg && !Invalid(r);
      case State::One:
      case State::Star: return !Separator(r.cp);
      case State::InBracket: return brackets[s.arg].Has(r.cp);
      case State::Super: return true;
    }
    return false;
  }

  void BuildSequence();
  bool MatchSequence(std::string_view text) const;
  bool MatchGeneral(std::string_view text) const;
};

namespace {

// Reads a glob straight into states, left to right and without recursion
// (nested braces are as deep as the text is long). Errors and their byte
// positions follow the reference's lexer: a byte that starts no UTF-8
// sequence ends the input there, and outside brackets and escapes it is an
// error of its own.
class Parser {
 public:
  Parser(std::string_view pattern, GlobPattern::Impl* g) : p_(pattern), g_(g) {}

  // The error text, empty when the glob is well formed.
  std::string Run() {
    for (;;) {
      uint32_t r;
      size_t n;
      if (!Peek(&r, &n)) {
        if (pos_ < p_.size()) return Err("invalid UTF-8 sequence");
        if (!open_.empty()) return Err("unclosed `{`");
        break;
      }
      if (!open_.empty() && (r == ',' || r == '}')) {
        pos_++;
        Open& o = open_.back();
        o.ends.insert(o.ends.end(), tail_.begin(), tail_.end());
        if (r == ',') {
          g_->states[o.split].alts.push_back(-1);
          tail_ = {{o.split, static_cast<int32_t>(g_->states[o.split].alts.size() - 1)}};
        } else {
          tail_ = std::move(o.ends);
          open_.pop_back();
          // One state joins the alternatives, so that each exit is set once.
          Add(State{State::Jump});
        }
        continue;
      }
      std::string err;
      switch (r) {
        case '{': {
          pos_++;
          int32_t split = Add(State{State::Split});
          g_->states[split].alts.push_back(-1);
          tail_ = {{split, 0}};
          open_.push_back({split, {}});
          g_->sequence = false;
          break;
        }
        case '[': pos_++; err = Brackets(); break;
        case '?': pos_++; Add(State{State::Read, State::One}); break;
        case '*':
          pos_++;
          if (Peek(&r, &n) && r == '*') {
            pos_++;
            Add(State{State::Loop, State::Super});
          } else {
            Add(State{State::Loop, State::Star});
          }
          break;
        default: err = Text();
      }
      if (!err.empty()) return err;
    }
    Add(State{State::Accept});
    return "";
  }

 private:
  // An exit of a state still to be pointed at the state that follows:
  // its next (alt < 0) or one of its alternatives.
  struct Exit {
    int32_t state;
    int32_t alt;
  };
  struct Open {
    int32_t split;
    std::vector<Exit> ends;  // the exits of the alternatives read so far
  };

  // The rune at the position; false at the end and at an invalid byte.
  bool Peek(uint32_t* r, size_t* n) const {
    if (pos_ >= p_.size()) return false;
    auto d = tarqo::utf8::DecodeRune(p_, pos_);
    if (Invalid(d)) return false;
    *r = d.cp;
    *n = d.len;
    return true;
  }

  std::string Err(const char* what) const { return "glob: syntax error at " + std::to_string(pos_) + ": " + what; }

  int32_t Add(State s) {
    auto at = static_cast<int32_t>(g_->states.size());
    for (const Exit& e : tail_) {
      if (e.alt < 0) g_->states[e.state].next = at;
      else g_->states[e.state].alts[e.alt] = at;
    }
    g_->states.push_back(std::move(s));
    tail_ = {{at, -1}};
    return at;
  }

  bool Breaks(uint32_t r) const {
    return r == '?' || r == '*' || r == '[' || r == '{' || (!open_.empty() && (r == '}' || r == ','));
  }

  // Literal characters up to the next special one; '\' escapes.
  std::string Text() {
    bool escaped = false;
    for (;;) {
      uint32_t r;
      size_t n;
      if (!Peek(&r, &n)) return escaped ? Err("trailing backslash") : "";
      if (!escaped) {
        if (r == '\\') {
          escaped = true;
          pos_ += n;
          continue;
        }
        if (Breaks(r)) return "";
      }
      escaped = false;
      Add(State{State::Read, State::Literal, r});
      pos_ += n;
    }
  }

  // After '[': "!" for a negation, then "lo-hi" or a list of characters
  // ('\' escapes), then ']'.
  std::string Brackets() {
    Bracket b;
    bool wantClose = false;
    for (;;) {
      uint32_t c, d;
      size_t n, dn;
      if (!Peek(&c, &n)) return Err("unexpected end of input");
      pos_ += n;
      if (wantClose) {
        if (c != ']') return Err("expected close range character");
        break;
      }
      if (!b.negate && c == '!' && b.chars.empty() && !b.isRange) {
        b.negate = true;
        continue;
      }
      if (Peek(&d, &dn) && d == '-') {
        pos_ += dn;
        if (!Peek(&b.hi, &dn)) return Err("unexpected end of input");
        pos_ += dn;
        b.lo = c;
        b.isRange = true;
        wantClose = true;
        continue;
      }
      pos_ -= n;
      bool escaped = false;
      while (Peek(&d, &dn)) {
        pos_ += dn;
        if (!escaped) {
          if (d == '\\') {
            escaped = true;
            continue;
          }
          if (d == ']') {
            pos_ -= dn;
            break;
          }
        }
        escaped = false;
        b.chars.push_back(d);
      }
      wantClose = true;
    }
    if (b.isRange && b.hi < b.lo) return Err("range hi character is less than lo");
    if (!b.isRange && b.chars.empty()) return Err("could not parse range");
    std::sort(b.chars.begin(), b.chars.end());
    g_->brackets.push_back(std::move(b));
    Add(State{State::Read, State::InBracket, static_cast<uint32_t>(g_->brackets.size() - 1)});
    return "";
  }

  std::string_view p_;
  GlobPattern::Impl* g_;
  size_t pos_ = 0;
  std::vector<Exit> tail_;
  std::vector<Open> open_;
};

void SetBit(std::vector<uint64_t>& bits, size_t i) { bits[i / 64] |= uint64_t{1} << (i % 64); }

}  // namespace

void GlobPattern::Impl::BuildSequence() {
  size_t n = states.size();  // the last one accepts
  words = (n + 63) / 64;
  loops.assign(words, 0);
  stars.assign(words, 0);
  supers.assign(words, 0);
  ones.assign(words, 0);
  std::map<std::tuple<bool, bool, uint32_t, uint32_t, std::vector<uint32_t>>, size_t> classOf;
  for (size_t j = 0; j + 1 < n; j++) {
    const State& s = states[j];
    switch (s.what) {
      case State::Literal: literals[s.arg].states.push_back(static_cast<uint32_t>(j)); break;
      case State::One: SetBit(ones, j); break;
      case State::InBracket: {
        const Bracket& b = brackets[s.arg];
        auto [it, added] = classOf.try_emplace(std::tie(b.negate, b.isRange, b.lo, b.hi, b.chars), classes.size());
        if (added) classes.push_back({s.arg, {}});
        classes[it->second].second.states.push_back(static_cast<uint32_t>(j));
        break;
      }
      case State::Star: SetBit(stars, j); SetBit(loops, j); break;
      case State::Super: SetBit(supers, j); SetBit(loops, j); break;
    }
  }
  auto dense = [&](Readers& readers) {
    if (readers.states.size() < words) return;
    readers.bits.assign(words, 0);
    for (uint32_t j : readers.states) SetBit(readers.bits, j);
    readers.states = {};
  };
  for (auto& [rune, readers] : literals) dense(readers);
  for (auto& [k, readers] : classes) dense(readers);
}

// Bit-parallel run of a sequence. A step moves each state that reads the
// character one bit up and keeps each loop that takes it; then every live
// loop also lights the states after it up to the first non-loop, which for
// a run of loop bits S and live bits D is D | ((S + (D & S)) ^ S): the carry
// of the addition runs from the lowest live bit of each run to one past it.
bool GlobPattern::Impl::MatchSequence(std::string_view text) const {
  std::vector<uint64_t> live(words, 0), step(words, 0), reads(words, 0);
  auto close = [&](std::vector<uint64_t>& d) {
    uint64_t carry = 0;
    for (size_t w = 0; w < words; w++) {
      uint64_t s = loops[w];
      uint64_t sum = s + (d[w] & s);
      uint64_t c1 = sum < s;
      uint64_t total = sum + carry;
      carry = c1 | (total < sum);
      d[w] |= total ^ s;
    }
  };
  live[0] = 1;
  close(live);
  for (size_t i = 0; i < text.size();) {
    auto r = tarqo::utf8::DecodeRune(text, i);
    i += r.len;
    bool separator = Separator(r.cp);
    if (separator) std::fill(reads.begin(), reads.end(), 0);
    else reads = ones;
    auto take = [&](const Readers& l) {
      for (size_t w = 0; w < l.bits.size(); w++) reads[w] |= l.bits[w];
      for (uint32_t j : l.states) SetBit(reads, j);
    };
    if (!Invalid(r)) {
      auto it = literals.find(r.cp);
      if (it != literals.end()) take(it->second);
    }
    for (const auto& [k, readers] : classes)
      if (brackets[k].Has(r.cp)) take(readers);
    uint64_t carry = 0, any = 0;
    for (size_t w = 0; w < words; w++) {
      uint64_t moved = live[w] & reads[w];
      step[w] = (moved << 1) | carry | (live[w] & (supers[w] | (separator ? 0 : stars[w])));
      carry = moved >> 63;
      any |= step[w];
    }
    if (!any) return false;
    close(step);
    live.swap(step);
  }
  size_t last = states.size() - 1;
  return (live[last / 64] >> (last % 64)) & 1;
}

// The general run: the set of live Read, Loop and Accept states, each
// added once per character with everything it reaches without reading.
bool GlobPattern::Impl::MatchGeneral(std::string_view text) const {
  std::vector<int32_t> live, next, stack;
  std::vector<size_t> mark(states.size(), 0);
  size_t gen = 1;
  auto add = [&](std::vector<int32_t>& list, int32_t from) {
    stack.push_back(from);
    while (!stack.empty()) {
      int32_t t = stack.back();
      stack.pop_back();
      if (mark[t] == gen) continue;
      mark[t] = gen;
      const State& s = states[t];
      switch (s.op) {
        case State::Split: stack.insert(stack.end(), s.alts.begin(), s.alts.end()); break;
        case State::Jump: stack.push_back(s.next); break;
        case State::Loop:
          list.push_back(t);
          stack.push_back(s.next);
          break;
        default: list.push_back(t);
      }
    }
  };
  add(live, 0);
  for (size_t i = 0; i < text.size();) {
    auto r = tarqo::utf8::DecodeRune(text, i);
    i += r.len;
    gen++;
    next.clear();
    for (int32_t t : live) {
      const State& s = states[t];
      if (s.op == State::Read && Takes(s, r)) add(next, s.next);
      else if (s.op == State::Loop && Takes(s, r)) add(next, t);
    }
    if (next.empty()) return false;
    live.swap(next);
  }
  for (int32_t t : live)
    if (states[t].op == State::Accept) return true;
  return false;
}

GlobPattern::GlobPattern(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GlobPattern::~GlobPattern() = default;

tarqo::Result<std::shared_ptr<const GlobPattern>> GlobPattern::Compile(std::string_view pattern,
                                                                       std::vector<uint32_t> separators) {
  auto impl = std::make_unique<Impl>();
  std::sort(separators.begin(), separators.end());
  separators.erase(std::unique(separators.begin(), separators.end()), separators.end());
  impl->separators = std::move(separators);
  std::string err = Parser(pattern, impl.get()).Run();
  if (!err.empty()) return tarqo::Error::New(err);
  if (impl->sequence) impl->BuildSequence();
  return std::make_shared<const GlobPattern>(std::move(impl));
}

bool GlobPattern::Match(std::string_view text) const {
  return impl_->sequence ? impl_->MatchSequence(text) : impl_->MatchGeneral(text);
}

bool GlobPattern::MatchGeneral(std::string_view text) const { return impl_->MatchGeneral(text); }

}  // namespace rego
