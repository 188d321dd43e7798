#include "utils/types/bytesize.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "utils/sprintf.h"

namespace tarqo::utils::types {

namespace {

bool AllDigits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The power of 1024 a unit stands for, or -1.
int UnitPower(std::string_view unit) {
  std::string u;
  for (char c : unit) u.push_back(Lower(c));
  static constexpr std::string_view kUnits[][5] = {
      {"", "b", "byte", "", ""},
      {"k", "kb", "kilo", "kilobyte", "kilobytes"},
      {"m", "mb", "mega", "megabyte", "megabytes"},
      {"g", "gb", "giga", "gigabyte", "gigabytes"},
      {"t", "tb", "tera", "terabyte", "terabytes"},
      {"p", "pb", "peta", "petabyte", "petabytes"},
      {"e", "eb", "", "", ""},
  };
  for (int p = 0; p < 7; p++) {
    for (int i = 0; i < 5; i++) {
      if ((i == 0 || !kUnits[p][i].empty()) && u == kUnits[p][i]) return p;
    }
  }
  return -1;
}

// n * factor, or false when it does not fit in 64 bits.
bool MulFits(uint64_t n, uint64_t factor, uint64_t* out) {
  if (n != 0 && factor > UINT64_MAX / n) return false;
  *out = n * factor;
  return true;
}

bool ParseDecimal(std::string_view digits, uint64_t* out) {
  uint64_t n = 0;
  for (char c : digits) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return false;
    n = n * 10 + d;
  }
  *out = n;
  return true;
}

Error Invalid(std::string_view s, std::string_view why) { return Errorf("invalid byte size %q: %s", s, why); }

}  // namespace

Result<uint64_t> ParseByteSizeMB(std::string_view s) {
  uint64_t n = 0;
  if (AllDigits(s) && ParseDecimal(s, &n)) {
    uint64_t bytes;
    if (!MulFits(n, uint64_t{1} << 20, &bytes)) return Invalid(s, "value out of range");
    return bytes;
  }
  if (s.empty()) return uint64_t{0};
  size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == 0) return Invalid(s, "invalid syntax");
  const std::string_view digits = s.substr(0, i);
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  const std::string_view unit = s.substr(i);
  if (unit.size() == 2 && unit[0] >= 'A' && unit[0] <= 'Z' && unit[1] == 'b') {
    return Invalid(s, "a capital prefix with a lower-case b counts bits, not bytes");
  }
  const int power = UnitPower(unit);
  if (power < 0) return Invalid(s, "invalid syntax");
  if (!ParseDecimal(digits, &n)) return Invalid(s, "value out of range");
  for (int p = 0; p < power; ++p) {
    if (!MulFits(n, 1024, &n)) return Invalid(s, "value out of range");
  }
  return n;
}

uint64_t MustByteSizeMB(std::string_view s) {
  Result<uint64_t> n = ParseByteSizeMB(s);
  if (!n.ok()) {
    std::fprintf(stderr, "panic: %s\n", n.error().Message().c_str());
    std::abort();
  }
  return *n;
}

}  // namespace tarqo::utils::types
