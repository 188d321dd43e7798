// Go's fmt printing rules (print.go and format.go of Go's fmt package),
// re-expressed over FmtArg: the verb dispatch per kind, the padding, sign and
// prefix rules, the bad-verb and argument-error forms.
#include "utils/sprintf.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "utils/time.h"
#include "utils/utf8.h"

namespace tarqo {

// Copies field by field because str may be a view into the object's own string. A plain member
// copy would leave it pointing into o's buffer, which dies with o.
FmtArg& FmtArg::operator=(const FmtArg& o) {
  if (this == &o) return *this;
  kind = o.kind;
  b = o.b;
  stringer = o.stringer;
  ownsStr = o.ownsStr;
  bits = o.bits;
  i = o.i;
  u = o.u;
  f = o.f;
  owned = o.owned;
  // Has to follow the assignment of owned, as the view is taken from the new buffer. Text that is
  // not owned keeps its old view.
  str = ownsStr ? std::string_view(owned) : o.str;
  stringerText = o.stringerText;
  err = o.err;
  items = o.items;
  entries = o.entries;
  typeName = o.typeName;
  return *this;
}

FmtArg& FmtArg::operator=(FmtArg&& o) noexcept {
  if (this == &o) return *this;
  kind = o.kind;
  b = o.b;
  stringer = o.stringer;
  ownsStr = o.ownsStr;
  bits = o.bits;
  i = o.i;
  u = o.u;
  f = o.f;
  owned = std::move(o.owned);
  // Taken anew even after a move: a short string usually lies inside the string object, so its
  // characters change address when it is moved.
  str = ownsStr ? std::string_view(owned) : o.str;
  stringerText = std::move(o.stringerText);
  err = std::move(o.err);
  items = std::move(o.items);
  entries = std::move(o.entries);
  typeName = std::move(o.typeName);
  return *this;
}

// Nested lists and maps are freed level by level, not by a call per level.
FmtArg::~FmtArg() {
  // Values without members need no work list. This test also stops the recursion for the members
  // that detach leaves behind.
  if (items.empty() && entries.empty()) return;
  // Holds the nested lists and maps that still have to be freed. A list nested 100,000 deep then
  // takes rounds of the loop below, not 100,000 destructor calls on the stack.
  std::vector<FmtArg> doomed;
  auto detach = [&](FmtArg& x) {
    auto take = [&](FmtArg& m) {
      if (!m.items.empty() || !m.entries.empty()) doomed.push_back(std::move(m));
    };
    for (auto& m : x.items) take(m);
    for (auto& [k, v] : x.entries) {
      take(k);
      take(v);
    }
  };
  detach(*this);
  while (!doomed.empty()) {
    // Moved out before pop_back, because detach pushes to doomed and may reallocate it. When x
    // dies at the end of the round, its nested containers have already been moved to the work
    // list.
    FmtArg x = std::move(doomed.back());
    doomed.pop_back();
    detach(x);
  }
}

// Carries both a number and a text. HandleMethods picks the text for v, s, x, X and q, while %d
// and %#v go on to the nanoseconds.
FmtArg ToFmtArg(const Duration& d) {
  FmtArg a = FmtArg::Int(d.Nanoseconds(), "time.Duration");
  a.SetStringer(d.String());
  return a;
}

FmtArg ToFmtArg(const Time& t) { return FmtArg::Stringer(t.String(), "time.Time"); }

namespace {

using utf8::kMaxRune;
using utf8::kRuneError;
// Index 16 holds the letter of the 0x prefix, so the choice of table also sets the case of the
// prefix.
const char kLowerDigits[] = "0123456789abcdefx";
const char kUpperDigits[] = "0123456789ABCDEFX";

using utf8::AppendRune;

std::pair<char32_t, int> DecodeRune(std::string_view s, size_t pos) {
  auto r = utf8::DecodeRune(s, pos);
  return {r.cp, static_cast<int>(r.len)};
}

size_t RuneCount(std::string_view s) { return utf8::RuneCount(s); }

// strconv's appendEscapedRune.
void AppendEscapedRune(std::string& out, char32_t r, char quote, bool asciiOnly) {
  // Just the quote in use is escaped: inside double quotes a single quote passes unchanged.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (asciiOnly) {
    if (r < 0x80 && IsPrint(r)) {
      out += static_cast<char>(r);
      return;
    }
  } else if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7f) {
    out += "\\x";
    out += kLowerDigits[(r >> 4) & 0xF];
    out += kLowerDigits[r & 0xF];
  } else if (r > kMaxRune) {
    out += "\\ufffd";
  } else if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out += kLowerDigits[(r >> s) & 0xF];
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out += kLowerDigits[(r >> s) & 0xF];
  }
}

std::string QuoteWith(std::string_view s, char quote, bool asciiOnly) {
  std::string out;
  out.reserve(s.size() + 2);
  out += quote;
  for (size_t i = 0; i < s.size();) {
    auto [r, w] = DecodeRune(s, i);
    // The width of 1 tells a broken byte from a real U+FFFD in the text, which takes three bytes
    // and is handled as an ordinary character below.
    if (w == 1 && r == kRuneError) {
      // A byte that is not UTF-8 is shown as itself.
      auto c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kLowerDigits[c >> 4];
      out += kLowerDigits[c & 0xF];
      i++;
      continue;
    }
    AppendEscapedRune(out, r, quote, asciiOnly);
    i += w;
  }
  out += quote;
  return out;
}

std::string QuoteRune(char32_t r, bool asciiOnly) {
  // Surrogates and values above kMaxRune are not valid characters, so kRuneError is quoted in
  // their place.
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  std::string out = "'";
  AppendEscapedRune(out, r, '\'', asciiOnly);
  out += '\'';
  return out;
}

