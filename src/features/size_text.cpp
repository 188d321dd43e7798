/*
 * Parses a size setting along two routes. Digits alone count mebibytes, so "10" gives 10485760;
 * other non-empty texts go through the unit names, where "10b" is 10 bytes and "5 kb" is 5120, and
 * where results beyond 64 bits are errors.
 */
#include "features/size_text.h"

#include <string>

#include "utils/sprintf.h"

namespace tarqo::features {

Result<uint64_t> ParseByteSizeMB(std::string_view s) {
  if (!s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos) {
    uint64_t n = 0;
    for (char c : s) n = n * 10 + static_cast<uint64_t>(c - '0');
    return n << 20;  // wraps from 2^44 on, as the setting always has
  }
  if (s.empty()) return uint64_t{0};
  size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  // The text must start with a digit: signs and leading blanks fail here, and "1.5MB" fails later
  // because its unit is ".5MB".
  if (i == 0) return Errorf("invalid byte size %q: invalid syntax", s);
  const std::string_view digits = s.substr(0, i);
  size_t j = i;
  while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
  const std::string_view unit = s.substr(j);
  // Tested before lowercasing, since "Mb" and "MB" are the same text afterwards.
  if (unit.size() == 2 && unit[0] >= 'A' && unit[0] <= 'Z' && unit[1] == 'b') {
    return Errorf("invalid byte size %q: bits are not bytes", s);
  }
  std::string u(unit);
  for (char& c : u) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  int power;
  if (u.empty() || u == "b" || u == "byte") power = 0;
  else if (u == "k" || u == "kb" || u == "kilo" || u == "kilobyte" || u == "kilobytes") power = 1;
  else if (u == "m" || u == "mb" || u == "mega" || u == "megabyte" || u == "megabytes") power = 2;
  else if (u == "g" || u == "gb" || u == "giga" || u == "gigabyte" || u == "gigabytes") power = 3;
  else if (u == "t" || u == "tb" || u == "tera" || u == "terabyte" || u == "terabytes") power = 4;
  else if (u == "p" || u == "pb" || u == "peta" || u == "petabyte" || u == "petabytes") power = 5;
  else if (u == "e" || u == "eb") power = 6;
  else return Errorf("invalid byte size %q: invalid syntax", s);
  // `n` fits 64 bits before each step, so a product with 10 or 1024 fits 128 bits and the check
  // after it sees the true value.
  unsigned __int128 n = 0;
  for (char c : digits) {
    n = n * 10 + static_cast<unsigned>(c - '0');
    if (n > UINT64_MAX) return Errorf("invalid byte size %q: value out of range", s);
  }
  for (int p = 0; p < power; ++p) {
    n *= 1024;
    if (n > UINT64_MAX) return Errorf("invalid byte size %q: value out of range", s);
  }
  return static_cast<uint64_t>(n);
}

}  // namespace tarqo::features
