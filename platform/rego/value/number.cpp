/*
 * Computes on numbers held as decimals, choosing per call between 64-bit integers, GMP integers
 * and an emulated binary float. Add, Sub and Mul go through Arith, which tries the machine
 * operation, then IntOp when both operands are whole, then FloatOp. FloatOp makes exact rationals
 * of the operands, rounds them to the float's precision, computes, rounds again and has
 * FormatFloat search for the shortest text. These paths write exponents out in full without
 * checking their size, so Bounded has to be asked before them. ReadRefusal judges plain text,
 * before there is a Value.
 */
#include "rego/value/number.h"

#include <gmp.h>

#include <charconv>
#include <cmath>
#include <algorithm>
#include <cstdio>
#include <cstring>

namespace rego::num {
namespace {

constexpr int kMantBits = 64;

// RAII wrappers over GMP's C types.
struct Z {
  mpz_t v;
  Z() { mpz_init(v); }
  ~Z() { mpz_clear(v); }
  // An mpz_t holds a pointer to its limbs, so a memberwise copy would be cleared twice.
  Z(const Z&) = delete;
  Z& operator=(const Z&) = delete;
};
struct Q {
  mpq_t v;
  Q() { mpq_init(v); }
  ~Q() { mpq_clear(v); }
  Q(const Q&) = delete;
  Q& operator=(const Q&) = delete;
};

void Pow10(mpz_t out, uint64_t e) { mpz_ui_pow_ui(out, 10, e); }

// The decimal as an exact rational.
void DecimalToQ(const Decimal& d, mpq_t out) {
  // Zero is settled here, before its digits would be parsed.
  if (d.IsZero()) {
    mpq_set_ui(out, 0, 1);
    return;
  }
  Z m;
  mpz_set_str(m.v, d.digits.c_str(), 10);
  // The value is 0.digits * 10^exp, so digits read as an integer need 10^(exp - length). 2.5 has
  // digits 25 and exp 1: the shift is -1, giving 25/10.
  int64_t shift = d.exp - static_cast<int64_t>(d.digits.size());
  Z p;
  if (shift >= 0) {
    Pow10(p.v, static_cast<uint64_t>(shift));
    mpz_mul(m.v, m.v, p.v);
    mpq_set_z(out, m.v);
  } else {
    Pow10(p.v, static_cast<uint64_t>(-shift));
    mpq_set_num(out, m.v);
    mpq_set_den(out, p.v);
    // GMP's rational functions expect lowest terms, and mpq_equal in FormatFloat relies on it:
    // 25/10 must become 5/2.
    mpq_canonicalize(out);
  }
  if (d.negative) mpq_neg(out, out);
}

void DecimalToZ(const Decimal& d, mpz_t out) {
  if (d.IsZero()) {
    mpz_set_ui(out, 0);
    return;
  }
  mpz_set_str(out, d.digits.c_str(), 10);
  int64_t shift = d.exp - static_cast<int64_t>(d.digits.size());
  if (shift > 0) {
    Z p;
    Pow10(p.v, static_cast<uint64_t>(shift));
    mpz_mul(out, out, p.v);
  }
  if (d.negative) mpz_neg(out, out);
}

// Rounds q in place to a binary float with a 64-bit mantissa (nearest, ties to even).
void RoundToFloat(mpq_t q) {
  int sign = mpq_sgn(q);
  if (sign == 0) return;
  Z n, d;
  mpz_abs(n.v, mpq_numref(q));
  mpz_set(d.v, mpq_denref(q));
  // Picks e so that |q| / 2^e has 64 or 65 bits; the bit lengths alone cannot tell which. For q =
  // 1 it starts at -64, where the quotient 2^64 has 65 bits, and one step to -63 gives 2^63.
  long e = static_cast<long>(mpz_sizeinbase(n.v, 2)) - static_cast<long>(mpz_sizeinbase(d.v, 2)) - kMantBits;
  Z m, r, nn, dd;
  for (;;) {
    mpz_set(nn.v, n.v);
    mpz_set(dd.v, d.v);
    // Scaling the denominator or the numerator, depending on the sign of e, keeps both whole, so
    // the remainder is exact and ties can be recognised.
    if (e >= 0)
      mpz_mul_2exp(dd.v, dd.v, static_cast<unsigned long>(e));
    else
      mpz_mul_2exp(nn.v, nn.v, static_cast<unsigned long>(-e));
    mpz_tdiv_qr(m.v, r.v, nn.v, dd.v);
    size_t bits = mpz_sizeinbase(m.v, 2);
    if (bits > static_cast<size_t>(kMantBits)) {
      e++;
    } else if (bits < static_cast<size_t>(kMantBits)) {
      e--;
    } else {
      break;
    }
  }
  // Round half to even.
  mpz_mul_2exp(r.v, r.v, 1);
  int c = mpz_cmp(r.v, dd.v);
  if (c > 0 || (c == 0 && mpz_odd_p(m.v))) {
    mpz_add_ui(m.v, m.v, 1);
    // Rounding up 2^64 - 1 carries into a 65th bit. Halving 2^64 to 2^63 loses nothing, and e
    // takes up the factor of two.
    if (mpz_sizeinbase(m.v, 2) > static_cast<size_t>(kMantBits)) {
      mpz_tdiv_q_2exp(m.v, m.v, 1);
      e++;
    }
  }
  // Rebuilds m * 2^e exactly. The exponent is not clamped, so a huge value does not become
  // infinity and a tiny one does not become zero.
  if (e >= 0) {
    mpz_mul_2exp(m.v, m.v, static_cast<unsigned long>(e));
    mpq_set_z(q, m.v);
  } else {
    Z den;
    mpz_set_ui(den.v, 1);
    mpz_mul_2exp(den.v, den.v, static_cast<unsigned long>(-e));
    mpq_set_num(q, m.v);
    mpq_set_den(q, den.v);
    mpq_canonicalize(q);
  }
  if (sign < 0) mpq_neg(q, q);
}

// |q| rounded to nd significant decimal digits: digits and the decimal point
// position (value = 0.digits * 10^dp).
void ToDigits(const mpq_t q, int nd, std::string* digits, long* dp) {
  Q a;
  mpq_abs(a.v, q);
  // Estimate the decimal exponent.
  double approx = mpq_get_d(a.v);
  // For 250 the logarithm is 2.39, so e10 is 3, matching 0.25 * 10^3. The estimate may be off by
  // one near a power of ten; the loop below corrects it.
  long e10 = approx > 0 && std::isfinite(approx) ? static_cast<long>(std::floor(std::log10(approx))) + 1 : 0;
  if (!(approx > 0) || !std::isfinite(approx)) {
    // Out of double range: use the size in bits.
    long bits = static_cast<long>(mpz_sizeinbase(mpq_numref(a.v), 2)) - static_cast<long>(mpz_sizeinbase(mpq_denref(a.v), 2));
    e10 = static_cast<long>(std::floor(static_cast<double>(bits) * 0.30102999566398120)) + 1;
  }
  Z m, r, num, den, p;
  for (int tries = 0; tries < 8; tries++) {
    // scaled = a * 10^(nd - e10)
    long shift = nd - e10;
    // Each try starts again from the exact value, so a wrong guess leaves no rounding behind. For
    // 250 with nd = 2 and e10 = 3 the shift is -1, and 250/10 gives the digits 25.
    mpz_set(num.v, mpq_numref(a.v));
    mpz_set(den.v, mpq_denref(a.v));
    if (shift >= 0) {
      Pow10(p.v, static_cast<uint64_t>(shift));
      mpz_mul(num.v, num.v, p.v);
    } else {
      Pow10(p.v, static_cast<uint64_t>(-shift));
      mpz_mul(den.v, den.v, p.v);
    }
    mpz_tdiv_qr(m.v, r.v, num.v, den.v);
    mpz_mul_2exp(r.v, r.v, 1);
    int c = mpz_cmp(r.v, den.v);
    if (c > 0 || (c == 0 && mpz_odd_p(m.v))) mpz_add_ui(m.v, m.v, 1);
    size_t len = mpz_sizeinbase(m.v, 10);
    // Room for a sign and the terminating zero. mpz_sizeinbase may count one digit too many in
    // base 10, so the string is cut to its real length before its size is compared with nd.
    std::string s(len + 2, '\0');
    mpz_get_str(s.data(), 10, m.v);
    s.resize(std::strlen(s.c_str()));
    if (static_cast<int>(s.size()) > nd) {
      // 99.6 at two digits rounds to 100, one digit too long. The result is then the digit 1 with
      // the point moved on: 0.1 * 10^3.
      if (static_cast<int>(s.size()) == nd + 1 && s.back() == '0' && mpz_cmp_ui(r.v, 0) >= 0 &&
          std::all_of(s.begin() + 1, s.end(), [](char ch) { return ch == '0'; })) {
        // Rounded up to the next power of ten.
        *digits = "1";
        *dp = e10 + 1;
        return;
      }
      // Too many digits mean e10 was too small, and too few, below, that it was too large.
      e10++;
      continue;
    }
    if (static_cast<int>(s.size()) < nd) {
      e10--;
      continue;
    }
    while (s.size() > 1 && s.back() == '0') s.pop_back();
    *digits = s;
    *dp = e10;
    return;
  }
  *digits = "0";
  *dp = 1;
}

void DigitsToQ(const std::string& digits, long dp, bool neg, mpq_t out) {
  Decimal d;
  d.digits = digits;
  d.exp = dp;
  d.negative = neg;
  DecimalToQ(d, out);
}

// Prints a rounded float the way the reference engine does.
std::string FormatFloat(const mpq_t q) {
  if (mpq_sgn(q) == 0) return "0";
  bool neg = mpq_sgn(q) < 0;
  std::string digits;
  long dp = 0;
  Q back;
  // Takes the fewest digits that round back to q. q must already have gone through RoundToFloat,
  // or the comparison might not succeed at any length; 21 digits are enough to identify a 64-bit
  // mantissa.
  for (int nd = 1; nd <= 40; nd++) {
    ToDigits(q, nd, &digits, &dp);
    // The sign goes along because q is signed and mpq_equal compares signs too.
    DigitsToQ(digits, dp, neg, back.v);
    RoundToFloat(back.v);
    if (mpq_equal(back.v, q)) break;
  }
  long nd = static_cast<long>(digits.size());
  std::string out;
  if (neg) out.push_back('-');
  // No digit falls after the point, so the value is whole and is padded with zeros: digits 25 with
  // dp 4 print as 2500.
  if (dp >= nd) {
    out += digits;
    out.append(static_cast<size_t>(dp - nd), '0');
    return out;
  }
  // The exponent for one digit before the point. 1234567.5 has dp 7, so x is 6 and it prints as
  // 1.2345675e+06; 0.00001 has x = -5 and prints as 1e-05.
  long x = dp - 1;
  if (x < -4 || x >= 6) {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    out.push_back(x < 0 ? '-' : '+');
    long ax = x < 0 ? -x : x;
    if (ax < 10) out.push_back('0');
    out += std::to_string(ax);
    return out;
  }
  // 0.05 has digits 5 and dp -1, so one zero goes between the point and the digits.
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else {
    out.append(digits, 0, static_cast<size_t>(dp));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(dp), std::string::npos);
  }
  return out;
}

// Whatever fits a long becomes Value::Int, so later operations can take the 64-bit path; larger
// values are kept as text.
Value FromZ(const mpz_t z) {
  if (mpz_fits_slong_p(z)) return Value::Int(mpz_get_si(z));
  size_t len = mpz_sizeinbase(z, 10) + 2;
  std::string s(len, '\0');
  mpz_get_str(s.data(), 10, z);
  s.resize(std::strlen(s.c_str()));
  return Value::Number(s);
}

enum class Op { Add, Sub, Mul, Div };

Value FloatOp(Op op, const Value& a, const Value& b) {
  Q x, y, r;
  DecimalToQ(a.AsDecimal(), x.v);
  DecimalToQ(b.AsDecimal(), y.v);
  // The operands are rounded before the operation as well as the result after it, because a float
  // machine would have stored them rounded. Skipping either step can change the last digits.
  RoundToFloat(x.v);
  RoundToFloat(y.v);
  switch (op) {
    case Op::Add: mpq_add(r.v, x.v, y.v); break;
    case Op::Sub: mpq_sub(r.v, x.v, y.v); break;
    case Op::Mul: mpq_mul(r.v, x.v, y.v); break;
    // GMP aborts on a zero divisor. Div has already refused one, and RoundToFloat does not turn a
    // nonzero value into zero.
    case Op::Div: mpq_div(r.v, x.v, y.v); break;
  }
  RoundToFloat(r.v);
  return Value::Number(FormatFloat(r.v));
}

Value IntOp(Op op, const Value& a, const Value& b) {
  Z x, y;
  DecimalToZ(a.AsDecimal(), x.v);
  DecimalToZ(b.AsDecimal(), y.v);
  switch (op) {
    case Op::Add: mpz_add(x.v, x.v, y.v); break;
    case Op::Sub: mpz_sub(x.v, x.v, y.v); break;
    case Op::Mul: mpz_mul(x.v, x.v, y.v); break;
    // Not reached: Div calls FloatOp directly, and Arith is called with the other three only.
    case Op::Div: break;
  }
  return FromZ(x.v);
}

// fast stores the result and returns false on overflow, which sends the operands on to IntOp:
// 9223372036854775807 + 1 is computed again by GMP. One operand with a fraction is enough to move
// both to FloatOp.
template <class Fast>
Value Arith(Op op, const Value& a, const Value& b, Fast fast) {
  auto x = a.AsInt64(), y = b.AsInt64();
  if (x && y) {
    int64_t r;
    if (fast(*x, *y, &r)) return Value::Int(r);
  }
  if (a.AsDecimal().IsInteger() && b.AsDecimal().IsInteger()) return IntOp(op, a, b);
  return FloatOp(op, a, b);
}

}  // namespace

