// A recursive-descent parser of HCL's native syntax. Tokens are scanned on
// demand from the current position, so that templates (quoted strings and
// heredocs) are read character by character while their interpolations are
// parsed as expressions again.
#include <algorithm>
#include <string>

#include "hcl/syntax.h"
#include "utils/utf8.h"

namespace hcl::syntax {

// Returns the number of leading bytes that form complete, well-formed UTF-8, so the result equals
// s.size() exactly when the whole text is valid. For "a" followed by a lone 0xC3 the lead byte at
// 1 needs two bytes but one is left, and the result is 1, the offset that Parse reports. An empty
// text gives 0.
size_t ValidUTF8Prefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      i++;
      continue;
    }
    size_t n;
    uint32_t cp;
    // The lead bytes 0xC0 and 0xC1 are left out because they could only encode values below 0x80,
    // which have a one-byte form. That is why two-byte sequences need no range check after
    // decoding.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      cp = c & 0x07;
    } else {
      return i;
    }
    // This test must come before the loop below, which reads s[i + 1] to s[i + n - 1] without a
    // bounds check.
    if (i + n > s.size()) return i;
    for (size_t k = 1; k < n; k++) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return i;
      // Each continuation byte adds six bits. The bytes E2 82 AC start with 0x02, become 0x82 and
      // end as 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects what the lead byte alone cannot rule out: overlong forms (E0 80 80 would decode to
    // 0), the UTF-16 surrogates D800 to DFFF, and four-byte values above 10FFFF, which the lead
    // byte F4 can still reach.
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return i;
    i += n;
  }
  return i;
}

