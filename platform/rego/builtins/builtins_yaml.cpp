// yaml.marshal, yaml.unmarshal and yaml.is_valid.
//
// Reading resolves plain scalars the way the reference's YAML reader does
// before it turns the document into JSON (YAML 1.1 integers with 0x, 0o, 0b
// and leading-zero octal, underscores; floats; only true/false as booleans;
// merge keys), on the system's one YAML reader. Writing produces the reference's block style:
// keys in natural order, sequences indented under their key, texts plain
// when that reads back as the same text, else quoted, literal blocks for
// texts with line breaks.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <sstream>
#include <vector>

#include "rego/builtins/builtin_helpers.h"
#include "rego/builtins/builtins.h"
#include "rego/builtins/crypto_util.h"
#include "rego/value/stack.h"
#include "rego/value/value_json.h"
#include "rego/value/value_yaml.h"
#include "utils/sprintf.h"
#include "utils/time.h"

namespace rego {
namespace {

using namespace bi;
using tarqo::Error;

using namespace yamlnum;

// --- reading --------------------------------------------------------------

Error Unmarshal(std::string_view text, Value* out) {
  auto v = ReadYAMLValue(text, YAMLRules::Reference);
  if (!v.ok()) return BuiltinError(v.error().Message());
  *out = std::move(*v);
  return {};
}

Error YAMLUnmarshal(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  Value v;
  REGO_BI_TRY(Unmarshal(a[0].Str(), &v));
  *out = v;
  return {};
}

// Bad input is an answer here, not a failure: a non-string argument and a text that does not parse
// both give false.
Error YAMLIsValid(BuiltinContext&, Args a, Out out) {
  if (!a[0].Is(Kind::String)) {
    *out = Value::Bool(false);
    return {};
  }
  Value v;
  *out = Value::Bool(!Unmarshal(a[0].Str(), &v));
  return {};
}

// --- writing --------------------------------------------------------------

bool IsOldBool(std::string_view s) {
  static const char* xs[] = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON",
                             "n", "N", "no", "No", "NO", "off", "Off", "OFF"};
  for (const char* x : xs)
    if (s == x) return true;
  return false;
}

// ^[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\.[0-9_]*)?$
bool IsBase60Float(std::string_view s) {
  // Matches base 60 numbers such as 1:30 or 12:30:45.5, which YAML 1.1 readers take as numbers, so
  // StringScalar quotes them.
  if (s.empty() || s.find(':') == std::string_view::npos) return false;
  size_t i = 0;
  if (s[i] == '+' || s[i] == '-') i++;
  if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '_')) i++;
  int groups = 0;
  while (i < s.size() && s[i] == ':') {
    i++;
    // A group takes at most two digits, and the first of two must be 0 to 5: 1:59 matches, 1:60
    // fails here, and 1:234 stops before the 4 and fails the length check at the end.
    size_t st = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) && i - st < 2) i++;
    size_t n = i - st;
    if (n == 0 || (n == 2 && s[st] > '5')) return false;
    groups++;
  }
  if (groups == 0) return false;
  if (i < s.size() && s[i] == '.') {
    i++;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '_')) i++;
  }
  return i == s.size();
}

// A date needs exactly four leading digits and then a hyphen, so ordinary numbers are turned away
// before a layout is tried.
bool IsTimestamp(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) i++;
  if (i != 4 || i == s.size() || s[i] != '-') return false;
  static const char* layouts[] = {"2006-1-2T15:4:5.999999999Z07:00", "2006-1-2t15:4:5.999999999Z07:00",
                                  "2006-1-2 15:4:5.999999999", "2006-1-2"};
  for (const char* l : layouts)
    if (tarqo::Time::Parse(l, s).ok()) return true;
  return false;
}

