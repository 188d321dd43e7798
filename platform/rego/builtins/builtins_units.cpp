// units.parse and units.parse_bytes: amounts with SI and binary suffixes.
#include <gmp.h>

#include <cctype>
#include <cstring>

#include "rego/builtins/builtin_helpers.h"
#include "rego/builtins/builtins.h"

namespace rego {
namespace {

using namespace bi;
using tarqo::Error;

// Owns one GMP rational, so that the many early returns in the built-ins free it. Copying is
// disabled because two copies would clear the same storage.
struct Q {
  mpq_t v;
  Q() { mpq_init(v); }
  ~Q() { mpq_clear(v); }
  Q(const Q&) = delete;
  Q& operator=(const Q&) = delete;
};

// Splits "<amount><unit>": the amount is the leading run of digits, dots and
// signs, with an 'e' or 'E' taken only when a digit or sign follows it.
void SplitAmount(const std::string& s, std::string* amount, std::string* unit) {
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '+' || c == '-') {
      i++;
      continue;
    }
    // Tells an exponent from the exa suffix: "1e3k" splits into "1e3" and "k", while "1Ei" splits
    // into "1" and "Ei". Nothing is validated here, so "1-2" comes out as an amount and
    // ParseAmount refuses it.
    if ((c == 'e' || c == 'E') && i + 1 < s.size() &&
        (std::isdigit(static_cast<unsigned char>(s[i + 1])) || s[i + 1] == '+' || s[i + 1] == '-')) {
      i++;
      continue;
    }
    break;
  }
  *amount = s.substr(0, i);
  *unit = s.substr(i);
}

// A long exponent is kept apart from bad syntax so that the callers can give it its own message.
enum class Amount { Ok, Invalid, ExponentTooLarge };

// A decimal floating-point literal as an exact rational:
// [+-] (digits [. [digits]] | . digits) [(e|E) [+-] digits]. As the
// reference, an exponent written with more than six digits is refused,
// which bounds the work.
Amount ParseAmount(const std::string& s, mpq_t out) {
  // The digits on both sides of the point are gathered into one integer and the point is made up
  // for in the power of ten. For "1.25e1" that is 125 with two fraction digits and exponent 1, so
  // scale is -1 and the value 125/10 = 25/2.
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  std::string digits;
  int64_t fracDigits = 0;
  size_t intStart = i;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) digits += s[i++];
  // At least one digit is required on one side of the point, so "5." and ".5" pass while "." and
  // "+" do not.
  bool any = i > intStart;
  if (i < s.size() && s[i] == '.') {
    i++;
    size_t f0 = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) digits += s[i++];
    fracDigits = static_cast<int64_t>(i - f0);
    any = any || fracDigits > 0;
  }
  if (!any) return Amount::Invalid;
  int64_t exp = 0;
  bool expTooLarge = false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    size_t e0 = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      // Only the first six digits are accumulated, so exp stays below 1000000 however long the
      // text is. The rest are just counted for the test after the loop.
      if (i - e0 < 6) exp = exp * 10 + (s[i] - '0');
      i++;
    }
    if (i == e0) return Amount::Invalid;
    expTooLarge = i - e0 > 6;
    if (eneg) exp = -exp;
  }
  // Tested before the exponent's length, so a text with leftover characters is Invalid even if its
  // exponent is also too long. out is written only on the way to Ok.
  if (i != s.size()) return Amount::Invalid;
  if (expTooLarge) return Amount::ExponentTooLarge;
  int64_t scale = exp - fracDigits;
  mpz_t n, p;
  mpz_inits(n, p, nullptr);
  mpz_set_str(n, digits.c_str(), 10);
  if (neg) mpz_neg(n, n);
  mpz_ui_pow_ui(p, 10, static_cast<unsigned long>(scale < 0 ? -scale : scale));
  if (scale >= 0) {
    mpz_mul(n, n, p);
    mpq_set_z(out, n);
  } else {
    mpq_set_num(out, n);
    mpq_set_den(out, p);
    // GMP's rational arithmetic needs lowest terms and a positive denominator. UnitsParse also
    // relies on it when it recognises whole numbers by a denominator of 1.
    mpq_canonicalize(out);
  }
  mpz_clears(n, p, nullptr);
  return Amount::Ok;
}