// Tells whether s can stand between backquotes, where no escapes exist. It refuses the backquote
// itself, control characters other than tab, 0x7f, U+FEFF and bytes that are not UTF-8. A newline
// counts as a control character here, so FmtQ puts text of several lines in double quotes.
bool CanBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, w] = DecodeRune(s, i);
    i += w;
    if (w > 1) {
      if (r == 0xFEFF) return false;
      continue;
    }
    if (r == kRuneError) return false;
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7f) return false;
  }
  return true;
}

// The shortest decimal digits that read back as v (v > 0, finite), with the
// decimal exponent of the first digit.
void ShortestDigits(double v, int bits, std::string* digits, int* exp) {
  char buf[64];
  // Without a precision, to_chars gives the shortest text that reads back as the same value.
  // 1234.5 comes out as 1.2345e+03, which is split into the digits 12345 and the exponent 3. The
  // float overload matters for 32 bits: 0.1f widened to a double would need many more digits.
  std::to_chars_result res = bits == 32
                                 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
                                 : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  size_t epos = sci.find('e');
  digits->clear();
  for (char c : sci.substr(0, epos))
    if (c != '.') *digits += c;
  while (digits->size() > 1 && digits->back() == '0') digits->pop_back();
  *exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
}

// Writes at least two exponent digits: 6 gives e+06, -7 gives e-07 and 100 gives e+100.
void AppendExp(std::string& out, int exp, char e) {
  out += e;
  out += exp < 0 ? '-' : '+';
  int ae = exp < 0 ? -exp : exp;
  if (ae < 10) out += '0';
  out += std::to_string(ae);
}

// strconv's %b and %x forms, from the bits of the value.
std::string FormatFloatBinary(double v, char fmt, int prec, int bits) {
  uint64_t mant;
  int exp, mantbits;
  bool neg;
  if (bits == 32) {
    float fv = static_cast<float>(v);
    uint32_t b32;
    std::memcpy(&b32, &fv, 4);
    neg = b32 >> 31;
    mantbits = 23;
    exp = static_cast<int>((b32 >> 23) & 0xFF);
    mant = b32 & ((1u << 23) - 1);
    // An exponent field of 0 marks zero or a subnormal number, which has no implied leading 1 and
    // uses the same exponent as field 1.
    if (exp == 0) exp++;
    else mant |= uint64_t(1) << 23;
    exp -= 127;
  } else {
    uint64_t b64;
    std::memcpy(&b64, &v, 8);
    neg = b64 >> 63;
    mantbits = 52;
    exp = static_cast<int>((b64 >> 52) & 0x7FF);
    mant = b64 & ((uint64_t(1) << 52) - 1);
    if (exp == 0) exp++;
    else mant |= uint64_t(1) << 52;
    exp -= 1023;
  }
  std::string out;
  if (fmt == 'b') {
    if (neg) out += '-';
    out += std::to_string(mant);
    out += 'p';
    // The mantissa is printed as a whole number, so its fraction bits are taken off the exponent:
    // 1.0 as a double gives 4503599627370496p-52.
    exp -= mantbits;
    if (exp >= 0) out += '+';
    out += std::to_string(exp);
    return out;
  }
  if (mant == 0) exp = 0;
  // Brings the leading 1 to bit 60, which leaves 15 hex digits below it and room above for a
  // carry. Subnormals need the loop, and each shift lowers the exponent by one. Zero has no
  // leading 1, so it skips the loop and keeps exponent 0.
  mant <<= 60 - mantbits;
  while (mant != 0 && (mant & (uint64_t(1) << 60)) == 0) {
    mant <<= 1;
    exp--;
  }
  // A double has 13 hex digits after the point, so from 15 digits up there is nothing to round.
  if (prec >= 0 && prec < 15) {
    unsigned shift = static_cast<unsigned>(prec * 4);
    // extra holds the bits to be cut off. More than half rounds up, and exactly half rounds up
    // just when the last kept digit is odd. 1.96875 is 0x1.f8: with prec 1 extra is exactly half
    // and f is odd, so mant goes from 0x1f to 0x20. That carry reaches bit 61, so mant is halved,
    // exp grows by one and the result is 0x1.0p+01.
    uint64_t extra = (mant << shift) & ((uint64_t(1) << 60) - 1);
    mant >>= 60 - shift;
    if ((extra | (mant & 1)) > (uint64_t(1) << 59)) mant++;
    mant <<= 60 - shift;
    if (mant & (uint64_t(1) << 61)) {
      mant >>= 1;
      exp++;
    }
  }
  const char* hex = fmt == 'X' ? kUpperDigits : kLowerDigits;
  if (neg) out += '-';
  out += '0';
  out += fmt;
  out += static_cast<char>('0' + ((mant >> 60) & 1));
  mant <<= 4;
  // A negative prec writes digits until just zeros remain. A given prec writes exactly that many
  // and fills up with zeros.
  if (prec < 0 && mant != 0) {
    out += '.';
    while (mant != 0) {
      out += hex[(mant >> 60) & 15];
      mant <<= 4;
    }
  } else if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; i++) {
      out += hex[(mant >> 60) & 15];
      mant <<= 4;
    }
  }
  out += fmt == 'X' ? 'P' : 'p';
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) out += '0';
  out += std::to_string(exp);
  return out;
}

// Flags, width and precision of one verb, reset by DoPrintf before the next. For v and w, sharp
// and plus are moved to sharpV and plusV, so the number methods do not take them for a prefix or a
// sign.
struct Flags {
  bool widPresent = false, precPresent = false;
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  bool plusV = false, sharpV = false;
  int wid = 0, prec = 0;
};

// Limits widths, precisions and argument numbers to about a million either way, so that the
// running int64_t sums and the later casts to int cannot overflow.
bool TooLarge(int64_t x) { return x > 1000000 || x < -1000000; }