namespace {

// Thrown inside the parser only; Parse turns it into a SyntaxError.
struct Failure {
  // A byte offset into the source, counted from its very start, including a byte order mark if
  // there is one.
  uint32_t offset;
  std::string message;
};

// Quote and Heredoc stand for the opening of a template only: the '"' itself, or "<<NAME" and
// "<<-NAME". The content is then read by parseQuoted and parseHeredoc directly from the source,
// since blanks and newlines mean something there.
enum class Tok : uint8_t { Eof, Newline, Ident, Number, Quote, Heredoc, Punct, Invalid };

// A token is just a kind and a byte range [begin, end) of the source; text() recovers its
// characters. Eof is an empty range at the end of the input.
struct Token {
  Tok kind = Tok::Eof;
  uint32_t begin = 0, end = 0;
};

// Every byte from 0x80 up counts as a letter, so names may hold any non-ASCII characters without
// decoding them. This relies on Parse having checked the encoding beforehand.
bool IsIdentStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
// The hyphen belongs to names, so "a-b" is a single identifier while "a - b" is a subtraction.
bool IsIdentPart(unsigned char c) { return IsIdentStart(c) || (c >= '0' && c <= '9') || c == '-'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Template pieces before directives are matched into a tree.
struct Piece {
  enum class Kind : uint8_t { Literal, Interp, If, Else, EndIf, For, EndFor };
  Kind kind = Kind::Literal;
  // For a sequence this is the offset of its "$" or "%", used in messages about unmatched
  // directives. For a literal it is the position where its text ended.
  uint32_t pos = 0;
  std::string text;
  ExprPtr expr;
  std::string keyVar, valVar;
  bool stripBefore = false;  // "${~": trim the white space before
  bool stripAfter = false;   // "~}": trim the white space after
};

// Holds one position in the source and no token buffer. peek() moves pos_ past blanks and comments
// and returns the token there; consume() moves past that token. Parsing functions leave pos_
// directly after what they read, which lets templates switch between characters and tokens at any
// point. The first error throws a Failure, so there is no recovery and no partial result.
class Parser {
 public:
  explicit Parser(std::string_view src) : src_(src) {}

  Body ParseFile() {
    // Without this skip the mark's bytes, being above 0x7F, would become part of the first name.
    // Offsets still count from the start of src_.
    if (src_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    Body body;
    parseBody(body, false, 0);
    return body;
  }

 private:
  // Counts nesting so that hostile input cannot exhaust the stack.
  // A block counts once per label too: each label is a level of the JSON.
  struct Nest {
    Parser* p;
    int weight;
    // The level is added before the check, so exactly kMaxNesting levels are accepted. When the
    // constructor throws, the destructor does not run and depth_ stays raised, which does not
    // matter because a Failure ends the parse.
    Nest(Parser* parser, uint32_t at, int w = 1) : p(parser), weight(w) {
      p->depth_ += weight;
      if (p->depth_ > kMaxNesting)
        throw Failure{at, "too deeply nested (more than " + std::to_string(kMaxNesting) + " levels)"};
    }
    ~Nest() { p->depth_ -= weight; }
  };

  // Sets whether newlines are tokens for a stretch of the parse.
  struct NewlineMode {
    // Restores the saved mode rather than a fixed one, so modes nest: an object inside parentheses
    // makes newlines tokens for its members, and after its "}" they are blanks again. The
    // destructor must run before the next peek() of the enclosing construct, which is why each
    // bracketed construct consumes its closing token inside the scope.
    Parser* p;
    bool saved;
    NewlineMode(Parser* parser, bool on) : p(parser), saved(parser->newlines_) { p->newlines_ = on; }
    ~NewlineMode() { p->newlines_ = saved; }
  };

  [[noreturn]] void fail(uint32_t at, std::string msg) { throw Failure{at, std::move(msg)}; }

  // Reads past the end give a NUL character, which matches no syntax, so lookahead needs no bounds
  // checks.
  char at(size_t i) const { return i < src_.size() ? src_[i] : '\0'; }
  std::string_view text(const Token& t) const { return src_.substr(t.begin, t.end - t.begin); }

  // A line comment stops before its newline, so the newline can still end an attribute. A block
  // comment vanishes whole, including newlines inside it. Carriage returns are blanks, so CRLF
  // line ends look like plain newlines to the token parser.
  void skipSpace() {
    while (pos_ < src_.size()) {
      char c = src_[pos_];
      if (c == ' ' || c == '\t' || c == '\r') {
        pos_++;
      } else if (c == '\n') {
        if (newlines_) return;
        pos_++;
      } else if (c == '#' || (c == '/' && at(pos_ + 1) == '/')) {
        while (pos_ < src_.size() && src_[pos_] != '\n') pos_++;
      } else if (c == '/' && at(pos_ + 1) == '*') {
        size_t end = src_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) fail(uint32_t(pos_), "unterminated comment: missing \"*/\"");
        pos_ = end + 2;
      } else {
        return;
      }
    }
  }

  // Classifies the token starting exactly at p without moving pos_ or skipping anything. The
  // branches depend on their order: the heredoc test comes before the punctuation, or "<<EOT"
  // would be read as two "<" signs, and "..." and the two-character operators are tried before
  // single characters.
  Token scan(size_t p) const {
    Token t;
    t.begin = t.end = uint32_t(p);
    if (p >= src_.size()) return t;
    const unsigned char c = static_cast<unsigned char>(src_[p]);
    size_t e = p + 1;
    if (c == '\n') {
      t.kind = Tok::Newline;
    } else if (IsIdentStart(c)) {
      while (e < src_.size() && IsIdentPart(static_cast<unsigned char>(src_[e]))) e++;
      t.kind = Tok::Ident;
    } else if (IsDigit(char(c))) {
      while (IsDigit(at(e))) e++;
      // The dot joins the number only when a digit follows. In "1..." the number ends at "1" and
      // the "..." stays a token of its own.
      if (at(e) == '.' && IsDigit(at(e + 1))) {
        e++;
        while (IsDigit(at(e))) e++;
      }
      // The exponent is tried with a separate index, and e moves only once a digit is found. "2e5"
      // is one number, but "2e" is the number 2 followed by the name "e".
      if (at(e) == 'e' || at(e) == 'E') {
        size_t k = e + 1;
        if (at(k) == '+' || at(k) == '-') k++;
        if (IsDigit(at(k))) {
          while (IsDigit(at(k))) k++;
          e = k;
        }
      }
      t.kind = Tok::Number;
    } else if (c == '"') {
      t.kind = Tok::Quote;
    } else if (c == '<' && at(p + 1) == '<' &&
               (IsIdentStart(static_cast<unsigned char>(at(p + 2))) ||
                (at(p + 2) == '-' && IsIdentStart(static_cast<unsigned char>(at(p + 3)))))) {
      e = p + 2;
      if (at(e) == '-') e++;
      while (e < src_.size() && IsIdentPart(static_cast<unsigned char>(src_[e]))) e++;
      t.kind = Tok::Heredoc;
    } else {
      static constexpr std::string_view kTwo[] = {"==", "!=", "<=", ">=", "&&", "||", "=>", "::"};
      t.kind = Tok::Punct;
      if (src_.substr(p, 3) == "...") {
        e = p + 3;
      } else if (std::find(std::begin(kTwo), std::end(kTwo), src_.substr(p, 2)) != std::end(kTwo)) {
        e = p + 2;
      } else if (std::string_view("{}[]()=,.:?+-*/%<>!~").find(char(c)) == std::string_view::npos) {
        t.kind = Tok::Invalid;
        if (c >= 0x80) {
          while (e < src_.size() && (static_cast<unsigned char>(src_[e]) & 0xC0) == 0x80) e++;
        }
      }
    }
    t.end = uint32_t(e);
    return t;
  }

  // Changes pos_, but only over blanks and comments, so calling it repeatedly gives the same token
  // as long as the newline mode is the same.
  Token peek() {
    skipSpace();
    return scan(pos_);
  }
  void consume(const Token& t) { pos_ = t.end; }

  // Compares the whole token, so "=" does not match the start of "==" or "=>".
  bool isPunct(const Token& t, std::string_view s) const { return t.kind == Tok::Punct && text(t) == s; }
  bool isKeyword(const Token& t, std::string_view s) const { return t.kind == Tok::Ident && text(t) == s; }

  std::string describe(const Token& t) const {
    switch (t.kind) {
      case Tok::Eof: return "end of file";
      case Tok::Newline: return "newline";
      case Tok::Ident: return "\"" + std::string(text(t)) + "\"";
      case Tok::Number: return "number " + std::string(text(t));
      case Tok::Quote: return "a quote";
      case Tok::Heredoc: return "a heredoc";
      case Tok::Punct: return "\"" + std::string(text(t)) + "\"";
      case Tok::Invalid: {
        std::string s(text(t));
        // Control characters are shown by their code so that the message stays printable: the byte
        // 0x1B becomes \x1b.
        if (s.size() == 1 && static_cast<unsigned char>(s[0]) < 0x20) {
          static const char kHex[] = "0123456789abcdef";
          s = std::string("\\x") + kHex[static_cast<unsigned char>(s[0]) >> 4] + kHex[s[0] & 15];
        }
        return "invalid character \"" + s + "\"";
      }
    }
    return "token";
  }

  Token expectPunct(std::string_view s, std::string_view context) {
    Token t = peek();
    if (!isPunct(t, s)) fail(t.begin, "expected \"" + std::string(s) + "\" " + std::string(context) + ", found " + describe(t));
    consume(t);
    return t;
  }

  Token expectIdent(std::string_view what) {
    Token t = peek();
    if (t.kind != Tok::Ident) fail(t.begin, "expected " + std::string(what) + ", found " + describe(t));
    consume(t);
    return t;
  }

  ExprPtr make(ExprKind kind, uint32_t begin, uint32_t end) {
    auto e = std::make_unique<Expr>();
    e->kind = kind;
    e->begin = begin;
    e->end = end;
    return e;
  }

  // Sets the height from the children and bounds it.
  ExprPtr finish(ExprPtr e) {
    uint32_t h = 0;
    // Children can be null: a for expression leaves the slots of a missing key or condition empty.
    for (const auto& a : e->args)
      if (a) h = std::max(h, a->height);
    e->height = std::max(e->height, h + 1);
    if (e->height > kMaxHeight)
      fail(e->begin, "expression too complex (nested more than " + std::to_string(kMaxHeight) + " levels)");
    return e;
  }

  // ---- bodies ----

  void parseBody(Body& body, bool inBlock, uint32_t open, size_t labels = 0) {
    // A block with two labels counts three levels: one for each label and one for the body.
    // Clamping the label count first keeps the conversion to int and the sum within range, while
    // still exceeding the limit when it should.
    Nest nest(this, open, int(std::min<size_t>(labels, kMaxNesting)) + 1);
    // Newlines end items here. In the label loop below this also means that a block's "{" must be
    // on the same line as its name.
    NewlineMode nl(this, true);
    for (;;) {
      Token t = peek();
      if (t.kind == Tok::Newline) {
        consume(t);
        continue;
      }
      if (t.kind == Tok::Eof) {
        if (inBlock) fail(open, "unclosed block: missing \"}\"");
        return;
      }
      if (isPunct(t, "}")) {
        if (inBlock) return;
        fail(t.begin, "unexpected \"}\": no block to close");
      }
      if (t.kind != Tok::Ident) fail(t.begin, "expected an attribute or block definition, found " + describe(t));
      consume(t);
      Item item;
      item.name = std::string(text(t));
      item.begin = t.begin;
      // The token after the name decides the item: "=" makes it an attribute, anything else is
      // tried as labels and a body.
      Token n = peek();
      if (isPunct(n, "=")) {
        consume(n);
        item.expr = parseExpression();
        expectItemEnd(inBlock, "attribute");
      } else {
        item.isBlock = true;
        for (;;) {
          n = peek();
          if (n.kind == Tok::Ident) {
            consume(n);
            item.labels.emplace_back(text(n));
          } else if (n.kind == Tok::Quote) {
            // No consume() is needed: parseQuoted starts from the quote's offset and leaves pos_
            // after the closing quote.
            ExprPtr label = parseQuoted(n.begin);
            if (!label->literalOnly) fail(n.begin, "block labels must be plain strings, without interpolation or directives");
            // A literal-only template has at most one part, because text is collected into a
            // single piece between sequences. It has none for the empty string, so "" gives an
            // empty label.
            item.labels.push_back(label->parts.empty() ? std::string() : std::move(label->parts[0].text));
          } else {
            break;
          }
        }
        // n is still the token that ended the label loop and has not been consumed.
        if (!isPunct(n, "{")) {
          if (item.labels.empty())
            fail(n.begin, "expected \"=\" or a block after \"" + item.name + "\", found " + describe(n));
          fail(n.begin, "expected a block label or \"{\", found " + describe(n));
        }
        consume(n);
        item.body = std::make_unique<Body>();
        parseBody(*item.body, true, n.begin, item.labels.size());
        expectPunct("}", "to close the block");
        expectItemEnd(inBlock, "block");
      }
      body.items.push_back(std::move(item));
    }
  }

  void expectItemEnd(bool inBlock, std::string_view what) {
    Token t = peek();
    if (t.kind == Tok::Newline) {
      consume(t);
      return;
    }
    // The last item may end with the file or, as in "a { b = 1 }", with the block's brace. Neither
    // is consumed, so parseBody sees it next and reports an unclosed block itself.
    if (t.kind == Tok::Eof || (inBlock && isPunct(t, "}"))) return;
    fail(t.begin, "expected a newline after the " + std::string(what) + ", found " + describe(t));
  }

  // ---- expressions ----

  ExprPtr parseExpression() {
    Token start = peek();
    Nest nest(this, start.begin);
    ExprPtr cond = parseBinary(0);
    Token t = peek();
    if (!isPunct(t, "?")) return cond;
    consume(t);
    ExprPtr yes = parseExpression();
    expectPunct(":", "between the results of the conditional");
    ExprPtr no = parseExpression();
    auto e = make(ExprKind::Conditional, cond->begin, no->end);
    e->args.push_back(std::move(cond));
    e->args.push_back(std::move(yes));
    e->args.push_back(std::move(no));
    return finish(std::move(e));
  }

  // Sets op and prec only when it returns true. A higher prec binds tighter. Punctuation missing
  // from the table, such as "?", ":" or "=>", ends the operand chain.
  bool binaryOp(const Token& t, Op* op, int* prec) const {
    if (t.kind != Tok::Punct) return false;
    static const struct {
      std::string_view text;
      Op op;
      int prec;
    } kOps[] = {{"||", Op::Or, 1},  {"&&", Op::And, 2}, {"==", Op::Eq, 3}, {"!=", Op::Ne, 3},
                {"<", Op::Lt, 4},   {"<=", Op::Le, 4},  {">", Op::Gt, 4},  {">=", Op::Ge, 4},
                {"+", Op::Add, 5},  {"-", Op::Sub, 5},  {"*", Op::Mul, 6}, {"/", Op::Div, 6},
                {"%", Op::Mod, 6}};
    for (const auto& o : kOps) {
      if (text(t) == o.text) {
        *op = o.op;
        *prec = o.prec;
        return true;
      }
    }
    return false;
  }

  // Precedence climbing: takes operators of at least minPrec and leaves looser ones to the caller.
  // The lowest precedence in the table is 1, so the 0 passed by parseExpression accepts all of
  // them.
  ExprPtr parseBinary(int minPrec) {
    ExprPtr left = parseUnary();
    for (;;) {
      Token t = peek();
      Op op;
      int prec;
      if (!binaryOp(t, &op, &prec) || prec < minPrec) return left;
      consume(t);
      // Asking for prec + 1 makes operators of equal precedence group to the left. In "1 - 2 - 3"
      // the right side of the first "-" is parsed with 6 and stops at the second "-" (5), giving
      // (1 - 2) - 3. In "1 + 2 * 3" the "*" has 6 and stays inside the right side.
      ExprPtr right = parseBinary(prec + 1);
      auto e = make(ExprKind::Binary, left->begin, right->end);
      e->op = op;
      e->args.push_back(std::move(left));
      e->args.push_back(std::move(right));
      left = finish(std::move(e));
    }
  }

  ExprPtr parseUnary() {
    Token t = peek();
    if (isPunct(t, "-") || isPunct(t, "!")) {
      consume(t);
      // "!!!!x" recurses here without passing through parseExpression, so it has to be counted
      // separately.
      Nest nest(this, t.begin);
      ExprPtr operand = parseUnary();
      // The operand already includes its postfix steps, so this applies to a bare number only;
      // "-(5)" has a Parens operand and stays an operation. Repeated signs fold from the inside,
      // so "- -5" becomes the literal 5.
      if (isPunct(t, "-") && operand->kind == ExprKind::Literal && operand->lit == LitKind::Number) {
        // A negative number is a literal of its own, not an operation.
        operand->number = *operand->number.Neg();
        operand->begin = t.begin;
        return operand;
      }
      auto e = make(ExprKind::Unary, t.begin, operand->end);
      e->op = isPunct(t, "-") ? Op::Neg : Op::Not;
      e->args.push_back(std::move(operand));
      return finish(std::move(e));
    }
    return parsePostfix(parseTerm());
  }

  // Looks ahead without moving pos_, so that "[*]" can be told from an index whose expression has
  // yet to be parsed. Newlines and comments between the brackets do not count as blanks here.
  bool splatAhead(size_t p) const {
    // "[*]" allowing blanks inside.
    if (at(p) != '[') return false;
    p++;
    while (at(p) == ' ' || at(p) == '\t') p++;
    if (at(p) != '*') return false;
    p++;
    while (at(p) == ' ' || at(p) == '\t') p++;
    return at(p) == ']';
  }
  // Valid only after splatAhead(p) returned true, which guarantees that the "]" exists and is the
  // splat's own.
  size_t splatEnd(size_t p) const { return src_.find(']', p) + 1; }

  // After a ".": a name, a legacy numeric index, or "*".
  ExprPtr parseDotStep(ExprPtr source) {
    // The digits are read by hand because scan would join them with a following fraction: after
    // the first dot of "a.0.1" it would see the number 0.1, while this reads index 0 and leaves
    // ".1" as the next step.
    if (IsDigit(at(pos_))) {
      size_t e = pos_;
      while (IsDigit(at(e))) e++;
      auto key = make(ExprKind::Literal, uint32_t(pos_), uint32_t(e));
      key->lit = LitKind::Number;
      key->number = Number::FromLiteral(src_.substr(pos_, e - pos_));
      pos_ = e;
      auto ix = make(ExprKind::Index, source->begin, uint32_t(e));
      ix->args.push_back(std::move(source));
      ix->args.push_back(std::move(key));
      return finish(std::move(ix));
    }
    Token n = peek();
    if (n.kind != Tok::Ident) fail(n.begin, "expected an attribute name after \".\", found " + describe(n));
    consume(n);
    auto g = make(ExprKind::GetAttr, source->begin, n.end);
    g->text = std::string(text(n));
    g->args.push_back(std::move(source));
    return finish(std::move(g));
  }

  ExprPtr parseIndexStep(ExprPtr source, const Token& open) {
    consume(open);
    // Covers the closing bracket too. After the return the outer mode applies again, so a newline
    // behind "]" can end the attribute.
    NewlineMode nl(this, false);
    ExprPtr key = parseExpression();
    Token close = expectPunct("]", "to close the index");
    auto ix = make(ExprKind::Index, source->begin, close.end);
    ix->args.push_back(std::move(source));
    ix->args.push_back(std::move(key));
    return finish(std::move(ix));
  }

  // Wraps e in one step after another, so the last step of "a.b[0]" is the outermost node. Steps
  // bind tighter than the unary and binary operators, which receive the finished result.
  ExprPtr parsePostfix(ExprPtr e) {
    for (;;) {
      Token t = peek();
      if (isPunct(t, ".")) {
        // The "*" must directly follow the dot. "..." is scanned as one token and so does not
        // reach this branch.
        if (at(t.end) == '*') {
          pos_ = t.end + 1;
          e = parseSplat(std::move(e), false, t.end + 1);
          continue;
        }
        consume(t);
        e = parseDotStep(std::move(e));
      } else if (isPunct(t, "[")) {
        if (splatAhead(t.begin)) {
          size_t end = splatEnd(t.begin);
          pos_ = end;
          e = parseSplat(std::move(e), true, uint32_t(end));
          continue;
        }
        e = parseIndexStep(std::move(e), t);
      } else {
        return e;
      }
    }
  }

  // The traversal after a splat operator is applied to each element; a
  // further splat, or any other operator, ends it.
  ExprPtr parseSplat(ExprPtr source, bool full, uint32_t end) {
    ExprPtr each = make(ExprKind::SplatItem, end, end);
    for (;;) {
      Token t = peek();
      if (isPunct(t, ".")) {
        // Leaves a further splat for parsePostfix, which makes this whole splat its source.
        if (at(t.end) == '*') break;
        consume(t);
        each = parseDotStep(std::move(each));
      } else if (full && isPunct(t, "[") && !splatAhead(t.begin)) {
        each = parseIndexStep(std::move(each), t);
      } else {
        break;
      }
    }
    auto s = make(ExprKind::Splat, source->begin, std::max(end, each->end));
    s->args.push_back(std::move(source));
    s->args.push_back(std::move(each));
    return finish(std::move(s));
  }

  ExprPtr parseTerm() {
    Token t = peek();
    switch (t.kind) {
      case Tok::Number: {
        consume(t);
        auto e = make(ExprKind::Literal, t.begin, t.end);
        e->lit = LitKind::Number;
        // scan accepts only the digits, fraction and exponent that FromLiteral requires, so its
        // precondition holds.
        e->number = Number::FromLiteral(text(t));
        return e;
      }
      case Tok::Ident: {
        consume(t);
        std::string_view name = text(t);
        // These three words are literals wherever a term starts, so they cannot be used as
        // variable or function names.
        if (name == "true" || name == "false" || name == "null") {
          auto e = make(ExprKind::Literal, t.begin, t.end);
          e->lit = name == "null" ? LitKind::Null : LitKind::Bool;
          e->boolean = name == "true";
          return e;
        }
        std::string fn(name);
        Token n = peek();
        // The parts are joined without any blanks between them, so "a :: b(1)" calls "a::b". A
        // name with "::" must be followed by "(", as it has no meaning as a variable.
        while (isPunct(n, "::")) {
          consume(n);
          Token part = expectIdent("a function name after \"::\"");
          fn += "::";
          fn += text(part);
          n = peek();
          if (!isPunct(n, "::") && !isPunct(n, "("))
            fail(n.begin, "expected \"(\" after the function name, found " + describe(n));
        }
        if (isPunct(n, "(")) return parseCall(std::move(fn), t.begin, n);
        auto e = make(ExprKind::Variable, t.begin, t.end);
        e->text = std::move(fn);
        return e;
      }
      case Tok::Quote:
        return parseQuoted(t.begin);
      case Tok::Heredoc:
        return parseHeredoc(t);
      case Tok::Punct:
        if (isPunct(t, "(")) {
          consume(t);
          NewlineMode nl(this, false);
          ExprPtr inner = parseExpression();
          Token close = expectPunct(")", "to close the parentheses");
          auto e = make(ExprKind::Parens, t.begin, close.end);
          e->args.push_back(std::move(inner));
          return finish(std::move(e));
        }
        if (isPunct(t, "[")) return parseTuple(t);
        if (isPunct(t, "{")) return parseObject(t);
        break;
      default:
        break;
    }
    fail(t.begin, "expected the start of an expression, found " + describe(t));
  }

  ExprPtr parseCall(std::string name, uint32_t begin, const Token& open) {
    consume(open);
    NewlineMode nl(this, false);
    auto e = make(ExprKind::Call, begin, begin);
    e->text = std::move(name);
    // The "," loops back to the test for ")", which allows both an empty list and a trailing
    // comma. After "..." the closing parenthesis is required at once, so "f(a...,)" is an error.
    for (;;) {
      Token t = peek();
      if (isPunct(t, ")")) {
        consume(t);
        e->end = t.end;
        break;
      }
      e->args.push_back(parseExpression());
      t = peek();
      if (isPunct(t, "...")) {
        consume(t);
        e->expandFinal = true;
        Token close = expectPunct(")", "after the expanded final argument");
        e->end = close.end;
        break;
      }
      if (isPunct(t, ",")) {
        consume(t);
        continue;
      }
      if (!isPunct(t, ")")) fail(t.begin, "expected \",\" or \")\" in the function call, found " + describe(t));
    }
    return finish(std::move(e));
  }

  // "for" followed by a name starts a for expression.
  bool forAhead() {
    Token t = peek();
    if (!isKeyword(t, "for")) return false;
    size_t save = pos_;
    consume(t);
    Token n = peek();
    pos_ = save;
    return n.kind == Tok::Ident;
  }

  ExprPtr parseTuple(const Token& open) {
    consume(open);
    NewlineMode nl(this, false);
    if (forAhead()) return parseFor(open, false);
    auto e = make(ExprKind::Tuple, open.begin, open.end);
    for (;;) {
      Token t = peek();
      if (isPunct(t, "]")) {
        consume(t);
        e->end = t.end;
        break;
      }
      e->args.push_back(parseExpression());
      t = peek();
      if (isPunct(t, ",")) {
        consume(t);
      } else if (!isPunct(t, "]")) {
        fail(t.begin, "expected \",\" or \"]\" in the tuple, found " + describe(t));
      }
    }
    return finish(std::move(e));
  }

  ExprPtr parseObject(const Token& open) {
    consume(open);
    // Newlines separate the members, so they must be tokens even when the object is inside
    // parentheses or a call. It also means a value has to start on the same line as its "=".
    NewlineMode nl(this, true);
    auto skipNewlines = [&] {
      for (Token t = peek(); t.kind == Tok::Newline; t = peek()) consume(t);
    };
    skipNewlines();
    {
      // Newlines are off for the lookahead so that a name on the line after "for" still counts,
      // matching how parseFor reads it.
      NewlineMode inFor(this, false);
      if (forAhead()) return parseFor(open, true);
    }
    auto e = make(ExprKind::Object, open.begin, open.end);
    for (;;) {
      skipNewlines();
      Token t = peek();
      if (isPunct(t, "}")) {
        consume(t);
        e->end = t.end;
        break;
      }
      // args holds keys and values alternately: the key of member i is at 2*i and its value at 2*i
      // + 1.
      e->args.push_back(parseExpression());
      t = peek();
      if (!isPunct(t, "=") && !isPunct(t, ":"))
        fail(t.begin, "expected \"=\" after the object key, found " + describe(t));
      consume(t);
      e->args.push_back(parseExpression());
      t = peek();
      if (isPunct(t, ",") || t.kind == Tok::Newline) {
        consume(t);
      } else if (!isPunct(t, "}")) {
        fail(t.begin, "expected a newline or \",\" after the object member, found " + describe(t));
      }
    }
    return finish(std::move(e));
  }

  ExprPtr parseFor(const Token& open, bool object) {
    NewlineMode nl(this, false);
    consume(peek());  // "for"
    auto e = make(ExprKind::For, open.begin, open.end);
    e->objectFor = object;
    Token first = expectIdent("a variable name after \"for\"");
    Token t = peek();
    if (isPunct(t, ",")) {
      consume(t);
      Token second = expectIdent("a value variable name after \",\"");
      e->keyVar = std::string(text(first));
      e->valVar = std::string(text(second));
    } else {
      e->valVar = std::string(text(first));
    }
    t = peek();
    if (!isKeyword(t, "in")) fail(t.begin, "expected \"in\" in the for expression, found " + describe(t));
    consume(t);
    // The slots are fixed: collection, key, value, condition. The key stays null in a tuple and
    // the condition stays null without an "if", so code that walks args must allow for null.
    e->args.resize(4);
    e->args[0] = parseExpression();
    expectPunct(":", "after the collection of the for expression");
    if (object) {
      e->args[1] = parseExpression();
      expectPunct("=>", "between the key and the value of the for expression");
    }
    e->args[2] = parseExpression();
    t = peek();
    if (object && isPunct(t, "...")) {
      consume(t);
      e->grouping = true;
      t = peek();
    }
    if (isKeyword(t, "if")) {
      consume(t);
      e->args[3] = parseExpression();
    }
    Token close = expectPunct(object ? "}" : "]", "to close the for expression");
    e->end = close.end;
    return finish(std::move(e));
  }

  // ---- templates ----

  // Reads "${ expr }" or "%{ directive }" starting at pos_ (at "$" or "%").
  Piece parseSequence(bool directive) {
    Piece p;
    p.pos = uint32_t(pos_);
    Nest nest(this, p.pos);
    pos_ += 2;
    if (at(pos_) == '~') {
      p.stripBefore = true;
      pos_++;
    }
    // An interpolation may span lines, even inside a quoted string, which itself may not.
    NewlineMode nl(this, false);
    if (!directive) {
      p.kind = Piece::Kind::Interp;
      p.expr = parseExpression();
    } else {
      Token kw = peek();
      std::string_view k = kw.kind == Tok::Ident ? text(kw) : std::string_view();
      if (k == "if") {
        consume(kw);
        p.kind = Piece::Kind::If;
        p.expr = parseExpression();
      } else if (k == "else" || k == "endif" || k == "endfor") {
        consume(kw);
        p.kind = k == "else" ? Piece::Kind::Else : (k == "endif" ? Piece::Kind::EndIf : Piece::Kind::EndFor);
      } else if (k == "for") {
        consume(kw);
        p.kind = Piece::Kind::For;
        Token first = expectIdent("a variable name after \"for\"");
        Token t = peek();
        if (isPunct(t, ",")) {
          consume(t);
          Token second = expectIdent("a value variable name after \",\"");
          p.keyVar = std::string(text(first));
          p.valVar = std::string(text(second));
        } else {
          p.valVar = std::string(text(first));
        }
        t = peek();
        if (!isKeyword(t, "in")) fail(t.begin, "expected \"in\" in the for directive, found " + describe(t));
        consume(t);
        p.expr = parseExpression();
      } else {
        fail(kw.begin, "expected if, else, endif, for or endfor after \"%{\", found " + describe(kw));
      }
    }
    Token t = peek();
    if (t.kind == Tok::Punct && text(t) == "~") {
      consume(t);
      p.stripAfter = true;
      t = peek();
    }
    if (!isPunct(t, "}"))
      fail(t.begin, std::string("expected \"}\" to close the ") + (directive ? "directive" : "interpolation") +
                        ", found " + describe(t));
    // Nothing may be peeked after this "}": peek() would skip blanks and comment signs that belong
    // to the template's text.
    consume(t);
    return p;
  }

  // Handles "$" and "%" in template text: a sequence, an escape, or a plain
  // character. Returns true when it consumed something.
  bool templateSpecial(std::vector<Piece>& pieces, std::string& lit) {
    char c = at(pos_);
    if (c != '$' && c != '%') return false;
    if (at(pos_ + 1) == c && at(pos_ + 2) == '{') {
      lit += c;
      lit += '{';
      pos_ += 3;
      return true;
    }
    if (at(pos_ + 1) == '{') {
      // The text so far must become a piece before the sequence is added, or the order of the
      // template would change.
      flushLiteral(pieces, lit);
      pieces.push_back(parseSequence(c == '%'));
      return true;
    }
    lit += c;
    pos_++;
    return true;
  }

  // Empty text makes no piece, so two literals are never adjacent and a sequence's direct
  // neighbour holds all the text up to the next sequence. The strip markers and block labels rely
  // on this.
  void flushLiteral(std::vector<Piece>& pieces, std::string& lit) {
    if (lit.empty()) return;
    Piece p;
    p.kind = Piece::Kind::Literal;
    p.pos = uint32_t(pos_);
    p.text = std::move(lit);
    lit.clear();
    pieces.push_back(std::move(p));
  }

  // Called with pos_ at the backslash, for quoted strings only; a heredoc keeps its backslashes as
  // text.
  void parseEscape(std::string& lit) {
    uint32_t start = uint32_t(pos_);
    char c = at(pos_ + 1);
    pos_ += 2;
    switch (c) {
      case 'n': lit += '\n'; return;
      case 'r': lit += '\r'; return;
      case 't': lit += '\t'; return;
      case '"': lit += '"'; return;
      case '\\': lit += '\\'; return;
      case 'u':
      case 'U': {
        size_t n = c == 'u' ? 4 : 8;
        uint32_t cp = 0;
        for (size_t i = 0; i < n; i++) {
          char h = at(pos_ + i);
          // A digit missing at the end of the input reads as NUL, gives -1 and fails like any
          // other wrong character. Eight digits fill the 32 bits of cp exactly, so it cannot
          // overflow before the range check.
          int v = IsDigit(h) ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
          if (v < 0) fail(start, std::string("invalid escape: \\") + c + " needs " + std::to_string(n) + " hexadecimal digits");
          cp = cp * 16 + uint32_t(v);
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
          fail(start, "invalid escape: not a Unicode character");
        pos_ += n;
        tarqo::utf8::AppendRune(lit, cp);
        return;
      }
      default:
        fail(start, "invalid escape sequence: only \\n, \\r, \\t, \\\", \\\\, \\uNNNN and \\UNNNNNNNN are allowed");
    }
  }

  // The Nest is needed because strings and interpolations can contain each other without limit, as
  // in "${"${x}"}".
  ExprPtr parseQuoted(uint32_t begin) {
    Nest nest(this, begin);
    pos_ = begin + 1;
    std::vector<Piece> pieces;
    std::string lit;
    for (;;) {
      if (pos_ >= src_.size()) fail(begin, "unterminated string: missing closing quote");
      char c = src_[pos_];
      if (c == '"') {
        pos_++;
        break;
      }
      if (c == '\n') fail(begin, "unterminated string: a quoted string cannot span lines (use a heredoc)");
      if (c == '\\') {
        parseEscape(lit);
      } else if (!templateSpecial(pieces, lit)) {
        lit += c;
        pos_++;
      }
    }
    flushLiteral(pieces, lit);
    return buildTemplate(std::move(pieces), begin, uint32_t(pos_));
  }

  // At a line start in heredoc text: is this the closing marker line?
  bool closingMarker(std::string_view marker, size_t* after) const {
    size_t p = pos_;
    while (at(p) == ' ' || at(p) == '\t') p++;
    if (src_.substr(p, marker.size()) != marker) return false;
    p += marker.size();
    if (p == src_.size() || src_[p] == '\n' || (src_[p] == '\r' && at(p + 1) == '\n')) {
      *after = p;
      return true;
    }
    return false;
  }

  ExprPtr parseHeredoc(const Token& t) {
    Nest nest(this, t.begin);
    std::string_view head = text(t);
    // scan made sure that a name follows "<<" or "<<-", so head[2] exists and the marker is not
    // empty.
    const bool flush = head[2] == '-';
    const std::string_view marker = head.substr(flush ? 3 : 2);
    size_t p = t.end;
    while (at(p) == ' ' || at(p) == '\t') p++;  // blanks an editor left behind
    if (at(p) == '\r') p++;
    if (at(p) != '\n') fail(t.end, "expected a newline after the heredoc marker " + std::string(marker));
    pos_ = p + 1;
    std::vector<Piece> pieces;
    std::string lit;
    bool lineStart = true;
    for (;;) {
      size_t after;
      // The marker counts at the start of a line only. The newline before it has already been
      // added to the text, so a heredoc with the single line "hi" yields "hi" plus a newline.
      if (lineStart && closingMarker(marker, &after)) {
        pos_ = after;
        break;
      }
      if (pos_ >= src_.size())
        fail(t.begin, "unterminated heredoc: missing the closing marker " + std::string(marker));
      char c = src_[pos_];
      lineStart = false;
      if (c == '\n') {
        lit += c;
        pos_++;
        lineStart = true;
      } else if (!templateSpecial(pieces, lit)) {
        lit += c;
        pos_++;
      }
    }
    flushLiteral(pieces, lit);
    // Has to run before buildTemplate trims around strip markers, because that can remove the very
    // newlines by which line starts are found.
    if (flush) flushIndent(pieces);
    return buildTemplate(std::move(pieces), t.begin, uint32_t(pos_));
  }

  // "<<-": removes the smallest indentation of the lines from all of them.
  // Lines of only blanks do not count; a line that starts with a sequence
  // has no indentation.
  static void flushIndent(std::vector<Piece>& pieces) {
    size_t min = std::string::npos;
    bool lineStart = true;
    for (size_t k = 0; k < pieces.size(); k++) {
      if (pieces[k].kind != Piece::Kind::Literal) {
        // Applies to a heredoc that begins with a sequence. One that follows a newline has already
        // been counted as 0 by the literal before it.
        if (lineStart) min = 0;
        lineStart = false;
        continue;
      }
      const std::string& s = pieces[k].text;
      size_t i = 0;
      for (;;) {
        if (lineStart) {
          size_t j = i;
          while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) j++;
          const bool blank = j < s.size() && (s[j] == '\n' || (s[j] == '\r' && j + 1 < s.size() && s[j + 1] == '\n'));
          // When the blanks run to the end of the piece, a sequence may follow, as in "  ${x}",
          // and the line counts with indentation 2. In the last piece nothing follows, so there is
          // no line to count.
          if (j < s.size() ? !blank : k + 1 < pieces.size()) min = std::min(min, j - i);
          lineStart = false;
        }
        size_t nl = s.find('\n', i);
        if (nl == std::string::npos) break;
        i = nl + 1;
        lineStart = true;
      }
    }
    // Either no line counted or one has no indentation, so there is nothing to remove.
    if (min == std::string::npos || min == 0) return;
    lineStart = true;
    for (auto& piece : pieces) {
      if (piece.kind != Piece::Kind::Literal) {
        lineStart = false;
        continue;
      }
      std::string out;
      const std::string& s = piece.text;
      size_t i = 0;
      for (;;) {
        if (lineStart) {
          // Takes at most min blanks. Lines of only blanks may have fewer, and then lose just
          // those they have.
          size_t j = i;
          while (j < s.size() && j - i < min && (s[j] == ' ' || s[j] == '\t')) j++;
          i = j;
          lineStart = false;
        }
        size_t nl = s.find('\n', i);
        if (nl == std::string::npos) {
          out.append(s, i, std::string::npos);
          break;
        }
        out.append(s, i, nl + 1 - i);
        i = nl + 1;
        lineStart = true;
      }
      piece.text = std::move(out);
    }
  }

  static bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  // Turns the flat list of pieces into a tree: trims around the strip markers, then adds each
  // piece to the innermost open directive. Quoted strings and heredocs both end here.
  ExprPtr buildTemplate(std::vector<Piece> pieces, uint32_t begin, uint32_t end) {
    // Strip markers trim the white space of the neighbouring literal text.
    for (size_t k = 0; k < pieces.size(); k++) {
      // Newlines are trimmed as well as blanks, but only in the directly neighbouring literal. In
      // "a ${~ x ~} b" the texts become "a" and "b".
      if (pieces[k].stripBefore && k > 0 && pieces[k - 1].kind == Piece::Kind::Literal) {
        std::string& s = pieces[k - 1].text;
        while (!s.empty() && isBlank(s.back())) s.pop_back();
      }
      if (pieces[k].stripAfter && k + 1 < pieces.size() && pieces[k + 1].kind == Piece::Kind::Literal) {
        std::string& s = pieces[k + 1].text;
        size_t n = 0;
        while (n < s.size() && isBlank(s[n])) n++;
        s.erase(0, n);
      }
    }
    auto e = make(ExprKind::Template, begin, end);
    e->literalOnly = true;
    struct Open {
      // A pointer into a vector of nodes. It stays valid because new nodes go only into the
      // innermost open directive, so the vector holding an open node does not grow until that node
      // is closed.
      TemplateNode* node;
      Piece::Kind kind;
      uint32_t pos;
    };
    std::vector<Open> open;
    uint32_t maxExpr = 0;
    size_t maxOpen = 0;
    // Chosen anew for each piece, because an else switches the open if from body to elseBody.
    auto target = [&]() -> std::vector<TemplateNode>& {
      if (open.empty()) return e->parts;
      TemplateNode* n = open.back().node;
      return n->hasElse ? n->elseBody : n->body;
    };
    for (auto& p : pieces) {
      if (p.expr) maxExpr = std::max(maxExpr, p.expr->height);
      if (p.kind != Piece::Kind::Literal) e->literalOnly = false;
      switch (p.kind) {
        case Piece::Kind::Literal:
          // Trimming can leave a literal empty, and such a piece makes no node.
          if (!p.text.empty()) {
            TemplateNode n;
            n.kind = TemplateNode::Kind::Literal;
            n.text = std::move(p.text);
            target().push_back(std::move(n));
          }
          break;
        case Piece::Kind::Interp: {
          TemplateNode n;
          n.kind = TemplateNode::Kind::Interp;
          n.expr = std::move(p.expr);
          target().push_back(std::move(n));
          break;
        }
        case Piece::Kind::If:
        case Piece::Kind::For: {
          TemplateNode n;
          n.kind = p.kind == Piece::Kind::If ? TemplateNode::Kind::If : TemplateNode::Kind::For;
          n.expr = std::move(p.expr);
          n.keyVar = std::move(p.keyVar);
          n.valVar = std::move(p.valVar);
          auto& v = target();
          v.push_back(std::move(n));
          open.push_back({&v.back(), p.kind, p.pos});
          maxOpen = std::max(maxOpen, open.size());
          // Directives are matched in this loop rather than by recursion, and parseSequence has
          // already released its own Nest, so their depth needs a limit here.
          if (open.size() > size_t(kMaxNesting)) fail(p.pos, "template directives nested too deeply");
          break;
        }
        case Piece::Kind::Else:
          // The hasElse test also rejects a second else in the same if.
          if (open.empty() || open.back().kind != Piece::Kind::If || open.back().node->hasElse)
            fail(p.pos, "unexpected %{else}: no open %{if}");
          open.back().node->hasElse = true;
          break;
        case Piece::Kind::EndIf:
          if (open.empty() || open.back().kind != Piece::Kind::If) fail(p.pos, "unexpected %{endif}: no open %{if}");
          open.pop_back();
          break;
        case Piece::Kind::EndFor:
          if (open.empty() || open.back().kind != Piece::Kind::For)
            fail(p.pos, "unexpected %{endfor}: no open %{for}");
          open.pop_back();
          break;
      }
    }
    if (!open.empty())
      fail(open.back().pos, open.back().kind == Piece::Kind::If ? "unclosed %{if}: missing %{endif}"
                                                                : "unclosed %{for}: missing %{endfor}");
    // An upper bound: the tallest expression need not sit inside the deepest directive. With a
    // tallest expression of 2 and two nested directives the height is 5. It is set before finish,
    // which sees no args here and so keeps it.
    e->height = uint32_t(1 + maxExpr + maxOpen);
    return finish(std::move(e));
  }

  // A view of the caller's text, which must outlive the parser. Names and literals are copied into
  // the tree.
  std::string_view src_;
  size_t pos_ = 0;
  bool newlines_ = true;
  int depth_ = 0;
};

}  // namespace

// On failure fills in error and returns an empty body. On success error is left untouched, so an
// empty body alone does not tell an empty file from a failed parse.
Body Parse(std::string_view src, SyntaxError* error) {
  // Must come first, since the parser takes bytes above 0x7F as parts of names without checking
  // them.
  size_t valid = ValidUTF8Prefix(src);
  if (valid != src.size()) {
    *error = SyntaxError{uint32_t(valid), "invalid UTF-8 encoding"};
    return {};
  }
  // Offsets are stored as uint32_t, including the end of the input itself, so the size has to fit
  // as well.
  if (src.size() >= UINT32_MAX) {
    *error = SyntaxError{0, "input too large"};
    return {};
  }
  try {
    return Parser(src).ParseFile();
  } catch (Failure& f) {
    *error = SyntaxError{f.offset, std::move(f.message)};
    return {};
  }
}

}  // namespace hcl::syntax
