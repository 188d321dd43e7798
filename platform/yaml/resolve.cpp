#include "yaml/resolve.h"

#include <array>

#include "json/number.h"
#include "strconv/strconv.h"
#include "utils/time.h"
#include "yaml/yaml.h"

namespace yaml::detail {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool At(std::string_view s, size_t i, char c) { return i < s.size() && s[i] == c; }

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool YamlStyleFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  if (i < s.size() && s[i] == '.') {
    i++;
    size_t d = i;
    while (i < s.size() && IsDigit(s[i])) i++;
    if (i == d) return false;
  } else {
    size_t d = i;
    while (i < s.size() && IsDigit(s[i])) i++;
    if (i == d) return false;
    if (i < s.size() && s[i] == '.') {
      i++;
      while (i < s.size() && IsDigit(s[i])) i++;
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    size_t d = i;
    while (i < s.size() && IsDigit(s[i])) i++;
    if (i == d) return false;
  }
  return i == s.size();
}

// Dates and times in the forms YAML 1.1 timestamps take.
bool IsTimestamp(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsDigit(s[i])) i++;
  if (i != 4 || i == s.size() || s[i] != '-') return false;
  static constexpr std::array<std::string_view, 4> kForms = {
      "2006-1-2T15:4:5.999999999Z07:00",
      "2006-1-2t15:4:5.999999999Z07:00",
      "2006-1-2 15:4:5.999999999",
      "2006-1-2",
  };
  for (std::string_view form : kForms) {
    if (tarqo::Time::Parse(form, s).ok()) return true;
  }
  return false;
}

Resolved Make(ScalarKind k) {
  Resolved r;
  r.kind = k;
  return r;
}

Resolved Float(std::string_view original, double v) {
  Resolved r = Make(ScalarKind::Float);
  if (tarqo::json::IsValidNumber(original)) {
    r.number = std::string(original);
  } else {
    r.number = tarqo::json::FormatJSONFloat(v);  // empty for infinities and NaN
  }
  return r;
}

bool OneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s == w) return true;
  }
  return false;
}

// The word in one of its three spellings: "null", "Null" or "NULL"; w is
// lower case and starts with a letter.
bool IsWord(std::string_view s, std::string_view w) {
  if (s.size() != w.size()) return false;
  if ((s[0] | 0x20) != w[0]) return false;
  const bool upper = s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z';
  if (upper && s[0] != w[0] - 32) return false;
  for (size_t i = 1; i < s.size(); i++) {
    if (s[i] != (upper ? static_cast<char>(w[i] - 32) : w[i])) return false;
  }
  return true;
}

}  // namespace

Resolved ResolvePlain(std::string_view in) {
  if (in.empty()) return Make(ScalarKind::Null);
  // Only these first characters begin a scalar that is not a text.
  if (std::string_view("~nNyYtToOfF.+-0123456789").find(in[0]) == std::string_view::npos) {
    return Make(ScalarKind::String);
  }
  // The words have at most five characters.
  if (in.size() <= 5) {
    if (in == "~" || IsWord(in, "null")) return Make(ScalarKind::Null);
    // The one-letter forms y and n are texts, as most readers take them (Go's
    // yaml.v2 is the exception): a key "n" is written plain and reads back.
    if (IsWord(in, "yes") || IsWord(in, "true") || IsWord(in, "on")) {
      Resolved r = Make(ScalarKind::Bool);
      r.boolValue = true;
      return r;
    }
    if (IsWord(in, "no") || IsWord(in, "false") || IsWord(in, "off")) return Make(ScalarKind::Bool);
    if ((in[0] == '.' || in[0] == '+' || in[0] == '-') &&
        OneOf(in, {".nan", ".NaN", ".NAN", ".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf",
                   "-.INF"})) {
      return Make(ScalarKind::Float);  // no JSON form
    }
  }
  const char c = in[0];
  if (c == '.') {
    if (auto f = strconv::ParseFloat(in); f.ok()) return Float(in, *f);
    return Make(ScalarKind::String);
  }
  if (!IsDigit(c) && c != '+' && c != '-') return Make(ScalarKind::String);
  // Decimal integers as JSON writes them, the common case, keep their text.
  {
    size_t i = c == '-' ? 1 : 0;
    const size_t digits = in.size() - i;
    if (digits > 0 && digits <= 18 && (in[i] != '0' || digits == 1)) {
      size_t j = i;
      while (j < in.size() && IsDigit(in[j])) j++;
      if (j == in.size()) {
        Resolved r = Make(ScalarKind::Int);
        r.number = std::string(in);
        return r;
      }
    }
  }
  if (IsTimestamp(in)) return Make(ScalarKind::Timestamp);
  // Numbers are made of digits, signs, points, '_', exponents and base
  // prefixes with hexadecimal digits: any other character makes a text
  // ("500m", "256Mi", "8080/TCP") without trying the number readers.
  for (char ch : in) {
    if (IsDigit(ch) || ch == '_' || ch == '.' || ch == '+' || ch == '-') continue;
    const char l = static_cast<char>(ch | 0x20);
    if ((l >= 'a' && l <= 'f') || l == 'x' || l == 'o') continue;
    return Make(ScalarKind::String);
  }
  std::string plain;
  plain.reserve(in.size());
  for (char ch : in) {
    if (ch != '_') plain.push_back(ch);
  }
  const bool keep = tarqo::json::IsValidNumber(in);
  // No integer has a point: skip the two failing integer reads for floats.
  const bool mayBeInt = plain.find('.') == std::string::npos;
  if (!mayBeInt) {
    if (YamlStyleFloat(plain)) {
      if (auto f = strconv::ParseFloat(plain); f.ok()) return Float(in, *f);
    }
    return Make(ScalarKind::String);
  }
  if (auto n = strconv::ParseInt(plain, 0); n.ok()) {
    Resolved r = Make(ScalarKind::Int);
    r.number = keep ? std::string(in) : std::to_string(*n);
    return r;
  }
  if (auto n = strconv::ParseUint(plain, 0); n.ok()) {
    Resolved r = Make(ScalarKind::Int);
    r.number = keep ? std::string(in) : std::to_string(*n);
    return r;
  }
  if (YamlStyleFloat(plain)) {
    if (auto f = strconv::ParseFloat(plain); f.ok()) return Float(in, *f);
  }
  return Make(ScalarKind::String);
}

