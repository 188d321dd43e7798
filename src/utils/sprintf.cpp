#include "utils/sprintf.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace tarqo {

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
  str = ownsStr ? std::string_view(owned) : o.str;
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
  str = ownsStr ? std::string_view(owned) : o.str;
  err = std::move(o.err);
  items = std::move(o.items);
  entries = std::move(o.entries);
  typeName = std::move(o.typeName);
  return *this;
}

namespace {

// Decodes one UTF-8 sequence; returns the rune and its length, or U+FFFD and 1.
std::pair<char32_t, int> DecodeRune(std::string_view s, size_t pos) {
  auto c0 = static_cast<unsigned char>(s[pos]);
  if (c0 < 0x80) return {c0, 1};
  size_t left = s.size() - pos;
  auto cont = [&](size_t k) { return k < left && (static_cast<unsigned char>(s[pos + k]) & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF && cont(1)) {
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (s[pos + 1] & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF && cont(1) && cont(2)) {
    char32_t r = ((c0 & 0x0F) << 12) | ((s[pos + 1] & 0x3F) << 6) | (s[pos + 2] & 0x3F);
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
    return {0xFFFD, 1};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = ((c0 & 0x07) << 18) | ((s[pos + 1] & 0x3F) << 12) | ((s[pos + 2] & 0x3F) << 6) |
                 (s[pos + 3] & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
  }
  return {0xFFFD, 1};
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); n++) i += DecodeRune(s, i).second;
  return n;
}

const char kHex[] = "0123456789abcdef";

void QuoteRuneInto(std::string& out, char32_t r, int width, char quote, bool asciiOnly) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (asciiOnly ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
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
  if (r < ' ' || r == 0x7f || (width == 1 && r == 0xFFFD)) {
    out += "\\x";
    out += kHex[(r >> 4) & 0xF];
    out += kHex[r & 0xF];
  } else if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out += kHex[(r >> s) & 0xF];
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out += kHex[(r >> s) & 0xF];
  }
}

std::string QuoteWith(std::string_view s, char quote, bool asciiOnly) {
  std::string out;
  out.reserve(s.size() + 2);
  out += quote;
  for (size_t i = 0; i < s.size();) {
    auto [r, w] = DecodeRune(s, i);
    if (w == 1 && r == 0xFFFD) {
      // An invalid byte is shown as \x escape of that byte.
      auto c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      i++;
      continue;
    }
    QuoteRuneInto(out, r, w, quote, asciiOnly);
    i += w;
  }
  out += quote;
  return out;
}

struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  bool plusV = false, sharpV = false;
  bool hasWidth = false, hasPrec = false;
  int width = 0, prec = 0;
  char verb = 'v';
};

class Printer {
 public:
  explicit Printer(bool errorf) : errorf_(errorf) {}

  std::string out;
  std::vector<Error> wrapped;
  bool badWrap = false;

  void Pad(std::string_view s, const Spec& sp) {
    if (!sp.hasWidth || sp.width <= 0) {
      out += s;
      return;
    }
    size_t n = RuneCount(s);
    if (n >= static_cast<size_t>(sp.width)) {
      out += s;
      return;
    }
    size_t padLen = sp.width - n;
    if (sp.minus) {
      out += s;
      out.append(padLen, ' ');
    } else {
      out.append(padLen, sp.zero ? '0' : ' ');
      out += s;
    }
  }

  // Integer formatting (Go's fmtInteger).
  void Integer(uint64_t mag, bool neg, int base, char verb, const Spec& sp, bool upper) {
    std::string digits;
    if (mag == 0) {
      digits = "0";
    } else {
      const char* d = upper ? "0123456789ABCDEF" : "0123456789abcdef";
      while (mag) {
        digits += d[mag % base];
        mag /= base;
      }
      std::reverse(digits.begin(), digits.end());
    }
    if (sp.hasPrec) {
      if (sp.prec == 0 && digits == "0") digits.clear();
      if (static_cast<int>(digits.size()) < sp.prec) digits.insert(0, sp.prec - digits.size(), '0');
    }
    std::string prefix;
    if (sp.sharp) {
      if (base == 16) prefix = upper ? "0X" : "0x";
      if (base == 8 && (digits.empty() || digits[0] != '0')) prefix = "0";
      if (base == 2) prefix = "0b";
    }
    if (verb == 'O') prefix = "0o";
    std::string sign;
    if (neg) sign = "-";
    else if (sp.plus) sign = "+";
    else if (sp.space) sign = " ";
    bool zeroPad = sp.zero && sp.hasWidth && !sp.minus && !sp.hasPrec;
    if (zeroPad) {
      int total = static_cast<int>(sign.size() + prefix.size() + digits.size());
      if (total < sp.width) digits.insert(0, sp.width - total, '0');
      out += sign;
      out += prefix;
      out += digits;
      return;
    }
    Spec plain = sp;
    plain.zero = false;
    Pad(sign + prefix + digits, plain);
  }