// Builds the output of one format string in buf. DoPrintf parses a verb into f_ and hands the
// argument to PrintArg, then PrintValue and PrintOne choose a method by kind, and the Fmt methods
// write the text. They all read the same f_, so a method that changes a flag for its own use has
// to put it back: the next member of a list is printed with the same flags.
class Printer {
 public:
  explicit Printer(bool wrapErrs) : wrapErrs_(wrapErrs) {}

  std::string buf;
  // Positions of the arguments used with %w, in order of use. One position can appear twice when
  // the format repeats an index, and the argument need not be an Error.
  std::vector<size_t> wrappedArgs;
  bool reordered = false;

  void DoPrintf(std::string_view format, std::span<const FmtArg> a);

 private:
  // ---- the formatter (format.go) ----
  void WritePadding(int n) {
    // Callers pass the width less the text length without comparing them, so n is negative when
    // the text is wider than the field.
    if (n <= 0) return;
    buf.append(static_cast<size_t>(n), f_.zero && !f_.minus ? '0' : ' ');
  }
  void Pad(std::string_view s) {
    if (!f_.widPresent || f_.wid == 0) {
      buf += s;
      return;
    }
    // The width counts characters, not bytes, so accented text lines up with plain text.
    int width = f_.wid - static_cast<int>(RuneCount(s));
    if (!f_.minus) {
      WritePadding(width);
      buf += s;
    } else {
      buf += s;
      WritePadding(width);
    }
  }
  void FmtBoolean(bool v) { Pad(v ? "true" : "false"); }

  void FmtUnicode(uint64_t u) {
    std::string s;
    int prec = 4;
    if (f_.precPresent && f_.prec > 4) prec = f_.prec;
    std::string hex;
    // Digits are collected lowest first, so the zero fill is added at the end and the reverse
    // iterators put it in front: 0x41 is collected as 14, becomes 1400 and prints as U+0041. The
    // loop uses up u, so orig is rebuilt from the digits.
    do {
      hex += kUpperDigits[u & 0xF];
      u >>= 4;
    } while (u > 0);
    uint64_t orig = 0;
    for (auto it = hex.rbegin(); it != hex.rend(); ++it) orig = orig * 16 + static_cast<uint64_t>(std::strchr(kUpperDigits, *it) - kUpperDigits);
    while (static_cast<int>(hex.size()) < prec) hex += '0';
    s = "U+";
    s.append(hex.rbegin(), hex.rend());
    if (f_.sharp && orig <= kMaxRune && IsPrint(static_cast<char32_t>(orig))) {
      s += " '";
      AppendRune(s, static_cast<char32_t>(orig));
      s += '\'';
    }
    bool oldZero = f_.zero;
    f_.zero = false;
    Pad(s);
    f_.zero = oldZero;
  }

  // Builds the number backwards and reverses it at the end. The steps therefore have to stay in
  // this order: digits, zero fill, base prefix, sign.
  void FmtInteger(uint64_t u, int base, bool isSigned, char32_t verb, const char* digits) {
    bool negative = isSigned && static_cast<int64_t>(u) < 0;
    // Negating as unsigned gives the right size even for the lowest int64_t, whose positive value
    // does not fit in an int64_t.
    if (negative) u = 0 - u;
    int prec = 0;
    if (f_.precPresent) {
      prec = f_.prec;
      // With an explicit precision of 0 the value 0 has no digits at all, so just the width is
      // filled, with spaces.
      if (prec == 0 && u == 0) {
        bool oldZero = f_.zero;
        f_.zero = false;
        WritePadding(f_.wid);
        f_.zero = oldZero;
        return;
      }
    } else if (f_.zero && !f_.minus && f_.widPresent) {
      // Zero padding is turned into a precision so that the zeros fall between sign and digits.
      // For -42 with %06d prec becomes 5, which gives -00042.
      prec = f_.wid;
      if (negative || f_.plus || f_.space) prec--;
    }
    std::string r;  // reversed
    do {
      r += digits[u % static_cast<uint64_t>(base)];
      u /= static_cast<uint64_t>(base);
    } while (u > 0);
    while (static_cast<int>(r.size()) < prec) r += '0';
    // The prefix comes after the zero fill and so on top of the width: 255 with %#06x gives
    // 0x0000ff. Octal gets its extra 0 just when the number does not start with one already.
    if (f_.sharp) {
      if (base == 2) r += "b0";
      else if (base == 8 && r.back() != '0') r += '0';
      else if (base == 16) {
        r += digits[16];
        r += '0';
      }
    }
    if (verb == 'O') r += "o0";
    if (negative) r += '-';
    else if (f_.plus) r += '+';
    else if (f_.space) r += ' ';
    std::reverse(r.begin(), r.end());
    bool oldZero = f_.zero;
    // The zeros are already in r, so what is left of the width is filled with spaces. Zeros added
    // here would land in front of the sign.
    f_.zero = false;
    Pad(r);
    f_.zero = oldZero;
  }

  // Cuts to f_.prec characters, never inside one. With precision 2 the text "héllo" is cut before
  // its third character, at byte 3, which leaves "hé".
  std::string_view TruncateString(std::string_view s) const {
    if (f_.precPresent) {
      int n = f_.prec;
      for (size_t i = 0; i < s.size(); i += DecodeRune(s, i).second) {
        if (--n < 0) return s.substr(0, i);
      }
    }
    return s;
  }
  void FmtS(std::string_view s) { Pad(TruncateString(s)); }