// ^[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\.[0-9_]*)?$
bool IsBase60Float(std::string_view s) {
  if (s.empty() || s.find(':') == std::string_view::npos) return false;
  size_t i = 0;
  if (s[i] == '+' || s[i] == '-') i++;
  if (i >= s.size() || !IsDigit(s[i])) return false;
  i++;
  while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) i++;
  int groups = 0;
  while (i < s.size() && s[i] == ':') {
    i++;
    // [0-5]?[0-9]: one or two digits, a two-digit group starting with 0-5.
    if (i + 1 < s.size() && s[i] >= '0' && s[i] <= '5' && IsDigit(s[i + 1])) {
      i += 2;
    } else if (i < s.size() && IsDigit(s[i])) {
      i++;
    } else {
      return false;
    }
    groups++;
  }
  if (groups == 0) return false;
  if (i < s.size() && s[i] == '.') {
    i++;
    while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) i++;
  }
  return i == s.size();
}

namespace {

size_t Digits(std::string_view s, size_t i, bool underscores) {
  while (i < s.size() && (IsDigit(s[i]) || (underscores && s[i] == '_'))) i++;
  return i;
}

// The dates and times of YAML 1.1 by their form alone: a reader that finds
// 2001-02-30 refuses the whole document.
// ^\d{4}-\d\d-\d\d$ or
// ^\d{4}-\d\d?-\d\d?([Tt]|[ \t]+)\d\d?:\d\d:\d\d(\.\d*)?([ \t]*(Z|[-+]\d\d?(:\d\d)?))?$
bool TimestampForm(std::string_view s) {
  auto digits = [&](size_t& i, size_t min, size_t max) {
    size_t end = i;
    while (end < s.size() && end - i < max && IsDigit(s[end])) end++;
    if (end - i < min) return false;
    i = end;
    return true;
  };
  size_t i = 0;
  if (!digits(i, 4, 4) || !At(s, i++, '-') || !digits(i, 1, 2) || !At(s, i++, '-') || !digits(i, 1, 2)) return false;
  if (i == s.size()) return i == 10;
  if (s[i] == 'T' || s[i] == 't') {
    i++;
  } else {
    const size_t blanks = i;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
    if (i == blanks) return false;
  }
  if (!digits(i, 1, 2) || !At(s, i++, ':') || !digits(i, 2, 2) || !At(s, i++, ':') || !digits(i, 2, 2)) return false;
  if (At(s, i, '.')) i = Digits(s, i + 1, false);
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
  if (At(s, i, 'Z')) return i + 1 == s.size();
  if (At(s, i, '+') || At(s, i, '-')) {
    i++;
    if (!digits(i, 1, 2)) return false;
    if (At(s, i, ':')) {
      i++;
      if (!digits(i, 2, 2)) return false;
    }
  }
  return i == s.size();
}

// Numbers by their form alone, whatever their size, in the spellings of
// YAML 1.1 and 1.2 readers: integers in bases 2, 8, 10 and 16 with "_"
// between digits, and decimals with "_", a point and an exponent.
bool NumberForm(std::string_view s) {
  size_t i = At(s, 0, '+') || At(s, 0, '-') ? 1 : 0;
  if (At(s, i, '0') && i + 2 < s.size()) {
    const char base = s[i + 1];
    std::string_view allowed = base == 'x' ? "0123456789abcdefABCDEF_" : base == 'o' ? "01234567_" : base == 'b' ? "01_" : "";
    if (!allowed.empty()) return s.substr(i + 2).find_first_not_of(allowed) == std::string_view::npos;
  }
  const size_t start = i;
  bool whole = false;
  if (i < s.size() && IsDigit(s[i])) {
    i = Digits(s, i, true);
    whole = true;
  }
  if (At(s, i, '.')) {
    i++;
    if (!whole && !(i < s.size() && IsDigit(s[i]))) return false;
    i = Digits(s, i, true);
  } else if (!whole) {
    return false;
  }
  if (i > start && (At(s, i, 'e') || At(s, i, 'E'))) {
    i++;
    if (At(s, i, '+') || At(s, i, '-')) i++;
    const size_t exp = i;
    i = Digits(s, i, false);
    if (i == exp) return false;
  }
  return i == s.size();
}

}  // namespace

bool ReadAsTextEverywhere(std::string_view s) {
  // Without the characters of numbers and dates nothing below can match.
  if (s.empty() || s.find_first_of("0123456789") == std::string_view::npos) return s != "<<" && s != "=";
  return !IsBase60Float(s) && !TimestampForm(s) && !NumberForm(s);
}

}  // namespace yaml::detail

namespace yaml {

bool ResolvesToText(std::string_view plain) {
  return detail::ResolvePlain(plain).kind == detail::ScalarKind::String && detail::ReadAsTextEverywhere(plain);
}

}  // namespace yaml