// True when a plain scalar of this text reads back as something other than
// the text itself.
bool ResolvesToNonString(std::string_view s) {
  // An empty plain scalar reads back as null, as ~ does, so it counts as a non-string.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return true;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") return true;
  static const char* specials[] = {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf",
                                   "-.Inf", "-.INF", ".nan", ".NaN", ".NAN"};
  for (const char* x : specials)
    if (s == x) return true;
  char c = s[0];
  double f;
  // After a leading dot only a decimal float such as .5 counts; the character filter leaves .5_0 a
  // string.
  if (c == '.') return ParseGoFloat(s, &f) && s.find_first_not_of("0123456789.eE+-") == std::string_view::npos;
  if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-')) return false;
  if (IsTimestamp(s)) return true;
  // YAML 1.1 numbers may contain underscores, so 1_000 is tested as 1000. The timestamp test above
  // needs the untouched text.
  std::string plain;
  for (char ch : s)
    if (ch != '_') plain += ch;
  int64_t i;
  bool overflow;
  uint64_t u;
  // Only success matters, not the parsed value. The unsigned parse catches integers above the
  // int64 range, such as 18446744073709551615.
  if (ParseGoInt(plain, &i, &overflow) || ParseGoUint(plain, &u)) return true;
  return YAMLStyleFloat(plain) && ParseGoFloat(plain, &f);
}

// Knows CR, LF, U+0085, U+2028 and U+2029. `i` must lie inside the text; the size checks keep a
// sequence cut off at the end from being read past it.
bool IsBreakAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == '\r' || c == '\n') return true;
  if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return true;
  if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9))
    return true;
  return false;
}
// The end of the text counts as blank, so a final colon is treated like one followed by a space.
bool IsBlankZ(std::string_view s, size_t i) {
  if (i >= s.size()) return true;
  return s[i] == ' ' || s[i] == '\t' || s[i] == '\0' || IsBreakAt(s, i);
}
// Looks at the lead byte and up to two more, taking 0 past the end. Tab, U+FEFF, surrogates,
// U+FFFE and U+FFFF fail, and so do four-byte sequences, so an emoji ends up escaped in double
// quotes.
bool IsPrintable(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
  unsigned char c = b(i);
  return c == 0x0A || (c >= 0x20 && c <= 0x7E) || (c == 0xC2 && b(i + 1) >= 0xA0) || (c > 0xC2 && c < 0xED) ||
         (c == 0xED && b(i + 1) < 0xA0) || c == 0xEE ||
         (c == 0xEF && !(b(i + 1) == 0xBB && b(i + 2) == 0xBF) &&
          !(b(i + 1) == 0xBF && (b(i + 2) == 0xBE || b(i + 2) == 0xBF)));
}
// UTF-8 length from the lead byte. A stray continuation byte counts as 1, so loops stepping by
// this width still advance on broken text.
size_t Width(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  return (c & 0x80) == 0 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
}

// The defaults are the answer for the empty text. StringScalar picks a style from blockPlain,
// single and block.
struct ScalarAnalysis {
  bool multiline = false, flowPlain = false, blockPlain = true, single = true, block = false;
};