  void FmtSbx(std::string_view s, const char* digits) {
    int length = static_cast<int>(s.size());
    // Here the precision counts input bytes, not characters or hex digits.
    if (f_.precPresent && f_.prec < length) length = f_.prec;
    // Works out the full width first, because padding on the left has to be written before the
    // digits. Three bytes take 6 columns, with the space flag 8, and with space and sharp 14, as
    // in 0x61 0x62 0x63.
    int width = 2 * length;
    if (width > 0) {
      if (f_.space) {
        if (f_.sharp) width *= 2;
        width += length - 1;
      } else if (f_.sharp) {
        width += 2;
      }
    } else {
      if (f_.widPresent) WritePadding(f_.wid);
      return;
    }
    if (f_.widPresent && f_.wid > width && !f_.minus) WritePadding(f_.wid - width);
    if (f_.sharp) {
      buf += '0';
      buf += digits[16];
    }
    for (int i = 0; i < length; i++) {
      if (f_.space && i > 0) {
        buf += ' ';
        if (f_.sharp) {
          buf += '0';
          buf += digits[16];
        }
      }
      auto c = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
      buf += digits[c >> 4];
      buf += digits[c & 0xF];
    }
    if (f_.widPresent && f_.wid > width && f_.minus) WritePadding(f_.wid - width);
  }

  void FmtQ(std::string_view s) {
    s = TruncateString(s);
    // Backquotes are for %#q. In %#v sharp has been cleared, so that form ends up in double
    // quotes.
    if (f_.sharp && CanBackquote(s)) {
      Pad("`" + std::string(s) + "`");
      return;
    }
    Pad(QuoteWith(s, '"', f_.plus));
  }

  void FmtC(uint64_t c) {
    std::string s;
    // A negative integer arrives here as a huge unsigned value, so it is also printed as
    // kRuneError.
    AppendRune(s, c > kMaxRune ? kRuneError : static_cast<char32_t>(c));
    Pad(s);
  }
  void FmtQc(uint64_t c) { Pad(QuoteRune(c > kMaxRune ? kRuneError : static_cast<char32_t>(c), f_.plus)); }

