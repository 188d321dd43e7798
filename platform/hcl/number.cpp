/*
 * Provides exact decimal arithmetic on GMP rationals, where a number pairs a shared rational with
 * its normalized text. Literals are reduced to digits and a point position by FromLiteral, and
 * computed results get theirs in Make; FormatDecimal then writes the text for nonzero values. A
 * number beyond the exact limits has text but no rational, and arithmetic on two operands then
 * gives no value, as does a result that is too large.
 */
#include "hcl/number.h"

#include <gmp.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace hcl {

// Owns one GMP rational, which starts as zero. Copying is disabled because two owners would clear
// the same memory.
struct Number::Rat {
  mpq_t q;
  Rat() { mpq_init(q); }
  Rat(const Rat&) = delete;
  Rat& operator=(const Rat&) = delete;
  ~Rat() { mpq_clear(q); }
};

namespace {

// Beyond these the simplifier stops folding: the numbers of real files are
// far smaller, and hostile input must not make us compute for long.
constexpr int64_t kMaxExactPoint = 1000;
constexpr size_t kMaxExactDigits = 1000;
// Limits the bits of numerator and denominator taken together; Make enforces it on each result.
constexpr size_t kMaxBits = 16384;
// Keeps the point position far inside int64_t, so that adding to it cannot overflow.
constexpr int64_t kPointClamp = int64_t(1) << 52;

std::string ZString(const mpz_t z) {
  // The size GMP reports leaves out the sign and the terminating zero and may be one too large, so
  // the string gets two extra places and is cut to its real length afterwards.
  std::string s(mpz_sizeinbase(z, 10) + 2, '\0');
  mpz_get_str(s.data(), 10, z);
  s.resize(std::char_traits<char>::length(s.c_str()));
  return s;
}

// Splits off trailing zeros of a digit string (they do not move the point).
void TrimTrailingZeros(std::string& d) {
  while (!d.empty() && d.back() == '0') d.pop_back();
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Length of a literal "ddd[.ddd][e[+-]ddd]" at the start of s, or 0.
size_t LiteralLength(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsDigit(s[i])) i++;
  if (i == 0) return 0;
  if (i < s.size() && s[i] == '.') {
    size_t j = i + 1;
    while (j < s.size() && IsDigit(s[j])) j++;
    // A point or an exponent mark without digits after it makes the whole text invalid: "1." and
    // "1e" both give 0.
    if (j == i + 1) return 0;
    i = j;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) j++;
    size_t k = j;
    while (k < s.size() && IsDigit(s[k])) k++;
    if (k == j) return 0;
    i = k;
  }
  return i;
}

}  // namespace

// The value is 0.DIGITS times ten to the power of point, with no zeros at either end of digits.
// For the digits 25, point 1 gives 2.5, point 4 gives 2500, point -2 gives 0.0025 and point 22
// gives 2.5e+21.
std::string FormatDecimal(bool negative, std::string_view digits, int64_t point) {
  if (digits.empty()) return "0";
  std::string out;
  if (negative) out += '-';
  const int64_t n = int64_t(digits.size());
  if (point > 0 && point <= 21) {
    if (n <= point) {
      out += digits;
      out.append(size_t(point - n), '0');
    } else {
      out += digits.substr(0, size_t(point));
      out += '.';
      out += digits.substr(size_t(point));
    }
  } else if (point <= 0 && point > -6) {
    out += "0.";
    out.append(size_t(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    int64_t e = point - 1;
    out += e < 0 ? "e-" : "e+";
    out += std::to_string(e < 0 ? -e : e);
  }
  return out;
}

namespace {
// Zero is shared: every default number (and every syntax node) starts as it.
const std::shared_ptr<const Number::Rat>& Zero() {
  // The pointer is never deleted, so the shared zero outlives static objects that may still hold
  // numbers at exit.
  static const auto* zero = new std::shared_ptr<const Number::Rat>(std::make_shared<Number::Rat>());
  return *zero;
}
}  // namespace

Number::Number() : rat_(Zero()), text_("0") {}

Number::Number(std::shared_ptr<const Rat> r) : rat_(std::move(r)) {}

Number Number::FromInt(int64_t v) {
  auto r = std::make_shared<Rat>();
  mpz_set_si(mpq_numref(r->q), long(v));
  // An int64_t needs at most 64 bits, far below kMaxBits, so Make has a result to dereference.
  return *Make(std::move(r));
}

// Expects an unsigned literal whose form was already checked. For 1.50e2 the digits are 150 with
// one before the point; the exponent moves the point to 3, trimming leaves 15, and the text is
// 150.
Number Number::FromLiteral(std::string_view text) {
  size_t i = 0;
  std::string digits;
  size_t intLen = 0;
  while (i < text.size() && IsDigit(text[i])) digits += text[i++];
  intLen = digits.size();
  if (i < text.size() && text[i] == '.') {
    i++;
    while (i < text.size() && IsDigit(text[i])) digits += text[i++];
  }
  int64_t exp = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    i++;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    while (i < text.size() && IsDigit(text[i])) {
      // Growth stops once the clamp is reached, so a very long exponent cannot overflow; the
      // remaining digits are still consumed.
      if (exp < kPointClamp) exp = exp * 10 + (text[i] - '0');
      i++;
    }
    if (neg) exp = -exp;
  }
  size_t lead = 0;
  while (lead < digits.size() && digits[lead] == '0') lead++;
  std::string d = digits.substr(lead);
  // Leading zeros dropped from the digits pull the point left: 0.05 has one integer digit and two
  // leading zeros, so the point is -1.
  int64_t point = int64_t(intLen) - int64_t(lead) + exp;
  TrimTrailingZeros(d);
  if (d.empty()) return Number();
  point = std::clamp(point, -kPointClamp, kPointClamp);

  if (d.size() <= kMaxExactDigits && point <= kMaxExactPoint && point >= -kMaxExactPoint) {
    auto r = std::make_shared<Rat>();
    mpz_set_str(mpq_numref(r->q), d.c_str(), 10);
    // Read as an integer, the digits must be scaled by this power of ten: 2.5 is 25 with shift -1,
    // so 25/10, which canonicalizing reduces to 5/2.
    int64_t shift = point - int64_t(d.size());
    mpz_t p;
    mpz_init(p);
    mpz_ui_pow_ui(p, 10, static_cast<unsigned long>(shift < 0 ? -shift : shift));
    if (shift >= 0)
      mpz_mul(mpq_numref(r->q), mpq_numref(r->q), p);
    else
      mpz_set(mpq_denref(r->q), p);
    mpz_clear(p);
    mpq_canonicalize(r->q);
    Number n(std::move(r));
    n.text_ = FormatDecimal(false, d, point);
    return n;
  }
  // Past the limits only the text is kept, and the null rational marks the number as not exact.
  Number n(nullptr);
  n.text_ = FormatDecimal(false, d, point);
  return n;
}

// The whole text must be one literal with an optional sign; blanks or leftover characters give no
// value. A negative number is also refused when it is too large to be exact.
std::optional<Number> Number::FromString(std::string_view text) {
  bool neg = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || LiteralLength(text) != text.size()) return std::nullopt;
  Number n = FromLiteral(text);
  if (!neg) return n;
  if (!n.Exact()) return std::nullopt;
  return n.Neg();
}

