#include "rego/value/value.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "rego/value/ast.h"
#include "rego/value/stack.h"
#include "utils/sprintf.h"

namespace rego {

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Boolean: return "boolean";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Var: return "var";
    case Kind::Ref: return "ref";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
    case Kind::Set: return "set";
    case Kind::ArrayComprehension: return "arraycomprehension";
    case Kind::ObjectComprehension: return "objectcomprehension";
    case Kind::SetComprehension: return "setcomprehension";
    case Kind::Call: return "call";
    case Kind::TemplateString: return "templatestring";
  }
  return "unknown";
}

std::string Location::String() const {
  if (!file_ || file_->Name().empty()) return std::to_string(row_);
  return file_->Name() + ":" + std::to_string(row_);
}

Location Location::To(const Location& end) const {
  if (!file_ || end.file_ != file_) return *this;
  int e = end.offset_ + end.length_;
  return Location(file_, row_, col_, offset_, std::max(length_, e - offset_));
}

// ---------------------------------------------------------------------------
// Hashing helpers.

namespace {

inline uint64_t Mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}
inline uint64_t Combine(uint64_t a, uint64_t b) { return Mix(a * 31 + b + 0x9e3779b97f4a7c15ULL); }
// Texts of a document are mostly short: eight bytes at a time, then a final
// mix so that the low bits serve the hash tables.
inline uint64_t HashBytes(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  uint64_t h = 0x9e3779b97f4a7c15ULL ^ (n * 0xc2b2ae3d27d4eb4fULL);
  uint64_t w;
  for (; n >= 8; p += 8, n -= 8) {
    std::memcpy(&w, p, 8);
    h = std::rotl((h ^ w) * 0x87c37b91114253d5ULL, 31);
  }
  if (n >= 4) {
    uint32_t a, b;  // the first and last four, overlapping
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    h = std::rotl((h ^ (uint64_t(a) << 32 | b)) * 0x4cf5ad432745937fULL, 31);
  } else if (n > 0) {
    auto byte = [p](size_t i) { return uint64_t(static_cast<unsigned char>(p[i])); };
    h = std::rotl((h ^ (byte(0) << 16 | byte(n / 2) << 8 | byte(n - 1))) * 0x4cf5ad432745937fULL, 31);
  }
  return Mix(h);
}

}  // namespace

// ---------------------------------------------------------------------------
// Decimal numbers.

bool Decimal::Parse(std::string_view t, Decimal* out) {
  Decimal d;
  size_t i = 0;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) {
    d.negative = t[i] == '-';
    i++;
  }
  std::string digits;
  int64_t pointPos = -1;
  size_t nd = 0;
  bool any = false;
  for (; i < t.size(); i++) {
    char c = t[i];
    if (c >= '0' && c <= '9') {
      any = true;
      digits.push_back(c);
      nd++;
    } else if (c == '.') {
      if (pointPos >= 0) return false;
      pointPos = static_cast<int64_t>(nd);
    } else {
      break;
    }
  }
  if (!any) return false;
  if (pointPos < 0) pointPos = static_cast<int64_t>(nd);
  int64_t e = 0;
  if (i < t.size()) {
    if (t[i] != 'e' && t[i] != 'E') return false;
    i++;
    bool eneg = false;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) {
      eneg = t[i] == '-';
      i++;
    }
    if (i >= t.size()) return false;
    for (; i < t.size(); i++) {
      if (t[i] < '0' || t[i] > '9') return false;
      if (e < (int64_t(1) << 50)) e = e * 10 + (t[i] - '0');
    }
    if (eneg) e = -e;
  }
  // Strip leading zeros (each moves the point left by one).
  size_t lead = 0;
  while (lead < digits.size() && digits[lead] == '0') lead++;
  size_t trail = digits.size();
  while (trail > lead && digits[trail - 1] == '0') trail--;
  if (lead == trail) {
    d.digits.clear();
    d.exp = 0;
    d.negative = false;
  } else {
    d.digits = digits.substr(lead, trail - lead);
    d.exp = pointPos - static_cast<int64_t>(lead) + e;
  }
  *out = std::move(d);
  return true;
}

