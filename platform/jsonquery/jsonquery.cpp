/*
 * Looks up values by scanning JSON text and passing offsets around, so no tree is built and text
 * is copied mainly when a Result is made. NextStep cuts the first step off a path; GetAt walks the
 * container at the current offset with Members, picks a member and calls itself on that member's
 * range with the rest of the path. A "#(...)" condition goes through Meets, which runs GetAt again
 * inside the element and hands the value to Compare. The methods of Result rescan their own raw
 * text and add their index to what they find, so positions stay relative to the source, which
 * SetRaw needs to splice in a new value.
 */
#include "jsonquery/jsonquery.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <algorithm>

#include "utils/sprintf.h"
#include "utils/utf8.h"

namespace jsonquery {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Stops at s.size() at the latest, so callers test the returned offset against the size before
// they read a character.
size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) i++;
  return i;
}

// The end (exclusive) of the value that starts at i.
// End of the string whose opening quote is at i: the first quote after it
// that an even run of backslashes precedes.
size_t StringEnd(std::string_view s, size_t i) {
  size_t j = i + 1;
  while (j < s.size()) {
    const void* q = std::memchr(s.data() + j, '"', s.size() - j);
    if (!q) break;
    size_t k = static_cast<size_t>(static_cast<const char*>(q) - s.data());
    // Count the backslashes right before the quote. In "a\"b" there is one, so the quote is
    // escaped and the search goes on; in "a\\" there are two, which escape each other, so the
    // quote closes the string.
    size_t b = k;
    while (b > j && s[b - 1] == '\\') b--;
    if ((k - b) % 2 == 0) return k + 1;
    j = k + 1;
  }
  // A string that is not closed runs to the end of the text, so the returned offset can still be
  // used as a range end.
  return s.size();
}

// A table indexed by byte and filled at compile time, with which ValueEnd passes over ordinary
// characters inside a container by a single test.
struct Structural {
  bool at[256] = {};
  constexpr Structural() {
    for (unsigned char c : {'"', '{', '[', '}', ']'}) at[c] = true;
  }
};
constexpr Structural kStructural;

// Returns the offset just past the value at i, without checking the value. One depth counter
// serves both kinds of brackets, and a container that is not closed ends at the end of the text.
size_t ValueEnd(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  char c = s[i];
  if (c == '"') return StringEnd(s, i);
  if (c == '{' || c == '[') {
    int depth = 0;
    for (size_t j = i; j < s.size(); j++) {
      char d = s[j];
      // The cast keeps bytes of 0x80 and above from becoming negative indexes where char is
      // signed.
      if (!kStructural.at[static_cast<unsigned char>(d)]) continue;
      if (d == '"') {
        // Jump over the whole string, so that brackets inside it do not change the depth. The 1 is
        // taken off because the loop's j++ then steps past the closing quote.
        j = StringEnd(s, j) - 1;
      } else if (d == '{' || d == '[') {
        depth++;
      } else if (--depth == 0) {
        return j + 1;
      }
    }
    return s.size();
  }
  size_t j = i;
  while (j < s.size() && !IsSpace(s[j]) && s[j] != ',' && s[j] != ']' && s[j] != '}' && s[j] != ':') j++;
  // A bare token ends at space or punctuation. If i already stands on such a character, one
  // character is taken all the same, so a value inside the text is not empty and the scan moves
  // forward.
  return j == i ? i + 1 : j;
}

// Reads exactly four hex digits. A valid result lies in 0 to 0xFFFF, so -1 can stand for too few
// characters or a wrong one.
int Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; k++) {
    char c = s[k];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= c - '0';
    else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
    else return -1;
  }
  return v;
}

