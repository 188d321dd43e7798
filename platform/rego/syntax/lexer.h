// The Rego scanner: turns source text into tokens with positions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
  // The scan found errors (Lexer::Errors); the token is Illegal.
  bool scanErrors = false;
  // Where error details point when not at the token: a whitespace
  // character followed by a bad one is a token of its own, whose errors
  // show the end of the token before it.
  int errOffset = -1;
};

// Text is read character by character, as the reference's scanner reads
// it: a byte that starts no valid UTF-8 sequence, a byte-order mark after
// the first character, or a NUL is an error of the token whose scan moved
// onto it (the token before it, a whitespace character included). A token
// with errors is Illegal; a byte-order mark at the start of the text is
// skipped.
class Lexer {
 public:
  // `offset`, `row` and `col` let a sub-range of a file be scanned with the
  // file's positions (template string expressions). Token texts point into
  // src, which must outlive the lexer and them.
  explicit Lexer(std::string_view src, int offset = 0, int end = -1, int row = 1, int col = 1);

  // The next token; comments come back as Comment tokens.
  Token Next();
  // The errors of the token Next returned last, in the order found.
  const std::vector<const char*>& Errors() const { return last_; }
  std::string_view Text(const Token& t) const { return src_.substr(t.offset, t.length); }
  std::string_view Source() const { return src_; }

 private:
  bool SkipSpace(Token& t);
  char32_t Peek(int ahead = 0) const;
  // Moves over n characters, keeping row and column, and checks each
  // character moved onto.
  void Advance(int n);
  void Land();
  void Scan(Token& t);
  void ScanNumber(Token& t);
  void ScanString(Token& t);
  void ScanRawString(Token& t);
  void ScanTemplate(Token& t);
  bool ScanTemplateExpr(Token& t, bool raw);
  bool KeepCharErrors(size_t from);

  std::string_view src_;
  int pos_;
  int end_;
  int row_;
  int col_;
  int templateDepth_ = 0;
  // The end of the last token returned.
  int prevEnd_ = 0;
  // Errors of the token being scanned, and of the one returned last.
  std::vector<const char*> errs_;
  std::vector<const char*> last_;
};

// Decodes a double-quoted Rego string literal (with its quotes): JSON's
// escapes; other control characters than a newline stand for themselves.
// False on a bad escape or a newline.
bool UnquoteString(std::string_view lit, std::string* out);

}  // namespace rego