  void FmtFloatNum(double v, int size, char verb, int prec) {
    if (f_.precPresent) prec = f_.prec;
    // num starts with a sign from here on, so num[0] is the sign and num[1] the first character of
    // the number in all the tests below.
    std::string num = "+" + FormatFloat(v, verb, prec, size);
    if (num[1] == '-' || num[1] == '+') num.erase(0, 1);
    if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
    // Inf and NaN are padded with spaces even under the 0 flag. NaN also loses its sign unless
    // plus or space asks for one.
    if (num[1] == 'I' || num[1] == 'N') {
      bool oldZero = f_.zero;
      f_.zero = false;
      if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
      Pad(num);
      f_.zero = oldZero;
      return;
    }
    if (f_.sharp && verb != 'b') {
      // Counts how many digits are still owed, so that %#g keeps its trailing zeros. 1.5 starts
      // with 6, two digits are found, and four zeros make it 1.50000. The exponent is set aside in
      // tail while zeros are added and put back afterwards.
      int digits = 0;
      if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') {
        digits = prec;
        if (digits == -1) digits = 6;
      }
      std::string tail;
      bool hasDecimalPoint = false, sawNonzeroDigit = false;
      for (size_t i = 1; i < num.size(); i++) {
        char c = num[i];
        if (c == '.') {
          hasDecimalPoint = true;
        } else if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
          tail = num.substr(i);
          num.resize(i);
          break;
        } else {
          if (c != '0') sawNonzeroDigit = true;
          if (sawNonzeroDigit) digits--;
        }
      }
      if (!hasDecimalPoint) {
        // The lone 0 was not counted in the loop, which starts counting at the first nonzero
        // digit. Counted here, it makes zero come out as 0.00000 with %#g.
        if (num.size() == 2 && num[1] == '0') digits--;
        num += '.';
      }
      while (digits > 0) {
        num += '0';
        digits--;
      }
      num += tail;
    }
    if (f_.plus || num[0] != '+') {
      // The sign has to come before the zeros: -3.5 with %08.2f writes the minus, three zeros and
      // then 3.50, giving -0003.50.
      if (f_.zero && !f_.minus && f_.widPresent && f_.wid > static_cast<int>(num.size())) {
        buf += num[0];
        WritePadding(f_.wid - static_cast<int>(num.size()));
        buf.append(num, 1);
        return;
      }
      Pad(num);
      return;
    }
    Pad(std::string_view(num).substr(1));
  }

  // ---- the printer (print.go) ----
  void BadVerb(char32_t verb, const FmtArg* a) {
    // While erroring_ is set HandleMethods stands back, so the raw value is shown and not its
    // text. A string "hi" of type string under %d gives %!d(string=hi). The value is printed with
    // v, which all kinds accept, so this method is not entered again from here.
    erroring_ = true;
    buf += "%!";
    AppendRune(buf, verb);
    buf += '(';
    if (a && !(a->kind == FmtArg::Kind::Nil && a->typeName == "<nil>")) {
      buf += a->typeName;
      buf += '=';
      PrintValue(*a, 'v', 0);
    } else {
      buf += "<nil>";
    }
    buf += ')';
    erroring_ = false;
  }

  void FmtIntegerArg(const FmtArg& a, uint64_t v, bool isSigned, char32_t verb) {
    switch (verb) {
      case 'v':
        // %#v shows unsigned numbers in hex, 255 as 0xff, and signed ones in decimal. DoPrintf has
        // cleared sharp for v, so it is set for this call to get the prefix and then put back.
        if (f_.sharpV && !isSigned) {
          bool sharp = f_.sharp;
          f_.sharp = true;
          FmtInteger(v, 16, false, 'v', kLowerDigits);
          f_.sharp = sharp;
        } else {
          FmtInteger(v, 10, isSigned, verb, kLowerDigits);
        }
        return;
      case 'd': FmtInteger(v, 10, isSigned, verb, kLowerDigits); return;
      case 'b': FmtInteger(v, 2, isSigned, verb, kLowerDigits); return;
      case 'o':
      case 'O': FmtInteger(v, 8, isSigned, verb, kLowerDigits); return;
      case 'x': FmtInteger(v, 16, isSigned, verb, kLowerDigits); return;
      case 'X': FmtInteger(v, 16, isSigned, verb, kUpperDigits); return;
      case 'c': FmtC(v); return;
      case 'q': FmtQc(v); return;
      case 'U': FmtUnicode(v); return;
      default: BadVerb(verb, &a);
    }
  }

  // The last number passed on is the default precision: -1 asks for the shortest digits that read
  // back as the same value. A precision in the format replaces it in FmtFloatNum.
  void FmtFloatArg(const FmtArg& a, char32_t verb) {
    switch (verb) {
      case 'v': FmtFloatNum(a.f, a.bits, 'g', -1); return;
      case 'b':
      case 'g':
      case 'G':
      case 'x':
      case 'X': FmtFloatNum(a.f, a.bits, static_cast<char>(verb), -1); return;
      case 'f':
      case 'e':
      case 'E': FmtFloatNum(a.f, a.bits, static_cast<char>(verb), 6); return;
      case 'F': FmtFloatNum(a.f, a.bits, 'f', 6); return;
      default: BadVerb(verb, &a);
    }
  }

  // v is the text to print and a serves the bad-verb report. They can differ: HandleMethods passes
  // an error message or a Stringer text as v.
  void FmtStringArg(const FmtArg& a, std::string_view v, char32_t verb) {
    switch (verb) {
      case 'v':
        if (f_.sharpV) FmtQ(v);
        else FmtS(v);
        return;
      case 's': FmtS(v); return;
      case 'x': FmtSbx(v, kLowerDigits); return;
      case 'X': FmtSbx(v, kUpperDigits); return;
      case 'q': FmtQ(v); return;
      default: BadVerb(verb, &a);
    }
  }

  void FmtBytesArg(const FmtArg& a, std::string_view v, char32_t verb) {
    switch (verb) {
      case 'v':
      case 'd':
        if (f_.sharpV) {
          // Go names a plain []byte argument "[]byte" here, though %T says "[]uint8".
          buf += a.kind == FmtArg::Kind::Bytes ? std::string_view("[]byte") : std::string_view(a.typeName);
          buf += '{';
          for (size_t i = 0; i < v.size(); i++) {
            if (i) buf += ", ";
            bool sharp = f_.sharp;
            f_.sharp = true;
            FmtInteger(static_cast<unsigned char>(v[i]), 16, false, 'v', kLowerDigits);
            f_.sharp = sharp;
          }
          buf += '}';
        } else {
          buf += '[';
          for (size_t i = 0; i < v.size(); i++) {
            if (i) buf += ' ';
            FmtInteger(static_cast<unsigned char>(v[i]), 10, false, verb, kLowerDigits);
          }
          buf += ']';
        }
        return;
      case 's': Pad(TruncateBytes(v)); return;
      case 'x': FmtSbx(v, kLowerDigits); return;
      case 'X': FmtSbx(v, kUpperDigits); return;
      case 'q': FmtQ(v); return;
      default: {
        buf += '[';
        for (size_t i = 0; i < v.size(); i++) {
          if (i) buf += ' ';
          // Other verbs apply to each byte as a number of its own: bytes 1 and 2 with %b give [1
          // 10]. A verb that does not fit is reported once per byte.
          PrintValue(FmtArg::Uint(static_cast<unsigned char>(v[i]), "uint8"), verb, 1);
        }
        buf += ']';
      }
    }
  }

  std::string_view TruncateBytes(std::string_view v) const {
    if (f_.precPresent && f_.prec < static_cast<int>(v.size())) return v.substr(0, static_cast<size_t>(f_.prec));
    return v;
  }

  // Go's handleMethods: errors and Stringers print their text for the
  // string verbs; %w in Errorf prints the error.
  bool HandleMethods(const FmtArg& a, char32_t verb) {
    if (erroring_) return false;
    // %w is accepted for an Error in a Printer made by ErrorfArgs, and is a bad verb for other
    // values or under SprintfArgs. Once accepted it prints like v.
    if (verb == 'w') {
      if (a.kind != FmtArg::Kind::Error || !wrapErrs_) {
        BadVerb(verb, &a);
        return true;
      }
      verb = 'v';
    }
    // %#v shows the value behind the text, so PrintOne goes on to print it by its kind.
    if (f_.sharpV) return false;
    if (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q') {
      if (a.kind == FmtArg::Kind::Error) {
        FmtStringArg(a, a.err.Message(), verb);
        return true;
      }
      if (a.stringer) {
        FmtStringArg(a, a.stringerText, verb);
        return true;
      }
    }
    return false;
  }

  void PrintArg(const FmtArg& a, char32_t verb) {
    // The type name "<nil>" marks a nil without a type. BadVerb gets a null pointer for it, since
    // there is no type to name.
    if (a.kind == FmtArg::Kind::Nil && a.typeName == "<nil>") {
      if (verb == 'T' || verb == 'v') Pad("<nil>");
      else BadVerb(verb, nullptr);
      return;
    }
    if (verb == 'T') {
      FmtS(a.typeName);
      return;
    }
    PrintValue(a, verb, 0);
  }

  // Orders map keys for printing. Keys of different kinds are ordered by kind, NaN comes before
  // other floats and false before true. Kinds without an order here compare as equal, which leaves
  // them to the stable sort in PrintOne.
  static bool KeyLess(const FmtArg& x, const FmtArg& y) {
    using K = FmtArg::Kind;
    if (x.kind != y.kind) return x.kind < y.kind;
    switch (x.kind) {
      case K::Int: return x.i < y.i;
      case K::Uint: return x.u < y.u;
      case K::Float: return std::isnan(x.f) ? !std::isnan(y.f) : x.f < y.f;
      case K::Bool: return !x.b && y.b;
      case K::String:
      case K::Bytes: return x.str < y.str;
      default: return false;
    }
  }

  // What is left to write of a value: a member to print, or a text between
  // members. Lists and maps are written from such a list, not by a call per
  // level: templates print data as deep as it comes.
  struct Pending {
    const FmtArg* arg;  // null for `text`
    std::string_view text;
    // 0 for the argument itself and higher inside containers. PrintOne uses it to tell a nil
    // argument from a nil member.
    int depth;
  };

  void PrintValue(const FmtArg& a, char32_t verb, int depth) {
    if (a.kind != FmtArg::Kind::List && a.kind != FmtArg::Kind::Map) return PrintOne(a, verb, depth, nullptr);
    std::vector<Pending> todo{{&a, {}, depth}};
    while (!todo.empty()) {
      Pending p = todo.back();
      todo.pop_back();
      if (p.arg) PrintOne(*p.arg, verb, p.depth, &todo);
      else buf += p.text;
    }
  }

  // Prints a value, or opens a list or map and leaves its members in `todo`.
  void PrintOne(const FmtArg& a, char32_t verb, int depth, std::vector<Pending>* todo) {
    using K = FmtArg::Kind;
    if (a.kind == K::Nil) {
      // A nil inside a container: an empty interface, or a nil of its type.
      if (depth == 0 && a.typeName != "<nil>") {
        if (verb == 'v') Pad(f_.sharpV ? a.typeName + "(nil)" : "<nil>");
        else BadVerb(verb, &a);
      } else if (f_.sharpV) {
        buf += a.typeName == "<nil>" ? "interface {}" : a.typeName;
        buf += "(nil)";
      } else {
        buf += "<nil>";
      }
      return;
    }
    // The text of an error or Stringer is tried before the kind. Values without such a text reach
    // the kind directly, so %w has to be refused here for them.
    if (a.kind == K::Error || a.stringer) {
      if (HandleMethods(a, verb)) return;
    } else if (verb == 'w') {
      BadVerb(verb, &a);
      return;
    }
    switch (a.kind) {
      case K::Nil: return;
      case K::Bool:
        if (verb == 't' || verb == 'v') FmtBoolean(a.b);
        else BadVerb(verb, &a);
        return;
      case K::Int: FmtIntegerArg(a, static_cast<uint64_t>(a.i), true, verb); return;
      case K::Uint: FmtIntegerArg(a, a.u, false, verb); return;
      case K::Float: FmtFloatArg(a, verb); return;
      case K::String:
        if (a.stringer && f_.sharpV) {
          FmtQ(a.str);
          return;
        }
        FmtStringArg(a, a.str, verb);
        return;
      case K::Bytes: FmtBytesArg(a, a.str, verb); return;
      case K::Error: {
        // The error's own value: Go shows the pointer to its struct.
        if (f_.sharpV) {
          buf += "&errors.errorString{s:";
          buf += QuoteWith(a.err.Message(), '"', false);
          buf += '}';
          return;
        }
        buf += "&{";
        FmtStringArg(FmtArg::String(a.err.Message()), a.err.Message(), verb);
        buf += '}';
        return;
      }
      case K::List: {
        // A list of bytes is packed into a string, so that these verbs treat it as text or as one
        // run of hex digits and not member by member.
        if ((verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') && a.typeName == "[]uint8") {
          std::string bytes;
          for (const auto& it : a.items) bytes += static_cast<char>(it.kind == K::Int ? it.i : it.u);
          FmtBytesArg(a, bytes, verb);
          return;
        }
        // Members are taken from the end of `todo`: pushed last to first.
        if (f_.sharpV) {
          buf += a.typeName;
          buf += '{';
        } else {
          buf += '[';
        }
        // For the members 1 and 2 this pushes the closing bracket, 2, a space and 1. Taken from
        // the end, they print as 1 2] after the bracket already written. Flags apply to each
        // member, so %3d pads the numbers and not the whole list.
        todo->push_back({nullptr, f_.sharpV ? "}" : "]", 0});
        for (size_t i = a.items.size(); i-- > 0;) {
          todo->push_back({&a.items[i], {}, depth + 1});
          if (i) todo->push_back({nullptr, f_.sharpV ? ", " : " ", 0});
        }
        return;
      }
      case K::Map: {
        std::vector<const std::pair<FmtArg, FmtArg>*> sorted;
        for (const auto& e : a.entries) sorted.push_back(&e);
        std::stable_sort(sorted.begin(), sorted.end(), [](auto* x, auto* y) { return KeyLess(x->first, y->first); });
        buf += f_.sharpV ? a.typeName + "{" : std::string("map[");
        todo->push_back({nullptr, f_.sharpV ? "}" : "]", 0});
        for (size_t i = sorted.size(); i-- > 0;) {
          // Each pair is pushed back to front: value, colon, key and then the separator. The
          // separator thus comes out before its pair, and the first pair has none.
          todo->push_back({&sorted[i]->second, {}, depth + 1});
          todo->push_back({nullptr, ":", 0});
          todo->push_back({&sorted[i]->first, {}, depth + 1});
          if (i) todo->push_back({nullptr, f_.sharpV ? ", " : " ", 0});
        }
        return;
      }
    }
  }

  // ---- argument handling (doPrintf) ----
  bool ArgNumber(size_t* argNum, std::string_view format, size_t* i, size_t numArgs) {
    if (*i >= format.size() || format[*i] != '[') return false;
    reordered = true;
    // parseArgNumber: "[n]" with n >= 1.
    std::string_view rest = format.substr(*i);
    int64_t index = 0;
    // Without a closing bracket just the '[' is skipped. Otherwise wid grows to cover the whole
    // bracket, even when its content is not a number.
    size_t wid = 1;
    bool ok = false;
    if (rest.size() >= 3) {
      for (size_t k = 1; k < rest.size(); k++) {
        if (rest[k] == ']') {
          size_t j = 1;
          int64_t num = 0;
          bool isnum = false;
          for (; j < k && rest[j] >= '0' && rest[j] <= '9'; j++) {
            if (TooLarge(num)) {
              isnum = false;
              // Puts j past the bracket so that the j == k test below fails and the number is
              // refused.
              j = k + 1;
              break;
            }
            num = num * 10 + (rest[j] - '0');
            isnum = true;
          }
          wid = k + 1;
          if (isnum && j == k) {
            index = num - 1;
            ok = true;
          }
          break;
        }
      }
    }
    // Numbers in the format start at 1, so [3] selects argNum 2. [0] gives index -1 and is refused
    // here.
    if (ok && index >= 0 && static_cast<size_t>(index) < numArgs) {
      *argNum = static_cast<size_t>(index);
      *i += wid;
      return true;
    }
    // DoPrintf sees this flag and writes BADINDEX in place of the value. A number that reads well
    // but is out of range still returns true, since an index was present.
    goodArgNum_ = false;
    *i += wid;
    return ok;
  }

  // Reads decimal digits and moves *i past them, and returns false when there are none. A number
  // that is too large moves *i to end, so DoPrintf finds no verb and writes NOVERB.
  static bool ParseNum(std::string_view s, size_t* i, size_t end, int* num) {
    if (*i >= end) return false;
    bool isnum = false;
    int64_t n = 0;
    for (; *i < end && s[*i] >= '0' && s[*i] <= '9'; (*i)++) {
      if (TooLarge(n)) {
        *i = end;
        return false;
      }
      n = n * 10 + (s[*i] - '0');
      isnum = true;
    }
    *num = static_cast<int>(n);
    return isnum;
  }

  // Takes the number for a '*' from the arguments. An argument of the wrong kind or size is used
  // up as well, so the next verb does not print it. When no argument is left, argNum and num stay
  // as they are.
  static bool IntFromArg(std::span<const FmtArg> a, size_t* argNum, int* num) {
    bool isInt = false;
    if (*argNum < a.size()) {
      const FmtArg& x = a[*argNum];
      int64_t n = 0;
      if (x.kind == FmtArg::Kind::Int) {
        n = x.i;
        isInt = true;
      } else if (x.kind == FmtArg::Kind::Uint && x.u <= static_cast<uint64_t>(INT64_MAX)) {
        n = static_cast<int64_t>(x.u);
        isInt = true;
      }
      ++*argNum;
      if (TooLarge(n)) {
        n = 0;
        isInt = false;
      }
      *num = static_cast<int>(n);
    }
    return isInt;
  }

  bool wrapErrs_;
  bool erroring_ = false;
  // Cleared by an unusable or misplaced [n] and set again for each verb.
  bool goodArgNum_ = true;
  Flags f_;
};