  void FloatArg(const FmtArg& a, const Spec& sp) {
    char verb = sp.verb;
    if (verb == 'v') verb = 'g';
    if (verb != 'e' && verb != 'E' && verb != 'f' && verb != 'F' && verb != 'g' && verb != 'G') {
      BadVerb(a, sp);
      return;
    }
    double v = a.f;
    std::string s;
    if (std::isinf(v) || std::isnan(v)) {
      s = std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
      if (std::isnan(v)) {
        if (sp.plus) s = "+NaN";
        else if (sp.space) s = " NaN";
      } else if (v > 0 && !sp.plus) {
        s = sp.space ? " Inf" : "Inf";
      }
      Spec p = sp;
      p.zero = false;
      Pad(s, p);
      return;
    }
    char fmtc = verb == 'F' ? 'f' : verb;
    s = FormatFloat(v, fmtc, sp.hasPrec ? sp.prec : (verb == 'e' || verb == 'E' || verb == 'f' || verb == 'F') ? 6 : -1,
                    a.bits);
    if (sp.sharp && (fmtc == 'g' || fmtc == 'G') && s.find('.') == std::string::npos &&
        s.find('e') == std::string::npos && s.find('E') == std::string::npos) {
      s += '.';
    }
    bool neg = !s.empty() && s[0] == '-';
    if (!neg) {
      if (sp.plus) s.insert(0, "+");
      else if (sp.space) s.insert(0, " ");
    }
    if (sp.zero && sp.hasWidth && !sp.minus && static_cast<int>(s.size()) < sp.width) {
      size_t signLen = (s[0] == '-' || s[0] == '+' || s[0] == ' ') ? 1 : 0;
      s.insert(signLen, sp.width - s.size(), '0');
      out += s;
      return;
    }
    Spec p = sp;
    p.zero = false;
    Pad(s, p);
  }

  void StringArg(std::string_view s, const Spec& sp, const FmtArg& a) {
    switch (sp.verb) {
      case 'v':
        if (sp.sharpV) {
          Pad(Quote(s), sp);
          return;
        }
        [[fallthrough]];
      case 's': {
        if (sp.hasPrec) {
          size_t i = 0;
          int n = 0;
          while (i < s.size() && n < sp.prec) {
            i += DecodeRune(s, i).second;
            n++;
          }
          s = s.substr(0, i);
        }
        Pad(s, sp);
        return;
      }
      case 'q': {
        if (sp.hasPrec) {
          size_t i = 0;
          int n = 0;
          while (i < s.size() && n < sp.prec) {
            i += DecodeRune(s, i).second;
            n++;
          }
          s = s.substr(0, i);
        }
        if (sp.sharp && CanBackquote(s)) {
          Pad("`" + std::string(s) + "`", sp);
        } else {
          Pad(QuoteWith(s, '"', sp.plus), sp);
        }
        return;
      }
      case 'x':
      case 'X': {
        const char* d = sp.verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
        size_t len = s.size();
        if (sp.hasPrec && static_cast<size_t>(sp.prec) < len) len = sp.prec;
        std::string h;
        for (size_t i = 0; i < len; i++) {
          if (i > 0 && sp.space) h += ' ';
          if (sp.sharp && (sp.space || i == 0)) h += sp.verb == 'X' ? "0X" : "0x";
          auto c = static_cast<unsigned char>(s[i]);
          h += d[c >> 4];
          h += d[c & 0xF];
        }
        Pad(h, sp);
        return;
      }
      default:
        BadVerb(a, sp);
    }
  }

