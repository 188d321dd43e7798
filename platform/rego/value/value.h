// Rego values and terms.
//
// A Value is a handle to an immutable, reference-counted node; copying one is
// a counter increment, and composite values share their children. Every node
// carries its hash, computed once when it is built. A Term is a value with the
// location it was parsed at.
//
// Numbers keep their decimal text exactly; integers that fit in 64 bits also
// keep the integer for a fast path. Equality, hashing and ordering follow the
// reference engine: 1 and 1.0 are the same number, and values of different
// kinds order null < boolean < number < string < var < ref < array < object <
// set < array comprehension < object comprehension < set comprehension < call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rego/value/location.h"

namespace rego {

// The double-quoted Rego literal of a string. It is Go's quoting wherever
// that gives an escape Rego can read back; control characters, non-printable
// runes and invalid bytes use \u escapes (surrogate pairs above U+FFFF, U+FFFD
// for a byte that is not UTF-8), so the text always parses to the same string.
std::string QuoteString(std::string_view s);

enum class Kind : uint8_t {
  Null,
  Boolean,
  Number,
  String,
  Var,
  Ref,
  Array,
  Object,
  Set,
  ArrayComprehension,
  ObjectComprehension,
  SetComprehension,
  Call,
  TemplateString,
};

// The kind's name as type errors and type_name print it ("null", "boolean", "number", ...).
std::string_view KindName(Kind k);

class Body;
struct Term;
class Value;

namespace detail {
struct Node {
  constexpr explicit Node(Kind k) : kind(k) {}
  constexpr Node(Kind k, uint64_t h, bool imm) : kind(k), immortal(imm), hash(h) {}
  virtual ~Node() = default;
  mutable std::atomic<uint32_t> refs{1};
  Kind kind;
  bool ground = true;
  // Process-wide constants (null, booleans, small integers) are never
  // counted or freed.
  bool immortal = false;
  // Numbers: the value is an integer that is kept in 64 bits too.
  bool isInt = false;
  uint64_t hash = 0;
};
// The null value's node: constant-initialised, so that it is there before
// any static initialiser runs.
extern const Node kNullNode;
}  // namespace detail

// An exact decimal number split into sign, significant digits and exponent:
// value = sign * 0.digits * 10^exp, digits without leading or trailing zeros
// (empty for zero).
struct Decimal {
  bool negative = false;
  std::string digits;
  int64_t exp = 0;
  // Parses JSON/Rego number text; false when `text` is not a number.
  static bool Parse(std::string_view text, Decimal* out);
  static Decimal FromInt(int64_t v);
  bool IsZero() const { return digits.empty(); }
  // True when the value is an integer.
  bool IsInteger() const { return digits.empty() || exp >= static_cast<int64_t>(digits.size()); }
  int Compare(const Decimal& o) const;
};

class Value {
 public:
  // null
  Value();
  Value(const Value& o) noexcept : n_(o.n_) { Retain(n_); }
  Value(Value&& o) noexcept : n_(o.n_) { o.n_ = NullNode(); }
  Value& operator=(const Value& o) noexcept {
    Retain(o.n_);
    Drop();
    n_ = o.n_;
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    std::swap(n_, o.n_);
    return *this;
  }
  ~Value() { Drop(); }

  static Value Null() { return Value(); }
  static Value Bool(bool b);
  // A number from its decimal text; the text must be a valid number (see Decimal::Parse).
  static Value Number(std::string_view text);
  static Value Int(int64_t v);
  static Value String(std::string s);
  static Value Var(std::string name);
  static Value Ref(std::vector<Term> terms);
  static Value Array(std::vector<Term> elems);
  // As Array and Object, moving the members out of the span (readers that
  // gather them on a stack of their own).
  static Value ArrayFrom(std::span<Term> elems);
  static Value ObjectFrom(std::span<std::pair<Term, Term>> items);
  // Duplicates are dropped; the first occurrence keeps its place.
  static Value Set(std::vector<Term> elems);
  // A later duplicate key replaces the value of the first, at the first's place.
  static Value Object(std::vector<std::pair<Term, Term>> items);
  // terms[0] is the operator (a ref), the rest are the operands.
  static Value Call(std::vector<Term> terms);
  static Value ArrayComprehension(Term term, Body body);
  static Value SetComprehension(Term term, Body body);
  static Value ObjectComprehension(Term key, Term value, Body body);
  // $"..." and $`...`: `parts` are literal string terms and the embedded
  // expressions, in source order; `raw` is the backtick form.
  static Value TemplateString(Body parts, bool raw);