// Each round copies plain text up to the next '%' and then handles one verb: flags, width,
// precision and the verb itself, with an optional [n] before a '*' or the verb. Mistakes are
// written into the output and do not stop the work, except when the format ends inside a verb.
void Printer::DoPrintf(std::string_view format, std::span<const FmtArg> a) {
  size_t end = format.size();
  size_t argNum = 0;
  bool afterIndex = false;
  reordered = false;
  for (size_t i = 0; i < end;) {
    goodArgNum_ = true;
    size_t lasti = i;
    while (i < end && format[i] != '%') i++;
    if (i > lasti) buf.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    i++;
    f_ = Flags();
    bool simple = false;
    for (; i < end; i++) {
      char c = format[i];
      if (c == '#') f_.sharp = true;
      else if (c == '0') f_.zero = true;
      else if (c == '+') f_.plus = true;
      else if (c == '-') f_.minus = true;
      else if (c == ' ') f_.space = true;
      else {
        // Short way for a lower-case verb right after the flags, such as %d or %+v. With no
        // argument left it is not taken, and the longer way below reports MISSING.
        if (c >= 'a' && c <= 'z' && argNum < a.size()) {
          if (c == 'w') wrappedArgs.push_back(argNum);
          if (c == 'v' || c == 'w') {
            // With v and w these two flags choose how a value is shown. Left in place, they would
            // add a prefix or a sign to the numbers inside it.
            f_.sharpV = f_.sharp;
            f_.sharp = false;
            f_.plusV = f_.plus;
            f_.plus = false;
          }
          PrintArg(a[argNum], static_cast<char32_t>(c));
          argNum++;
          i++;
          simple = true;
        }
        break;
      }
    }
    if (simple) continue;

    afterIndex = ArgNumber(&argNum, format, &i, a.size());

    if (i < end && format[i] == '*') {
      i++;
      f_.widPresent = IntFromArg(a, &argNum, &f_.wid);
      if (!f_.widPresent) buf += "%!(BADWIDTH)";
      // A negative width from an argument means left-justified: -8 becomes width 8 with minus set.
      if (f_.wid < 0) {
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
      afterIndex = false;
    } else {
      f_.widPresent = ParseNum(format, &i, end, &f_.wid);
      // An index has to stand right before the '*' or verb it serves, so %[3]5d is refused while
      // %5[3]d is accepted.
      if (afterIndex && f_.widPresent) goodArgNum_ = false;
    }

    if (i + 1 < end && format[i] == '.') {
      i++;
      if (afterIndex) goodArgNum_ = false;
      afterIndex = ArgNumber(&argNum, format, &i, a.size());
      if (i < end && format[i] == '*') {
        i++;
        f_.precPresent = IntFromArg(a, &argNum, &f_.prec);
        if (f_.prec < 0) {
          f_.prec = 0;
          f_.precPresent = false;
        }
        if (!f_.precPresent) buf += "%!(BADPREC)";
        afterIndex = false;
      } else {
        f_.precPresent = ParseNum(format, &i, end, &f_.prec);
        // A point without digits means precision 0, so 3.7 with %.f prints as 4.
        if (!f_.precPresent) {
          f_.prec = 0;
          f_.precPresent = true;
        }
      }
    }

    if (!afterIndex) afterIndex = ArgNumber(&argNum, format, &i, a.size());

    if (i >= end) {
      buf += "%!(NOVERB)";
      break;
    }
    auto [verb, size] = DecodeRune(format, i);
    i += static_cast<size_t>(size);

    // Uses no argument, so it is tested before the checks on the index and the number of
    // arguments.
    if (verb == '%') {
      buf += '%';
    } else if (!goodArgNum_) {
      buf += "%!";
      AppendRune(buf, verb);
      buf += "(BADINDEX)";
    } else if (argNum >= a.size()) {
      buf += "%!";
      AppendRune(buf, verb);
      buf += "(MISSING)";
    } else {
      if (verb == 'w') wrappedArgs.push_back(argNum);
      if (verb == 'v' || verb == 'w') {
        f_.sharpV = f_.sharp;
        f_.sharp = false;
        f_.plusV = f_.plus;
        f_.plus = false;
      }
      PrintArg(a[argNum], verb);
      argNum++;
    }
  }

  // Once the format has used an [n], argNum no longer tells which arguments were printed, so
  // leftovers are reported just for formats without one. A spare 2 of type int gives %!(EXTRA
  // int=2).
  if (!reordered && argNum < a.size()) {
    f_ = Flags();
    buf += "%!(EXTRA ";
    for (size_t k = argNum; k < a.size(); k++) {
      if (k > argNum) buf += ", ";
      if (a[k].kind == FmtArg::Kind::Nil && a[k].typeName == "<nil>") {
        buf += "<nil>";
      } else {
        buf += a[k].typeName;
        buf += '=';
        PrintArg(a[k], 'v');
      }
    }
    buf += ')';
  }
}

}  // namespace