bool IsInteger(const Value& a) { return a.Is(Kind::Number) && a.AsDecimal().IsInteger(); }

Value Add(const Value& a, const Value& b) {
  return Arith(Op::Add, a, b, [](int64_t x, int64_t y, int64_t* r) { return !__builtin_add_overflow(x, y, r); });
}
Value Sub(const Value& a, const Value& b) {
  return Arith(Op::Sub, a, b, [](int64_t x, int64_t y, int64_t* r) { return !__builtin_sub_overflow(x, y, r); });
}
Value Mul(const Value& a, const Value& b) {
  return Arith(Op::Mul, a, b, [](int64_t x, int64_t y, int64_t* r) { return !__builtin_mul_overflow(x, y, r); });
}

std::optional<Value> Div(const Value& a, const Value& b) {
  if (b.AsDecimal().IsZero()) return std::nullopt;
  if (a.AsDecimal().IsZero()) {
    // Division is in floating point, where a zero keeps a sign: that of a
    // written "-0" (Decimal drops it) against the divisor's.
    const std::string& t = a.NumberText();
    // The signs are compared as in a product: 0 / -2 gives -0, while -0 / -2 gives 0.
    const bool negative = (!t.empty() && t[0] == '-') != b.AsDecimal().negative;
    return negative ? Value::Number("-0") : Value::Int(0);
  }
  auto x = a.AsInt64(), y = b.AsInt64();
  // An exact quotient of 64-bit integers fits the 64-bit mantissa, so this shortcut agrees with
  // FloatOp: 6 / 3 is 2 here, 7 / 2 goes on to give 3.5. A divisor of -1 is left out because the
  // smallest int64 divided by it overflows.
  if (x && y && *y != 0 && *y != -1 && *x % *y == 0) return Value::Int(*x / *y);
  return FloatOp(Op::Div, a, b);
}