ScalarAnalysis Analyze(std::string_view v) {
  ScalarAnalysis r;
  if (v.empty()) return r;
  bool blockInd = false, flowInd = false, lineBreaks = false, special = false, tabs = false;
  bool leadingSpace = false, leadingBreak = false, trailingSpace = false, trailingBreak = false;
  bool breakSpace = false, spaceBreak = false, prevSpace = false, prevBreak = false;
  if (v.substr(0, 3) == "---" || v.substr(0, 3) == "...") blockInd = flowInd = true;
  bool precededByWS = true;
  bool followedByWS = IsBlankZ(v, Width(v, 0));
  for (size_t i = 0; i < v.size();) {
    char c = v[i];
    if (i == 0) {
      // strchr also finds the terminating NUL, so the extra test on `c` keeps a zero byte from
      // counting as an indicator.
      if (std::strchr("#,[]{}&*!|>'\"%@`", c) && c) {
        flowInd = blockInd = true;
      } else if (c == '?' || c == ':') {
        flowInd = true;
        if (followedByWS) blockInd = true;
      } else if (c == '-' && followedByWS) {
        flowInd = blockInd = true;
      }
    } else {
      if (c && std::strchr(",?[]{}", c)) {
        flowInd = true;
      } else if (c == ':') {
        // In block style a:b stays plain, but a: b, or a text ending in a colon, would read as a
        // mapping.
        flowInd = true;
        if (followedByWS) blockInd = true;
      } else if (c == '#' && precededByWS) {
        flowInd = blockInd = true;
      }
    }
    // Tab is tested first because IsPrintable rejects it. Unlike other unprintable characters, it
    // still allows a literal block.
    if (c == '\t') tabs = true;
    else if (!IsPrintable(v, i)) special = true;
    size_t w = Width(v, i);
    if (c == ' ') {
      if (i == 0) leadingSpace = true;
      if (i + w == v.size()) trailingSpace = true;
      // breakSpace marks a space that starts a line, spaceBreak one that ends a line. Both rule
      // out plain and single quotes, but only the second rules out a literal block.
      if (prevBreak) breakSpace = true;
      prevSpace = true;
      prevBreak = false;
    } else if (IsBreakAt(v, i)) {
      lineBreaks = true;
      if (i == 0) leadingBreak = true;
      if (i + w == v.size()) trailingBreak = true;
      if (prevSpace) spaceBreak = true;
      prevSpace = false;
      prevBreak = true;
    } else {
      prevSpace = prevBreak = false;
    }
    // Must run before `i` moves on, because the current character is what precedes the next one.
    precededByWS = IsBlankZ(v, i);
    i += w;
    if (i < v.size()) followedByWS = IsBlankZ(v, i + Width(v, i));
  }
  r.multiline = lineBreaks;
  r.flowPlain = r.blockPlain = r.single = r.block = true;
  if (leadingSpace || leadingBreak || trailingSpace || trailingBreak) r.flowPlain = r.blockPlain = false;
  if (trailingSpace) r.block = false;
  if (breakSpace) r.flowPlain = r.blockPlain = r.single = false;
  if (spaceBreak || tabs || special) r.flowPlain = r.blockPlain = r.single = false;
  if (spaceBreak || special) r.block = false;
  if (lineBreaks) r.flowPlain = r.blockPlain = false;
  if (flowInd) r.flowPlain = false;
  if (blockInd) r.blockPlain = false;
  return r;
}

std::string DoubleQuoted(std::string_view s) {
  std::string o = "\"";
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    size_t w = r.len;
    uint32_t cp = r.cp;
    bool bom = cp == 0xFEFF;
    if (!IsPrintable(s, i) || bom || IsBreakAt(s, i) || cp == '"' || cp == '\\') {
      switch (cp) {
        case 0: o += "\\0"; break;
        case 7: o += "\\a"; break;
        case 8: o += "\\b"; break;
        case 9: o += "\\t"; break;
        case 10: o += "\\n"; break;
        case 11: o += "\\v"; break;
        case 12: o += "\\f"; break;
        case 13: o += "\\r"; break;
        case 27: o += "\\e"; break;
        case '"': o += "\\\""; break;
        case '\\': o += "\\\\"; break;
        case 0x85: o += "\\N"; break;
        case 0xA0: o += "\\_"; break;
        case 0x2028: o += "\\L"; break;
        case 0x2029: o += "\\P"; break;
        default:
          // Picks the shortest numeric escape that holds the code point: U+0001 gives \x01,
          // U+1F600 gives \U0001F600.
          if (cp <= 0xFF) o += tarqo::Sprintf("\\x%02X", cp);
          else if (cp <= 0xFFFF) o += tarqo::Sprintf("\\u%04X", cp);
          else o += tarqo::Sprintf("\\U%08X", cp);
      }
    } else {
      o.append(s.substr(i, w));
    }
    i += w;
  }
  return o + "\"";
}