// The text of a quoted JSON string (raw includes the quotes).
std::string Unquote(std::string_view raw) {
  std::string out;
  if (raw.size() < 2) return out;
  std::string_view s = raw.substr(1, raw.size() - 2);
  // A string cut off by the end of the text has no closing quote, so only the opening one is
  // removed.
  if (raw.back() != '"') s = raw.substr(1);
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash with nothing after it is dropped.
    if (++i >= s.size()) break;
    switch (s[i]) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        int r = Hex4(s, i + 1);
        if (r < 0) {
          tarqo::utf8::AppendRune(out, 0xFFFD);
          break;
        }
        i += 4;
        uint32_t rune = static_cast<uint32_t>(r);
        if (rune >= 0xD800 && rune < 0xDC00) {
          // i is on the last hex digit here, so the second half of a surrogate pair has to begin
          // with a backslash at i + 1 and its digits at i + 3.
          int lo = (i + 2 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u') ? Hex4(s, i + 3) : -1;
          if (lo >= 0xDC00 && lo < 0xE000) {
            rune = 0x10000 + ((rune - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
            i += 6;
          } else {
            // A high surrogate without its partner becomes U+FFFD. i is not moved, so an escape
            // that follows is decoded by itself.
            rune = 0xFFFD;
          }
        } else if (rune >= 0xDC00 && rune < 0xE000) {
          rune = 0xFFFD;
        }
        tarqo::utf8::AppendRune(out, rune);
        break;
      }
      // Quote, backslash and slash stand for themselves, and so does the character of an unknown
      // escape.
      default: out += s[i]; break;
    }
  }
  return out;
}

// from_chars takes no leading '+', hence the skip. It leaves v at 0 when no number can be read or
// the number is out of range, and it ignores text after the number.
double ParseNumber(std::string_view raw) {
  double v = 0;
  const char* b = raw.data();
  if (!raw.empty() && raw[0] == '+') b++;
  std::from_chars(b, raw.data() + raw.size(), v);
  return v;
}

// False for a number no double holds: beyond the range, or too small to be
// anything but zero.
bool FitsDouble(std::string_view raw) {
  double v = 0;
  return std::from_chars(raw.data(), raw.data() + raw.size(), v).ec != std::errc::result_out_of_range;
}

// Builds the Result for src[start, end). The first byte alone decides the type, so the cut-off
// text nul still counts as null. An empty range, or a first byte that begins no JSON value, gives
// an absent result.
Result Make(std::string_view src, size_t start, size_t end) {
  Result r;
  if (start >= src.size() || end <= start) return r;
  r.raw = std::string(src.substr(start, end - start));
  r.index = start;
  switch (src[start]) {
    case '{':
    case '[': r.type = Type::JSON; break;
    case '"':
      r.type = Type::String;
      r.str = Unquote(r.raw);
      break;
    case 't': r.type = Type::True; break;
    case 'f': r.type = Type::False; break;
    case 'n': r.type = Type::Null; break;
    default:
      if (src[start] == '-' || (src[start] >= '0' && src[start] <= '9')) {
        r.type = Type::Number;
        r.num = ParseNumber(r.raw);
      } else {
        // Resets raw and index as well, so that an absent result carries no text or position.
        r = Result();
      }
  }
  return r;
}

// Calls fn(keyStart, keyEnd, valueStart, valueEnd) for every member of the
// object at i (keys without their quotes' decoding), or every element of the
// array at i (keyStart == keyEnd == npos); fn returns false to stop.
template <class F>
void Members(std::string_view s, size_t i, F&& fn) {
  if (i >= s.size()) return;
  bool object = s[i] == '{';
  if (!object && s[i] != '[') return;
  size_t j = i + 1;
  while (true) {
    j = SkipSpace(s, j);
    // A closing bracket right after a comma also ends the walk here, so [1,] gives one element.
    if (j >= s.size() || s[j] == '}' || s[j] == ']') return;
    size_t ks = Result::npos, ke = Result::npos;
    if (object) {
      // Malformed text just ends the walk; the members already passed to fn stand. This is how a
      // cut-off document still gives the values before the cut.
      if (s[j] != '"') return;
      ks = j;
      ke = ValueEnd(s, j);
      j = SkipSpace(s, ke);
      if (j >= s.size() || s[j] != ':') return;
      j = SkipSpace(s, j + 1);
    }
    size_t vs = j, ve = ValueEnd(s, j);
    // The text ended where a value was due, as in {"a": so there is nothing to report.
    if (vs >= s.size()) return;
    if (!fn(ks, ke, vs, ve)) return;
    j = SkipSpace(s, ve);
    if (j >= s.size() || s[j] != ',') return;
    j++;
  }
}