// Expects a canonical rational and gives no value if it exceeds kMaxBits.
std::optional<Number> Number::Make(std::shared_ptr<Rat> r) {
  const mpq_t& q = r->q;
  if (mpz_sizeinbase(mpq_numref(q), 2) + mpz_sizeinbase(mpq_denref(q), 2) > kMaxBits) return std::nullopt;
  const bool negative = mpq_sgn(q) < 0;
  std::string d;
  int64_t point = 0;
  if (mpq_sgn(q) == 0) {
    Number n(std::move(r));
    n.text_.assign(1, '0');  // not = "0": GCC 12 warns falsely (-Wrestrict) with sanitizers
    return n;
  }
  mpz_t num, den, rest;
  mpz_inits(num, den, rest, nullptr);
  mpz_abs(num, mpq_numref(q));
  mpz_set(den, mpq_denref(q));
  // A denominator of only twos and fives gives a finite decimal: write it exactly.
  mpz_set(rest, den);
  mp_bitcnt_t twos = mpz_scan1(rest, 0);
  mpz_tdiv_q_2exp(rest, rest, twos);
  mpz_t five;
  mpz_init_set_ui(five, 5);
  mp_bitcnt_t fives = mpz_remove(rest, rest, five);
  mpz_clear(five);
  if (mpz_cmp_ui(rest, 1) == 0) {
    // The larger count gives the smallest power of ten that the denominator divides. For 3/8 there
    // are three twos, so k is 3, 3 * 1000 / 8 is 375, and the point at 0 gives 0.375.
    unsigned long k = std::max(twos, fives);
    mpz_t p;
    mpz_init(p);
    mpz_ui_pow_ui(p, 10, k);
    mpz_mul(num, num, p);
    mpz_divexact(num, num, den);
    mpz_clear(p);
    d = ZString(num);
    // The point is set before trimming, because it depends on the full number of digits.
    point = int64_t(d.size()) - int64_t(k);
    TrimTrailingZeros(d);
  } else {
    // Repeating decimals such as 1/3 have no finite text, so the text is rounded while the
    // rational stays exact for further arithmetic.
    double v = std::fabs(mpq_get_d(q));
    if (std::isfinite(v) && v >= 1e-300 && v <= 1e300) {
      // The shortest text that reads back as the same double.
      char buf[64];
      auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
      std::string_view s(buf, size_t(res.ptr - buf));
      size_t e = s.find('e');
      for (char c : s.substr(0, e))
        if (c != '.') d += c;
      point = std::strtoll(std::string(s.substr(e + 1)).c_str(), nullptr, 10) + 1;
      TrimTrailingZeros(d);
    } else {
      // Seventeen significant digits, truncated.
      int64_t e10 = int64_t(mpz_sizeinbase(num, 10)) - int64_t(mpz_sizeinbase(den, 10));
      // Scales the quotient so that its integer part has at least 17 digits, even when the digit
      // counts above are one too large.
      int64_t s = 18 - e10;
      mpz_t p;
      mpz_init(p);
      mpz_ui_pow_ui(p, 10, static_cast<unsigned long>(s < 0 ? -s : s));
      if (s >= 0)
        mpz_mul(num, num, p);
      else
        mpz_mul(den, den, p);
      mpz_tdiv_q(num, num, den);
      mpz_clear(p);
      d = ZString(num);
      point = int64_t(d.size()) - s;
      if (d.size() > 17) d.resize(17);
      TrimTrailingZeros(d);
    }
  }
  mpz_clears(num, den, rest, nullptr);
  Number n(std::move(r));
  n.text_ = FormatDecimal(negative, d, point);
  return n;
}