std::string SingleQuoted(std::string_view s) {
  std::string o = "'";
  for (char c : s) {
    if (c == '\'') o += "''";
    else o += c;
  }
  return o + "'";
}

// A literal block: the header, then the lines at `indent`.
std::string Literal(std::string_view s, int indent) {
  // Needs a non-empty text, since its first and last bytes are read. If the first line begins with
  // a blank, a reader cannot infer the indentation, so the header states it; 2 matches the col + 2
  // that Writer passes.
  std::string o = "|";
  if (s[0] == ' ' || IsBreakAt(s, 0)) o += "2";
  size_t n = s.size();
  // The sign tells a reader how to treat final breaks: no final break gives |-, one gives a bare
  // |, two or more give |+. A lone line feed gives |2+.
  if (!IsBreakAt(s, n - 1)) {
    o += "-";
  } else if (n == 1 || IsBreakAt(s, n - 2)) {
    o += "+";
  }
  o += "\n";
  bool lineStart = true;
  for (size_t i = 0; i < s.size();) {
    size_t w = Width(s, i);
    if (IsBreakAt(s, i)) {
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') w = 2;
      o += "\n";
      lineStart = true;
    } else {
      if (lineStart) o.append(static_cast<size_t>(indent), ' ');
      lineStart = false;
      o.append(s.substr(i, w));
    }
    i += w;
  }
  // Closes a last line that had no break of its own, so a block still ends with one.
  if (!lineStart) o += "\n";
  return o;
}

// How a text is written: inline text, or a block (ends with a line break).
struct Scalar {
  std::string text;
  // When set, the text already ends its line and the caller must not add a break.
  bool block = false;
};

// Combines what the characters permit (Analyze) with how the plain text would read back. So abc
// stays plain, - a gets single quotes, 123 and yes get double quotes, and a text with a line feed
// becomes a literal block.
Scalar StringScalar(std::string_view s, int blockIndent, bool key) {
  ScalarAnalysis an = Analyze(s);
  bool wantPlain = !ResolvesToNonString(s) && !IsBase60Float(s) && !IsOldBool(s);
  bool hasNewline = s.find('\n') != std::string_view::npos;
  if (hasNewline) {
    if (an.block && !key) return {Literal(s, blockIndent), true};
    // Taken by keys, and by texts a block cannot hold, such as one with a space before its line
    // feed.
    return {DoubleQuoted(s), false};
  }
  if (wantPlain) {
    if (an.blockPlain && !(s.empty() && key)) return {std::string(s), false};
    if (an.single) return {SingleQuoted(s), false};
    return {DoubleQuoted(s), false};
  }
  return {DoubleQuoted(s), false};
}

// Natural order of mapping keys, as the reference's YAML writer sorts them.
bool KeyLess(const std::string& as, const std::string& bs) {
  std::vector<uint32_t> a, b;
  for (size_t i = 0; i < as.size();) {
    Rune r = DecodeRune(as, i);
    a.push_back(r.cp);
    i += r.len;
  }
  for (size_t i = 0; i < bs.size();) {
    Rune r = DecodeRune(bs, i);
    b.push_back(r.cp);
    i += r.len;
  }
  auto isDigit = [](uint32_t c) { return c >= '0' && c <= '9'; };
  auto isLetter = [](uint32_t c) { return IsLetterRune(c); };
  bool digits = false;
  for (size_t i = 0; i < a.size() && i < b.size(); i++) {
    if (a[i] == b[i]) {
      digits = isDigit(a[i]);
      continue;
    }
    bool al = isLetter(a[i]), bl = isLetter(b[i]);
    if (al && bl) return a[i] < b[i];
    // A letter normally sorts after a non-letter, so a1 precedes ab. After a shared digit this is
    // reversed, which puts 1a before 10.
    if (al || bl) return digits ? al : bl;
    int64_t an = 0, bn = 0;
    // When the keys differ at a zero inside a number already begun, both values are seeded with 1
    // so the zero keeps its place value. For a100 and a19 this compares 100 with 19; unseeded, 0
    // would meet 9 and a100 would sort first.
    if (a[i] == '0' || b[i] == '0') {
      for (size_t j = i; j-- > 0 && isDigit(a[j]);) {
        if (a[j] != '0') {
          an = 1;
          bn = 1;
          break;
        }
      }
    }
    size_t ai = i, bi = i;
    // Long digit runs wrap around as Go's integers do.
    auto next = [](int64_t n, char c) {
      return static_cast<int64_t>(static_cast<uint64_t>(n) * 10 + static_cast<uint64_t>(c - '0'));
    };
    for (; ai < a.size() && isDigit(a[ai]); ai++) an = next(an, a[ai]);
    for (; bi < b.size() && isDigit(b[bi]); bi++) bn = next(bn, b[bi]);
    if (an != bn) return an < bn;
    // Equal values fall back to run length, which puts a1 before a01. Two differing symbols tie on
    // both checks and compare by code point.
    if (ai != bi) return ai < bi;
    return a[i] < b[i];
  }
  // A key that is a prefix of the other goes first. Equal keys give false, as a sort predicate
  // must.
  return a.size() < b.size();
}