// Rounds q to a binary float with a 64-bit mantissa, nearest even (Go's
// big.Float default precision).
void RoundTo64Bits(mpq_t q) {
  // Zero has no leading bit to bring to position 64, so the loop below would not end for it.
  if (mpq_sgn(q) == 0) return;
  bool neg = mpq_sgn(q) < 0;
  mpz_t n, d, nn, dd, m, r;
  mpz_inits(n, d, nn, dd, m, r, nullptr);
  mpz_abs(n, mpq_numref(q));
  mpz_set(d, mpq_denref(q));
  // The power of two that should make the quotient n * 2^k / d 64 bits long. Going by bit lengths
  // alone, the quotient comes out with 64 or 65 bits, and the loop corrects k: for 1/1, k starts
  // at 64, gives 65 bits and drops to 63.
  long k = 64 - (static_cast<long>(mpz_sizeinbase(n, 2)) - static_cast<long>(mpz_sizeinbase(d, 2)));
  for (;;) {
    if (k >= 0) {
      mpz_mul_2exp(nn, n, static_cast<unsigned long>(k));
      mpz_set(dd, d);
    } else {
      // A negative k scales the denominator up instead of the numerator down, so no bits are lost
      // before the division.
      mpz_set(nn, n);
      mpz_mul_2exp(dd, d, static_cast<unsigned long>(-k));
    }
    mpz_tdiv_qr(m, r, nn, dd);
    size_t bits = mpz_sizeinbase(m, 2);
    if (bits > 64) k--;
    else if (bits < 64) k++;
    else break;
  }
  // Twice the remainder against the divisor tells whether the dropped part is below, at or above
  // one half. At exactly one half m goes up only when it is odd.
  mpz_mul_2exp(r, r, 1);
  int c = mpz_cmp(r, dd);
  // If this carries m to 2^64 the value is a power of two, which still fits a 64-bit mantissa, so
  // no second rounding is needed.
  if (c > 0 || (c == 0 && mpz_odd_p(m))) mpz_add_ui(m, m, 1);
  if (neg) mpz_neg(m, m);
  mpq_set_z(q, m);
  // Undoes the scaling by k, leaving q as the rounded value itself.
  if (k >= 0) mpq_div_2exp(q, q, static_cast<unsigned long>(k));
  else mpq_mul_2exp(q, q, static_cast<unsigned long>(-k));
  mpz_clears(n, d, nn, dd, m, r, nullptr);
}

std::string ZText(const mpz_t z) {
  // Room for a sign and the closing NUL besides the digits. mpz_sizeinbase may be one too high in
  // base 10, so the string is cut to its real length afterwards.
  std::string out(mpz_sizeinbase(z, 10) + 2, '\0');
  mpz_get_str(out.data(), 10, z);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Multiplier of a unit: 10^dec or 2^bin (milli: 10^-3).
struct Unit {
  const char* name;
  int dec;
  int bin;
};

void SetFactor(const Unit& u, mpq_t f) {
  // Units with both exponents zero, such as the empty suffix, keep this factor of 1.
  mpq_set_ui(f, 1, 1);
  if (u.bin) {
    mpq_mul_2exp(f, f, static_cast<unsigned long>(u.bin));
  } else if (u.dec) {
    mpz_t p;
    mpz_init(p);
    mpz_ui_pow_ui(p, 10, static_cast<unsigned long>(u.dec < 0 ? -u.dec : u.dec));
    // For a negative exponent the numerator stays 1 and the power becomes the denominator: milli
    // is 1/1000, already in lowest terms.
    if (u.dec > 0) mpq_set_z(f, p);
    else mpq_set_den(f, p);
    mpz_clear(p);
  }
}

// Drops double quotes wherever they stand, not only a pair around the text, so "\"10\"k" is read
// as 10k.
std::string WithoutQuotes(const std::string& s) {
  std::string r;
  for (char c : s)
    if (c != '"') r += c;
  return r;
}

// Computes with exact rationals from start to finish, rounding only when a fraction has to be
// written out in decimals.
Error UnitsParse(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  std::string s = a[0].Str();
  if (s.find(' ') != std::string::npos) return BuiltinError("units.parse: spaces not allowed in resource strings");
  s = WithoutQuotes(s);
  std::string amount, unit;
  SplitAmount(s, &amount, &unit);
  if (amount.empty()) return BuiltinError("units.parse: no amount provided");
  // The first letter tells milli from mega; the rest is read in any case.
  for (size_t i = 1; i < unit.size(); i++) unit[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(unit[i])));
  // Lowercase and uppercase first letters are listed separately because only "m" and "M" differ,
  // 10^-3 against 10^6. "mi" and "Mi" are both 2^20. With the tail lowered above, "KI" matches
  // "Ki".
  static const Unit units[] = {
      {"", 0, 0},    {"m", -3, 0},  {"k", 3, 0},   {"K", 3, 0},   {"ki", 0, 10}, {"Ki", 0, 10},
      {"M", 6, 0},   {"mi", 0, 20}, {"Mi", 0, 20}, {"g", 9, 0},   {"G", 9, 0},   {"gi", 0, 30},
      {"Gi", 0, 30}, {"t", 12, 0},  {"T", 12, 0},  {"ti", 0, 40}, {"Ti", 0, 40}, {"p", 15, 0},
      {"P", 15, 0},  {"pi", 0, 50}, {"Pi", 0, 50}, {"e", 18, 0},  {"E", 18, 0},  {"ei", 0, 60},
      {"Ei", 0, 60}};
  const Unit* u = nullptr;
  for (const auto& x : units)
    if (unit == x.name) u = &x;
  if (!u) return BuiltinError("units.parse: unit " + unit + " not recognized");
  Q q, f;
  switch (ParseAmount(amount, q.v)) {
    case Amount::Ok: break;
    case Amount::Invalid: return BuiltinError("units.parse: could not parse amount to a number");
    case Amount::ExponentTooLarge: return BuiltinError("units.parse: exponent too large");
  }
  SetFactor(*u, f.v);
  mpq_mul(q.v, q.v, f.v);
  // Whole results are written without a point: "1.5k" becomes 3/2 * 1000 and comes out as 1500.
  if (mpz_cmp_ui(mpq_denref(q.v), 1) == 0) {
    *out = Value::Number(ZText(mpq_numref(q.v)));
    return {};
  }
  // Ten decimals, rounded half away from zero.
  mpz_t n, p, r;
  mpz_inits(n, p, r, nullptr);
  mpz_ui_pow_ui(p, 10, 10);
  mpz_mul(n, mpq_numref(q.v), p);
  // Rounding is done on the magnitude and the sign put back in the text, which makes halves move
  // away from zero on both sides.
  bool neg = mpz_sgn(n) < 0;
  mpz_abs(n, n);
  mpz_tdiv_qr(n, r, n, mpq_denref(q.v));
  mpz_mul_2exp(r, r, 1);
  if (mpz_cmp(r, mpq_denref(q.v)) >= 0) mpz_add_ui(n, n, 1);
  std::string digits = ZText(n);
  // At least eleven digits are needed to leave one before the point. "100m" is 1/10, which scales
  // to 1000000000; padded to 01000000000 it is written as 0.1000000000.
  if (digits.size() < 11) digits.insert(0, 11 - digits.size(), '0');
  std::string text = (neg ? "-" : "") + digits.substr(0, digits.size() - 10) + "." + digits.substr(digits.size() - 10);
  mpz_clears(n, p, r, nullptr);
  *out = Value::Number(text);
  return {};
}

