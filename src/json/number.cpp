/*
 * Keeps numbers as decimal text and uses machine types where they fit. The parsers accept or
 * refuse a text as a whole. compareFloats tries 64-bit integers, then doubles, and lets
 * ToDecimal's split into sign, digits and exponent decide where doubles can't. Add, Sub, Multiply
 * and Divide share Arith, which computes in 64-bit integers or in doubles and turns the result
 * back into text. Nothing here keeps state between calls.
 */
#include "json/number.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "utils/sprintf.h"

namespace tarqo::json {

bool IsValidNumber(std::string_view s) noexcept {
  size_t i = 0, n = s.size();
  if (i < n && s[i] == '-') i++;
  if (i >= n) return false;
  // After a leading zero no further digit is read, so 01 stops at its second character and fails
  // the final i == n.
  if (s[i] == '0') {
    i++;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < n && s[i] >= '0' && s[i] <= '9') i++;
  } else {
    return false;
  }
  if (i < n && s[i] == '.') {
    i++;
    size_t start = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') i++;
    // A point needs a digit after it: "1." is refused, as "1e+" is below.
    if (i == start) return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < n && (s[i] == '+' || s[i] == '-')) i++;
    size_t start = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') i++;
    if (i == start) return false;
  }
  return i == n;
}

std::optional<int64_t> ParseInt64(std::string_view s) noexcept {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i >= s.size()) return std::nullopt;
  // The magnitude may reach 2^63, one more than INT64_MAX, because INT64_MIN has that magnitude.
  const uint64_t limit = uint64_t(INT64_MAX) + 1;
  uint64_t v = 0;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v * 10 + d can't pass the limit: after 922337203685477580 an 8
    // still fits and a 9 doesn't.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (neg) {
    // 2^63 has no positive int64_t to negate, so this case is returned directly.
    if (v == uint64_t(INT64_MAX) + 1) return INT64_MIN;
    return -static_cast<int64_t>(v);
  }
  if (v > uint64_t(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

std::optional<int32_t> ParseInt32(std::string_view s) noexcept {
  auto v = ParseInt64(s);
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(*v);
}

namespace {

// A signed integer of any size: its magnitude's digits without leading
// zeros ("" is zero). Exponents are kept so: 1e99999999999999999999 and
// 1e99999999999999999998 differ as their texts do.
struct BigInt {
  bool neg = false;
  std::string mag;
};

// Without leading zeros the longer magnitude is the larger, and at equal length character order is
// numeric order.
int CompareMag(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// |a| + |b|.
std::string AddMag(std::string_view a, std::string_view b) {
  std::string r;
  // Digits are made from the lowest up and reversed at the end; the carry alone can keep the loop
  // going, as in 99 + 1 = 100.
  int carry = 0;
  for (size_t i = 0; i < a.size() || i < b.size() || carry; i++) {
    int d = carry + (i < a.size() ? a[a.size() - 1 - i] - '0' : 0) + (i < b.size() ? b[b.size() - 1 - i] - '0' : 0);
    r.push_back(static_cast<char>('0' + d % 10));
    carry = d / 10;
  }
  std::reverse(r.begin(), r.end());
  return r;
}

// |a| - |b|, for |a| >= |b|.
std::string SubMag(std::string_view a, std::string_view b) {
  // 100 - 99 builds 1, 0, 0 from the lowest digit up; the high zeros are dropped while they're
  // still at the back, which keeps the magnitude free of leading zeros.
  std::string r;
  int borrow = 0;
  for (size_t i = 0; i < a.size(); i++) {
    int d = (a[a.size() - 1 - i] - '0') - borrow - (i < b.size() ? b[b.size() - 1 - i] - '0' : 0);
    borrow = d < 0 ? 1 : 0;
    r.push_back(static_cast<char>('0' + (d < 0 ? d + 10 : d)));
  }
  while (!r.empty() && r.back() == '0') r.pop_back();
  std::reverse(r.begin(), r.end());
  return r;
}

// With unlike signs the smaller magnitude is taken from the larger, whose sign wins: 5 + -7 is -2.
// Equal magnitudes give plain zero.
BigInt AddBig(const BigInt& x, const BigInt& y) {
  if (x.neg == y.neg) return {x.neg, AddMag(x.mag, y.mag)};
  int c = CompareMag(x.mag, y.mag);
  if (c == 0) return {};
  return c > 0 ? BigInt{x.neg, SubMag(x.mag, y.mag)} : BigInt{y.neg, SubMag(y.mag, x.mag)};
}

int CompareBig(const BigInt& x, const BigInt& y) {
  // An empty magnitude may carry neg, as an exponent written e-0 does, and still has to count as
  // zero.
  const bool xn = x.neg && !x.mag.empty(), yn = y.neg && !y.mag.empty();
  if (xn != yn) return xn ? -1 : 1;
  int c = CompareMag(x.mag, y.mag);
  return xn ? -c : c;
}

BigInt BigOf(int64_t v) {
  if (v == 0) return {};
  // Negating as unsigned also gives the magnitude of INT64_MIN.
  return {v < 0, std::to_string(v < 0 ? -static_cast<uint64_t>(v) : static_cast<uint64_t>(v))};
}

// A valid JSON number (or any decimal text the double reader takes whole) as
// sign, significant digits (no leading or trailing zeros) and the decimal
// exponent of the first digit: value = 0.d1d2... * 10^exp. exp stops growing
// past 2^50 (its sign is what the double reader asks); exactExp is exact.
struct Decimal {
  bool neg = false;
  bool zero = true;
  std::string digits;
  int64_t exp = 0;
  BigInt exactExp;
};

// 12.50e3 gives digits 125 and exp 2 + 3 = 5, that is 0.125 * 10^5; 0.0025 has two zeros after the
// point and gives 25 with exp -2. The text must not be empty, since its first character is read at
// once.
Decimal ToDecimal(std::string_view s) {
  Decimal d;
  size_t i = 0;
  if (s[i] == '-') {
    d.neg = true;
    i++;
  }
  int64_t intDigits = 0;
  bool seenNonZero = false;
  int64_t leadingFracZeros = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    if (s[i] != '0' || seenNonZero) {
      seenNonZero = true;
      d.digits += s[i];
      intDigits++;
    }
  }
  if (i < s.size() && s[i] == '.') {
    i++;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
      if (s[i] != '0' || seenNonZero) {
        seenNonZero = true;
        d.digits += s[i];
      } else {
        leadingFracZeros++;
      }
    }
  }
  int64_t e = 0;
  BigInt written;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    bool eneg = false;
    if (s[i] == '+' || s[i] == '-') {
      eneg = s[i] == '-';
      i++;
    }
    for (; i < s.size(); i++) {
      // Growth stops once e reaches 2^50, before the multiplication could overflow; the written
      // digits go on in full.
      if (e < int64_t(1) << 50) e = e * 10 + (s[i] - '0');
      if (s[i] != '0' || !written.mag.empty()) written.mag += s[i];
    }
    if (eneg) e = -e;
    written.neg = eneg;
  }
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  if (d.digits.empty()) {
    d.zero = true;
    // Dropping the sign makes -0 equal 0.
    d.neg = false;
    return d;
  }
  d.zero = false;
  const int64_t first = intDigits > 0 ? intDigits : -leadingFracZeros;
  d.exp = first + e;
  d.exactExp = AddBig(BigOf(first), written);
  return d;
}

}  // namespace