  static bool CanBackquote(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
      auto [r, w] = DecodeRune(s, i);
      if (w == 1 && r == 0xFFFD) return false;
      if (r == '`' || r == 0xFEFF) return false;
      if ((r < ' ' && r != '\t') || r == 0x7f) return false;
      i += w;
    }
    return true;
  }

  void BadVerb(const FmtArg& a, const Spec& sp) {
    out += "%!";
    AppendRune(out, static_cast<unsigned char>(sp.verb));
    out += '(';
    if (a.kind == FmtArg::Kind::Nil) {
      out += "<nil>";
    } else {
      out += a.typeName;
      out += '=';
      Spec v;
      Print(a, v);
    }
    out += ')';
  }

  void Print(const FmtArg& a, const Spec& sp) {
    using K = FmtArg::Kind;
    if (sp.verb == 'T') {
      Spec p = sp;
      p.verb = 's';
      StringArg(a.typeName, p, a);
      return;
    }
    switch (a.kind) {
      case K::Nil:
        if (sp.verb == 'v') Pad("<nil>", sp);
        else BadVerb(a, sp);
        return;
      case K::Bool:
        if (sp.verb == 'v' || sp.verb == 't') Pad(a.b ? "true" : "false", sp);
        else BadVerb(a, sp);
        return;
      case K::Int:
      case K::Uint: {
        bool neg = a.kind == K::Int && a.i < 0;
        uint64_t mag = a.kind == K::Uint ? a.u : (neg ? 0 - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i));
        switch (sp.verb) {
          case 'v':
          case 'd': Integer(mag, neg, 10, 'd', sp, false); return;
          case 'b': Integer(mag, neg, 2, 'b', sp, false); return;
          case 'o':
          case 'O': Integer(mag, neg, 8, sp.verb, sp, false); return;
          case 'x': Integer(mag, neg, 16, 'x', sp, false); return;
          case 'X': Integer(mag, neg, 16, 'X', sp, true); return;
          case 'c': {
            std::string s;
            AppendRune(s, mag > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(mag));
            Pad(s, sp);
            return;
          }
          case 'q': {
            std::string s = "'";
            char32_t r = mag > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(mag);
            QuoteRuneInto(s, r, 0, '\'', sp.plus);
            s += '\'';
            Pad(s, sp);
            return;
          }
          case 'U': {
            char buf[32];
            std::snprintf(buf, sizeof buf, "U+%04llX", static_cast<unsigned long long>(mag));
            std::string s = buf;
            if (sp.sharp && mag <= 0x10FFFF && IsPrint(static_cast<char32_t>(mag))) {
              s += " '";
              AppendRune(s, static_cast<char32_t>(mag));
              s += "'";
            }
            Pad(s, sp);
            return;
          }
          case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': {
            BadVerb(a, sp);
            return;
          }
          default: BadVerb(a, sp); return;
        }
      }
      case K::Float:
        FloatArg(a, sp);
        return;
      case K::String:
        if (a.stringer && sp.sharpV) {
          Pad(a.str, sp);
          return;
        }
        StringArg(a.str, sp, a);
        return;
      case K::Bytes:
        if (sp.verb == 's' || sp.verb == 'q' || sp.verb == 'x' || sp.verb == 'X') {
          StringArg(a.str, sp, a);
          return;
        }
        {
          std::vector<FmtArg> items;
          for (unsigned char c : a.str) items.push_back(FmtArg::Uint(c, "uint8"));
          PrintList(items, sp);
        }
        return;
      case K::Error:
        if (sp.verb == 'v' || sp.verb == 's' || sp.verb == 'x' || sp.verb == 'X' || sp.verb == 'q') {
          StringArg(a.err.Message(), sp, a);
        } else {
          BadVerb(FmtArg::String(a.err.Message(), a.typeName), sp);
        }
        return;
      case K::List:
        PrintList(a.items, sp);
        return;
      case K::Map: {
        std::vector<const std::pair<FmtArg, FmtArg>*> sorted;
        for (const auto& e : a.entries) sorted.push_back(&e);
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](auto* x, auto* y) { return KeyLess(x->first, y->first); });
        out += "map[";
        bool first = true;
        for (auto* e : sorted) {
          if (!first) out += ' ';
          first = false;
          Print(e->first, sp);
          out += ':';
          Print(e->second, sp);
        }
        out += ']';
        return;
      }
    }
  }

  void PrintList(const std::vector<FmtArg>& items, const Spec& sp) {
    out += '[';
    for (size_t i = 0; i < items.size(); i++) {
      if (i) out += ' ';
      Print(items[i], sp);
    }
    out += ']';
  }

  static bool KeyLess(const FmtArg& x, const FmtArg& y) {
    using K = FmtArg::Kind;
    if (x.kind != y.kind) return x.kind < y.kind;
    switch (x.kind) {
      case K::Int: return x.i < y.i;
      case K::Uint: return x.u < y.u;
      case K::Float: return x.f < y.f;
      case K::Bool: return !x.b && y.b;
      case K::String: return x.str < y.str;
      default: return false;
    }
  }

  void Run(std::string_view format, const std::vector<FmtArg>& args) {
    size_t argNum = 0;
    bool reordered = false;
    size_t n = format.size();
    for (size_t i = 0; i < n;) {
      size_t start = i;
      while (i < n && format[i] != '%') i++;
      out.append(format.substr(start, i - start));
      if (i >= n) break;
      i++;  // skip %
      Spec sp;
      // flags
      for (; i < n; i++) {
        char c = format[i];
        if (c == '#') sp.sharp = true;
        else if (c == '0') sp.zero = !sp.minus;
        else if (c == '+') sp.plus = true;
        else if (c == '-') {
          sp.minus = true;
          sp.zero = false;
        } else if (c == ' ') sp.space = true;
        else break;
      }
      // argument index [n]
      auto argIndex = [&]() {
        if (i < n && format[i] == '[') {
          size_t j = i + 1;
          int v = 0;
          bool ok = false;
          while (j < n && format[j] >= '0' && format[j] <= '9') {
            v = v * 10 + (format[j] - '0');
            j++;
            ok = true;
          }
          if (j < n && format[j] == ']' && ok && v >= 1) {
            argNum = v - 1;
            reordered = true;
            i = j + 1;
          } else {
            i = j < n ? j + 1 : n;
            badIndex_ = true;
          }
        }
      };
      argIndex();
      // width
      if (i < n && format[i] == '*') {
        i++;
        if (argNum < args.size() && (args[argNum].kind == FmtArg::Kind::Int || args[argNum].kind == FmtArg::Kind::Uint)) {
          int64_t w = args[argNum].kind == FmtArg::Kind::Int ? args[argNum].i : static_cast<int64_t>(args[argNum].u);
          sp.hasWidth = true;
          if (w < 0) {
            sp.minus = true;
            sp.zero = false;
            w = -w;
          }
          sp.width = static_cast<int>(w);
        } else {
          out += "%!(BADWIDTH)";
        }
        argNum++;
      } else {
        while (i < n && format[i] >= '0' && format[i] <= '9') {
          sp.hasWidth = true;
          sp.width = sp.width * 10 + (format[i] - '0');
          i++;
        }
      }
      // precision
      if (i < n && format[i] == '.') {
        i++;
        sp.hasPrec = true;
        argIndex();
        if (i < n && format[i] == '*') {
          i++;
          if (argNum < args.size() && (args[argNum].kind == FmtArg::Kind::Int || args[argNum].kind == FmtArg::Kind::Uint)) {
            int64_t p = args[argNum].kind == FmtArg::Kind::Int ? args[argNum].i : static_cast<int64_t>(args[argNum].u);
            if (p < 0) {
              sp.hasPrec = false;
              p = 0;
            }
            sp.prec = static_cast<int>(p);
          } else {
            out += "%!(BADPREC)";
          }
          argNum++;
        } else {
          while (i < n && format[i] >= '0' && format[i] <= '9') {
            sp.prec = sp.prec * 10 + (format[i] - '0');
            i++;
          }
        }
      }
      argIndex();
      if (i >= n) {
        out += "%!(NOVERB)";
        break;
      }
      auto [verbRune, vw] = DecodeRune(format, i);
      i += vw;
      if (verbRune == '%') {
        out += '%';
        continue;
      }
      sp.verb = verbRune < 0x80 ? static_cast<char>(verbRune) : '?';
      if (badIndex_) {
        badIndex_ = false;
        out += "%!";
        AppendRune(out, verbRune);
        out += "(BADINDEX)";
        continue;
      }
      if (argNum >= args.size()) {
        out += "%!";
        AppendRune(out, verbRune);
        out += "(MISSING)";
        continue;
      }
      const FmtArg& a = args[argNum++];
      if (sp.verb == 'v') {
        if (sp.sharp) {
          sp.sharp = false;
          sp.sharpV = true;
        }
        if (sp.plus) {
          sp.plus = false;
          sp.plusV = true;
        }
      }
      if (sp.verb == 'w') {
        if (errorf_ && a.kind == FmtArg::Kind::Error) {
          wrapped.push_back(a.err);
          sp.verb = 'v';
          Print(a, sp);
          continue;
        }
        BadVerb(a, sp);
        continue;
      }
      Print(a, sp);
    }
    if (!reordered && argNum < args.size()) {
      out += "%!(EXTRA ";
      for (size_t k = argNum; k < args.size(); k++) {
        if (k > argNum) out += ", ";
        if (args[k].kind == FmtArg::Kind::Nil) {
          out += "<nil>";
        } else {
          out += args[k].typeName;
          out += '=';
          Print(args[k], Spec{});
        }
      }
      out += ')';
    }
  }

 private:
  bool errorf_;
  bool badIndex_ = false;
};

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r < 0x7f) return true;
  if (r < 0xA0) return false;
  if (r == 0xAD) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r > 0x10FFFF) return false;
  // Format characters, separators other than space, private use and noncharacters.
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F)) return false;
  if (r == 0xFEFF || (r >= 0xFFF0 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xF0000) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r == 0x3000 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x205F || r == 0x00A0) return false;
  return true;
}