  Kind kind() const { return n_->kind; }
  bool Is(Kind k) const { return n_->kind == k; }
  bool IsGround() const { return n_->ground; }
  uint64_t Hash() const { return n_->hash; }
  // Same node (cheap identity test before a deep comparison).
  bool SameNode(const Value& o) const { return n_ == o.n_; }

  // Boolean
  bool AsBool() const;
  // Number
  const std::string& NumberText() const;
  // The number as a 64-bit integer when it is an integer that fits.
  std::optional<int64_t> AsInt64() const;
  const Decimal& AsDecimal() const;
  // String and Var
  const std::string& Str() const;
  // Ref, Array, Set (insertion order), Call
  std::span<const Term> Elems() const;
  size_t Len() const;
  // Object items in insertion order.
  std::span<const std::pair<Term, Term>> Items() const;
  // Set elements / object items in the total order (computed once, then cached).
  std::span<const Term* const> SortedElems() const;
  std::span<const std::pair<Term, Term>* const> SortedItems() const;
  // Object lookup; null when absent.
  const Term* Get(const Value& key) const;
  // Set membership.
  bool Contains(const Value& v) const;
  // Comprehensions
  const Term& ComprTerm() const;   // array/set term, object key
  const Term& ComprValue() const;  // object value
  const Body& ComprBody() const;
  bool TemplateRaw() const;
  const Body& TemplateParts() const;

  // Helpers on refs and vars.
  bool IsWildcard() const;  // a var named "_" or generated from one ("$...")
  // The ref's first term when it is a var, else empty.
  std::string_view RefHeadVar() const;

  bool Equal(const Value& o) const;
  int Compare(const Value& o) const;
  bool operator==(const Value& o) const { return Equal(o); }
  bool operator<(const Value& o) const { return Compare(o) < 0; }

  // The Rego text of the value, as the reference engine prints it.
  std::string String() const;

  // Internal: builds from a node (takes over its reference).
  explicit Value(const detail::Node* n) : n_(n) {}
  const detail::Node* node() const { return n_; }

 private:
  static const detail::Node* NullNode() { return &detail::kNullNode; }
  static void Retain(const detail::Node* n) {
    if (!n->immortal) n->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void Drop() {
    if (!n_->immortal && n_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) Destroy(n_);
  }
  static void Destroy(const detail::Node* n);
  const detail::Node* n_;
};

// While one lives on a thread, the values made on that thread are permanent:
// they come from memory that is never given back and are never counted or
// freed. For documents that a tool loads once and keeps until it exits,
// where freeing them node by node would cost as much as loading them.
class PermanentScope {
 public:
  PermanentScope();
  ~PermanentScope();
  PermanentScope(const PermanentScope&) = delete;
  PermanentScope& operator=(const PermanentScope&) = delete;
};

// Shares the nodes of short texts and numbers that come again and again
// while one document is read (object keys, enumerations, common numbers), so
// that a large document holds each of them once. Values are immutable: the
// sharing cannot be seen. A cache belongs to one reader (it is not
// thread-safe) and keeps a bounded number of values.
class ValueCache {
 public:
  ValueCache();
  ~ValueCache();
  ValueCache(const ValueCache&) = delete;
  ValueCache& operator=(const ValueCache&) = delete;

  Value String(std::string_view s);
  // `text` must be a valid number (see Decimal::Parse).
  Value Number(std::string_view text);