namespace {

std::optional<double> ReadDouble(std::string_view s, bool underflowToZero) noexcept {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    // from_chars takes a minus but no plus, so the plus goes first; without this test "+-1" would
    // read as -1.
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (res.ptr != s.data() + s.size()) return std::nullopt;
  if (res.ec == std::errc::result_out_of_range) {
    // Refused at either end of the range alike. Below one it underflowed:
    // the nearest double is a zero of the text's sign (subnormals read).
    if (underflowToZero && ToDecimal(s).exp <= 0) return s[0] == '-' ? -0.0 : 0.0;
    return std::nullopt;
  }
  // "inf" reads without an error, so infinity is refused separately.
  if (res.ec != std::errc() || std::isinf(v)) return std::nullopt;
  return v;
}

}  // namespace

std::optional<double> ParseDouble(std::string_view s) noexcept { return ReadDouble(s, true); }

std::optional<double> ParseDoubleHolding(std::string_view s) noexcept { return ReadDouble(s, false); }

std::string FormatJSONFloat(double v, int bits) {
  if (std::isnan(v) || std::isinf(v)) return std::string();
  double a = std::fabs(v);
  char fmt = 'f';
  if (a != 0) {
    if (bits == 64 && (a < 1e-6 || a >= 1e21)) fmt = 'e';
    // Narrowed first, so that the value is measured against the limits at its own width.
    if (bits == 32 && (static_cast<float>(a) < 1e-6f || static_cast<float>(a) >= 1e21f)) fmt = 'e';
  }
  std::string s = FormatFloat(v, fmt, -1, bits);
  if (fmt == 'e') {
    size_t n = s.size();
    // e-07 becomes e-7.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s[n - 2] = s[n - 1];
      s.pop_back();
    }
  }
  return s;
}

