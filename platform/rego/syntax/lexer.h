// The Rego scanner: turns source text into tokens with positions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rego {

enum class Tok : uint8_t {
  Eof,
  Illegal,
  Ident,
  Number,
  String,
  RawString,
  // $"..." or $`...`: the whole literal; the parser splits it.
  TemplateString,
  Comment,
  LBrace,
  RBrace,
  LBrack,
  RBrack,
  LParen,
  RParen,
  Dot,
  Comma,
  Semicolon,
  Colon,
  Assign,  // :=
  Unify,   // =
  Equal,   // ==
  Neq,     // !=
  Lt,
  Lte,
  Gt,
  Gte,
  Add,
  Sub,
  Mul,
  Quo,
  Rem,
  And,
  Or,
};

// The token's text as error messages name it ("ident", "string", "}", ...).
std::string_view TokName(Tok t);

struct Token {
  Tok tok = Tok::Eof;
  int offset = 0;  // byte offset of the first byte
  int length = 0;
  int row = 1;
  int col = 1;  // 1-based, counted in characters
  bool spaceBefore = false;
  bool newlineBefore = false;
  // For Illegal tokens: what went wrong ("illegal token", "expected fraction", ...).
  const char* error = nullptr;
};

class Lexer {
 public:
  // `offset`, `row` and `col` let a sub-range of a file be scanned with the
  // file's positions (template string expressions). Token texts point into
  // src, which must outlive the lexer and them.
  explicit Lexer(std::string_view src, int offset = 0, int end = -1, int row = 1, int col = 1);

  // The next token; comments come back as Comment tokens.
  Token Next();
  std::string_view Text(const Token& t) const { return src_.substr(t.offset, t.length); }
  std::string_view Source() const { return src_; }

 private:
  void SkipSpace(Token& t);
  char32_t Peek(int ahead = 0) const;
  void Advance(int n);
  void ScanNumber(Token& t);
  void ScanString(Token& t);
  void ScanRawString(Token& t);
  void ScanTemplate(Token& t);
  bool ScanTemplateExpr(Token& t, bool raw);

  std::string_view src_;
  int pos_;
  int end_;
  int row_;
  int col_;
  int templateDepth_ = 0;
};

// Decodes a double-quoted Rego string literal (with its quotes) as JSON does.
// False on a bad escape or control character.
bool UnquoteString(std::string_view lit, std::string* out);

}  // namespace rego