Decimal Decimal::FromInt(int64_t v) {
  Decimal d;
  if (v == 0) return d;
  d.negative = v < 0;
  uint64_t u = d.negative ? uint64_t(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  std::string s(buf, r.ptr);
  d.exp = static_cast<int64_t>(s.size());
  while (!s.empty() && s.back() == '0') s.pop_back();
  d.digits = std::move(s);
  return d;
}

int Decimal::Compare(const Decimal& o) const {
  int sa = IsZero() ? 0 : (negative ? -1 : 1);
  int sb = o.IsZero() ? 0 : (o.negative ? -1 : 1);
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  int mag;
  if (exp != o.exp) {
    mag = exp < o.exp ? -1 : 1;
  } else {
    int c = digits.compare(o.digits);
    mag = c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return sa < 0 ? -mag : mag;
}

// ---------------------------------------------------------------------------
// Nodes.

namespace detail {

constinit const Node kNullNode(Kind::Null, 0x9ae16a3b2f90404fULL, true);

namespace {

struct BoolNode : Node {
  explicit BoolNode(bool b) : Node(Kind::Boolean), v(b) { hash = b ? 0x1234567 : 0x7654321; }
  bool v;
};

// The 64-bit integer (when isInt) and the text are set when the node is
// made; the decimal form only when first asked for, since most numbers are
// compared as integers or written out and never need it.
struct NumberNode : Node {
  NumberNode() : Node(Kind::Number) {}
  ~NumberNode() override { delete dec.load(std::memory_order_relaxed); }
  int64_t i = 0;
  std::string text;
  mutable std::atomic<const Decimal*> dec{nullptr};
};

struct StringNode : Node {
  StringNode(Kind k, std::string s) : Node(k), s(std::move(s)) {}
  std::string s;
};

// Lookup table of element indexes by hash, for sets and objects of more
// than 8 members (smaller ones are searched in order).
struct HashIndex {
  std::vector<uint32_t> slots;  // index + 1; 0 = empty
  uint64_t mask = 0;
};

// Pointers to the members in the total order, made on first use.
struct SortCache {
  SortCache() = default;
  ~SortCache() { delete[] sorted.load(std::memory_order_relaxed); }
  mutable std::atomic<const void**> sorted{nullptr};
};

// Refs, arrays, sets and calls: the terms follow the node in the same
// allocation (see NewNode).
struct TermsNode : Node {
  TermsNode(Kind k, uint32_t n) : Node(k), count(n) {}
  ~TermsNode() override { std::destroy_n(terms(), count); }
  Term* terms() { return reinterpret_cast<Term*>(this + 1); }
  const Term* terms() const { return reinterpret_cast<const Term*>(this + 1); }
  std::span<const Term> span() const { return {terms(), count}; }
  std::unique_ptr<HashIndex> index;
  SortCache cache;
  uint32_t count;
};

// The items follow the node in the same allocation.
struct ObjectNode : Node {
  explicit ObjectNode(uint32_t n) : Node(Kind::Object), count(n) {}
  ~ObjectNode() override { std::destroy_n(items(), count); }
  using Item = std::pair<Term, Term>;
  Item* items() { return reinterpret_cast<Item*>(this + 1); }
  const Item* items() const { return reinterpret_cast<const Item*>(this + 1); }
  std::span<const Item> span() const { return {items(), count}; }
  std::unique_ptr<HashIndex> index;
  SortCache cache;
  uint32_t count;
};
static_assert(sizeof(TermsNode) % alignof(Term) == 0 && sizeof(ObjectNode) % alignof(Term) == 0);

struct ComprNode : Node {
  explicit ComprNode(Kind k) : Node(k) {}
  Term term;
  Term value;
  Body body;
  bool raw = false;  // template strings
};

}  // namespace

// Memory of permanent values: chunks taken from the heap and never given
// back. The list keeps them reachable for leak checkers.
class PermanentArena {
 public:
  void* Alloc(size_t bytes) {
    bytes = (bytes + 7) & ~size_t(7);
    if (static_cast<size_t>(end_ - ptr_) < bytes) {
      // Chunks grow with what the thread has loaded so far.
      size_t size = std::max(next_, bytes);
      if (bytes <= next_ / 4) {
        ptr_ = NewChunk(size);
        end_ = ptr_ + size;
        next_ = std::min(next_ * 2, kMaxChunk);
      } else {
        return NewChunk(bytes);  // a large node has a chunk of its own
      }
    }
    void* p = ptr_;
    ptr_ += bytes;
    return p;
  }

 private:
  static constexpr size_t kMaxChunk = size_t(64) << 20;
  static constexpr size_t kHugePage = size_t(2) << 20;

  static char* NewChunk(size_t size) {
    void* p;
    if (size >= kHugePage) {
      size = (size + kHugePage - 1) & ~(kHugePage - 1);
      p = std::aligned_alloc(kHugePage, size);
      // Large documents fault in far fewer pages.
      if (p) madvise(p, size, MADV_HUGEPAGE);
    } else {
      p = std::malloc(size);
    }
    if (!p) throw std::bad_alloc();
    static std::mutex mu;
    static auto* chunks = new std::vector<void*>();
    std::lock_guard lock(mu);
    chunks->push_back(p);
    return static_cast<char*>(p);
  }

  char* ptr_ = nullptr;
  char* end_ = nullptr;
  size_t next_ = size_t(64) << 10;
};

namespace {

// What it handed out lives on after the thread; its chunks are in the list.
thread_local constinit PermanentArena tlsArena;

// A new node with `extra` bytes after it (trailing terms or items): from the
// heap, or from the permanent arena, immortal, inside a PermanentScope.
template <class N, class... A>
N* NewNode(size_t extra, A&&... args) {
  const bool permanent = tlsCarried.permanent > 0;
  void* mem = permanent ? tlsArena.Alloc(sizeof(N) + extra) : ::operator new(sizeof(N) + extra);
  N* n = new (mem) N(std::forward<A>(args)...);
  n->immortal = permanent;
  return n;
}
}  // namespace
}  // namespace detail

PermanentScope::PermanentScope() { detail::tlsCarried.permanent++; }
PermanentScope::~PermanentScope() { detail::tlsCarried.permanent--; }

using detail::Node;
using detail::NewNode;

namespace {

const Node* MakeBool(bool b) {
  auto* n = NewNode<detail::BoolNode>(0, b);
  n->immortal = true;
  return n;
}

const Node* TrueNode() {
  static const Node* n = MakeBool(true);
  return n;
}
const Node* FalseNode() {
  static const Node* n = MakeBool(false);
  return n;
}

constexpr int kSmallInts = 1024;

template <class N>
const N* As(const Node* n) {
  return static_cast<const N*>(n);
}

// Constants are immortal: handing one out needs no count.
const Node* Retained(const Node* n) { return n; }

// Numbers hash by their exact value (1, 1.0 and 1e0 alike): sign,
// significant digits and exponent as Decimal holds them.
uint64_t HashDecimalParts(bool negative, std::string_view digits, int64_t exp) {
  return Combine(Combine(HashBytes(digits), static_cast<uint64_t>(exp)), negative ? 1 : 2);
}

uint64_t HashDecimal(const Decimal& d) { return HashDecimalParts(d.negative, d.digits, d.exp); }

uint64_t HashInt(int64_t v) {
  if (v == 0) return HashDecimalParts(false, {}, 0);
  uint64_t u = v < 0 ? uint64_t(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  size_t len = static_cast<size_t>(r.ptr - buf), n = len;
  while (buf[n - 1] == '0') n--;
  return HashDecimalParts(v < 0, std::string_view(buf, n), static_cast<int64_t>(len));
}

// The hash of a number's text without building its Decimal: the same
// digits and exponent that Decimal::Parse finds, gathered on the stack.
uint64_t HashNumberText(std::string_view t) {
  char buf[64];
  size_t nd = 0, i = 0;
  bool negative = false, point = false, any = false;
  int64_t before = 0;  // digits before the point, leading zeros included
  int64_t lead = 0;    // leading zeros
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) negative = t[i++] == '-';
  for (; i < t.size(); i++) {
    char c = t[i];
    if (c >= '0' && c <= '9') {
      any = true;
      if (!point) before++;
      if (nd == 0 && c == '0') {
        lead++;
        continue;
      }
      if (nd == sizeof buf) return HashDecimal([&] {
          Decimal d;
          if (!Decimal::Parse(t, &d)) d = Decimal();
          return d;
        }());
      buf[nd++] = c;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  int64_t e = 0;
  bool ok = any;
  if (ok && i < t.size()) {
    ok = t[i] == 'e' || t[i] == 'E';
    i++;
    bool eneg = false;
    if (ok && i < t.size() && (t[i] == '-' || t[i] == '+')) eneg = t[i++] == '-';
    ok = ok && i < t.size();
    for (; ok && i < t.size(); i++) {
      if (t[i] < '0' || t[i] > '9') ok = false;
      else if (e < (int64_t(1) << 50)) e = e * 10 + (t[i] - '0');
    }
    if (eneg) e = -e;
  }
  while (nd > 0 && buf[nd - 1] == '0') nd--;
  // Text that is not a number reads as zero, as Value::Number keeps it.
  if (!ok || nd == 0) return HashDecimalParts(false, {}, 0);
  return HashDecimalParts(negative, std::string_view(buf, nd), before - lead + e);
}

detail::NumberNode* NewInt(int64_t v) {
  auto* n = NewNode<detail::NumberNode>(0);
  n->text = std::to_string(v);
  n->isInt = true;
  n->i = v;
  n->hash = HashInt(v);
  return n;
}

const std::vector<const Node*>& SmallInts() {
  static const auto* table = [] {
    auto* t = new std::vector<const Node*>();
    for (int i = 0; i < kSmallInts; i++) {
      auto* n = NewInt(i);
      n->immortal = true;
      t->push_back(n);
    }
    return t;
  }();
  return *table;
}

template <class Get>
std::unique_ptr<detail::HashIndex> BuildIndex(size_t n, Get hashOf) {
  if (n <= 8) return nullptr;
  auto idx = std::make_unique<detail::HashIndex>();
  size_t cap = 16;
  while (cap < n * 2) cap <<= 1;
  idx->slots.assign(cap, 0);
  idx->mask = cap - 1;
  for (size_t i = 0; i < n; i++) {
    uint64_t h = hashOf(i) & idx->mask;
    while (idx->slots[h] != 0) h = (h + 1) & idx->mask;
    idx->slots[h] = static_cast<uint32_t>(i + 1);
  }
  return idx;
}

// Finds the index of an element equal to v, or -1.
template <class Get>
long Find(const detail::HashIndex* idx, size_t n, const Value& v, Get valueOf) {
  // Hashes first: most candidates differ there, without a call.
  const uint64_t hv = v.Hash();
  if (!idx) {
    for (size_t i = 0; i < n; i++)
      if (valueOf(i).Hash() == hv && valueOf(i).Equal(v)) return static_cast<long>(i);
    return -1;
  }
  uint64_t h = hv & idx->mask;
  while (uint32_t s = idx->slots[h]) {
    if (valueOf(s - 1).Hash() == hv && valueOf(s - 1).Equal(v)) return static_cast<long>(s - 1);
    h = (h + 1) & idx->mask;
  }
  return -1;
}

// The cached order of n members, made by `sort` on first use. Two threads
// may both sort; the first to publish wins.
template <class Sort>
const void* const* SortedOnce(const detail::SortCache& c, size_t n, Sort sort) {
  if (const void** p = c.sorted.load(std::memory_order_acquire)) return p;
  auto* mine = new const void*[n ? n : 1];
  sort(mine);
  const void** expected = nullptr;
  if (c.sorted.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) return mine;
  delete[] mine;
  return expected;
}

uint64_t HashTerms(uint64_t seed, std::span<const Term> ts) {
  uint64_t h = seed;
  for (const auto& t : ts) h = Combine(h, t.value.Hash());
  return h;
}

bool GroundTerms(std::span<const Term> ts) {
  for (const auto& t : ts)
    if (!t.value.IsGround()) return false;
  return true;
}

// A node of kind k holding the terms moved out of src.
detail::TermsNode* NewTerms(Kind k, std::span<Term> src) {
  auto* n = NewNode<detail::TermsNode>(src.size() * sizeof(Term), k, static_cast<uint32_t>(src.size()));
  std::uninitialized_move(src.begin(), src.end(), n->terms());
  return n;
}

}  // namespace

Value::Value() : n_(NullNode()) {}

namespace {
// Freeing a node drops its children, whose last reference may go with it:
// those are queued here (linked through their hash, which nothing reads
// any more) and freed by the outermost Destroy on the thread, so that
// freeing a deep value takes a loop, not a call per level.
thread_local constinit const Node* tlsDoomed = nullptr;
thread_local constinit bool tlsFreeing = false;
}  // namespace

// Out of line: inlined into a Drop of the null value, GCC warns of a
// delete of a static object that cannot happen (null is immortal).
[[gnu::noinline]] void Value::Destroy(const detail::Node* n) {
  auto* node = const_cast<Node*>(n);
  if (tlsFreeing) {
    node->hash = reinterpret_cast<uintptr_t>(tlsDoomed);
    tlsDoomed = node;
    return;
  }
  tlsFreeing = true;
  while (node) {
    // Nodes come from NewNode: the size of their allocation is not the type's.
    node->~Node();
    ::operator delete(node);
    node = const_cast<Node*>(tlsDoomed);
    if (node) tlsDoomed = reinterpret_cast<const Node*>(static_cast<uintptr_t>(node->hash));
  }
  tlsFreeing = false;
}

Value Value::Bool(bool b) { return Value(b ? TrueNode() : FalseNode()); }

Value Value::Int(int64_t v) {
  if (v >= 0 && v < kSmallInts) return Value(Retained(SmallInts()[v]));
  return Value(NewInt(v));
}

namespace {
// The interned node of a small integer written canonically, or null.
const Node* SmallIntNode(std::string_view text) {
  if (text.empty() || text.size() > 4 || (text.size() > 1 && text[0] == '0')) return nullptr;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return nullptr;
    v = v * 10 + (c - '0');
  }
  return v < kSmallInts ? SmallInts()[v] : nullptr;
}
}  // namespace

namespace {
const Node* NewNumber(std::string_view text) {
  auto* n = NewNode<detail::NumberNode>(0);
  n->text = std::string(text);
  bool plainInt = !text.empty() && text.find_first_of(".eE") == std::string_view::npos;
  if (plainInt) {
    int64_t v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
      n->isInt = true;
      n->i = v;
    }
  }
  n->hash = n->isInt ? HashInt(n->i) : HashNumberText(text);
  return n;
}
}  // namespace

Value Value::Number(std::string_view text) {
  // Canonical small integers share the interned nodes.
  if (const Node* n = SmallIntNode(text)) return Value(Retained(n));
  return Value(NewNumber(text));
}

namespace {
Value NewString(Kind k, std::string s, uint64_t bytesHash, uint64_t seed) {
  auto* n = NewNode<detail::StringNode>(0, k, std::move(s));
  n->hash = Combine(bytesHash, seed);
  n->ground = k != Kind::Var;
  return Value(n);
}
}  // namespace

Value Value::String(std::string s) {
  uint64_t h = HashBytes(s);
  return NewString(Kind::String, std::move(s), h, 3);
}

Value Value::Var(std::string name) {
  uint64_t h = HashBytes(name);
  return NewString(Kind::Var, std::move(name), h, 4);
}

namespace {
Value MakeTerms(Kind k, std::span<Term> ts, uint64_t seed) {
  auto* n = NewTerms(k, ts);
  n->hash = HashTerms(seed, n->span());
  n->ground = GroundTerms(n->span());
  return Value(n);
}
}  // namespace

Value Value::Ref(std::vector<Term> terms) {
  auto* n = NewTerms(Kind::Ref, terms);
  n->hash = HashTerms(5, n->span());
  // A ref is ground when every term after the head is ground.
  n->ground = n->count < 2 || GroundTerms(n->span().subspan(1));
  return Value(n);
}

Value Value::Array(std::vector<Term> elems) { return MakeTerms(Kind::Array, elems, 6); }

ArrayBuilder::ArrayBuilder(size_t n) {
  if (n > UINT32_MAX) throw std::bad_alloc();
  n_ = NewNode<detail::TermsNode>(n * sizeof(Term), Kind::Array, 0u);
}

// The node holds the elements added so far: dropping it frees them.
ArrayBuilder::~ArrayBuilder() {
  if (n_) Value drop(n_);
}

void ArrayBuilder::Add(Term t) {
  auto* n = const_cast<detail::TermsNode*>(As<detail::TermsNode>(n_));
  new (n->terms() + n->count) Term(std::move(t));
  n->count++;
}

Value ArrayBuilder::Done() {
  auto* n = const_cast<detail::TermsNode*>(As<detail::TermsNode>(std::exchange(n_, nullptr)));
  n->hash = HashTerms(6, n->span());
  n->ground = GroundTerms(n->span());
  return Value(n);
}
Value Value::ArrayFrom(std::span<Term> elems) { return MakeTerms(Kind::Array, elems, 6); }
Value Value::Call(std::vector<Term> terms) { return MakeTerms(Kind::Call, terms, 12); }

Value Value::TemplateString(Body parts, bool raw) {
  auto* n = NewNode<detail::ComprNode>(0, Kind::TemplateString);
  n->body = std::move(parts);
  uint64_t h = raw ? 14 : 13;
  for (const auto& e : n->body)
    for (const auto& t : e.terms) h = Combine(h, t.value.Hash());
  n->hash = h;
  n->ground = false;
  n->raw = raw;
  return Value(n);
}

Value Value::Set(std::vector<Term> elems) {
  // Members are kept at the front of elems in their first place; the index
  // built on the way serves the set when it has more than 8.
  size_t kept = 0;
  std::unique_ptr<detail::HashIndex> index;
  if (elems.size() <= 8) {
    for (size_t i = 0; i < elems.size(); i++) {
      bool dup = false;
      for (size_t j = 0; j < kept && !dup; j++) dup = elems[j].value.Equal(elems[i].value);
      if (dup) continue;
      if (kept != i) elems[kept] = std::move(elems[i]);
      kept++;
    }
  } else {
    index = std::make_unique<detail::HashIndex>();
    size_t cap = 16;
    while (cap < elems.size() * 2) cap <<= 1;
    index->slots.assign(cap, 0);
    index->mask = cap - 1;
    for (size_t i = 0; i < elems.size(); i++) {
      uint64_t h = elems[i].value.Hash() & index->mask;
      bool dup = false;
      while (uint32_t s = index->slots[h]) {
        if (elems[s - 1].value.Equal(elems[i].value)) {
          dup = true;
          break;
        }
        h = (h + 1) & index->mask;
      }
      if (dup) continue;
      if (kept != i) elems[kept] = std::move(elems[i]);
      index->slots[h] = static_cast<uint32_t>(++kept);
    }
    if (kept <= 8) index.reset();
  }
  auto* n = NewTerms(Kind::Set, std::span<Term>(elems.data(), kept));
  n->index = std::move(index);
  // Order-independent hash: sets with the same members hash alike.
  uint64_t h = 0;
  bool g = true;
  for (const auto& t : n->span()) {
    h += Mix(t.value.Hash());
    if (!t.value.IsGround()) g = false;
  }
  n->hash = Combine(h, 8);
  n->ground = g;
  return Value(n);
}

Value Value::Object(std::vector<std::pair<Term, Term>> items) { return ObjectFrom(items); }

Value Value::ObjectFrom(std::span<std::pair<Term, Term>> items) {
  // A later duplicate key replaces the value of the first, at the first's
  // place; the members that stay are gathered at the front of items. Most
  // objects have none: small ones are checked pairwise, larger ones through
  // the index that then serves the object.
  size_t kept = items.size();
  std::unique_ptr<detail::HashIndex> index;
  auto keyAt = [&](size_t j) -> const Value& { return items[j].first.value; };
  bool dups = false;
  if (items.size() <= 8) {
    for (size_t i = 1; i < items.size() && !dups; i++)
      for (size_t j = 0; j < i && !dups; j++) dups = keyAt(j).Hash() == keyAt(i).Hash() && keyAt(j).Equal(keyAt(i));
  } else {
    index = BuildIndex(items.size(), [&](size_t i) { return keyAt(i).Hash(); });
    for (size_t i = 0; i < items.size() && !dups; i++) dups = Find(index.get(), items.size(), keyAt(i), keyAt) != long(i);
  }
  if (dups) {
    // Each member's first occurrence, found before anything moves: through
    // the index (the first of equal keys comes first on its probe path),
    // or pairwise for a small object. Then one pass compacts.
    std::vector<uint32_t> first(items.size());
    for (size_t i = 0; i < items.size(); i++) {
      long f = -1;
      if (index) {
        f = Find(index.get(), items.size(), keyAt(i), keyAt);
      } else {
        for (size_t j = 0; j < i && f < 0; j++)
          if (keyAt(j).Hash() == keyAt(i).Hash() && keyAt(j).Equal(keyAt(i))) f = static_cast<long>(j);
      }
      first[i] = f < 0 ? static_cast<uint32_t>(i) : static_cast<uint32_t>(f);
    }
    // first[i] becomes the place a first occurrence moves to.
    kept = 0;
    for (size_t i = 0; i < items.size(); i++) {
      if (first[i] != i) {
        items[first[first[i]]].second = std::move(items[i].second);
        continue;
      }
      first[i] = static_cast<uint32_t>(kept);
      if (kept != i) items[kept] = std::move(items[i]);
      kept++;
    }
    index = BuildIndex(kept, [&](size_t i) { return keyAt(i).Hash(); });
  }
  auto* n = NewNode<detail::ObjectNode>(kept * sizeof(detail::ObjectNode::Item), static_cast<uint32_t>(kept));
  std::uninitialized_move(items.begin(), items.begin() + static_cast<long>(kept), n->items());
  n->index = std::move(index);
  uint64_t h = 0;
  bool g = true;
  for (const auto& [k, v] : n->span()) {
    h += Mix(Combine(k.value.Hash(), v.value.Hash()));
    if (!k.value.IsGround() || !v.value.IsGround()) g = false;
  }
  n->hash = Combine(h, 7);
  n->ground = g;
  return Value(n);
}

Value Value::ArrayComprehension(Term term, Body body) {
  auto* n = NewNode<detail::ComprNode>(0, Kind::ArrayComprehension);
  n->term = std::move(term);
  n->body = std::move(body);
  n->hash = Combine(n->term.value.Hash(), 9);
  n->ground = false;
  return Value(n);
}

Value Value::SetComprehension(Term term, Body body) {
  auto* n = NewNode<detail::ComprNode>(0, Kind::SetComprehension);
  n->term = std::move(term);
  n->body = std::move(body);
  n->hash = Combine(n->term.value.Hash(), 11);
  n->ground = false;
  return Value(n);
}

Value Value::ObjectComprehension(Term key, Term value, Body body) {
  auto* n = NewNode<detail::ComprNode>(0, Kind::ObjectComprehension);
  n->term = std::move(key);
  n->value = std::move(value);
  n->body = std::move(body);
  n->hash = Combine(Combine(n->term.value.Hash(), n->value.value.Hash()), 10);
  n->ground = false;
  return Value(n);
}

// ---------------------------------------------------------------------------
// Accessors.

bool Value::AsBool() const { return kind() == Kind::Boolean && As<detail::BoolNode>(n_)->v; }

namespace {
const std::string& EmptyString() {
  static const std::string* empty = new std::string();
  return *empty;
}
}  // namespace

const std::string& Value::NumberText() const {
  if (kind() != Kind::Number) return EmptyString();
  return As<detail::NumberNode>(n_)->text;
}

std::optional<int64_t> Value::AsInt64() const {
  if (kind() != Kind::Number) return std::nullopt;
  auto* n = As<detail::NumberNode>(n_);
  if (n->isInt) return n->i;
  const Decimal& d = AsDecimal();
  if (!d.IsInteger() || d.exp > 19) return std::nullopt;
  // Integral but written with a fraction or exponent (1.0, 1e3).
  std::string s = d.digits;
  s.append(static_cast<size_t>(d.exp) - s.size(), '0');
  if (s.empty()) return 0;
  if (d.negative) s.insert(s.begin(), '-');
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc()) return std::nullopt;
  return v;
}

const Decimal& Value::AsDecimal() const {
  auto* n = As<detail::NumberNode>(n_);
  if (const Decimal* d = n->dec.load(std::memory_order_acquire)) return *d;
  auto* mine = new Decimal();
  if (!Decimal::Parse(n->text, mine)) *mine = Decimal();
  const Decimal* expected = nullptr;
  if (n->dec.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) return *mine;
  delete mine;
  return *expected;
}

const std::string& Value::Str() const {
  if (kind() != Kind::String && kind() != Kind::Var) return EmptyString();
  return As<detail::StringNode>(n_)->s;
}

std::span<const Term> Value::Elems() const {
  switch (kind()) {
    case Kind::Ref:
    case Kind::Array:
    case Kind::Set:
    case Kind::Call:
      return As<detail::TermsNode>(n_)->span();
    default:
      return {};
  }
}

size_t Value::Len() const {
  switch (kind()) {
    case Kind::Object: return As<detail::ObjectNode>(n_)->count;
    case Kind::String: return Str().size();
    default: return Elems().size();
  }
}

std::span<const std::pair<Term, Term>> Value::Items() const {
  if (kind() != Kind::Object) return {};
  return As<detail::ObjectNode>(n_)->span();
}

std::span<const Term* const> Value::SortedElems() const {
  if (kind() != Kind::Set) return {};
  auto* n = As<detail::TermsNode>(n_);
  const void* const* sorted = SortedOnce(n->cache, n->count, [n](const void** out) {
    auto** ps = reinterpret_cast<const Term**>(out);
    for (size_t i = 0; i < n->count; i++) ps[i] = &n->terms()[i];
    std::sort(ps, ps + n->count, [](const Term* a, const Term* b) { return a->value.Compare(b->value) < 0; });
  });
  return {reinterpret_cast<const Term* const*>(sorted), n->count};
}

std::span<const std::pair<Term, Term>* const> Value::SortedItems() const {
  if (kind() != Kind::Object) return {};
  auto* n = As<detail::ObjectNode>(n_);
  const void* const* sorted = SortedOnce(n->cache, n->count, [n](const void** out) {
    using Item = std::pair<Term, Term>;
    auto** ps = reinterpret_cast<const Item**>(out);
    for (size_t i = 0; i < n->count; i++) ps[i] = &n->items()[i];
    std::sort(ps, ps + n->count, [](auto* a, auto* b) { return a->first.value.Compare(b->first.value) < 0; });
  });
  return {reinterpret_cast<const std::pair<Term, Term>* const*>(sorted), n->count};
}

const Term* Value::Get(const Value& key) const {
  if (kind() != Kind::Object) return nullptr;
  auto* n = As<detail::ObjectNode>(n_);
  long i = Find(n->index.get(), n->count, key, [n](size_t j) -> const Value& { return n->items()[j].first.value; });
  return i < 0 ? nullptr : &n->items()[i].second;
}

bool Value::Contains(const Value& v) const {
  if (kind() != Kind::Set) return false;
  auto* n = As<detail::TermsNode>(n_);
  return Find(n->index.get(), n->count, v, [n](size_t j) -> const Value& { return n->terms()[j].value; }) >= 0;
}

const Term& Value::ComprTerm() const { return As<detail::ComprNode>(n_)->term; }
const Term& Value::ComprValue() const { return As<detail::ComprNode>(n_)->value; }
const Body& Value::ComprBody() const { return As<detail::ComprNode>(n_)->body; }
bool Value::TemplateRaw() const { return kind() == Kind::TemplateString && As<detail::ComprNode>(n_)->raw; }
const Body& Value::TemplateParts() const { return As<detail::ComprNode>(n_)->body; }

bool Value::IsWildcard() const {
  if (kind() != Kind::Var) return false;
  const std::string& s = Str();
  return s == "_" || s.rfind("$", 0) == 0;
}

std::string_view Value::RefHeadVar() const {
  if (kind() != Kind::Ref) return {};
  auto ts = Elems();
  if (ts.empty() || !ts[0].value.Is(Kind::Var)) return {};
  return ts[0].value.Str();
}

// ---------------------------------------------------------------------------
// Equality and order.

namespace {

int SortOrder(Kind k) {
  switch (k) {
    case Kind::Null: return 0;
    case Kind::Boolean: return 1;
    case Kind::Number: return 2;
    case Kind::String: return 3;
    case Kind::Var: return 4;
    case Kind::Ref: return 5;
    case Kind::Array: return 6;
    case Kind::Object: return 7;
    case Kind::Set: return 8;
    case Kind::ArrayComprehension: return 9;
    case Kind::ObjectComprehension: return 10;
    case Kind::SetComprehension: return 11;
    case Kind::Call: return 12;
    case Kind::TemplateString: return 13;
  }
  return 14;
}

int CompareTermSpans(std::span<const Term> a, std::span<const Term> b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; i++)
    if (int c = a[i].value.Compare(b[i].value)) return c;
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

int CompareStrings(const std::string& a, const std::string& b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

int CompareBodies(const Body& a, const Body& b);

bool Value::Equal(const Value& o) const {
  if (n_ == o.n_) return true;
  if (n_->hash != o.n_->hash || n_->kind != o.n_->kind) {
    return false;
  }
  switch (kind()) {
    case Kind::Null: return true;
    case Kind::Boolean: return AsBool() == o.AsBool();
    case Kind::Number: {
      auto* a = As<detail::NumberNode>(n_);
      auto* b = As<detail::NumberNode>(o.n_);
      if (a->isInt && b->isInt) return a->i == b->i;
      return AsDecimal().Compare(o.AsDecimal()) == 0;
    }
    case Kind::String:
    case Kind::Var: return Str() == o.Str();
    case Kind::Set: {
      if (Len() != o.Len()) return false;
      for (const auto& t : Elems())
        if (!o.Contains(t.value)) return false;
      return true;
    }
    case Kind::Object: {
      if (Len() != o.Len()) return false;
      for (const auto& [k, v] : Items()) {
        const Term* w = o.Get(k.value);
        if (!w || !w->value.Equal(v.value)) return false;
      }
      return true;
    }
    default: return Compare(o) == 0;
  }
}

int Value::Compare(const Value& o) const {
  if (n_ == o.n_) return 0;
  int ka = SortOrder(kind()), kb = SortOrder(o.kind());
  if (ka != kb) return ka < kb ? -1 : 1;
  switch (kind()) {
    case Kind::Null: return 0;
    case Kind::Boolean: {
      bool a = AsBool(), b = o.AsBool();
      return a == b ? 0 : (!a ? -1 : 1);
    }
    case Kind::Number: {
      auto* a = As<detail::NumberNode>(n_);
      auto* b = As<detail::NumberNode>(o.n_);
      if (a->isInt && b->isInt) return a->i < b->i ? -1 : (a->i > b->i ? 1 : 0);
      return AsDecimal().Compare(o.AsDecimal());
    }
    case Kind::String:
    case Kind::Var: return CompareStrings(Str(), o.Str());
    case Kind::Ref:
    case Kind::Array:
    case Kind::Call: return CompareTermSpans(Elems(), o.Elems());
    case Kind::TemplateString: {
      if (TemplateRaw() != o.TemplateRaw()) return TemplateRaw() ? 1 : -1;
      return CompareBodies(TemplateParts(), o.TemplateParts());
    }
    case Kind::Set: {
      auto a = SortedElems(), b = o.SortedElems();
      size_t n = std::min(a.size(), b.size());
      for (size_t i = 0; i < n; i++)
        if (int c = a[i]->value.Compare(b[i]->value)) return c;
      if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
      return 0;
    }
    case Kind::Object: {
      auto a = SortedItems(), b = o.SortedItems();
      size_t n = std::min(a.size(), b.size());
      for (size_t i = 0; i < n; i++) {
        if (int c = a[i]->first.value.Compare(b[i]->first.value)) return c;
        if (int c = a[i]->second.value.Compare(b[i]->second.value)) return c;
      }
      if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
      return 0;
    }
    case Kind::ArrayComprehension:
    case Kind::SetComprehension: {
      if (int c = ComprTerm().value.Compare(o.ComprTerm().value)) return c;
      return CompareBodies(ComprBody(), o.ComprBody());
    }
    case Kind::ObjectComprehension: {
      if (int c = ComprTerm().value.Compare(o.ComprTerm().value)) return c;
      if (int c = ComprValue().value.Compare(o.ComprValue().value)) return c;
      return CompareBodies(ComprBody(), o.ComprBody());
    }
  }
  return 0;
}

int Compare(const Value& a, const Value& b) { return a.Compare(b); }

// ---------------------------------------------------------------------------
// Term helpers.

Term RefTerm(std::vector<Term> terms) { return Term(Value::Ref(std::move(terms))); }
Term ArrayTerm(std::vector<Term> elems) { return Term(Value::Array(std::move(elems))); }
Term SetTerm(std::vector<Term> elems) { return Term(Value::Set(std::move(elems))); }
Term ObjectTerm(std::vector<std::pair<Term, Term>> items) { return Term(Value::Object(std::move(items))); }
Term CallTerm(std::vector<Term> terms) { return Term(Value::Call(std::move(terms))); }

// ---------------------------------------------------------------------------
// Shared nodes of a reader.

namespace {
constexpr size_t kCacheSlots = 4096;
// Longer texts seldom repeat; their comparison would cost more than it saves.
constexpr size_t kCacheMaxText = 64;
}  // namespace

ValueCache::ValueCache() : slots_(new Slot[kCacheSlots]) {}

ValueCache::~ValueCache() {
  for (size_t i = 0; i < kCacheSlots; i++)
    if (slots_[i].counted) Value drop(slots_[i].node);
}

namespace {
// A new reference to n.
Value Share(const Node* n) {
  if (!n->immortal) n->refs.fetch_add(1, std::memory_order_relaxed);
  return Value(n);
}
}  // namespace

Value ValueCache::Keep(Slot& slot, uint64_t key, Value v) {
  // The node that leaves is only touched when the cache counts it: an
  // evicted node of a large document is seldom in the processor's cache.
  if (slot.counted) Value drop(slot.node);
  slot.key = key;
  slot.node = v.node();
  slot.counted = !slot.node->immortal;
  if (slot.counted) slot.node->refs.fetch_add(1, std::memory_order_relaxed);
  return v;
}

Value ValueCache::String(std::string_view s) {
  if (s.size() > kCacheMaxText) return Value::String(std::string(s));
  const uint64_t h = HashBytes(s);
  Slot& slot = slots_[h & (kCacheSlots - 1)];
  if (slot.node && slot.key == h && slot.node->kind == Kind::String && As<detail::StringNode>(slot.node)->s == s)
    return Share(slot.node);
  return Keep(slot, h, NewString(Kind::String, std::string(s), h, 3));
}

Value ValueCache::Number(std::string_view text) {
  if (const Node* n = SmallIntNode(text)) return Value(Retained(n));
  if (text.size() > kCacheMaxText) return Value(NewNumber(text));
  // Apart from the texts' slots: "1" the number and "1" the text differ.
  const uint64_t h = HashBytes(text) ^ 0x5bd1e9955bd1e995ULL;
  Slot& slot = slots_[h & (kCacheSlots - 1)];
  if (slot.node && slot.key == h && slot.node->kind == Kind::Number && As<detail::NumberNode>(slot.node)->text == text)
    return Share(slot.node);
  return Keep(slot, h, Value(NewNumber(text)));
}

Term RefFromPath(std::string_view dotted) {
  std::vector<Term> ts;
  size_t start = 0;
  bool first = true;
  while (start <= dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string_view::npos) dot = dotted.size();
    std::string part(dotted.substr(start, dot - start));
    ts.push_back(first ? VarTerm(std::move(part)) : StringTerm(std::move(part)));
    first = false;
    start = dot + 1;
  }
  return RefTerm(std::move(ts));
}

bool IsKeyword(std::string_view s) {
  // Sizes first: most names are not as short as these.
  static constexpr std::string_view kws[] = {"as",   "default", "else", "every",   "false", "if",   "import",
                                             "in",   "not",     "null", "package", "some",  "true", "with",
                                             "contains"};
  if (s.size() < 2 || s.size() > 8) return false;
  for (std::string_view k : kws)
    if (s == k) return true;
  return false;
}

bool IsVarName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool ok = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

std::span<const Term> RefGroundPrefix(std::span<const Term> ref) {
  size_t n = ref.empty() ? 0 : 1;
  while (n < ref.size() && ref[n].value.IsGround()) n++;
  return ref.first(n);
}

bool RefIsNested(std::span<const Term> ref) {
  for (const Term& t : ref)
    if (t.value.Is(Kind::Ref)) return true;
  return false;
}

bool RefHasPrefix(std::span<const Term> ref, std::span<const Term> prefix) {
  if (prefix.size() > ref.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++)
    if (!ref[i].value.Equal(prefix[i].value)) return false;
  return true;
}

}  // namespace rego