std::optional<Value> Rem(const Value& a, const Value& b) {
  if (b.AsDecimal().IsZero()) return std::nullopt;
  auto x = a.AsInt64(), y = b.AsInt64();
  // C++ truncates the quotient, so -7 % 3 is -1, and mpz_tdiv_r below does the same. The divisor
  // -1 goes to GMP since the smallest int64 % -1 is undefined.
  if (x && y && *y != -1) return Value::Int(*x % *y);
  Z p, q;
  DecimalToZ(a.AsDecimal(), p.v);
  DecimalToZ(b.AsDecimal(), q.v);
  mpz_tdiv_r(p.v, p.v, q.v);
  return FromZ(p.v);
}

// Subtracting from zero reuses the overflow check: negating the smallest int64 falls through to
// GMP instead of wrapping.
Value Neg(const Value& a) { return Sub(Value::Int(0), a); }

Value Abs(const Value& a) { return Mul(a, Value::Int(a.AsDecimal().negative ? -1 : 1)); }

namespace {
// mode: 0 round half away from zero, 1 ceil, 2 floor.
Value RoundMode(const Value& a, int mode) {
  const Decimal& d = a.AsDecimal();
  if (d.IsInteger()) {
    // A whole number is its own rounding in every mode, but it is rebuilt, which drops an exponent
    // it was written with.
    if (auto i = a.AsInt64()) return Value::Int(*i);
    Z z;
    DecimalToZ(d, z.v);
    return FromZ(z.v);
  }
  Q q;
  DecimalToQ(d, q.v);
  Z r;
  if (mode == 1) {
    // Works on the exact rational, with no 64-bit rounding first. Ceil takes -2.5 to -2, floor
    // takes it to -3.
    mpz_cdiv_q(r.v, mpq_numref(q.v), mpq_denref(q.v));
  } else if (mode == 2) {
    mpz_fdiv_q(r.v, mpq_numref(q.v), mpq_denref(q.v));
  } else {
    // |q| + 1/2, truncated, with the sign put back.
    Q h, ab;
    mpq_abs(ab.v, q.v);
    mpq_set_ui(h.v, 1, 2);
    mpq_add(ab.v, ab.v, h.v);
    // 2.5 becomes 3 and 2.4 becomes 2.9, cut to 2. Working on the absolute value makes -2.5 go to
    // -3, away from zero.
    mpz_tdiv_q(r.v, mpq_numref(ab.v), mpq_denref(ab.v));
    if (mpq_sgn(q.v) < 0) mpz_neg(r.v, r.v);
  }
  return FromZ(r.v);
}
}  // namespace