std::optional<Number> Number::Neg() const {
  // Without a rational the sign can only be switched in the text, and the result stays inexact.
  if (!rat_) {
    Number n(nullptr);
    n.text_ = text_[0] == '-' ? text_.substr(1) : "-" + text_;
    return n;
  }
  auto r = std::make_shared<Rat>();
  mpq_neg(r->q, rat_->q);
  return Make(std::move(r));
}

std::optional<Number> Number::Add(const Number& a, const Number& b) {
  if (!a.rat_ || !b.rat_) return std::nullopt;
  auto r = std::make_shared<Rat>();
  mpq_add(r->q, a.rat_->q, b.rat_->q);
  return Make(std::move(r));
}

std::optional<Number> Number::Sub(const Number& a, const Number& b) {
  if (!a.rat_ || !b.rat_) return std::nullopt;
  auto r = std::make_shared<Rat>();
  mpq_sub(r->q, a.rat_->q, b.rat_->q);
  return Make(std::move(r));
}

std::optional<Number> Number::Mul(const Number& a, const Number& b) {
  if (!a.rat_ || !b.rat_) return std::nullopt;
  // Check the size before multiplying so that the product itself stays small.
  size_t bits = mpz_sizeinbase(mpq_numref(a.rat_->q), 2) + mpz_sizeinbase(mpq_numref(b.rat_->q), 2) +
                mpz_sizeinbase(mpq_denref(a.rat_->q), 2) + mpz_sizeinbase(mpq_denref(b.rat_->q), 2);
  // Twice the limit is allowed here because common factors may cancel in the product; Make then
  // checks the reduced result.
  if (bits > 2 * kMaxBits) return std::nullopt;
  auto r = std::make_shared<Rat>();
  mpq_mul(r->q, a.rat_->q, b.rat_->q);
  return Make(std::move(r));
}

std::optional<Number> Number::Div(const Number& a, const Number& b) {
  if (!a.rat_ || !b.rat_ || mpq_sgn(b.rat_->q) == 0) return std::nullopt;
  auto r = std::make_shared<Rat>();
  mpq_div(r->q, a.rat_->q, b.rat_->q);
  return Make(std::move(r));
}

std::optional<Number> Number::Mod(const Number& a, const Number& b) {
  if (!a.rat_ || !b.rat_ || mpq_sgn(b.rat_->q) == 0) return std::nullopt;
  auto quo = std::make_shared<Rat>();
  mpq_div(quo->q, a.rat_->q, b.rat_->q);
  // Cutting the quotient toward zero gives the remainder the sign of a: for -7 % 3 it is -2, and
  // -7 + 6 is -1. For 7.5 % 2 it is 3, which leaves 1.5.
  mpz_tdiv_q(mpq_numref(quo->q), mpq_numref(quo->q), mpq_denref(quo->q));
  mpz_set_ui(mpq_denref(quo->q), 1);
  auto r = std::make_shared<Rat>();
  mpq_mul(r->q, b.rat_->q, quo->q);
  mpq_sub(r->q, a.rat_->q, r->q);
  return Make(std::move(r));
}

std::optional<int> Number::Compare(const Number& a, const Number& b) {
  if (!a.rat_ || !b.rat_) return std::nullopt;
  int c = mpq_cmp(a.rat_->q, b.rat_->q);
  // GMP promises only the sign of the comparison, so it is reduced to -1, 0 or 1.
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool Number::Equals(const Number& other) const {
  if (rat_ && other.rat_) return mpq_equal(rat_->q, other.rat_->q) != 0;
  // Normalized text stands in when a rational is absent: 1e2000 and 10e1999 both read 1e+2000 and
  // are equal.
  return text_ == other.text_;
}

std::optional<int64_t> Number::AsIndex() const {
  if (!rat_ || mpz_cmp_ui(mpq_denref(rat_->q), 1) != 0) return std::nullopt;
  const mpz_srcptr n = mpq_numref(rat_->q);
  // Accepts whole numbers from 0 up to and including 2^31, which also fit the unsigned long read
  // below.
  if (mpz_sgn(n) < 0 || mpz_cmp_ui(n, 1UL << 31) > 0) return std::nullopt;
  return int64_t(mpz_get_ui(n));
}

}  // namespace hcl