Error UnitsParseBytes(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  std::string s = a[0].Str();
  if (s.find(' ') != std::string::npos)
    return BuiltinError("units.parse_bytes: spaces not allowed in resource strings");
  s = WithoutQuotes(s);
  // Lowering the whole text means "m" is mega here, unlike in units.parse, and that an exponent's
  // "E" arrives as "e".
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string amount, unit;
  SplitAmount(s, &amount, &unit);
  if (amount.empty()) return BuiltinError("units.parse_bytes: no byte amount provided");
  static const Unit units[] = {
      {"", 0, 0},      {"kb", 3, 0},   {"k", 3, 0},    {"kib", 0, 10}, {"ki", 0, 10}, {"mb", 6, 0},
      {"m", 6, 0},     {"mib", 0, 20}, {"mi", 0, 20},  {"gb", 9, 0},   {"g", 9, 0},   {"gib", 0, 30},
      {"gi", 0, 30},   {"tb", 12, 0},  {"t", 12, 0},   {"tib", 0, 40}, {"ti", 0, 40}, {"pb", 15, 0},
      {"p", 15, 0},    {"pib", 0, 50}, {"pi", 0, 50},  {"eb", 18, 0},  {"e", 18, 0},  {"eib", 0, 60},
      {"ei", 0, 60}};
  const Unit* u = nullptr;
  for (const auto& x : units)
    if (unit == x.name) u = &x;
  if (!u) return BuiltinError("units.parse_bytes: byte unit " + unit + " not recognized");
  Q q, f;
  switch (ParseAmount(amount, q.v)) {
    case Amount::Ok: break;
    case Amount::Invalid: return BuiltinError("units.parse_bytes: could not parse byte amount to a number");
    case Amount::ExponentTooLarge: return BuiltinError("units.parse_bytes: exponent too large");
  }
  // As a 64-bit-precision float: the amount rounded, the product rounded,
  // then truncated to an integer.
  RoundTo64Bits(q.v);
  SetFactor(*u, f.v);
  mpq_mul(q.v, q.v, f.v);
  RoundTo64Bits(q.v);
  mpz_t z;
  mpz_init(z);
  // Drops the fraction toward zero, so "1.5" gives 1 and "-1.5" gives -1.
  mpz_tdiv_q(z, mpq_numref(q.v), mpq_denref(q.v));
  *out = Value::Number(ZText(z));
  mpz_clear(z);
  return {};
}

}  // namespace

void RegisterUnitsBuiltins(BuiltinRegistry& r) {
  using namespace types;
  Add(r, "units.parse", Fn({S()}, N()), UnitsParse);
  Add(r, "units.parse_bytes", Fn({S()}, N()), UnitsParseBytes);
}

}  // namespace rego
