#include "rego/syntax/lexer.h"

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

Lexer::Lexer(std::string_view src, int offset, int end, int row, int col)
    : src_(src), pos_(offset), end_(end < 0 ? static_cast<int>(src.size()) : end), row_(row), col_(col) {}

char32_t Lexer::Peek(int ahead) const {
  int p = pos_ + ahead;
  if (p >= end_) return 0;
  return static_cast<unsigned char>(src_[p]);
}

// Moves over n bytes, keeping row and (character) column.
void Lexer::Advance(int n) {
  for (int i = 0; i < n && pos_ < end_; i++) {
    unsigned char c = static_cast<unsigned char>(src_[pos_]);
    pos_++;
    if (c == '\n') {
      row_++;
      col_ = 1;
    } else if ((c & 0xC0) != 0x80) {
      col_++;
    }
  }
}

void Lexer::SkipSpace(Token& t) {
  while (pos_ < end_) {
    char c = src_[pos_];
    if (c == ' ' || c == '\t' || c == '\r') {
      t.spaceBefore = true;
      pos_++;
      col_++;
    } else if (c == '\n') {
      t.spaceBefore = true;
      t.newlineBefore = true;
      pos_++;
      row_++;
      col_ = 1;
    } else {
      break;
    }
  }
}

static bool IsIdentStart(unsigned char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
static bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

Token Lexer::Next() {
  Token t;
  SkipSpace(t);
  t.offset = pos_;
  t.row = row_;
  t.col = col_;
  if (pos_ >= end_) {
    t.tok = Tok::Eof;
    return t;
  }
  unsigned char c = static_cast<unsigned char>(src_[pos_]);
  auto one = [&](Tok k, int n = 1) {
    t.tok = k;
    Advance(n);
  };
  if (IsIdentStart(c)) {
    int s = pos_;
    while (pos_ < end_) {
      unsigned char d = static_cast<unsigned char>(src_[pos_]);
      if (IsIdentStart(d) || IsDigit(d)) {
        pos_++;
        col_++;
      } else {
        break;
      }
    }
    t.tok = Tok::Ident;
    t.length = pos_ - s;
    return t;
  }
  if (IsDigit(c)) {
    ScanNumber(t);
  } else {
    switch (c) {
      case '"': ScanString(t); break;
      case '`': ScanRawString(t); break;
      case '$':
        if (Peek(1) == '"' || Peek(1) == '`') {
          ScanTemplate(t);
        } else {
          t.tok = Tok::Illegal;
          t.error = "illegal token";
          Advance(1);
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
          t.error = "illegal ! character";
          Advance(1);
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
      default: {
        t.tok = Tok::Illegal;
        t.error = "illegal token";
        // Consume one whole UTF-8 character.
        int n = 1;
        if (c >= 0xF0)
          n = 4;
        else if (c >= 0xE0)
          n = 3;
        else if (c >= 0xC0)
          n = 2;
        Advance(n);
      }
    }
  }
  t.length = pos_ - t.offset;
  return t;
}

void Lexer::ScanNumber(Token& t) {
  t.tok = Tok::Number;
  auto digits = [&] {
    while (pos_ < end_ && IsDigit(static_cast<unsigned char>(src_[pos_]))) Advance(1);
  };
  digits();
  if (Peek() == '.') {
    Advance(1);
    if (!IsDigit(Peek())) {
      t.tok = Tok::Illegal;
      t.error = "expected fraction";
      return;
    }
    digits();
  }
  if (Peek() == 'e' || Peek() == 'E') {
    Advance(1);
    if (Peek() == '+' || Peek() == '-') Advance(1);
    if (!IsDigit(Peek())) {
      t.tok = Tok::Illegal;
      t.error = "expected exponent";
      return;
    }
    digits();
  }
  // A number directly followed by letters or digits is malformed (1_0, 1x).
  if (pos_ < end_) {
    unsigned char d = static_cast<unsigned char>(src_[pos_]);
    if (IsIdentStart(d) || d == '.') {
      if (d == '.') return;  // 1.5.3: the parser reports it
      while (pos_ < end_ && (IsIdentStart(static_cast<unsigned char>(src_[pos_])) ||
                             IsDigit(static_cast<unsigned char>(src_[pos_]))))
        Advance(1);
      t.tok = Tok::Illegal;
      t.error = "illegal number format";
    }
  }
}

void Lexer::ScanString(Token& t) {
  t.tok = Tok::String;
  Advance(1);
  while (true) {
    if (pos_ >= end_ || src_[pos_] == '\n') {
      t.tok = Tok::Illegal;
      t.error = "non-terminated string";
      return;
    }
    char c = src_[pos_];
    if (c == '"') {
      Advance(1);
      return;
    }
    if (c == '\\') {
      Advance(1);
      if (pos_ >= end_) continue;
      char e = src_[pos_];
      switch (e) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          Advance(1);
          break;
        case 'u': {
          Advance(1);
          for (int i = 0; i < 4; i++) {
            if (pos_ >= end_ || !isxdigit(static_cast<unsigned char>(src_[pos_]))) {
              // Consume up to the closing quote so that the error is one token.
              t.tok = Tok::Illegal;
              t.error = "non-terminated string";
              while (pos_ < end_ && src_[pos_] != '"' && src_[pos_] != '\n') Advance(1);
              if (pos_ < end_ && src_[pos_] == '"') Advance(1);
              return;
            }
            Advance(1);
          }
          break;
        }
        default:
          t.tok = Tok::Illegal;
          t.error = "illegal escape sequence";
          while (pos_ < end_ && src_[pos_] != '"' && src_[pos_] != '\n') {
            if (src_[pos_] == '\\') Advance(1);
            Advance(1);
          }
          if (pos_ < end_ && src_[pos_] == '"') Advance(1);
          return;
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
    t.tok = Tok::Illegal;
    t.error = "non-terminated string";
    return;
  }
  Advance(1);
}

// Scans past one `{ ... }` expression of a template string (positioned after
// the `{`), honouring nested braces, strings and comments.
bool Lexer::ScanTemplateExpr(Token& t, bool raw) {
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
      Token s;
      if (c == '"')
        ScanString(s);
      else
        ScanRawString(s);
      if (s.tok == Tok::Illegal) return false;
    } else if (c == '$' && (Peek(1) == '"' || Peek(1) == '`')) {
      Token s;
      ScanTemplate(s);
      if (s.tok == Tok::Illegal) return false;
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
  if (templateDepth_ > 256) {
    t.tok = Tok::Illegal;
    t.error = "maximum nesting depth exceeded";
    pos_ = end_;
    return;
  }
  Advance(1);  // $
  bool raw = src_[pos_] == '`';
  char close = raw ? '`' : '"';
  Advance(1);
  while (true) {
    if (pos_ >= end_ || (!raw && src_[pos_] == '\n')) {
      t.tok = Tok::Illegal;
      t.error = "non-terminated string";
      return;
    }
    char c = src_[pos_];
    if (c == close) {
      Advance(1);
      return;
    }
    if (c == '\\' && (!raw || Peek(1) == '{')) {
      Advance(2);
      continue;
    }
    if (c == '{') {
      Advance(1);
      if (!ScanTemplateExpr(t, raw)) {
        t.tok = Tok::Illegal;
        t.error = "non-terminated string";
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

bool UnquoteString(std::string_view lit, std::string* out) {
  out->clear();
  if (lit.size() < 2 || lit.front() != '"' || lit.back() != '"') return false;
  lit = lit.substr(1, lit.size() - 2);
  out->reserve(lit.size());
  for (size_t i = 0; i < lit.size(); i++) {
    char c = lit[i];
    if (static_cast<unsigned char>(c) < 0x20) return false;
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