std::string Quote(std::string_view s) { return QuoteWith(s, '"', false); }
std::string QuoteToASCII(std::string_view s) { return QuoteWith(s, '"', true); }

std::string FormatFloat(double v, char fmt, int prec, int bits) {
  char buf[512];
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  bool upper = fmt == 'E' || fmt == 'G';
  char lower = static_cast<char>(upper ? fmt - 'A' + 'a' : fmt);
  if (prec >= 0) {
    char f[16];
    std::snprintf(f, sizeof f, "%%.%d%c", prec, fmt);
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
  }
  // Shortest representation that reads back as the same value.
  std::to_chars_result res;
  if (bits == 32) {
    res = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific);
  } else {
    res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  }
  std::string sci(buf, res.ptr);
  // sci: [-]d[.ddd]e[+-]dd
  bool neg = sci[0] == '-';
  std::string body = neg ? sci.substr(1) : sci;
  size_t epos = body.find('e');
  std::string mant = body.substr(0, epos);
  int exp = std::stoi(body.substr(epos + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Go's shortest %g switches to an exponent below 1e-4 and from 1e6 (eprec 6).
  bool useE = lower == 'e' || (lower == 'g' && (exp < -4 || exp >= 6));
  std::string out = neg ? "-" : "";
  if (useE) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += upper ? 'E' : 'e';
    out += exp < 0 ? '-' : '+';
    int ae = exp < 0 ? -exp : exp;
    if (ae < 10) out += '0';
    out += std::to_string(ae);
  } else {
    int dp = exp + 1;  // digits before the point
    if (dp <= 0) {
      out += "0.";
      out.append(-dp, '0');
      out += digits;
    } else if (dp >= static_cast<int>(digits.size())) {
      out += digits;
      out.append(dp - digits.size(), '0');
    } else {
      out += digits.substr(0, dp);
      out += '.';
      out += digits.substr(dp);
    }
  }
  return out;
}

std::string SprintfArgs(std::string_view format, const std::vector<FmtArg>& args) {
  Printer p(false);
  p.Run(format, args);
  return std::move(p.out);
}

Error ErrorfArgs(std::string_view format, const std::vector<FmtArg>& args) {
  Printer p(true);
  p.Run(format, args);
  if (p.wrapped.empty()) return Error::New(std::move(p.out));
  if (p.wrapped.size() == 1) return Error::Wrap(std::move(p.out), p.wrapped[0]);
  return Error::WithCauses(std::move(p.out), std::move(p.wrapped));
}

}  // namespace tarqo
