/*
 * Splits Rego text into tokens, one per call to Next, and decodes quoted string literals. Next
 * skips whitespace, lets Scan choose a scanner by the first byte, and takes the token's length
 * from how far that scanner moved. The scanners step through Advance, which keeps row and column
 * and has Land check the character it stops at. Problems gather in errs_ while a token is read;
 * Next then makes that token Illegal and moves the messages to last_, where the next call replaces
 * them. UnquoteString works apart from this, on the text of one literal.
 */
#include "rego/syntax/lexer.h"

#include <algorithm>
#include <cstring>

#include "utils/utf8.h"

namespace rego {

std::string_view TokName(Tok t) {
  switch (t) {
    case Tok::Eof: return "eof";
    case Tok::Illegal: return "illegal";
    case Tok::Ident: return "ident";
    case Tok::Number: return "number";
    case Tok::String: return "string";
    case Tok::RawString: return "string";
    case Tok::TemplateString: return "template-string";
    case Tok::Comment: return "comment";
    case Tok::LBrace: return "{";
    case Tok::RBrace: return "}";
    case Tok::LBrack: return "[";
    case Tok::RBrack: return "]";
    case Tok::LParen: return "(";
    case Tok::RParen: return ")";
    case Tok::Dot: return ".";
    case Tok::Comma: return ",";
    case Tok::Semicolon: return ";";
    case Tok::Colon: return ":";
    case Tok::Assign: return ":=";
    case Tok::Unify: return "=";
    case Tok::Equal: return "==";
    case Tok::Neq: return "!=";
    case Tok::Lt: return "<";
    case Tok::Lte: return "<=";
    case Tok::Gt: return ">";
    case Tok::Gte: return ">=";
    case Tok::Add: return "+";
    case Tok::Sub: return "-";
    case Tok::Mul: return "*";
    case Tok::Quo: return "/";
    case Tok::Rem: return "%";
    case Tok::And: return "&";
    case Tok::Or: return "|";
  }
  return "?";
}

// A negative "end" means the end of the text. With "offset" and "end" a part of a text can be
// scanned; token offsets still count from the start of "src", and "row" and "col" must give the
// place of "offset".
Lexer::Lexer(std::string_view src, int offset, int end, int row, int col)
    : src_(src), pos_(offset), end_(end < 0 ? static_cast<int>(src.size()) : end), row_(row), col_(col) {
  // A byte-order mark at the start of the text is none of its characters.
  if (pos_ == 0 && src_.substr(0, std::min<size_t>(3, static_cast<size_t>(end_))) == "\xEF\xBB\xBF") pos_ = 3;
  // Advance checks only the character it arrives at, so the first one has to be checked here.
  Land();
}

// Looks at bytes, not decoded characters, and gives 0 past the end, so callers can test for a
// following '=' or quote without a bounds check of their own.
char32_t Lexer::Peek(int ahead) const {
  int p = pos_ + ahead;
  if (p >= end_) return 0;
  return static_cast<unsigned char>(src_[p]);
}

// Checks the character at pos_ before it is consumed, so a bad one is reported with the token in
// front of it: in "ab" followed by a null byte, stepping over the b records the error and the
// identifier becomes Illegal.
void Lexer::Land() {
  if (pos_ >= end_) return;
  unsigned char c = static_cast<unsigned char>(src_[pos_]);
  if (c >= 0x80) {
    auto r = tarqo::utf8::DecodeRune(src_.substr(0, static_cast<size_t>(end_)), static_cast<size_t>(pos_));
    if (r.cp == tarqo::utf8::kRuneError && r.len == 1) errs_.push_back("illegal utf-8 character");
    else if (r.cp == 0xFEFF && pos_ > 0) errs_.push_back("illegal byte-order mark");
  } else if (c == 0) {
    errs_.push_back("illegal null character");
  }
}

// Counts characters, not bytes: "é" is two bytes but one column. Stops at end_, so callers may ask
// for more than is left.
void Lexer::Advance(int n) {
  for (int i = 0; i < n && pos_ < end_; i++) {
    unsigned char c = static_cast<unsigned char>(src_[pos_]);
    int w = 1;
    if (c >= 0x80)
      w = static_cast<int>(
          tarqo::utf8::DecodeRune(src_.substr(0, static_cast<size_t>(end_)), static_cast<size_t>(pos_)).len);
    pos_ += w;
    if (c == '\n') {
      row_++;
      col_ = 1;
    } else {
      col_++;
    }
    Land();
  }
}

// Skips whitespace. A whitespace character followed by a bad one is a token
// of its own: true, and `t` is that Illegal token, at the place the
// reference gives it (a newline at column 0 of the line it opens).
bool Lexer::SkipSpace(Token& t) {
  while (pos_ < end_) {
    char c = src_[pos_];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
    int at = pos_, row = c == '\n' ? row_ + 1 : row_, col = c == '\n' ? 0 : col_;
    size_t before = errs_.size();
    Advance(1);
    // An error added by Advance means that the character after this whitespace is bad.
    if (errs_.size() == before) {
      t.spaceBefore = true;
      if (c == '\n') t.newlineBefore = true;
    } else {
      // The character is the token, not space before one.
      t.tok = Tok::Illegal;
      t.offset = at;
      t.length = 1;
      t.row = row;
      t.col = col;
      // Points at the last byte of the previous token, held at 0 so that it can't go negative at
      // the start.
      t.errOffset = std::max(0, prevEnd_ - 1);
      return true;
    }
  }
  return false;
}

static bool IsIdentStart(unsigned char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
static bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

Token Lexer::Next() {
  Token t;
  // When SkipSpace returns true it has filled in the token itself, so its position and length must
  // not be overwritten.
  if (!SkipSpace(t)) {
    t.offset = pos_;
    t.row = row_;
    t.col = col_;
    if (pos_ >= end_) t.tok = Tok::Eof;
    else Scan(t);
    t.length = pos_ - t.offset;
  }
  if (!errs_.empty()) {
    t.tok = Tok::Illegal;
    t.scanErrors = true;
  }
  prevEnd_ = t.offset + t.length;
  // A comment ends at its last character that is not space.
  if (t.tok == Tok::Comment)
    while (prevEnd_ > t.offset && (src_[prevEnd_ - 1] == ' ' || src_[prevEnd_ - 1] == '\t' || src_[prevEnd_ - 1] == '\r'))
      prevEnd_--;
  // The swap hands over this token's messages, and the clear drops those of the token before it,
  // which the swap put into errs_. Clearing first would lose the new ones.
  last_.swap(errs_);
  errs_.clear();
  return t;
}

void Lexer::Scan(Token& t) {
  unsigned char c = static_cast<unsigned char>(src_[pos_]);
  auto one = [&](Tok k, int n = 1) {
    t.tok = k;
    Advance(n);
  };
  if (IsIdentStart(c)) {
    t.tok = Tok::Ident;
    while (pos_ < end_ && (IsIdentStart(static_cast<unsigned char>(src_[pos_])) ||
                           IsDigit(static_cast<unsigned char>(src_[pos_]))))
      Advance(1);
    return;
  }
  if (IsDigit(c)) {
    ScanNumber(t);
    return;
  }
  switch (c) {
    case '"': ScanString(t); break;
    case '`': ScanRawString(t); break;
    case '$':
      if (Peek(1) == '"' || Peek(1) == '`') {
        ScanTemplate(t);
      } else {
        t.tok = Tok::Illegal;
        Advance(1);
        errs_.push_back("illegal $ character");
      }
      break;
    case '#': {
      t.tok = Tok::Comment;
      while (pos_ < end_ && src_[pos_] != '\n') Advance(1);
      break;
    }
    case '{': one(Tok::LBrace); break;
    case '}': one(Tok::RBrace); break;
    case '[': one(Tok::LBrack); break;
    case ']': one(Tok::RBrack); break;
    case '(': one(Tok::LParen); break;
    case ')': one(Tok::RParen); break;
    case '.': one(Tok::Dot); break;
    case ',': one(Tok::Comma); break;
    case ';': one(Tok::Semicolon); break;
    case ':':
      if (Peek(1) == '=')
        one(Tok::Assign, 2);
      else
        one(Tok::Colon);
      break;
    case '=':
      // The longer operator wins and the rest starts a new token: "===" reads as "==" and "=".
      if (Peek(1) == '=')
        one(Tok::Equal, 2);
      else
        one(Tok::Unify);
      break;
    case '!':
      if (Peek(1) == '=') {
        one(Tok::Neq, 2);
      } else {
        t.tok = Tok::Illegal;
        Advance(1);
        errs_.push_back("illegal ! character");
      }
      break;
    case '<':
      if (Peek(1) == '=')
        one(Tok::Lte, 2);
      else
        one(Tok::Lt);
      break;
    case '>':
      if (Peek(1) == '=')
        one(Tok::Gte, 2);
      else
        one(Tok::Gt);
      break;
    case '+': one(Tok::Add); break;
    case '-': one(Tok::Sub); break;
    case '*': one(Tok::Mul); break;
    case '/': one(Tok::Quo); break;
    case '%': one(Tok::Rem); break;
    case '&': one(Tok::And); break;
    case '|': one(Tok::Or); break;
    default:
      // Any other character (a bad byte among them) is a token of its own.
      t.tok = Tok::Illegal;
      // No message is added here: a bad byte got one from Land when it was reached, usually along
      // with the token before, and a character such as '@' has none.
      Advance(1);
  }
}

// Reads digits, then an optional fraction and exponent. Leading zeros are let through, so "007" is
// one Number. "1." and "1e+" stop after the part already read, with an error.
void Lexer::ScanNumber(Token& t) {
  t.tok = Tok::Number;
  auto digits = [&] {
    while (pos_ < end_ && IsDigit(static_cast<unsigned char>(src_[pos_]))) Advance(1);
  };
  digits();
  if (Peek() == '.') {
    Advance(1);
    if (!IsDigit(Peek())) {
      errs_.push_back("expected fraction");
      return;
    }
    digits();
  }
  if (Peek() == 'e' || Peek() == 'E') {
    Advance(1);
    if (Peek() == '+' || Peek() == '-') Advance(1);
    if (!IsDigit(Peek())) {
      errs_.push_back("expected exponent");
      return;
    }
    digits();
  }
  // A number directly followed by letters or digits is malformed (1_0, 1x).
  if (pos_ < end_) {
    unsigned char d = static_cast<unsigned char>(src_[pos_]);
    if (IsIdentStart(d)) {
      errs_.push_back("illegal number format");
      // Taking the rest makes "1_0" one bad token instead of a number followed by the name "_0".
      while (pos_ < end_ && (IsIdentStart(static_cast<unsigned char>(src_[pos_])) ||
                             IsDigit(static_cast<unsigned char>(src_[pos_]))))
        Advance(1);
    }
    // 1.5.3: the parser reports it.
  }
}

// Only finds where the literal ends and leaves the escapes undecoded. It must know them all the
// same, or an escaped quote would end the string early.
void Lexer::ScanString(Token& t) {
  t.tok = Tok::String;
  Advance(1);
  while (true) {
    if (pos_ >= end_ || src_[pos_] == '\n') {
      errs_.push_back("non-terminated string");
      return;
    }
    char c = src_[pos_];
    if (c == '"') {
      Advance(1);
      return;
    }
    if (c == '\\') {
      Advance(1);
      if (pos_ >= end_) {
        errs_.push_back("illegal escape sequence");
        continue;
      }
      char e = src_[pos_];
      switch (e) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          Advance(1);
          break;
        case 'u':
          // `u` and the next three characters, whatever they are; the
          // parser checks the literal.
          Advance(4);
          break;
        default:
          // The character after the backslash is read as any other.
          errs_.push_back("illegal escape sequence");
      }
      continue;
    }
    Advance(1);
  }
}

void Lexer::ScanRawString(Token& t) {
  t.tok = Tok::RawString;
  Advance(1);
  while (pos_ < end_ && src_[pos_] != '`') Advance(1);
  if (pos_ >= end_) {
    errs_.push_back("non-terminated string");
    return;
  }
  Advance(1);
}

// A string inside a template expression that does not scan makes the
// template non-terminated: its own errors go, bad characters stay. False.
bool Lexer::KeepCharErrors(size_t from) {
  auto isChar = [](const char* m) {
    return std::strcmp(m, "illegal utf-8 character") == 0 || std::strcmp(m, "illegal byte-order mark") == 0 ||
           std::strcmp(m, "illegal null character") == 0;
  };
  // Messages before "from" belong to the text outside the nested string and stay. Dropping the
  // nested "non-terminated string" keeps it from appearing twice, because ScanTemplate adds its
  // own on a false result.
  errs_.erase(std::remove_if(errs_.begin() + static_cast<long>(from), errs_.end(), [&](const char* m) { return !isChar(m); }),
              errs_.end());
  return false;
}

// Scans past one `{ ... }` expression of a template string (positioned after
// the `{`), honouring nested braces, strings and comments.
bool Lexer::ScanTemplateExpr(Token& t, bool raw) {
  // The opening brace is already consumed, so counting starts at 1: for { {"a": 1} } the depth
  // goes 1, 2, 1, 0 and the last brace ends the expression.
  int depth = 1;
  while (pos_ < end_) {
    char c = src_[pos_];
    if (c == '{') {
      depth++;
      Advance(1);
    } else if (c == '}') {
      depth--;
      Advance(1);
      if (depth == 0) return true;
    } else if (c == '"' || c == '`') {
      // Strings are scanned whole, because a brace inside one must not change the depth. The token
      // is thrown away; only the new position and the errors matter.
      Token s;
      size_t before = errs_.size();
      if (c == '"')
        ScanString(s);
      else
        ScanRawString(s);
      if (errs_.size() > before) return KeepCharErrors(before);
    } else if (c == '$' && (Peek(1) == '"' || Peek(1) == '`')) {
      Token s;
      size_t before = errs_.size();
      ScanTemplate(s);
      if (errs_.size() > before) return KeepCharErrors(before);
    } else if (c == '#') {
      while (pos_ < end_ && src_[pos_] != '\n') Advance(1);
    } else {
      Advance(1);
    }
  }
  return false;
}

void Lexer::ScanTemplate(Token& t) {
  t.tok = Tok::TemplateString;
  // Nested templates recurse: bound the depth as the parser bounds nesting.
  struct Depth {
    int& d;
    explicit Depth(int& d) : d(d) { d++; }
    ~Depth() { d--; }
  } depth(templateDepth_);
  // The count already includes this template, so 256 levels scan and the 257th is refused.
  if (templateDepth_ > 256) {
    errs_.push_back("maximum nesting depth exceeded");
    pos_ = end_;
    return;
  }
  Advance(1);  // $
  bool raw = src_[pos_] == '`';
  char close = raw ? '`' : '"';
  Advance(1);
  while (true) {
    // A plain template can't hold a newline in its text, though ScanTemplateExpr passes over one
    // inside braces; a raw template may run over several lines.
    if (pos_ >= end_ || (!raw && src_[pos_] == '\n')) {
      errs_.push_back("non-terminated string");
      return;
    }
    char c = src_[pos_];
    if (c == close) {
      Advance(1);
      return;
    }
    // In a plain template a backslash shields the next character; in a raw one only \{ is an
    // escape and other backslashes are plain text.
    if (c == '\\' && (!raw || Peek(1) == '{')) {
      Advance(2);
      continue;
    }
    if (c == '{') {
      Advance(1);
      if (!ScanTemplateExpr(t, raw)) {
        errs_.push_back("non-terminated string");
        return;
      }
      continue;
    }
    Advance(1);
  }
}

static int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects the literal with its quotes. After false, "out" may hold the part decoded so far and
// must not be used.
bool UnquoteString(std::string_view lit, std::string* out) {
  out->clear();
  if (lit.size() < 2 || lit.front() != '"' || lit.back() != '"') return false;
  lit = lit.substr(1, lit.size() - 2);
  out->reserve(lit.size());
  for (size_t i = 0; i < lit.size(); i++) {
    char c = lit[i];
    // Other control characters stand for themselves, as in the reference.
    if (c == '\n') return false;
    if (c != '\\') {
      out->push_back(c);
      continue;
    }
    if (++i >= lit.size()) return false;
    switch (lit[i]) {
      case '"': out->push_back('"'); break;
      case '\\': out->push_back('\\'); break;
      case '/': out->push_back('/'); break;
      case 'b': out->push_back('\b'); break;
      case 'f': out->push_back('\f'); break;
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case 'u': {
        auto hex4 = [&](size_t at, uint32_t* v) {
          if (at + 4 > lit.size()) return false;
          uint32_t r = 0;
          for (size_t k = 0; k < 4; k++) {
            int h = HexVal(lit[at + k]);
            if (h < 0) return false;
            r = r * 16 + static_cast<uint32_t>(h);
          }
          *v = r;
          return true;
        };
        uint32_t cp;
        if (!hex4(i + 1, &cp)) return false;
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00) {
          uint32_t lo;
          // i stands on the last digit of the first escape, so the second one has its backslash at
          // i + 1, its u at i + 2 and its digits from i + 3.
          if (i + 2 < lit.size() && lit[i + 1] == '\\' && lit[i + 2] == 'u' && hex4(i + 3, &lo) && lo >= 0xDC00 &&
              lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        tarqo::utf8::AppendRune(*out, cp);
        break;
      }
      default: return false;
    }
  }
  return true;
}

}  // namespace rego
