/*
 * Turns flag text into a bool, a signed 64-bit integer or a double, with an empty optional for
 * text outside the accepted forms. The bool and integer readers work alone. The float reader
 * matches the special words first, then lets a grammar check decide what reaches strtod, which
 * does the conversion.
 */
#include "features/text_forms.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

namespace tarqo::features {

std::optional<bool> ParseBoolText(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

std::optional<int64_t> ParseIntText(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  // The negative side reaches one further, since the magnitude 2^63 is valid only with a minus
  // sign.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so n never passes limit. With the positive limit and n at
    // 922337203685477580, a next digit of 7 passes and 8 is refused.
    if (n > (limit - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  // Negating while unsigned lets the magnitude 2^63 become the minimum int64_t without signed
  // overflow.
  return neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Go's float grammar with underscores left out: [sign] (digits [. digits] | . digits) [e [sign] digits],
// or [sign] 0x hexdigits [. hexdigits] p [sign] digits.
bool WellFormed(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Needs a character after the "x"; a bare "0x" is read as decimal and fails at the "x".
  const bool hex = s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X');
  if (hex) i += 2;
  auto isDigit = [&](char c) { return hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : (c >= '0' && c <= '9'); };
  size_t digits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  const char e = hex ? 'p' : 'e';
  if (i < s.size() && std::tolower(static_cast<unsigned char>(s[i])) == e) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++expDigits;
    if (expDigits == 0) return false;
  } else if (hex) {
    return false;  // a hexadecimal mantissa needs its "p" exponent
  }
  return i == s.size();
}

}  // namespace

std::optional<double> ParseFloatText(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (EqualFold(body, "inf") || EqualFold(body, "infinity")) return neg ? -HUGE_VAL : HUGE_VAL;
  // Equal sizes mean no sign was stripped, so "+nan" falls through and is refused.
  if (EqualFold(body, "nan") && body.size() == s.size()) return std::nan("");
  // Must precede strtod, which would also take leading spaces or a hexadecimal number lacking its
  // exponent.
  if (!WellFormed(s)) return std::nullopt;
  // strtod needs a terminated string, which a string_view doesn't promise.
  const std::string text(s);
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  // ERANGE can also signal underflow, so only infinite results are refused; "1e999" fails while
  // "1e-999" gives a value at or near zero.
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  return v;
}

}  // namespace tarqo::features