Value Round(const Value& a) { return RoundMode(a, 0); }
Value Ceil(const Value& a) { return RoundMode(a, 1); }
Value Floor(const Value& a) { return RoundMode(a, 2); }

double ToDouble(const Value& a) {
  if (auto i = a.AsInt64()) return static_cast<double>(*i);
  double d = 0;
  const std::string& t = a.NumberText();
  auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  if (r.ec == std::errc()) return d;
  const Decimal& dec = a.AsDecimal();
  if (r.ec == std::errc::result_out_of_range || !Bounded(a)) {
    // Beyond the doubles: no need to write the number out to know.
    if (dec.IsZero()) return 0;
    // from_chars does not say which end of the range was passed; the sign of the decimal exponent
    // does.
    double far = dec.exp > 0 ? HUGE_VAL : 0.0;
    return dec.negative ? -far : far;
  }
  Q q;
  DecimalToQ(dec, q.v);
  return mpq_get_d(q.v);
}

Value FromDouble(double d) {
  // The limit lies below 2^63, about 9.223e18, so the cast is defined. Whole values in range
  // become integers, and -0.0 becomes 0.
  if (d == std::floor(d) && std::fabs(d) < 9.2e18) return Value::Int(static_cast<int64_t>(d));
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return Value::Number(std::string(buf, r.ptr));
}

