/*
 * Converts text to numbers, booleans and unquoted strings by the rules of Go's strconv package.
 * Failures of form and of range are told apart by two shared error values, which the number and
 * boolean parsers wrap with the function name and the input, while Unquote returns the syntax
 * error bare. ParseInt handles the sign and leaves the digits to ParseUint, then reports its
 * errors under its own name. The float parser checks the form itself before the C library sees the
 * text.
 */
#include "strconv/strconv.h"

#include <locale.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "utils/ferrors/ferrors.h"
#include "utils/sprintf.h"
#include "utils/utf8.h"

namespace strconv {

using tarqo::Error;
using tarqo::Result;

const Error& ErrSyntax() {
  // Built on first use and not freed, so the reference stays valid until exit and callers can test
  // for this very error with tarqo::Is.
  static const Error* e = new Error(Error::New("invalid syntax"));
  return *e;
}

const Error& ErrRange() {
  static const Error* e = new Error(Error::New("value out of range"));
  return *e;
}

namespace {

// Wraps the cause besides putting its message in the text; ParseInt depends on that to recognise
// what ParseUint reported.
Error NumError(std::string_view fn, std::string_view num, const Error& cause) {
  return Error::Wrap(std::string(fn) + ": parsing " + tarqo::Quote(num) + ": " + cause.Message(), cause);
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Underscores must stand between digits, or between a base prefix and a digit.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    // The prefix counts as a digit, so "0x_1f" passes. "_1" fails at the start mark, "1__0" at the
    // second underscore and "1_" at the final test.
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // A point, sign or exponent letter may not follow an underscore: "1_.5" is refused.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The infinity and not-a-number words.
bool Special(std::string_view s, double* out) {
  std::string_view rest = s;
  double sign = 1;
  bool signed_ = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    sign = rest[0] == '-' ? -1 : 1;
    signed_ = true;
    rest.remove_prefix(1);
  }
  if (EqualFoldASCII(rest, "inf") || EqualFoldASCII(rest, "infinity")) {
    *out = sign * std::numeric_limits<double>::infinity();
    return true;
  }
  // A signed "nan" is not accepted here and then fails the syntax check as well.
  if (!signed_ && EqualFoldASCII(rest, "nan")) {
    *out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  return false;
}

// Checks the form of a decimal or hexadecimal floating-point literal.
bool ValidFloatSyntax(std::string_view s, bool* underscores) {
  // Underscores are only noted here, wherever they stand; ParseFloat has UnderscoreOK judge their
  // places.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  bool hex = false;
  if (i + 1 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool digits = false, dot = false;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c == '_') {
      *underscores = true;
    } else if (c == '.') {
      if (dot) return false;
      dot = true;
    } else if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      digits = true;
    } else {
      break;
    }
  }
  // "5." and ".5" pass, but "." and "0x" have no digit.
  if (!digits) return false;
  // In a hexadecimal mantissa "e" is a digit, so the exponent is marked by "p": "0x1p-2" is 0.25.
  if (i < s.size() && Lower(s[i]) == (hex ? 'p' : 'e')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    bool expDigits = false;
    for (; i < s.size(); i++) {
      if (s[i] == '_') {
        *underscores = true;
      } else if (s[i] >= '0' && s[i] <= '9') {
        expDigits = true;
      } else {
        break;
      }
    }
    if (!expDigits) return false;
  } else if (hex) {
    return false;  // a hexadecimal mantissa needs its binary exponent
  }
  return i == s.size();
}

locale_t CLocale() {
  // Created once and kept. With it the decimal separator is a point, whatever locale the program
  // has set.
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

Result<double> ParseFloat(std::string_view s) {
  constexpr std::string_view fn = "strconv.ParseFloat";
  double v;
  if (Special(s, &v)) return v;
  bool underscores = false;
  // The form is checked first because strtod_l is laxer: it would skip leading spaces and accept a
  // signed "nan".
  if (!ValidFloatSyntax(s, &underscores) || (underscores && !UnderscoreOK(s))) {
    return NumError(fn, s, ErrSyntax());
  }
  std::string clean;
  clean.reserve(s.size());
  for (char c : s) {
    // strtod_l stops at an underscore, so "1_000.5" is passed on as "1000.5".
    if (c != '_') clean.push_back(c);
  }
  errno = 0;
  char* end = nullptr;
  v = strtod_l(clean.c_str(), &end, CLocale());
  if (end != clean.c_str() + clean.size()) return NumError(fn, s, ErrSyntax());
  // Only overflow is an error; an underflow gives the rounded tiny value.
  if (std::isinf(v)) return NumError(fn, s, ErrRange());
  return v;
}

Result<uint64_t> ParseUint(std::string_view s, int base) {
  constexpr std::string_view fn = "strconv.ParseUint";
  if (s.empty()) return NumError(fn, s, ErrSyntax());
  const std::string_view s0 = s;
  // Remembered because base is overwritten below; underscores are allowed only when the caller
  // left the base open.
  const bool base0 = base == 0;
  if (base == 0) {
    base = 10;
    // A prefix needs a digit after it, hence the length of 3: "0x" falls to the octal branch,
    // where "x" is no digit. "017" gives 15, and "0" leaves no digits and gives 0.
    if (s[0] == '0') {
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    // Matches neither shared error, so a bad base can be told from bad input.
    return Error::New(std::string(fn) + ": parsing " + tarqo::Quote(s0) + ": invalid base " + std::to_string(base));
  }
  const uint64_t maxVal = std::numeric_limits<uint64_t>::max();
  // The smallest n for which n * base no longer fits: 1844674407370955162 for base 10.
  const uint64_t cutoff = maxVal / static_cast<uint64_t>(base) + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return NumError(fn, s0, ErrSyntax());
    }
    // Letters count from 10 up to 35, so this one test refuses "9" in base 8 as well as "g" in
    // base 16.
    if (d >= static_cast<unsigned>(base)) return NumError(fn, s0, ErrSyntax());
    if (n >= cutoff) return NumError(fn, s0, ErrRange());
    n *= static_cast<uint64_t>(base);
    uint64_t n1 = n + d;
    // The product fits but adding the digit may wrap: 18446744073709551610 + 6 becomes 0, which is
    // less than n.
    if (n1 < n) return NumError(fn, s0, ErrRange());
    n = n1;
  }
  // Judged on the full text, since an underscore directly after the prefix is valid only if the
  // prefix is seen.
  if (underscores && !UnderscoreOK(s0)) return NumError(fn, s0, ErrSyntax());
  return n;
}

Result<int64_t> ParseInt(std::string_view s, int base) {
  constexpr std::string_view fn = "strconv.ParseInt";
  if (s.empty()) return NumError(fn, s, ErrSyntax());
  const std::string_view s0 = s;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  // A second sign, as in "+-5", or a lone "-" fails inside ParseUint as a syntax error.
  Result<uint64_t> un = ParseUint(s, base);
  if (!un.ok()) {
    // Wrapped again so that the message names ParseInt and shows the input with its sign. An
    // invalid base matches neither test and is passed on as ParseUint wrote it.
    if (tarqo::Is(un.error(), ErrRange())) return NumError(fn, s0, ErrRange());
    if (tarqo::Is(un.error(), ErrSyntax())) return NumError(fn, s0, ErrSyntax());
    return un.error();
  }
  // 2^63 is one more than the largest int64_t, so it is accepted only with a minus sign.
  const uint64_t cutoff = uint64_t{1} << 63;
  if (!neg && *un >= cutoff) return NumError(fn, s0, ErrRange());
  if (neg && *un > cutoff) return NumError(fn, s0, ErrRange());
  // Negates in unsigned arithmetic, where nothing overflows: 5 becomes 2^64 - 5, which converts to
  // -5, and 2^63 stays itself and converts to the smallest int64_t.
  if (neg) return static_cast<int64_t>(~*un + 1);
  return static_cast<int64_t>(*un);
}

namespace {

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

using tarqo::utf8::AppendRune;

// Length of the valid UTF-8 sequence at s[0], or 0.
size_t ValidRuneLen(std::string_view s) {
  auto r = tarqo::utf8::DecodeRune(s);
  // A replacement character that is really in the text takes three bytes; only length 1 marks a
  // broken sequence.
  return r.cp == tarqo::utf8::kRuneError && r.len == 1 ? 0 : r.len;
}

// One character of a quoted literal (Go's UnquoteChar) appended to out.
bool UnquoteChar(std::string_view& s, char quote, std::string& out) {
  // Takes what it reads off the front of s. On false, s and out may be partly changed, and Unquote
  // then discards both.
  if (s.empty()) return false;
  const char c = s[0];
  // An unescaped closing quote inside the literal is an error, not an early end.
  if (c == quote) return false;
  if (static_cast<unsigned char>(c) >= 0x80) {
    size_t n = ValidRuneLen(s);
    if (n == 0) {
      // Replaces one bad byte at a time, so the valid text after it is still read.
      AppendRune(out, 0xFFFD);
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    }
    return true;
  }
  if (c != '\\') {
    out.push_back(c);
    s.remove_prefix(1);
    return true;
  }
  if (s.size() < 2) return false;
  const char e = s[1];
  s.remove_prefix(2);
  switch (e) {
    case 'a': out.push_back('\a'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'v': out.push_back('\v'); return true;
    case '\\': out.push_back('\\'); return true;
    case '\'':
    case '"':
      // Each quote may be escaped only in a literal delimited by it: \' is refused between double
      // quotes.
      if (e != quote) return false;
      out.push_back(e);
      return true;
    case 'x':
    case 'u':
    case 'U': {
      const size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (s.size() < n) return false;
      char32_t v = 0;
      for (size_t j = 0; j < n; j++) {
        int x = Unhex(s[j]);
        if (x < 0) return false;
        // Four bits a digit; the eight digits of \U fill the 32 bits exactly, so nothing is
        // shifted out.
        v = (v << 4) | static_cast<char32_t>(x);
      }
      s.remove_prefix(n);
      if (e == 'x') {
        out.push_back(static_cast<char>(v));  // one byte, UTF-8 or not
        return true;
      }
      // Surrogates and values above the last code point have no UTF-8 form.
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
      AppendRune(out, v);
      return true;
    }
    default:
      // Exactly three octal digits: \101 goes 1, 8, 65 and gives "A", while \400 is 256 and does
      // not fit a byte.
      if (e >= '0' && e <= '7') {
        if (s.size() < 2) return false;
        unsigned v = static_cast<unsigned>(e - '0');
        for (size_t j = 0; j < 2; j++) {
          if (s[j] < '0' || s[j] > '7') return false;
          v = (v << 3) | static_cast<unsigned>(s[j] - '0');
        }
        s.remove_prefix(2);
        if (v > 255) return false;
        out.push_back(static_cast<char>(v));
        return true;
      }
      return false;
  }
}

}  // namespace

Result<std::string> Unquote(std::string_view s) {
  // The minimum of 2 keeps a single quote character from serving as both ends.
  if (s.size() < 2 || s.front() != s.back()) return ErrSyntax();
  const char quote = s.front();
  std::string_view in = s.substr(1, s.size() - 2);
  if (quote == '`') {
    if (in.find('`') != std::string_view::npos) return ErrSyntax();
    std::string out;
    // Escapes mean nothing between backquotes, but carriage returns are dropped.
    for (char c : in) {
      if (c != '\r') out.push_back(c);
    }
    return out;
  }
  if (quote != '"' && quote != '\'') return ErrSyntax();
  std::string out;
  while (!in.empty()) {
    // Refuses a real line break only; the escape \n starts with a backslash and passes.
    if (in[0] == '\n') return ErrSyntax();
    if (!UnquoteChar(in, quote, out)) return ErrSyntax();
    if (quote == '\'' && !in.empty()) return ErrSyntax();  // one character only
  }
  // The loop does not run for '', so the missing character is caught here.
  if (quote == '\'' && out.empty()) return ErrSyntax();
  return out;
}

Result<bool> ParseBool(std::string_view s) {
  // Only these spellings count; "tRUE" or "yes" is a syntax error.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return NumError("strconv.ParseBool", s, ErrSyntax());
}

}  // namespace strconv