std::string Quote(std::string_view s) { return QuoteWith(s, '"', false); }
std::string QuoteToASCII(std::string_view s) { return QuoteWith(s, '"', true); }

std::string FormatFloat(double v, char fmt, int prec, int bits) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (fmt == 'b' || fmt == 'x' || fmt == 'X') return FormatFloatBinary(v, fmt, prec, bits);
  // Narrowed first, so that an explicit precision also rounds the 32-bit value and not a more
  // exact double.
  if (bits == 32) v = static_cast<float>(v);
  bool upper = fmt == 'E' || fmt == 'G';
  char lower = static_cast<char>(upper ? fmt - 'A' + 'a' : fmt);
  if (prec >= 0) {
    // glibc rounds the exact binary value correctly, as strconv does.
    char f[16];
    std::snprintf(f, sizeof f, "%%.%d%c", prec, fmt);
    // The first call measures the text and the second writes it. Large numbers with %f can run to
    // hundreds of digits, so no fixed buffer is assumed.
    int n = std::snprintf(nullptr, 0, f, v);
    std::string out(static_cast<size_t>(n), '\0');
    std::snprintf(out.data(), out.size() + 1, f, v);
    return out;
  }
  bool neg = std::signbit(v);
  std::string digits;
  int exp = 0;
  // ShortestDigits needs a value above 0. Zero keeps its sign through signbit, so negative zero
  // prints as -0.
  if (v == 0) {
    digits = "0";
  } else {
    ShortestDigits(std::fabs(v), bits, &digits, &exp);
  }
  std::string out = neg ? "-" : "";
  // Go's shortest %g switches to an exponent below 1e-4 and from 1e6 up.
  bool useE = lower == 'e' || (lower == 'g' && (exp < -4 || exp >= 6));
  if (useE) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    AppendExp(out, exp, upper ? 'E' : 'e');
    return out;
  }
  int dp = exp + 1;  // digits before the point
  // Places the point among the digits. 5 with exp -3 has dp -2 and gives 0.005, 12 with exp 5 has
  // dp 6 and gives 120000, and 12345 with exp 3 has dp 4 and gives 1234.5.
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (dp >= static_cast<int>(digits.size())) {
    out += digits;
    out.append(static_cast<size_t>(dp) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(dp));
    out += '.';
    out.append(digits, static_cast<size_t>(dp));
  }
  return out;
}