std::optional<std::string> IntegerText(const Value& a) {
  // Bounded comes before DecimalToZ, which would write out every zero of a number such as
  // 1e400000.
  if (!IsInteger(a) || !Bounded(a)) return std::nullopt;
  if (auto i = a.AsInt64()) return std::to_string(*i);
  Z z;
  DecimalToZ(a.AsDecimal(), z.v);
  std::string s(mpz_sizeinbase(z.v, 10) + 2, '\0');
  mpz_get_str(s.data(), 10, z.v);
  s.resize(std::strlen(s.c_str()));
  return s;
}

Value FromIntegerText(std::string text) { return Value::Number(text); }

namespace {

bool HasExponent(std::string_view text) { return text.find_first_of("eE") != std::string_view::npos; }

// The binary exponents a number read may have (see ReadRefusal).
constexpr long kReadMaxExp = 100000;
constexpr long double kLog2Of10 = 3.321928094887362347870319429489390176L;

// Whether |d|, rounded to a float of 64 bits of mantissa, is at least
// 2^kReadMaxExp or below 2^-(kReadMaxExp + 1): exactly, for numbers near
// either bound.
bool OutsideReadRange(const Decimal& d) {
  Q q;
  DecimalToQ(d, q.v);
  // Rounding comes first because a value just under 2^100000 can round up to it and so fall
  // outside.
  RoundToFloat(q.v);
  mpq_abs(q.v, q.v);
  Z t;
  // Compares n/d with the bound by multiplying across: n >= d * 2^100000 here, and n * 2^100001 <
  // d for the lower end.
  mpz_mul_2exp(t.v, mpq_denref(q.v), static_cast<unsigned long>(kReadMaxExp));
  if (mpz_cmp(mpq_numref(q.v), t.v) >= 0) return true;
  mpz_mul_2exp(t.v, mpq_numref(q.v), static_cast<unsigned long>(kReadMaxExp + 1));
  return mpz_cmp(t.v, mpq_denref(q.v)) < 0;
}

// Whether the exponent written after position e (the 'e') fits 64 bits.
bool ExponentFits(std::string_view text, size_t e) {
  std::string_view x = text.substr(e + 1);
  bool negative = !x.empty() && x[0] == '-';
  if (!x.empty() && (x[0] == '-' || x[0] == '+')) x.remove_prefix(1);
  while (x.size() > 1 && x[0] == '0') x.remove_prefix(1);
  const std::string_view max = negative ? "9223372036854775808" : "9223372036854775807";
  // Digit strings of equal length sort as their numbers do, so the limit is checked without a
  // conversion that could itself overflow.
  return x.size() < max.size() || (x.size() == max.size() && x <= max);
}

// Whether the value of a number written with an exponent (that fits 64
// bits) is beyond the binary exponents of ReadRefusal.
bool TooBigToRead(std::string_view text) {
  Decimal d;
  // Zero passes whatever its exponent: 0e999999 is still zero.
  if (!Decimal::Parse(text, &d) || d.IsZero()) return false;
  // log2 |x| from the leading digits and the exponent: |x| is about
  // m * 10^(exp - k) for the first k digits m.
  const size_t k = std::min<size_t>(d.digits.size(), 19);
  long double m = 0;
  for (size_t i = 0; i < k; i++) m = m * 10 + static_cast<long double>(d.digits[i] - '0');
  // For 1e30103, m is 1 and exp - k is 30103, so l is about 100000.0014 and the number is too big;
  // 1e30102 gives about 99996.7 and passes.
  const long double l =
      std::log2(m) + (static_cast<long double>(d.exp) - static_cast<long double>(k)) * kLog2Of10;
  // Below 2^(MinInt32 - 1) a Go float underflows to zero, which passes.
  if (l < -2147483649.0L) return false;
  // Within this distance of a bound the rounding error of l could decide wrongly, so the costly
  // exact test is used there and nowhere else.
  constexpr long double kNear = 1e-6L;
  if (std::fabs(l - kReadMaxExp) < kNear || std::fabs(l + (kReadMaxExp + 1)) < kNear) return OutsideReadRange(d);
  return l >= kReadMaxExp || l < -(kReadMaxExp + 1);
}

}  // namespace

