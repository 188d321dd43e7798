// Small helpers shared by the files of the standard built-in library.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rego/builtins/builtins.h"
#include "rego/value/value.h"
#include "rego/value/value_json.h"
#include "utils/utf8.h"

namespace rego::bi {

using Args = std::span<const Value>;
using Out = std::optional<Value>*;

#define REGO_BI_TRY(expr)                      \
  do {                                         \
    if (::tarqo::Error e_ = (expr)) return e_; \
  } while (0)

// UTF-8 decoding as Go does it: an invalid byte is one rune U+FFFD of
// length 1.
using Rune = tarqo::utf8::Rune;
inline Rune DecodeRune(std::string_view s, size_t i) { return tarqo::utf8::DecodeRune(s, i); }
inline void AppendRune(std::string* out, uint32_t cp) { tarqo::utf8::AppendRune(*out, cp); }
inline size_t RuneCount(std::string_view s) { return tarqo::utf8::RuneCount(s); }
// Built-ins that count, cut or turn text work on its bytes, rune positions
// found as they go: a text is never split into a list of its runes, which
// takes many times its size.
// The position n runes after pos (the end when fewer are left).
size_t SkipRunes(std::string_view s, size_t pos, uint64_t n);
// Where the last rune of s[begin, end) starts (begin < end, begin at a rune),
// as reading from begin splits the text.
size_t LastRuneStart(std::string_view s, size_t begin, size_t end);
// The runes of a cutset, compared as Go compares them: decoded, a byte that
// is not UTF-8 reading as U+FFFD.
class RuneSet {
 public:
  explicit RuneSet(std::string_view runes);
  // Whether the rune of s at pos, of length len, is in the set.
  bool Has(std::string_view s, size_t pos, size_t len) const;

 private:
  bool ascii_[128] = {};
  std::vector<char32_t> others_;
};
inline bool ValidUTF8(std::string_view s) { return tarqo::utf8::Valid(s); }

// Go's unicode.IsSpace.
inline bool IsSpaceRune(uint32_t cp) { return tarqo::utf8::IsSpace(cp); }
// Go's unicode.IsLetter.
inline bool IsLetterRune(uint32_t cp) { return tarqo::utf8::IsLetter(cp); }
// Go's unicode.ToLower/ToUpper (simple case mapping).
inline uint32_t ToLowerRune(uint32_t cp) { return tarqo::utf8::ToLowerRune(cp); }
inline uint32_t ToUpperRune(uint32_t cp) { return tarqo::utf8::ToUpperRune(cp); }

// Operand `pos` (1-based).
inline const Value& Arg(Args a, int pos) { return a[static_cast<size_t>(pos - 1)]; }

// The JSON text of a value (ToJSON), bounded as ToJSONWithin bounds it by
// kMaxJSONText; past a bound, the built-in error naming it.
tarqo::Error JSONOf(const Value& v, std::string* out, const JSONOptions& opts = {});

// Checks a number about to take part in arithmetic: one with an exponent
// beyond what exact arithmetic takes is refused ("number too big", see
// num::Bounded), and before an operation on a long one the evaluation's
// deadline is checked, so that a time-out ends a chain of long operations.
tarqo::Error CheckArithmetic(const BuiltinContext& bctx, const Value& v);
// The same for every number among the operands.
tarqo::Error CheckArithmetic(const BuiltinContext& bctx, Args a);

// The number as a Go big.Float of 64-bit precision truncated to an integer
// (what the reference does to turn any number into an integer), as decimal
// text. Integer literals stay exact.
std::string TruncatedIntegerText(const Value& v);
// Decimal integer text (optionally negative) written in base 2 to 36, lower case.
std::string IntegerTextInBase(const std::string& dec, int base);

// A built-in made of a name, a declaration and a function.
void Add(BuiltinRegistry& r, std::string name, TypeRef decl, BuiltinFunc fn, bool nondeterministic = false);

}  // namespace rego::bi