 private:
  // A slot holds a reference to its node unless the node is immortal.
  struct Slot {
    uint64_t key = 0;
    const detail::Node* node = nullptr;
    bool counted = false;
  };
  Value Keep(Slot& slot, uint64_t key, Value v);
  std::unique_ptr<Slot[]> slots_;
};

// A bound on what reading documents from outside builds: each value read
// costs kBytesPerValue, about what it takes in memory (a term where its
// container holds it, as much again while the container is read), so that a
// small text cannot parse into gigabytes ("[0,0,...]" is two bytes a value).
// One budget may serve every document of a set (the data files of a bundle).
class ValueBudget {
 public:
  static constexpr int64_t kBytesPerValue = 64;
  explicit ValueBudget(int64_t bytes) : limit_(bytes), left_(bytes) {}
  // Takes n values; false, and nothing taken, once they pass what is left.
  bool Take(int64_t values) {
    if (values > left_ / kBytesPerValue) {
      spent_ = true;
      return false;
    }
    left_ -= values * kBytesPerValue;
    return true;
  }
  int64_t Limit() const { return limit_; }
  int64_t Used() const { return limit_ - left_; }
  // A read was refused for want of budget.
  bool Spent() const { return spent_; }

 private:
  int64_t limit_;
  int64_t left_;
  bool spent_ = false;
};

// Builds an array of a known length in place, element after element: large
// results (split's) need no list of terms beside the array.
class ArrayBuilder {
 public:
  explicit ArrayBuilder(size_t n);
  ~ArrayBuilder();
  ArrayBuilder(const ArrayBuilder&) = delete;
  ArrayBuilder& operator=(const ArrayBuilder&) = delete;
  // At most n times.
  void Add(Term t);
  // The array of the elements added.
  Value Done();

 private:
  const detail::Node* n_;
};

// A value with its source location.
struct Term {
  Value value;
  Location loc;

  Term() = default;
  explicit Term(Value v) : value(std::move(v)) {}
  Term(Value v, Location l) : value(std::move(v)), loc(std::move(l)) {}

  Kind kind() const { return value.kind(); }
  bool Equal(const Term& o) const { return value.Equal(o.value); }
  bool operator==(const Term& o) const { return value.Equal(o.value); }
  std::string String() const { return value.String(); }
};

int Compare(const Value& a, const Value& b);
inline int Compare(const Term& a, const Term& b) { return a.value.Compare(b.value); }

// Term helpers.
inline Term NullTerm() { return Term(Value::Null()); }
inline Term BoolTerm(bool b) { return Term(Value::Bool(b)); }
inline Term IntTerm(int64_t v) { return Term(Value::Int(v)); }
inline Term NumberTerm(std::string_view text) { return Term(Value::Number(text)); }
inline Term StringTerm(std::string s) { return Term(Value::String(std::move(s))); }
inline Term VarTerm(std::string s) { return Term(Value::Var(std::move(s))); }
Term RefTerm(std::vector<Term> terms);
Term ArrayTerm(std::vector<Term> elems);
Term SetTerm(std::vector<Term> elems);
Term ObjectTerm(std::vector<std::pair<Term, Term>> items);
Term CallTerm(std::vector<Term> terms);
// A ref from dotted names: "data.a.b" -> data["a"]["b"] (first part a var).
Term RefFromPath(std::string_view dotted);

// True when `s` has the form of a Rego identifier (letters, digits and '_',
// not starting with a digit). Keywords pass too; see IsKeyword.
bool IsVarName(std::string_view s);
// True for a Rego keyword (which cannot be a variable name).
bool IsKeyword(std::string_view s);

// The Rego text of a ref: the head var, then ".name" for string keys that are
// identifiers, otherwise "[term]".
std::string RefString(std::span<const Term> ref);

// Hashing and equality adaptors for hash containers.
struct ValueHash {
  size_t operator()(const Value& v) const { return v.Hash(); }
};
struct ValueEq {
  bool operator()(const Value& a, const Value& b) const { return a.Equal(b); }
};

// Go's ref prefix test: true when `prefix` is a prefix of `ref` (both refs).
bool RefHasPrefix(std::span<const Term> ref, std::span<const Term> prefix);
// The longest prefix of `ref` whose terms are ground, the head always
// included (data.a.b[x].c gives data.a.b).
std::span<const Term> RefGroundPrefix(std::span<const Term> ref);
// True when a term of `ref` is itself a ref (data.a[data.b]).
bool RefIsNested(std::span<const Term> ref);

}  // namespace rego