std::string NumberScalar(const Value& v) {
  const std::string& t = v.NumberText();
  int64_t i;
  bool overflow;
  uint64_t u;
  // A point or exponent sends the text straight to the float path. An integer too big for both
  // 64-bit types also ends up there and is written at double precision.
  if (t.find_first_of(".eE") == std::string::npos) {
    if (ParseGoInt(t, &i, &overflow)) return std::to_string(i);
    if (ParseGoUint(t, &u)) return std::to_string(u);
  }
  double f;
  if (ParseGoFloat(t, &f)) {
    if (f == 0 && std::signbit(f)) return "-0";
    return tarqo::Sprintf("%v", f);
  }
  return StringScalar(t, 0, false).text;
}

// Document starts the output, and Collection and MappingValue recurse and append to `out`. A key
// error ends only its own object while siblings are still written, so `out` is incomplete once
// `err` is set.
struct Writer {
  std::string out;
  Error err;  // the first key whose text passes its bound

  static bool IsEmptyCollection(const Value& v) {
    return (v.Is(Kind::Array) || v.Is(Kind::Set) || v.Is(Kind::Object)) && v.Len() == 0;
  }
  // Empty collections do not count: they go through ScalarOf and are written inline as [] or {}.
  static bool IsCollection(const Value& v) {
    return (v.Is(Kind::Array) || v.Is(Kind::Set) || v.Is(Kind::Object)) && v.Len() > 0;
  }

  // A value in scalar position; `blockIndent` is where a literal block's
  // lines go.
  Scalar ScalarOf(const Value& v, int blockIndent) {
    switch (v.kind()) {
      case Kind::Null: return {"null"};
      case Kind::Boolean: return {v.AsBool() ? "true" : "false"};
      case Kind::Number: return {NumberScalar(v)};
      case Kind::String: return StringScalar(v.Str(), blockIndent, false);
      case Kind::Array:
      case Kind::Set: return {"[]"};
      case Kind::Object: return {"{}"};
      default: return StringScalar(v.String(), blockIndent, false);
    }
  }

  // Sets are walked in sorted order, which keeps the output stable; arrays keep their own order.
  // The pointers refer into `v` and must not outlive it.
  std::vector<const Term*> Items(const Value& v) {
    std::vector<const Term*> r;
    if (v.Is(Kind::Set)) {
      for (const Term* t : v.SortedElems()) r.push_back(t);
    } else {
      for (const auto& t : v.Elems()) r.push_back(&t);
    }
    return r;
  }