std::string_view ReadRefusal(std::string_view text) {
  const size_t e = text.find_first_of("eE");
  if (e == std::string_view::npos) return {};
  // The common case, without reading the digits: an exponent of at most
  // four digits on a short text is within 1e+-30000 of the digits.
  size_t x = e + 1;
  if (x < text.size() && (text[x] == '+' || text[x] == '-')) x++;
  while (x + 1 < text.size() && text[x] == '0') x++;
  if (text.size() - x <= 4 && text.size() < 20000) return {};
  // Has to come before TooBigToRead, which parses the exponent and counts on it fitting.
  if (!ExponentFits(text, e)) return "invalid float";
  if (TooBigToRead(text)) return "number too big";
  return {};
}

bool Bounded(const Value& a) {
  // Without an exponent the text already has the number's full length, so writing it out costs no
  // more than reading it did.
  if (!a.Is(Kind::Number) || !HasExponent(a.NumberText())) return true;
  // exp counts from before the first digit, so 1e301029 has exp 301030 and is the largest power of
  // ten accepted.
  const int64_t e = a.AsDecimal().exp;
  return e <= kMaxExponent && e >= -kMaxExponent;
}

bool Large(const Value& a) {
  constexpr int64_t kLargeDigits = 1000;
  if (!a.Is(Kind::Number)) return false;
  const std::string& t = a.NumberText();
  // Long text is enough on its own. A short text can be large only through its exponent: 1e1000
  // has exp 1001 and counts, 1e999 does not.
  if (static_cast<int64_t>(t.size()) > kLargeDigits) return true;
  if (!HasExponent(t)) return false;
  const int64_t e = a.AsDecimal().exp;
  return e > kLargeDigits || e < -kLargeDigits;
}

}  // namespace rego::num