// One step of a path.
struct Step {
  enum Kind { Name, Count, Each, Query } kind = Name;
  std::string name;  // Name: the member name or pattern (escapes removed)
  bool wild = false;
  bool all = false;     // Query: "#(...)#"
  std::string cond;     // Query: the condition text
  std::string_view rest;  // the path after this step ("" when none)
  // Kept apart from an empty rest: "a." sets this with rest "", and the lookup then goes on with
  // one more step whose name is empty.
  bool more = false;      // a rest follows
};

// Cuts the first step off path. name and cond are copies, but rest is a view into path, so the
// path's text must outlive the Step. A '#' followed by something other than '.', '(' or the end is
// read as an ordinary name.
Step NextStep(std::string_view path) {
  Step st;
  if (!path.empty() && path[0] == '#') {
    if (path.size() == 1) {
      st.kind = Step::Count;
      return st;
    }
    if (path[1] == '.') {
      st.kind = Step::Each;
      st.rest = path.substr(2);
      st.more = true;
      return st;
    }
    if (path[1] == '(') {
      st.kind = Step::Query;
      // The scan starts on the opening parenthesis, which brings depth to 1. Nested parentheses
      // are counted and quoted ones are not, so a condition may hold another "#(...)" or a string
      // with a ')'.
      int depth = 0;
      size_t i = 1;
      bool inStr = false;
      for (; i < path.size(); i++) {
        char c = path[i];
        if (inStr) {
          if (c == '\\') i++;
          else if (c == '"') inStr = false;
        } else if (c == '"') {
          inStr = true;
        } else if (c == '(') {
          depth++;
        } else if (c == ')') {
          if (--depth == 0) break;
        }
      }
      // For "#(n>5)#.id", i is 5 at the closing parenthesis, so cond is the 3 characters "n>5".
      // The '#' at 6 then sets all, and the '.' at 7 leaves "id" as rest. Without a closing
      // parenthesis, cond takes everything after "#(".
      st.cond = std::string(path.substr(2, i > 2 ? i - 2 : 0));
      i++;
      if (i < path.size() && path[i] == '#') {
        st.all = true;
        i++;
      }
      if (i < path.size() && (path[i] == '.' || path[i] == '|')) {
        st.rest = path.substr(i + 1);
        st.more = true;
      }
      return st;
    }
  }
  size_t i = 0;
  for (; i < path.size(); i++) {
    char c = path[i];
    // The escaped character goes into the name without being looked at, so it neither ends the
    // step nor sets wild: a\.b gives the name "a.b".
    if (c == '\\' && i + 1 < path.size()) {
      st.name += path[++i];
      continue;
    }
    if (c == '.' || c == '|') {
      st.rest = path.substr(i + 1);
      st.more = true;
      return st;
    }
    if (c == '*' || c == '?') st.wild = true;
    st.name += c;
  }
  return st;
}

// Empty text is not a number, so an empty step selects no array element.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Where a value stands in the source text.
struct Span {
  // A start still at npos after a lookup means that nothing was found in the source.
  size_t start = Result::npos;
  size_t end = Result::npos;
};

// With `span`, a value found in the source is not copied: its place goes
// to span and the result stays empty. Values made up by the path ("#"
// steps, "#(...)#") are returned as results all the same.
Result GetAt(std::string_view src, size_t start, size_t end, std::string_view path, Span* span = nullptr);