std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args) {
  Printer p(false);
  p.DoPrintf(format, args);
  return std::move(p.buf);
}

// Formats the message and keeps the errors named by %w as its causes: none gives a plain error,
// one a wrapping error and several a list. Positions are recorded just for arguments that exist,
// so indexing args with them stays in range.
Error ErrorfArgs(std::string_view format, std::span<const FmtArg> args) {
  Printer p(true);
  p.DoPrintf(format, args);
  std::vector<size_t> idx = p.wrappedArgs;
  if (idx.empty()) return Error::New(std::move(p.buf));
  if (idx.size() == 1) {
    const FmtArg& a = args[idx[0]];
    // When the argument is not an Error, the message already holds the bad-verb text and an empty
    // Error is passed as the cause.
    return Error::Wrap(std::move(p.buf), a.kind == FmtArg::Kind::Error ? a.err : Error());
  }
  // Brings equal positions next to each other, which the duplicate test below needs. Without
  // explicit indexes they are already in rising order.
  if (p.reordered) std::sort(idx.begin(), idx.end());
  std::vector<Error> errs;
  for (size_t k = 0; k < idx.size(); k++) {
    if (k > 0 && idx[k - 1] == idx[k]) continue;
    if (args[idx[k]].kind == FmtArg::Kind::Error) errs.push_back(args[idx[k]].err);
  }
  return Error::WithCauses(std::move(p.buf), std::move(errs));
}

}  // namespace tarqo