std::string FormatShortestFloat(double v) { return FormatFloat(v, 'g', -1, 64); }

namespace {

int CompareExact(std::string_view x, std::string_view y) {
  Decimal a = ToDecimal(x), b = ToDecimal(y);
  auto sign = [](const Decimal& d) { return d.zero ? 0 : (d.neg ? -1 : 1); };
  int sa = sign(a), sb = sign(b);
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  // The first digit isn't zero, so the larger exponent means the larger magnitude.
  int mag = CompareBig(a.exactExp, b.exactExp);
  if (mag == 0) {
    // Digits stand after the point, so plain text order is right: 125 comes before 13 as 0.125 is
    // below 0.13.
    int c = a.digits.compare(b.digits);
    mag = c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return sa < 0 ? -mag : mag;
}

}  // namespace

int compareFloats(std::string_view x, std::string_view y) {
  auto ix = ParseInt64(x), iy = ParseInt64(y);
  if (ix && iy) return *ix < *iy ? -1 : (*ix > *iy ? 1 : 0);
  auto fx = ParseDouble(x), fy = ParseDouble(y);
  if (fx && fy) {
    if (*fx < *fy) return -1;
    if (*fx > *fy) return 1;
    if (*fx != *fy) return 1;  // a NaN
    // One double stands for many numbers (2^63 and 2^63+1, 1e-400 and 0):
    // their decimal values decide, so 1 and 1.0 stay equal and a change in
    // the 17th digit is a change.
    if (x == y || !IsValidNumber(x) || !IsValidNumber(y)) return 0;
    return CompareExact(x, y);
  }
  // Here a text did not read as a double; 1e400 and its like still have exact decimal values to
  // compare.
  if (IsValidNumber(x) && IsValidNumber(y)) return CompareExact(x, y);
  Fault("json: corrupted number");
}

namespace {

enum class ArithOp { Add, Sub, Mul, Div };

Result<Json> Arith(const Json& x, const Json& y, ArithOp op) {
  std::string_view a = x.Text(), b = y.Text();
  if (!x.IsFloat() || !y.IsFloat()) return Error::New("json: corrupted number");
  // Division skips the integer path, so 7 / 2 gives 3.5.
  if (op != ArithOp::Div) {
    auto ia = ParseInt64(a), ib = ParseInt64(b);
    if (ia && ib) {
      int64_t r = 0;
      bool overflow = false;
      switch (op) {
        case ArithOp::Add: overflow = __builtin_add_overflow(*ia, *ib, &r); break;
        case ArithOp::Sub: overflow = __builtin_sub_overflow(*ia, *ib, &r); break;
        default: overflow = __builtin_mul_overflow(*ia, *ib, &r); break;
      }
      if (overflow) return Error::New("json: number out of range");
      return Float(r);
    }
  }
  auto fa = ParseDouble(a), fb = ParseDouble(b);
  if (!fa || !fb) {
    // ParseDouble fails on a valid number only when it lies beyond the double range.
    if (IsValidNumber(a) && IsValidNumber(b)) return Error::New("json: number out of range");
    return Error::New("json: corrupted number");
  }
  double r = 0;
  switch (op) {
    case ArithOp::Add: r = *fa + *fb; break;
    case ArithOp::Sub: r = *fa - *fb; break;
    case ArithOp::Mul: r = *fa * *fb; break;
    case ArithOp::Div:
      if (*fb == 0) return Error::New("json: division by zero");
      r = *fa / *fb;
      break;
  }
  // Two finite operands can still leave the range, as 1e308 * 10 does.
  if (std::isnan(r) || std::isinf(r)) return Error::New("json: number out of range");
  return Float(std::string_view(FormatShortestFloat(r)));
}

}  // namespace

Result<Json> Add(const Json& x, const Json& y) { return Arith(x, y, ArithOp::Add); }
Result<Json> Sub(const Json& x, const Json& y) { return Arith(x, y, ArithOp::Sub); }
Result<Json> Multiply(const Json& x, const Json& y) { return Arith(x, y, ArithOp::Mul); }
Result<Json> Divide(const Json& x, const Json& y) { return Arith(x, y, ArithOp::Div); }

}  // namespace tarqo::json