// A JSON array made of the raw texts.
Result MakeArray(const std::vector<std::string>& raws) {
  std::string text = "[";
  for (size_t i = 0; i < raws.size(); i++) {
    if (i) text += ',';
    text += raws[i];
  }
  text += ']';
  // index stays npos, because this text stands nowhere in the source.
  Result r;
  r.type = Type::JSON;
  r.raw = std::move(text);
  return r;
}

// Compares an element's value with a literal of a condition.
bool Compare(const Result& v, std::string_view op, std::string_view literal) {
  Result lit = Parse(literal);
  // A condition that is a path alone asks only for presence, so a member whose value is null meets
  // it.
  if (op.empty()) return v.Exists();
  if (op == "%" || op == "!%") {
    // A pattern may be given without quotes and is then used as written. A value that is not a
    // string, or is missing, does not match, so "!%" holds for it.
    bool m = v.type == Type::String && Match(v.str, lit.type == Type::String ? lit.str : std::string(literal));
    return op == "%" ? m : !m;
  }
  int cmp;
  if (lit.type == Type::String) {
    // Values of different types are unequal and have no order. A missing member therefore meets !=
    // and fails the other comparisons; the number branch below does the same.
    if (v.type != Type::String) return op == "!=";
    // Strings compare byte by byte, so "10" comes before "9".
    cmp = v.str < lit.str ? -1 : (v.str > lit.str ? 1 : 0);
  } else if (lit.type == Type::Number) {
    if (v.type != Type::Number) return op == "!=";
    cmp = v.num < lit.num ? -1 : (v.num > lit.num ? 1 : 0);
  } else if (lit.type == Type::True || lit.type == Type::False || lit.type == Type::Null) {
    // true, false and null are compared by type alone, and the ordering operators do not hold for
    // them.
    bool same = v.type == lit.type;
    if (op == "==") return same;
    if (op == "!=") return !same;
    return false;
  } else {
    return false;
  }
  if (op == "==") return cmp == 0;
  if (op == "!=") return cmp != 0;
  if (op == "<") return cmp < 0;
  if (op == "<=") return cmp <= 0;
  if (op == ">") return cmp > 0;
  if (op == ">=") return cmp >= 0;
  return false;
}

// Tells whether the element at [vs, ve) meets cond, which is split at the first operator outside
// quotes: name%"A*" gives the path name, the operator % and the literal "A*", still quoted so that
// Compare can see its type.
bool Meets(std::string_view src, size_t vs, size_t ve, std::string_view cond) {
  // Split "path op literal"; the path may be empty ("==1" on scalars).
  static const char* ops[] = {"==", "!=", "<=", ">=", "!%", "<", ">", "%", "="};
  size_t at = std::string_view::npos;
  std::string_view op;
  bool inStr = false;
  for (size_t i = 0; i < cond.size() && at == std::string_view::npos; i++) {
    char c = cond[i];
    // Skipping the escaped character keeps an operator in a member name from splitting the
    // condition, and an escaped quote from ending the string.
    if (c == '\\') {
      i++;
      continue;
    }
    if (c == '"') inStr = !inStr;
    if (inStr) continue;
    for (const char* o : ops) {
      if (cond.substr(i, std::strlen(o)) == o) {
        at = i;
        op = o;
        break;
      }
    }
  }
  auto trim = [](std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && IsSpace(s[b])) b++;
    while (e > b && IsSpace(s[e - 1])) e--;
    return s.substr(b, e - b);
  };
  std::string_view path = trim(at == std::string_view::npos ? cond : cond.substr(0, at));
  std::string_view literal = at == std::string_view::npos ? "" : trim(cond.substr(at + op.size()));
  if (op == "=") op = "==";
  // Without a path the element itself is compared: on [1,2,3], "#(>1)" selects 2.
  Result v = path.empty() ? Make(src, vs, ve) : GetAt(src, vs, ve, path);
  return Compare(v, op, literal);
}