  // A non-empty collection whose first line continues the current line (at
  // column `col`); later lines start at `col`.
  void Collection(const Value& v, int col, bool firstInline) {
    // Recursion is as deep as the value is nested, so the same call is restarted on a new stack
    // when this one runs low.
    if (StackLow()) return OnNewStack([&] { Collection(v, col, firstInline); });
    auto pad = [&](bool first) {
      if (first && firstInline) return;
      out.append(static_cast<size_t>(col), ' ');
    };
    if (v.Is(Kind::Object)) {
      // Sorting works on key texts, so all keys are converted before anything is written. A
      // non-string key uses its JSON: the number 1 becomes the text 1, which StringScalar then
      // quotes.
      std::vector<std::pair<std::string, const Value*>> kvs;
      for (const auto& [k, x] : v.Items()) {
        std::string key;
        if (k.value.Is(Kind::String)) {
          key = k.value.Str();
        } else if (Error e = JSONOf(k.value, &key)) {
          if (!err) err = e;
          return;
        }
        kvs.emplace_back(std::move(key), &x.value);
      }
      // A number key 1 and a string key "1" have the same text; the stable sort leaves such keys
      // in their incoming order.
      std::stable_sort(kvs.begin(), kvs.end(), [](const auto& x, const auto& y) { return KeyLess(x.first, y.first); });
      bool first = true;
      for (const auto& [k, x] : kvs) {
        pad(first);
        first = false;
        Scalar ks = StringScalar(k, col + 2, true);
        // Long or multi-line keys take the explicit form, where the key may be a literal block. At
        // column 0, a key of a and b on two lines with value 1 gives ? |-, the two indented lines,
        // then : 1.
        bool complexKey = ks.text.size() > 128 || k.find('\n') != std::string::npos;
        if (complexKey) {
          Scalar blockKey = StringScalar(k, col + 2, false);
          out += "? " + blockKey.text;
          if (!blockKey.block) out += "\n";
          out.append(static_cast<size_t>(col), ' ');
          out += ":";
        } else {
          out += ks.text + ":";
        }
        MappingValue(*x, col);
      }
      return;
    }
    bool first = true;
    for (const Term* t : Items(v)) {
      pad(first);
      first = false;
      out += "-";
      const Value& x = t->value;
      // The dash and space fill two columns, so a nested collection continues this line at col +
      // 2. An array holding [1, 2] gives - - 1, then an indented - 2.
      if (IsCollection(x)) {
        out += " ";
        Collection(x, col + 2, true);
      } else {
        Scalar s = ScalarOf(x, col + 2);
        out += " " + s.text;
        if (!s.block) out += "\n";
      }
    }
  }

  void MappingValue(const Value& x, int col) {
    if (IsCollection(x)) {
      out += "\n";
      Collection(x, col + 2, false);
      return;
    }
    Scalar s = ScalarOf(x, col + 2);
    out += " " + s.text;
    if (!s.block) out += "\n";
  }

  void Document(const Value& v) {
    if (IsCollection(v)) {
      Collection(v, 0, false);
      return;
    }
    Scalar s = ScalarOf(v, 2);
    out += s.text;
    if (!s.block) out += "\n";
  }
};

Error YAMLMarshal(BuiltinContext&, Args a, Out out) {
  Writer w;
  w.Document(a[0]);
  // Checked first because the text is incomplete when an error is set.
  if (w.err) return w.err;
  *out = Value::String(std::move(w.out));
  return {};
}

}  // namespace

// Gives C++ callers the same reading rules as yaml.unmarshal, with failure carried in the Result.
tarqo::Result<Value> UnmarshalYAML(std::string_view text) {
  Value v;
  if (Error err = Unmarshal(text, &v)) return err;
  return v;
}

void RegisterYAMLBuiltins(BuiltinRegistry& r) {
  using namespace types;
  Add(r, "yaml.marshal", Fn({Any()}, S()), YAMLMarshal);
  Add(r, "yaml.unmarshal", Fn({S()}, Any()), YAMLUnmarshal);
  Add(r, "yaml.is_valid", Fn({S()}, B()), YAMLIsValid);
}

}  // namespace rego