Result GetAt(std::string_view src, size_t start, size_t end, std::string_view path, Span* span) {
  Step st = NextStep(path);
  if (start >= src.size()) return {};
  // These steps assemble a new value from several places, so no single span could describe it.
  // With span cleared, the steps below them return real results, which RawAt recognises as made
  // up.
  if (st.kind == Step::Count || st.kind == Step::Each || (st.kind == Step::Query && st.all)) span = nullptr;
  char open = src[start];
  // Finishes or continues from a chosen member. At the last step with a span, the place goes to
  // span and the empty result is returned; callers must look at span to tell this from a miss.
  auto next = [&](size_t vs, size_t ve) -> Result {
    if (st.more) return GetAt(src, vs, ve, st.rest, span);
    if (!span) return Make(src, vs, ve);
    *span = Span{vs, ve};
    return {};
  };
  if (open == '[') {
    switch (st.kind) {
      case Step::Count: {
        int64_t n = 0;
        Members(src, start, [&](size_t, size_t, size_t, size_t) {
          n++;
          return true;
        });
        Result r;
        r.type = Type::Number;
        r.raw = std::to_string(n);
        r.num = static_cast<double>(n);
        return r;
      }
      case Step::Each: {
        std::vector<std::string> raws;
        Members(src, start, [&](size_t, size_t, size_t vs, size_t ve) {
          // Elements that have nothing at rest are left out, so the new array can be shorter than
          // the source one and its positions need not match.
          Result r = GetAt(src, vs, ve, st.rest);
          if (r.Exists()) raws.push_back(r.raw);
          return true;
        });
        return MakeArray(raws);
      }
      case Step::Query: {
        std::vector<std::string> raws;
        Result first;
        Members(src, start, [&](size_t, size_t, size_t vs, size_t ve) {
          if (!Meets(src, vs, ve, st.cond)) return true;
          Result r = next(vs, ve);
          // The first element that meets the condition settles the lookup, even when the rest of
          // the path finds nothing in it.
          if (!st.all) {
            first = std::move(r);
            return false;
          }
          if (r.Exists()) raws.push_back(r.raw);
          return true;
        });
        return st.all ? MakeArray(raws) : first;
      }
      case Step::Name: {
        if (!AllDigits(st.name)) return {};
        size_t want = 0;
        auto [p, ec] = std::from_chars(st.name.data(), st.name.data() + st.name.size(), want);
        // An index too large for size_t is treated like one past the end: nothing is found.
        if (ec != std::errc()) return {};
        size_t idx = 0;
        Result found;
        Members(src, start, [&](size_t, size_t, size_t vs, size_t ve) {
          if (idx++ == want) {
            found = next(vs, ve);
            return false;
          }
          return true;
        });
        return found;
      }
    }
    return {};
  }
  if (open == '{' && st.kind == Step::Name) {
    Result found;
    Members(src, start, [&](size_t ks, size_t ke, size_t vs, size_t ve) {
      std::string_view rawKey = src.substr(ks, ke - ks);
      // Keys are compared in decoded form. One without a backslash only needs its quotes cut off,
      // which spares the decoding.
      std::string key = rawKey.find('\\') == std::string_view::npos && rawKey.size() >= 2
                            ? std::string(rawKey.substr(1, rawKey.size() - 2))
                            : Unquote(rawKey);
      // The first matching member is final. If the rest of the path leads nowhere inside it, later
      // members that also match are not tried.
      if (st.wild ? Match(key, st.name) : key == st.name) {
        found = next(vs, ve);
        return false;
      }
      return true;
    });
    return found;
  }
  (void)end;
  return {};
}

bool ParseBool(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

// Go's strconv.FormatFloat(v, 'f', -1, 64).
std::string FormatPlain(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Large enough for any double in fixed form: the largest has 309 digits, and the smallest,
  // 5e-324, takes 326 characters.
  char buf[400];
  // Without a precision, to_chars writes the fewest digits that read back as the same double: 1.50
  // becomes "1.5" and 1e3 becomes "1000".
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  return std::string(buf, p);
}

// Accepts an optional minus and at least one digit. A '+', a fraction or an exponent makes it
// false, even when the value is whole, as in 1e3.
bool IsIntegerText(std::string_view raw) {
  size_t i = (!raw.empty() && raw[0] == '-') ? 1 : 0;
  if (i >= raw.size()) return false;
  for (; i < raw.size(); i++) {
    if (raw[i] < '0' || raw[i] > '9') return false;
  }
  return true;
}

// Gives no value for text that is not a plain integer or does not fit 64 bits, so callers can tell
// that from a real 0.
std::optional<int64_t> ParseInt(std::string_view s) {
  if (!IsIntegerText(s)) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Integers are returned as written because a double would round long ones: 12345678901234567890
// keeps all its digits.
std::string Result::String() const {
  switch (type) {
    case Type::String: return str;
    case Type::True: return "true";
    case Type::False: return "false";
    // A number no double holds keeps its text rather than turn into another.
    case Type::Number: return IsIntegerText(raw) || !FitsDouble(raw) ? raw : FormatPlain(num);
    case Type::JSON: return raw;
    default: return "";
  }
}

bool Result::Bool() const {
  switch (type) {
    case Type::True: return true;
    case Type::String: {
      std::string lower;
      // Lowering the ASCII letters first lets spellings in any mix of cases, such as "tRUE", read
      // as true. Other words, such as "yes", are false.
      for (char c : str) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      return ParseBool(lower);
    }
    case Type::Number: return num != 0;
    default: return false;
  }
}

int64_t Result::Int() const {
  switch (type) {
    case Type::True: return 1;
    case Type::String: return ParseInt(str).value_or(0);
    case Type::Number: {
      constexpr double kSafe = 9007199254740992.0;  // 2^53
      // Below 2^53 in size a whole double is exact, so the number can be converted directly. This
      // also covers 1e2, which ParseInt would refuse.
      if (num > -kSafe && num < kSafe && std::trunc(num) == num) return static_cast<int64_t>(num);
      // Larger integers are read again from the text, since num may be rounded: 9007199254740993
      // has no double of its own.
      if (auto v = ParseInt(raw)) return *v;
      if (std::isnan(num)) return 0;
      // Clamp before the cast, because converting a double outside the range of int64_t is
      // undefined in C++. What is left is truncated toward zero, so -1.5 gives -1.
      if (num >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
      if (num <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(num);
    }
    default: return 0;
  }
}

double Result::Float() const {
  switch (type) {
    case Type::True: return 1;
    case Type::String: return ParseNumber(str);
    case Type::Number: return num;
    default: return 0;
  }
}

std::vector<Result> Result::Array() const {
  std::vector<Result> out;
  if (type == Type::Absent || type == Type::Null) return out;
  if (!IsArray()) {
    out.push_back(*this);
    return out;
  }
  size_t base = index == npos ? 0 : index;
  Members(raw, 0, [&](size_t, size_t, size_t vs, size_t ve) {
    Result r = Make(raw, vs, ve);
    // Make counts from the start of raw, so the array's own offset is added: an element at 3 in an
    // array at 12 stands at 15 in the source. Elements of a made-up array have no position.
    if (index != npos) r.index = base + vs;
    else r.index = npos;
    out.push_back(std::move(r));
    return true;
  });
  return out;
}

void Result::ForEach(const std::function<bool(const Result& key, const Result& value)>& fn) const {
  if (type != Type::JSON) {
    // A scalar is passed once, with an absent key; an absent value makes no call.
    if (Exists()) fn(Result(), *this);
    return;
  }
  Members(raw, 0, [&](size_t ks, size_t ke, size_t vs, size_t ve) {
    Result key;
    if (ks != npos) key = Make(raw, ks, ke);
    Result value = Make(raw, vs, ve);
    if (index != npos) {
      // An array element has no key, and its index of npos must not be added to, as the sum would
      // wrap round to a false position.
      if (key.Exists()) key.index += index;
      value.index += index;
    } else {
      key.index = value.index = npos;
    }
    return fn(key, value);
  });
}

Result Result::Get(std::string_view path) const {
  // The lookup runs on this value's raw text, so a found index counts from there and is shifted
  // below. If this value was made up, the result loses its position too.
  Result r = jsonquery::Get(raw, path);
  if (r.index != npos) {
    if (index != npos) r.index += index;
    else r.index = npos;
  }
  return r;
}

// Text after the first value is ignored, and empty or blank text gives an absent result.
Result Parse(std::string_view json) {
  size_t i = SkipSpace(json, 0);
  return Make(json, i, ValueEnd(json, i));
}

Result Get(std::string_view json, std::string_view path) {
  size_t i = SkipSpace(json, 0);
  if (path.empty()) return Make(json, i, ValueEnd(json, i));
  // A lookup reads only as far as the value it finds.
  return GetAt(json, i, json.size(), path);
}

std::optional<std::string_view> RawAt(std::string_view json, std::string_view path) {
  size_t i = SkipSpace(json, 0);
  if (path.empty()) return json.substr(i, ValueEnd(json, i) - i);
  // The view returned below points into json, so it is valid only as long as that text is.
  Span span;
  if (GetAt(json, i, json.size(), path, &span).Exists()) return std::nullopt;  // made up by the path
  // A miss is an empty view, not nullopt, which keeps it apart from a path whose value only Get
  // can give.
  if (span.start == Result::npos) return std::string_view();
  return json.substr(span.start, span.end - span.start);
}

tarqo::Result<std::string> SetRaw(std::string_view json, std::string_view path, std::string_view raw) {
  for (size_t i = 0; i < path.size(); i++) {
    char c = path[i];
    // An escaped character is passed over, so a member whose name really holds '*' or '#' can
    // still be replaced.
    if (c == '\\') {
      i++;
    } else if (c == '#' || c == '*' || c == '?') {
      return tarqo::Error::New("wildcard characters not allowed in path");
    }
  }
  if (path.empty()) return tarqo::Error::New("path cannot be empty");
  Result at = Get(json, path);
  if (!at.Exists() || at.index == Result::npos) return tarqo::Errorf("path %q not found", path);
  // Everything around the value stays byte for byte. In {"a":1,"b":2} the value of b is at 11 with
  // length 1, so the result is the first 11 characters, raw, and the text from 12 on. raw is
  // inserted as given, so a string must come with its quotes.
  std::string out(json.substr(0, at.index));
  out.append(raw);
  out.append(json.substr(at.index + at.raw.size()));
  return out;
}

bool Match(std::string_view text, std::string_view pattern) {
  // Iterative glob with one backtrack point; "?" takes one UTF-8 character.
  auto charLen = [](std::string_view s, size_t i) -> size_t {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the character; a byte that cannot lead one counts as a
    // single character. The min below keeps a character cut off at the end inside the text.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    return std::min(n, s.size() - i);
  };
  size_t t = 0, p = 0, starP = std::string_view::npos, starT = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // Let the star match nothing at first and remember where it stood. A later star replaces
      // this point, since giving an earlier one more text could not help the rest match.
      starP = p++;
      starT = t;
    } else if (p < pattern.size() && pattern[p] == '?') {
      p++;
      t += charLen(text, t);
    } else if (p < pattern.size() && pattern[p] == '\\' && p + 1 < pattern.size() && pattern[p + 1] == text[t]) {
      p += 2;
      t++;
    } else if (p < pattern.size() && pattern[p] != '\\' && pattern[p] == text[t]) {
      p++;
      t++;
    } else if (starP != std::string_view::npos) {
      // On a mismatch the last star takes one more character and the pattern resumes after it. For
      // "abcbd" and "a*bd" the star first takes nothing and fails at 'c'; it then grows to "bc",
      // after which "bd" matches.
      p = starP + 1;
      starT += charLen(text, starT);
      t = starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') p++;
  // The text is used up, so the pattern may have only stars left: "ab" does not match "ab?".
  return p == pattern.size();
}

}  // namespace jsonquery
