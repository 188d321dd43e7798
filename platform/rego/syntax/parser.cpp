/*
 * Turns Rego source text into modules, bodies, rules and terms by recursive descent over the
 * lexer's tokens. The entry points near the end copy the text into a source file, run a Parser
 * over it and return either the tree or the collected errors. Statements are tried as rules first;
 * one that gives neither a rule nor an error is rewound, read again as an expression and, for a
 * module, turned into a rule afterwards where that is allowed. The parser holds one unconsumed
 * token, and trial readings either save and restore its state or run on a copy of the lexer.
 * Keyword switches, set by options or by imports, change how names read from that point on.
 */
#include "rego/syntax/parser.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "rego/syntax/annotations.h"
#include "rego/syntax/lexer.h"
#include "rego/value/number.h"
#include "rego/value/stack.h"
#include "utils/ferrors/ferrors.h"
#include "utils/pmap.h"
#include "utils/sprintf.h"

namespace rego {

// Defined near the end of the rego namespace and declared here because RuleFromBody, inside the
// unnamed namespace, needs it earlier.
bool InfixNameKnown(std::string_view op);

namespace {

// The names that may follow `future.keywords.` in an import. ParseImport's error message spells
// out the same list and EnableKeyword has a branch for each name, so a change here touches all
// three.
const char* const kFutureKeywords[] = {"in", "every", "contains", "if", "not", "and", "or"};

// Names that are keywords whatever the options say. The length test comes first, so s[0] is never
// read from an empty view; the bounds are those of "as" (2) and "package" or "default" (7).
bool IsCoreKeyword(std::string_view s) {
  if (s.size() < 2 || s.size() > 7) return false;
  switch (s[0]) {
    case 'p': return s == "package";
    case 'i': return s == "import";
    case 'a': return s == "as";
    case 'd': return s == "default";
    case 'e': return s == "else";
    case 'n': return s == "not" || s == "null";
    case 's': return s == "some";
    case 'w': return s == "with";
    case 't': return s == "true";
    case 'f': return s == "false";
    default: return false;
  }
}
// Used for imports only. Whether such a word acts as a keyword at a given place is IsKeywordText's
// answer, which depends on the switches.
bool IsFutureKeyword(std::string_view s) {
  for (const char* k : kFutureKeywords)
    if (s == k) return true;
  return false;
}

// The operator names error messages use for tokens.
std::string_view TokOpName(Tok t) {
  // Operators are named after their built-ins, so a stray `=` is reported as "eq token" and a
  // stray `+` as "plus token". Tokens without an operator name fall back to the lexer's name.
  switch (t) {
    case Tok::Assign: return "assign";
    case Tok::Unify: return "eq";
    case Tok::Equal: return "equal";
    case Tok::Neq: return "neq";
    case Tok::Lt: return "lt";
    case Tok::Lte: return "lte";
    case Tok::Gt: return "gt";
    case Tok::Gte: return "gte";
    case Tok::Add: return "plus";
    case Tok::Sub: return "minus";
    case Tok::Mul: return "mul";
    case Tok::Quo: return "div";
    case Tok::Rem: return "rem";
    case Tok::And: return "and";
    case Tok::Or: return "or";
    default: return TokName(t);
  }
}

// Infix operators and their built-in names.
const char* InfixName(Tok t) {
  // `:=` and `=` give null like any other token here: they join two terms into an expression in
  // ParseExprInner and are not operators inside a term.
  switch (t) {
    case Tok::Equal: return "equal";
    case Tok::Neq: return "neq";
    case Tok::Lt: return "lt";
    case Tok::Lte: return "lte";
    case Tok::Gt: return "gt";
    case Tok::Gte: return "gte";
    case Tok::Add: return "plus";
    case Tok::Sub: return "minus";
    case Tok::Mul: return "mul";
    case Tok::Quo: return "div";
    case Tok::Rem: return "rem";
    case Tok::And: return "and";
    case Tok::Or: return "or";
    default: return nullptr;
  }
}

// Splits a dotted name into a ref: the first part becomes a var and the later ones strings.
// "internal.member_2" gives the var internal and the string "member_2"; "plus" gives a ref of one
// var. An empty name still yields one part, because the loop pushes before it looks for the end.
Value MakeOpRef(std::string_view n) {
  std::vector<Term> parts;
  size_t start = 0;
  bool first = true;
  while (true) {
    size_t dot = n.find('.', start);
    std::string part(n.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    parts.push_back(first ? Term(Value::Var(std::move(part))) : Term(Value::String(std::move(part))));
    first = false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return Value::Ref(std::move(parts));
}

// Operator refs are the same few values everywhere: built once and shared
// (only the term's location differs).
Term OpRef(const char* name, const Location& loc) {
  static const char* const kNames[] = {"eq",   "assign", "equal", "neq", "lt",  "lte", "gt",
                                       "gte",  "plus",   "minus", "mul", "div", "rem", "and",
                                       "or",   "internal.member_2", "internal.member_3"};
  // Built on first use; the language makes that initialisation happen once even when several
  // threads of ParseModules arrive together. The vector is not freed, so the shared values stay
  // valid until the process ends. Entry i belongs to kNames[i].
  static const std::vector<Value>* values = [] {
    auto* v = new std::vector<Value>();
    for (const char* n : kNames) v->push_back(MakeOpRef(n));
    return v;
  }();
  for (size_t i = 0; i < std::size(kNames); i++)
    if (std::strcmp(kNames[i], name) == 0) return Term((*values)[i], loc);
  // A name outside the table still works, it just gets a ref of its own on each call.
  return Term(MakeOpRef(name), loc);
}

std::string TypeNameOf(const Value& v) { return std::string(KindName(v.kind())); }

// The kind of the first var, ref or call in a value outside comprehensions,
// or null when the value is constant.
const char* NonConstantKind(const Value& v) {
  // Searches depth first and returns at the first hit, so `[1, {"a": x}]` gives "var".
  // Comprehensions take the default branch and count as constant, whatever variables they hold,
  // which is what lets a default rule have one as its value.
  switch (v.kind()) {
    case Kind::Var: return "var";
    case Kind::Ref: return "ref";
    case Kind::Call: return "call";
    case Kind::TemplateString: return "templatestring";
    case Kind::Array:
    case Kind::Set:
      for (const auto& t : v.Elems())
        if (const char* k = NonConstantKind(t.value)) return k;
      return nullptr;
    case Kind::Object:
      // Keys are looked at as well as values, and before the value of the same pair, which decides
      // the kind named in the error.
      for (const auto& [k, x] : v.Items()) {
        if (const char* r = NonConstantKind(k.value)) return r;
        if (const char* r = NonConstantKind(x.value)) return r;
      }
      return nullptr;
    default: return nullptr;
  }
}

// The start of a construct as plain numbers. L and the second Span turn it into a Location once
// the construct has been read or refused.
struct Pos {
  int row, col, offset, length;
};

// Parse methods are entered with tok_ on the first token of their construct and, on success, leave
// it on the first token after. On failure they return empty or false with tok_ wherever it
// stopped; there is no recovery, so callers pass the failure up or rewind with Restore. The file
// and the options are borrowed and must outlive the parser.
class Parser {
 public:
  // src_ is declared before lex_, so it is set when lex_ is built from it; keep the fields in that
  // order. The closing Scan loads the first token, which is why AtEof can be asked right after
  // construction.
  Parser(const SourceFile* file, const ParserOptions& opts, int offset = 0, int end = -1, int row = 1, int col = 1)
      : file_(file), src_(file->Text()), lex_(src_, offset, end, row, col), opts_(opts) {
    v1_ = opts.version == RegoVersion::V1;
    if (v1_ || opts.allFutureKeywords) {
      kwIn_ = kwEvery_ = kwContains_ = kwIf_ = true;
    }
    // Version 1 syntax switches on `in`, `every`, `contains` and `if` only. Bodies after `not` and
    // the operators `and` and `or` need to be named here or imported.
    for (const auto& k : opts.futureKeywords) EnableKeyword(k);
    Scan();
  }

  // --- module level --------------------------------------------------------

  ParsedStatements ParseStatements();
  // Hands out the list itself, not a copy, so that the entry points can move the errors out once
  // the parse is over.
  std::vector<AstError>& Errors() { return errors_; }
  bool AtEof() const { return tok_.tok == Tok::Eof; }
  // Can change from false to true in the middle of a file, when `import rego.v1` is read; the
  // rules before that import have by then been judged as v0.
  bool V1Rules() const { return v1_ || regoV1Import_; }

  Body ParseQueryAll();
  std::vector<Comment>& Comments() { return comments_; }
  bool Ok() const { return errors_.empty(); }

  std::vector<Rule> ParseRules();

  // An error while a parse is only tried: counted, and where the first one
  // stands kept.
  void QuietError(int offset) {
    // An empty error keeps errors_.size() meaningful, since the code finds out whether something
    // failed by comparing sizes. The entries are dropped again by Restore.
    errors_.emplace_back();
    if (quietErrorAt_ < 0) quietErrorAt_ = offset;
  }

  // Illegal-token error at the current token.
  void Illegal(std::string note = {}) {
    // Skips building the text, which would be thrown away with the trial.
    if (quiet_) {
      QuietError(tok_.offset);
      return;
    }
    // Nothing was recognised here, so there is no token to name and the note about what was
    // expected is left out.
    if (tok_.tok == Tok::Illegal) {
      ErrorAt(Loc(tok_), "illegal token");
      return;
    }
    std::string desc = TokDesc();
    if (note.empty())
      ErrorAt(Loc(tok_), "unexpected " + desc);
    else
      ErrorAt(Loc(tok_), "unexpected " + desc + ": " + note);
  }

 private:
  // What a trial parse must put back. The lists are kept as lengths because parsing only appends
  // to them. Keyword switches, the wildcard counter and the maps of decided braces and parentheses
  // are not included, so whatever a rewound stretch did to those stays; depth_ needs no entry
  // because Deeper and ChainDepth undo themselves.
  struct State {
    Lexer lex;
    Token tok;
    int lastEnd;
    size_t ncomments;
    size_t nerrors;
    size_t nkeywordErrors;
    size_t nv1FormErrors;
  };
  State Save() const {
    return State{lex_, tok_, lastEnd_, comments_.size(), errors_.size(), keywordErrors_.size(), v1FormErrors_.size()};
  }
  // Puts the saved token back without scanning it again. Its scan errors were already counted in
  // nerrors when the state was taken, so they are neither lost nor reported twice.
  void Restore(const State& s) {
    lex_ = s.lex;
    tok_ = s.tok;
    lastEnd_ = s.lastEnd;
    comments_.resize(s.ncomments);
    errors_.resize(s.nerrors);
    keywordErrors_.resize(s.nkeywordErrors);
    v1FormErrors_.resize(s.nv1FormErrors);
  }

  void EnableKeyword(std::string_view k) {
    if (k == "in") kwIn_ = true;
    // `every x in xs` cannot be read without `in`, so enabling the one enables the other.
    if (k == "every") kwEvery_ = kwIn_ = true;
    if (k == "contains") kwContains_ = true;
    if (k == "if") kwIf_ = true;
    if (k == "not") kwNot_ = true;
    if (k == "and") kwAnd_ = true;
    if (k == "or") kwOr_ = true;
  }

  // Moves to the next token that is not a comment; comments are collected on the way.
  void Scan() {
    // Taken before tok_ is replaced: the end of the token being consumed. Comments and blanks
    // skipped below do not move it, so a Span ends at the last real token.
    lastEnd_ = tok_.offset + tok_.length;
    bool nl = false, sp = false;
    while (true) {
      tok_ = lex_.Next();
      if (tok_.tok == Tok::Comment) {
        // A comment is not seen by the rest of the parser, so the line break or the space it stood
        // behind is handed on to the token after it. ParseQuery separates literals by
        // newlineBefore, and a `(` or `.` only continues a term without a space.
        nl = nl || tok_.newlineBefore;
        sp = true;
        std::string_view text = lex_.Text(tok_);
        Comment c;
        // Drops the leading `#`.
        c.text = std::string(text.substr(1));
        c.loc = Loc(tok_);
        comments_.push_back(std::move(c));
        continue;
      }
      break;
    }
    if (nl) tok_.newlineBefore = true;
    if (sp) tok_.spaceBefore = true;
    // Reported the moment the bad token becomes current, whether or not a parse method would
    // object to it.
    if (tok_.scanErrors)
      for (const char* m : lex_.Errors()) ErrorAt(Loc(tok_), m);
  }

  Location Loc(const Token& t) const {
    // The end of the text: after the last character of its last line, or
    // column 0 of the line a final newline opens.
    if (t.tok == Tok::Eof) return Location(file_, t.row, t.col > 1 ? t.col - 1 : 0, t.offset, 0);
    // Only the offset moves to the end of the token before, which is what selects the detail line
    // and the index in it; row and column stay those of the token.
    if (t.errOffset >= 0) return Location(file_, t.row, t.col, t.errOffset, 0);
    return Location(file_, t.row, t.col, t.offset, t.length);
  }
  // A location from `start` to the end of the last consumed token.
  Location Span(const Location& start) const {
    // When nothing has been consumed since `start`, the last token ends before it and the
    // difference is negative, for instance 8 - 10; the location is then empty.
    return Location(file_, start.Row(), start.Col(), start.Offset(), std::max(0, lastEnd_ - start.Offset()));
  }
  Location Span(const Pos& start) const {
    return Location(file_, start.row, start.col, start.offset, std::max(0, lastEnd_ - start.offset));
  }
  // Where the current token starts (a location is made only when needed).
  Pos P() const { return Pos{tok_.row, tok_.col, tok_.offset, tok_.length}; }
  Location L(const Pos& p) const { return Location(file_, p.row, p.col, p.offset, p.length); }

  // Records an error with the source line around it. Message and details are built only when
  // errors are reported aloud, as trial parses can fail very often.
  void ErrorAt(const Location& loc, std::string msg) {
    if (quiet_) {
      QuietError(loc.Offset());
      return;
    }
    AstError e = NewAstError(kParseErr, loc, std::move(msg));
    // Details: the line holding the error and the index in it.
    int off = std::min<int>(loc.Offset(), static_cast<int>(src_.size()));
    // An error at the end of the text points at the last character read, not past the end. For "p
    // :=" and a newline, the last token ends at 4, so the index is 3 and the line shown is `p :=`
    // and not the empty one after it.
    if (tok_.tok == Tok::Eof && loc.Offset() >= static_cast<int>(src_.size())) off = std::max(0, lastEnd_ - 1);
    // The nearest line breaks on both sides give the line; offsets from here on are still those of
    // the whole text.
    int ls = off;
    while (ls > 0 && src_[ls - 1] != '\n') ls--;
    int le = off;
    while (le < static_cast<int>(src_.size()) && src_[le] != '\n') le++;
    // Of a long line (generated texts may be one line of megabytes) only the
    // part around the error, its cut ends marked "...".
    constexpr int kDetailLine = 256;
    int from = ls, to = le;
    if (le - ls > kDetailLine) {
      // UTF-8 continuation bytes have the form 10xxxxxx. The start of the part moves forward past
      // them and the end moves back, so no character is cut in two and the detail line stays valid
      // UTF-8.
      auto continuation = [&](int i) { return i < le && (static_cast<unsigned char>(src_[i]) & 0xC0) == 0x80; };
      // Half the window goes before the error. With an error at 600 in a line of 1,000 bytes the
      // part is 472 to 728; at 50 it starts at 0 with no leading dots; at 990 it runs from 862 to
      // the end.
      from = std::max(ls, off - kDetailLine / 2);
      to = std::min(le, from + kDetailLine);
      while (continuation(from)) from++;
      while (to < le && continuation(to)) to--;
    }
    const std::string before = from > ls ? "..." : "", after = to < le ? "..." : "";
    e.detailLine = before + std::string(src_.substr(from, to - from)) + after;
    // The index is relative to the cut line and counts the leading dots: 600 - 472 + 3 = 131 in
    // the example above.
    e.detailIdx = off - from + static_cast<int>(before.size());
    errors_.push_back(std::move(e));
  }
  // A v0 rule in v1 syntax (`if` or `contains` missing): reported only when
  // the text has no other parse error.
  void KeywordError(const Location& loc, std::string msg) {
    if (quiet_) {
      QuietError(loc.Offset());
      return;
    }
    keywordErrors_.push_back(NewAstError(kParseErr, loc, std::move(msg)));
  }
  // The same for a rule v1 would refuse: at once in v1 syntax; in v0 kept
  // for the end, where an `import rego.v1` later in the file makes it count.
  void V1FormError(const Location& loc, std::string msg) {
    // In v0 a trial parse leaves no trace here, since the form is not an error yet and must not
    // make the trial look failed.
    if (V1Rules()) KeywordError(loc, std::move(msg));
    else if (!quiet_) v1FormErrors_.push_back(NewAstError(kParseErr, loc, std::move(msg)));
  }
  // For constructs that were read in full but are not allowed, such as a second package; the
  // message is given without the source line.
  void ErrorNoDetail(const Location& loc, std::string msg) {
    if (quiet_) {
      QuietError(loc.Offset());
      return;
    }
    errors_.push_back(NewAstError(kParseErr, loc, std::move(msg)));
  }

  // The view points into the source text and not into the token, so one taken before Scan can
  // still be used after it; ParseString relies on that.
  std::string_view Text() const { return lex_.Text(tok_); }
  // lex_ already stands behind the current token, so the first token of a copy is the one that
  // follows. The copy is thrown away and the parser does not move.
  bool KeywordFollowedByRef() const {
    Lexer probe = lex_;
    Token n = probe.Next();
    return !n.spaceBefore && (n.tok == Tok::Dot || n.tok == Tok::LBrack);
  }
  // A keyword directly followed by '.' or '[' (or "contains(") starts a
  // reference: keywords may name rules and packages.
  bool KeywordAsRefHead() const {
    // Answers true for an ordinary name before a `.` as well, so callers combine it with a test
    // that the word is a keyword.
    if (tok_.tok != Tok::Ident || !opts_.keywordsInRefs) return false;
    std::string_view t = Text();
    // These four are refs only where a statement begins. Elsewhere `x in[1, 2]` has to stay a
    // membership test, although `in` touches the bracket.
    if ((t == "package" || t == "import" || t == "if" || t == "in") && tok_.offset != forceVarAt_) return false;
    Lexer probe = lex_;
    Token n = probe.Next();
    while (n.tok == Tok::Comment) return false;
    // `contains := 1`: a rule of that name, which v1 refuses as such.
    if (t == "contains" && tok_.offset == forceVarAt_ && (n.tok == Tok::Assign || n.tok == Tok::Unify)) return true;
    if (n.spaceBefore) return false;
    if (n.tok == Tok::Dot || n.tok == Tok::LBrack) return true;
    // `contains(x, y)`, `and(x, y)` and `or(x, y)` are calls of functions with those names. A
    // parenthesis after another keyword, as in `not(x)`, leaves it a keyword.
    if (n.tok == Tok::LParen) return t == "contains" || t == "and" || t == "or";
    return false;
  }
  // A keyword standing where a rule's name does (`if := 1`, `in(x) := 2`,
  // `some contains 3`, and any after `default`): refused by name, at the
  // keyword. Keywords that begin a statement of their own (`some x in xs`,
  // `import data.x`) are left to it.
  bool KeywordNamesRule(bool afterDefault) {
    // Returns true only after reporting the error; nothing is consumed in either case.
    if (tok_.tok != Tok::Ident) return false;
    std::string_view t = Text();
    static constexpr std::string_view kNames[] = {"if",     "in",      "some",     "not", "every", "as",
                                                  "import", "package", "contains", "and", "or"};
    // A word whose switch is off is an ordinary name: `if := 1` is a normal rule in v0 as long as
    // `if` has not been imported.
    if (std::find(std::begin(kNames), std::end(kNames), t) == std::end(kNames) || !IsKeywordText(t)) return false;
    Lexer probe = lex_;
    Token n = probe.Next();
    // `default contains := 1` names the keyword, where `contains := 1` does not.
    bool named = afterDefault && t == "contains" && (n.tok == Tok::Assign || n.tok == Tok::Unify);
    // `if.allowed := 1` names a rule through a ref and is fine.
    if (KeywordAsRefHead() && !named) return false;
    // After `default` a name must follow, so the keyword alone is enough. Elsewhere the next token
    // has to show that a rule head was meant, because `not x` and `some x in xs` start the same
    // way.
    if (!afterDefault) {
      std::string_view next = n.tok == Tok::Ident ? probe.Text(n) : std::string_view();
      // `import if`, `package contains`: a path, refused as such.
      bool path = t == "import" || t == "package";
      // `not (x)` is a negation, so a parenthesis proves nothing after `not`.
      bool head = n.tok == Tok::Assign || n.tok == Tok::Unify || (n.tok == Tok::LParen && t != "not") ||
                  (!path && ((next == "if" && kwIf_) || (next == "contains" && kwContains_)));
      if (!head) return false;
    }
    ErrorAt(Loc(tok_), std::string(t) + " keyword cannot be used for rule name");
    return true;
  }
  // The answer is worked out from the switches each time, not fixed when the token is scanned. A
  // keyword enabled by an import therefore already holds for the token that waits in tok_ at that
  // moment. `not` is a core keyword; kwNot_ changes only how its body is read.
  bool IsKeywordText(std::string_view s) const {
    if (IsCoreKeyword(s)) return true;
    if (s == "in") return kwIn_;
    if (s == "every") return kwEvery_;
    if (s == "contains") return kwContains_;
    if (s == "if") return kwIf_;
    if (s == "and") return kwAnd_;
    if (s == "or") return kwOr_;
    return false;
  }
  // The keyword `kw` at the current token, unless it starts a ref (`in.foo`).
  bool Kw(std::string_view kw) const {
    // With keywordsInRefs on, `in.foo` and `in[0]` are not the keyword `in`. A space in between
    // makes it the keyword again, as in `x in [0]`.
    return tok_.tok == Tok::Ident && Text() == kw && IsKeywordText(kw) &&
           !(opts_.keywordsInRefs && KeywordFollowedByRef());
  }
  bool IsIdentNotKeyword() const { return tok_.tok == Tok::Ident && !IsKeywordText(Text()); }
  // The same word can be described in two ways: `if` is "if keyword" while its switch is on and
  // "identifier token" otherwise.
  std::string TokDesc() const {
    if (tok_.tok == Tok::Ident) {
      std::string_view t = Text();
      if (IsKeywordText(t)) return std::string(t) + " keyword";
      return "identifier token";
    }
    return std::string(TokOpName(tok_.tok)) + " token";
  }

  // --- statements ----------------------------------------------------------
  bool ParsePackage(Package* out);
  bool ParseImport(Import* out);
  std::optional<Head> ParseHead(bool isDefault, bool* usesContains);
  // At the brace after `not`: braces holding no body but an operand
  // (`not {"k": 1} == x`) are refused, at the brace; true then.
  bool NotBodyIsOperand();
  // The refusal of such braces at the current token, or empty.
  std::string OperandAtBrace();
  std::shared_ptr<Rule> ParseElse(const Head& head);
  bool ParseIfBody(Body* out);
  bool BraceMayBeLiteral() const;
  std::optional<Body> ParseBody(Tok end);
  std::optional<Body> ParseQuery(bool requireSemi, Tok end);
  std::optional<Expr> ParseLiteral();
  std::optional<Expr> ParseExprInner();
  std::optional<Expr> ParseSome();
  std::optional<Expr> ParseNot(const Pos& start);
  // One side of `and` or `or`. A plain expression is kept as a body of one; isExplicit records
  // that braces were written, so that `{ x }` and `x` stay distinguishable.
  struct Operand {
    Body body;
    bool isExplicit = false;
    Location loc;
  };
  Expr OperandExpr(Operand op, const Location& loc);
  std::optional<Expr> ParseLogicalTop(const Pos& start);
  std::optional<Operand> Combine(bool isAnd, Operand lhs, Operand rhs, int opRow, const Pos& start);
  std::optional<Operand> ParseLogicalOr();
  std::optional<Operand> ParseLogicalAnd(bool afterOperator);
  std::optional<Operand> ParseLogicalOperand(bool afterOperator);
  bool BraceFollowedByLogical() const;
  bool ParenHoldsLogical() const;
  std::optional<Expr> ParseEvery();
  bool ParseWith(std::vector<With>* out);

  // --- terms ---------------------------------------------------------------
  std::optional<Term> ParseTermInfixCall(bool keyVal = false) { return ParseTermIn(keyVal); }
  std::optional<Term> ParseTermInfixCallInList() { return ParseTermIn(false); }
  // The first element of a collection: a plain term followed by `|` starts a
  // comprehension; anything else is an element (where `|` is a union).
  std::optional<Term> ParseFirstElement(bool* compr) {
    // ParseTerm stops before any infix operator, so a `|` found now directly follows a plain term:
    // `[x | ...]` is a comprehension, while in `[a + b | c]` the term ends at `+` and the `|`
    // later reads as a union.
    auto t = ParseTerm();
    *compr = false;
    if (!t) return std::nullopt;
    if (tok_.tok == Tok::Or) {
      *compr = true;
      return t;
    }
    // Continue the infix parse with the term already read as its first
    // operand (parsing it again would be exponential in the nesting).
    pending_ = std::move(t);
    return ParseTermInfixCallInList();
  }
  std::optional<Term> ParseTermIn(bool keyVal);
  std::optional<Term> ParseTermOr();
  std::optional<Term> ParseTermAnd();
  std::optional<Term> ParseTermRelation();
  std::optional<Term> ParseTermArith();
  std::optional<Term> ParseTermFactor();
  std::optional<Term> ParseTerm();
  // `inHead`: the name of a rule (keys may follow after a space).
  std::optional<Term> ParseTermFinish(Term head, bool inHead = false);
  std::optional<Term> ParseNumber(const Pos& start, bool negative);
  std::optional<Term> ParseString();
  std::optional<Term> ParseTemplate();
  std::optional<Term> ParseArray();
  std::optional<Term> ParseSetOrObject();
  std::optional<Term> ParseCallArgs(Term op, const Location& start, bool inHead);
  std::optional<Term> ParseVar();
  bool ParseTermList(Tok end, std::vector<Term>* out, const char* expectMsg);

  // The location is joined from both operands before they are moved from. The operator term
  // carries the place of the operator sign itself.
  Term MakeInfix(const char* op, Term a, Term b, const Location& opLoc) {
    Location loc = a.loc.To(b.loc);
    std::vector<Term> ts;
    ts.reserve(3);
    ts.push_back(OpRef(op, opLoc));
    ts.push_back(std::move(a));
    ts.push_back(std::move(b));
    return Term(Value::Call(std::move(ts)), loc);
  }

  // Not retained by the parser: the entry points hold a FileRef for as long as it runs.
  const SourceFile* file_;
  std::string_view src_;
  Lexer lex_;
  // The current token, looked at but not yet consumed.
  Token tok_;
  int lastEnd_ = 0;
  const ParserOptions& opts_;
  std::vector<Comment> comments_;
  std::vector<AstError> errors_;
  std::vector<AstError> keywordErrors_;
  std::vector<AstError> v1FormErrors_;
  bool v1_ = false;
  bool regoV1Import_ = false;
  bool kwIn_ = false, kwEvery_ = false, kwContains_ = false, kwIf_ = false;
  bool kwNot_ = false;  // `not { ... }` bodies
  bool kwAnd_ = false, kwOr_ = false;  // logical expressions
  // Offsets of parentheses known to group logical expressions.
  mutable std::unordered_set<int> logicalParens_;
  // The number the next generated name gets: `$0`, then `$1`, and so on.
  int wildcards_ = 0;
  // Set while parsing speculatively: errors are counted, not described.
  int quiet_ = 0;
  // The braces after `not` by offset: the error of one that holds an
  // operand, empty for the others.
  std::unordered_map<int, std::string> notBraces_;
  // While the braces around them are tried as a body: the braces after
  // `not` met, taken for bodies meanwhile, with the state at each.
  std::vector<std::pair<int, State>>* tentative_ = nullptr;
  // Where the first error of a parse only tried stands (-1: none yet).
  int quietErrorAt_ = -1;
  // A term already parsed that the next ParseTerm returns.
  std::optional<Term> pending_;
  // Nesting is bounded as the reference's parser bounds it: one recursion
  // count of 100,000 for everything, charged per construct for what it
  // holds. `depth_` is the count at the current token, relative to a rule's
  // value; a token is refused when it would go past kMaxDepth (with what the
  // token itself opens: kOpenNeed for `[` and `{`, kCallNeed for a call's
  // `(`, kDotNeed for a ref's `.`). So arrays nest 49,996 deep in a rule's
  // value, objects 33,330, calls 9,999, parentheses 12,499.
  int depth_ = 0;
  // 99,992. Parentheses cost 8 levels each, so 12,499 of them put the term inside at exactly
  // 99,992, which still passes; one more makes 100,000 and is refused. Arrays cost 2 each, so an
  // element inside 49,996 of them stands at the same depth.
  static constexpr int kMaxDepth = 100000 - 8;
  static constexpr int kOpenNeed = 1, kCallNeed = 2, kDotNeed = 1;
  static constexpr int kElemDepth = 2;        // array and set elements, object keys
  static constexpr int kObjectValueDepth = 3;
  static constexpr int kArrayComprDepth = 10;  // the body of [x | ...]
  static constexpr int kSetComprDepth = 11;    // of {x | ...} and {k: v | ...}
  static constexpr int kCallDepth = 10, kRefKeyDepth = 9;
  // A rule head's arguments and keys: `f(x)`, `p[x]`.
  static constexpr int kHeadArgsDepth = 2, kHeadKeyDepth = 1;
  static constexpr int kParenDepth = 8, kLogicalParenDepth = 1;
  static constexpr int kBodyDepth = 1;  // a braced body's literals
  static constexpr int kTemplateDepth = 8;
  // Charges levels for the lifetime of a block. The destructor gives them back on early returns
  // and when an exception unwinds the parse, so depth_ stays balanced without any cleanup in the
  // parse methods.
  struct Deeper {
    int& d;
    int by;
    Deeper(int& d, int by) : d(d), by(by) { d += by; }
    ~Deeper() { d -= by; }
  };
  // Refuses the current token when it goes past the limit.
  bool TooDeep(int need = 0) {
    // The token is refused in any case, but the message is added only when nothing else has been
    // reported, so unwinding from a deep nest does not repeat it.
    if (depth_ + need <= kMaxDepth) return false;
    if (errors_.empty()) ErrorAt(Loc(tok_), "max parsing recursion depth exceeded");
    return true;
  }
  // The reference recurses once per operator of a chain as well: each
  // operand after the second is a level deeper (a sum of 99,994 terms fits).
  struct ChainDepth {
    int& depth;
    int added = 0;
    // Called after an operator has been applied, so the second operand is read at the same depth
    // as the first, the third one level deeper and the n-th at n - 2. With the limit of 99,992
    // that allows 99,994 operands.
    void Next() {
      depth++;
      added++;
    }
    ~ChainDepth() { depth -= added; }
  };
  // Offset of a keyword token that starts a statement and is followed by
  // '.' or '[': there any keyword names a ref head (`in.foo == 1`).
  int forceVarAt_ = -1;
  // Remembering an offset instead of a flag means there is nothing to clear: as soon as the parser
  // moves on, the current token no longer matches.
  void MarkStatementStart() { forceVarAt_ = tok_.offset; }

 public:
  std::string GenWildcard() { return "$" + std::to_string(wildcards_++); }
  // Switches on the four keywords of v1 and makes V1Rules true for the rest of the file. v1_ is
  // left alone, as ParseStatements needs to tell an import from v1 syntax.
  void SetRegoV1Import() {
    regoV1Import_ = true;
    kwIn_ = kwEvery_ = kwContains_ = kwIf_ = true;
  }
  void EnableFuture(std::string_view k) { EnableKeyword(k); }
  // For a bare `import future.keywords`. Unlike version 1 it includes `not`, `and` and `or`.
  void EnableAllFuture() { kwIn_ = kwEvery_ = kwContains_ = kwIf_ = kwNot_ = kwAnd_ = kwOr_ = true; }
};

// ---------------------------------------------------------------------------
// Terms.

std::optional<Term> Parser::ParseTermIn(bool keyVal) {
  // The loosest level of infix terms. From here the levels are `in`, comparisons, `|`, `&`, sums,
  // products and single terms, each calling the next tighter one: `x in a | b` tests against the
  // union and `a | b == c` compares the union.
  std::optional<Term> lhs = ParseTermRelation();
  while (lhs) {
    // `k, v in xs` can only be told from a comma that separates elements by reading on to `in`.
    // Callers that read lists pass keyVal as false, since there the comma is theirs. If no `in`
    // follows, Restore returns to the comma and drops any errors of the attempt.
    if (keyVal && tok_.tok == Tok::Comma && kwIn_) {
      State s = Save();
      Scan();
      if (auto mhs = ParseTermRelation(); mhs && Kw("in")) {
        Location opLoc = Loc(tok_);
        Scan();
        auto rhs = ParseTermRelation();
        // The error is recorded already. Leaving the loop returns the left side intact, because it
        // is moved only once the right side is known.
        if (!rhs) break;
        Location loc = lhs->loc.To(rhs->loc);
        std::vector<Term> ts;
        ts.reserve(4);
        ts.push_back(OpRef("internal.member_3", opLoc));
        ts.push_back(std::move(*lhs));
        ts.push_back(std::move(*mhs));
        ts.push_back(std::move(*rhs));
        lhs = Term(Value::Call(std::move(ts)), loc);
        // The form with two names is accepted once, at the front; after that a comma belongs to
        // the caller again.
        keyVal = false;
        continue;
      }
      Restore(s);
    }
    // Loops to the left: `a in b in c` becomes member_2(member_2(a, b), c).
    if (Kw("in")) {
      Location opLoc = Loc(tok_);
      Scan();
      auto rhs = ParseTermRelation();
      if (!rhs) break;
      Location loc = lhs->loc.To(rhs->loc);
      std::vector<Term> ts;
      ts.reserve(3);
      ts.push_back(OpRef("internal.member_2", opLoc));
      ts.push_back(std::move(*lhs));
      ts.push_back(std::move(*rhs));
      lhs = Term(Value::Call(std::move(ts)), loc);
      keyVal = false;
      continue;
    }
    break;
  }
  return lhs;
}

// Each level keeps its result in one variable so that it is returned
// without a move (these run for every term).
std::optional<Term> Parser::ParseTermOr() {
  ChainDepth chain{depth_};
  std::optional<Term> lhs = ParseTermAnd();
  // Groups to the left: in `a | b | c` the first two are joined and the result becomes the left
  // operand of the next.
  while (lhs && tok_.tok == Tok::Or) {
    Location opLoc = Loc(tok_);
    Scan();
    std::optional<Term> rhs = ParseTermAnd();
    // The operator's operand is in error: what came before stands, as
    // the reference parses it (callers stop at the error).
    if (!rhs) break;
    lhs = MakeInfix("or", std::move(*lhs), std::move(*rhs), opLoc);
    chain.Next();
  }
  return lhs;
}

// One level tighter than `|`, so `a | b & c` is or(a, and(b, c)). Works as ParseTermOr does.
std::optional<Term> Parser::ParseTermAnd() {
  ChainDepth chain{depth_};
  std::optional<Term> lhs = ParseTermArith();
  while (lhs && tok_.tok == Tok::And) {
    Location opLoc = Loc(tok_);
    Scan();
    std::optional<Term> rhs = ParseTermArith();
    // The operator's operand is in error: what came before stands, as
    // the reference parses it (callers stop at the error).
    if (!rhs) break;
    lhs = MakeInfix("and", std::move(*lhs), std::move(*rhs), opLoc);
    chain.Next();
  }
  return lhs;
}

// Comparisons may be chained and group to the left: `1 < 2 == true` is equal(lt(1, 2), true).
std::optional<Term> Parser::ParseTermRelation() {
  ChainDepth chain{depth_};
  std::optional<Term> lhs = ParseTermOr();
  while (lhs) {
    // Kept aside because Scan replaces tok_ before the name of the operator is looked up.
    Tok t = tok_.tok;
    if (t != Tok::Equal && t != Tok::Neq && t != Tok::Lt && t != Tok::Lte && t != Tok::Gt && t != Tok::Gte) break;
    Location opLoc = Loc(tok_);
    Scan();
    std::optional<Term> rhs = ParseTermOr();
    // The operator's operand is in error: what came before stands, as
    // the reference parses it (callers stop at the error).
    if (!rhs) break;
    lhs = MakeInfix(InfixName(t), std::move(*lhs), std::move(*rhs), opLoc);
    chain.Next();
  }
  return lhs;
}

// `1 - 2 - 3` is minus(minus(1, 2), 3); grouping to the right would change the result.
std::optional<Term> Parser::ParseTermArith() {
  ChainDepth chain{depth_};
  std::optional<Term> lhs = ParseTermFactor();
  while (lhs && (tok_.tok == Tok::Add || tok_.tok == Tok::Sub)) {
    Tok t = tok_.tok;
    Location opLoc = Loc(tok_);
    Scan();
    std::optional<Term> rhs = ParseTermFactor();
    // The operator's operand is in error: what came before stands, as
    // the reference parses it (callers stop at the error).
    if (!rhs) break;
    lhs = MakeInfix(InfixName(t), std::move(*lhs), std::move(*rhs), opLoc);
    chain.Next();
  }
  return lhs;
}

// The tightest binary level: its operands are single terms, so `1 + 2 * 3` is plus(1, mul(2, 3))
// and a leading minus belongs to the factor it stands before.
std::optional<Term> Parser::ParseTermFactor() {
  ChainDepth chain{depth_};
  std::optional<Term> lhs = ParseTerm();
  while (lhs && (tok_.tok == Tok::Mul || tok_.tok == Tok::Quo || tok_.tok == Tok::Rem)) {
    Tok t = tok_.tok;
    Location opLoc = Loc(tok_);
    Scan();
    std::optional<Term> rhs = ParseTerm();
    // The operator's operand is in error: what came before stands, as
    // the reference parses it (callers stop at the error).
    if (!rhs) break;
    lhs = MakeInfix(InfixName(t), std::move(*lhs), std::move(*rhs), opLoc);
    chain.Next();
  }
  return lhs;
}

// Entered on the digits even for a negative number; `start` is then the place of the minus sign,
// so the term's location covers both.
std::optional<Term> Parser::ParseNumber(const Pos& start, bool negative) {
  std::string_view text = Text();
  // `0` and `0.5` pass, because no digit follows the zero; `007` is refused.
  if (text.size() > 1 && text[0] == '0' && text[1] >= '0' && text[1] <= '9') {
    Illegal("expected number without leading zero");
    return std::nullopt;
  }
  if (std::string_view why = num::ReadRefusal(text); why == "number too big") {
    // The token stays: what expected a term reports it too, as there.
    ErrorAt(Loc(tok_), std::string(why));
    return std::nullopt;
  } else if (!why.empty()) {
    Illegal(std::string(why));
    return std::nullopt;
  }
  // The sign becomes part of the literal, so `-5` is the number -5 and not a subtraction from
  // zero.
  std::string s = negative ? "-" + std::string(text) : std::string(text);
  Scan();
  return Term(Value::Number(s), Span(start));
}

std::optional<Term> Parser::ParseString() {
  Location loc = Loc(tok_);
  std::string_view text = Text();
  // Raw strings lose their two back quotes and are otherwise taken as they stand, without escapes.
  if (tok_.tok == Tok::RawString) {
    Scan();
    return Term(Value::String(std::string(text.substr(1, text.size() - 2))), loc);
  }
  std::string out;
  // On failure the token is left unconsumed and the message repeats the literal as written.
  if (!UnquoteString(text, &out)) {
    ErrorAt(loc, "illegal string literal: " + std::string(text));
    return std::nullopt;
  }
  Scan();
  return Term(Value::String(std::move(out)), loc);
}

// Reads a template literal, which the lexer delivers as one token. The result is a body that
// alternates generated string expressions and parsed literals: `$"a{x}b"` gives "a", x and "b".
std::optional<Term> Parser::ParseTemplate() {
  Location loc = Loc(tok_);
  std::string_view text = Text();
  // Byte 0 is the `$` and byte 1 the quote, which tells the raw form from the one with escapes.
  bool raw = text[1] == '`';
  Body parts;
  // Split into literal runs and {expr} regions.
  int base = tok_.offset;
  // Index in the token's text of the first byte after `$` and the quote. Adding `base` turns such
  // an index into an offset in the file.
  int i = 2;
  int n = static_cast<int>(text.size()) - 1;  // before the closing quote
  std::string lit;
  int litStart = base + i;
  // Ends the current run of plain text. An empty run adds nothing, so `{x}{y}` has no empty string
  // between the two. Row and column are those of the whole literal, while offset and length are
  // those of the run.
  auto flushLit = [&](int endOff) {
    if (lit.empty()) return;
    Expr e = Expr::FromTerm(Term(Value::String(lit), Location(file_, loc.Row(), loc.Col(), litStart, endOff - litStart)));
    e.generated = true;
    parts.push_back(std::move(e));
    lit.clear();
  };
  // Row/column tracking for sub-parsers.
  int row = loc.Row(), col = loc.Col() + 2;
  // The position in the literal moves through this helper alone, so row and column stay in step
  // with it. Continuation bytes do not count as columns, matching the lexer's count in characters.
  auto advanceTo = [&](int& at, int to) {
    while (at < to) {
      unsigned char c = static_cast<unsigned char>(text[at]);
      if (c == '\n') {
        row++;
        col = 1;
      } else if ((c & 0xC0) != 0x80) {
        col++;
      }
      at++;
    }
  };
  int pos = i;
  while (pos < n) {
    char c = text[pos];
    // Checked ahead of the other escapes, because UnquoteString knows only JSON's and would refuse
    // this one.
    if (c == '\\' && pos + 1 < n && text[pos + 1] == '{') {
      // \{ is a literal brace in both forms.
      lit.push_back('{');
      advanceTo(pos, pos + 2);
      continue;
    }
    if (!raw && c == '\\') {
      int e = pos + 2;
      if (pos + 1 < n && text[pos + 1] == 'u') e = std::min(n, pos + 6);
      std::string dec;
      std::string q = "\"" + std::string(text.substr(pos, e - pos)) + "\"";
      if (!UnquoteString(q, &dec)) {
        ErrorAt(loc, "illegal string");
        return std::nullopt;
      }
      lit += dec;
      advanceTo(pos, e);
      continue;
    }
    if (c == '{') {
      flushLit(base + pos);
      int exprStart = pos + 1;
      int erow = row, ecol = col + 1;
      // Find the matching brace with a scanner over the region.
      Lexer probe(src_, base + exprStart, base + n, erow, ecol);
      // Braces are counted on tokens and not on bytes, so a `}` inside a string of the expression
      // does not end it, and nested objects close their own braces first.
      int depth = 1;
      int endOff = -1;
      while (true) {
        Token t = probe.Next();
        if (t.tok == Tok::Eof || t.tok == Tok::Illegal) break;
        if (t.tok == Tok::LBrace) depth++;
        if (t.tok == Tok::RBrace && --depth == 0) {
          endOff = t.offset;
          break;
        }
      }
      // The region ended or stopped scanning before the opening brace was closed.
      if (endOff < 0) {
        ErrorAt(loc, "non-terminated string");
        return std::nullopt;
      }
      // Runs on the same file with the real offset, row and column, so the locations of terms and
      // errors inside the braces need no shifting. The range ends before the closing brace, which
      // makes the end of the expression an Eof.
      Parser sub(file_, opts_, base + exprStart, endOff, erow, ecol);
      // Nested templates go on counting from the depth of the outer text; a fresh count would let
      // them get round the recursion limit.
      sub.depth_ = depth_ + kTemplateDepth;
      // Keywords that imports switched on are not in opts_, so the new parser would not know these
      // four without being told.
      sub.kwIn_ = kwIn_;
      sub.kwEvery_ = kwEvery_;
      sub.kwContains_ = kwContains_;
      sub.kwIf_ = kwIf_;
      std::optional<Expr> t;
      // Empty braces hold no expression and are refused, as is anything left over after one
      // literal.
      if (sub.AtEof()) {
        sub.Illegal();
      } else {
        t = sub.ParseLiteral();
        if (t && !sub.AtEof()) {
          sub.Illegal();
          t.reset();
        }
      }
      // The outer lexer saw the literal as one token, so comments inside the braces are known only
      // to the inner parser.
      for (auto& cm : sub.Comments()) comments_.push_back(cm);
      if (!t) {
        for (auto& e : sub.Errors()) errors_.push_back(e);
        // A failed literal must leave at least one error behind, since callers take the empty
        // result as already reported.
        if (sub.Errors().empty()) ErrorAt(loc, "illegal template expression");
        return std::nullopt;
      }
      parts.push_back(std::move(*t));
      // Steps over the closing brace. For `$"a{x}b"` at offset 10 the brace closes at 15, so the
      // index becomes 15 - 10 + 1 = 6, the `b`, and the next run starts at 16.
      advanceTo(pos, endOff - base + 1);
      litStart = base + pos;
      continue;
    }
    lit.push_back(c);
    advanceTo(pos, pos + 1);
  }
  flushLit(base + n);
  Scan();
  return Term(Value::TemplateString(std::move(parts), raw), loc);
}

// Appends to `out` until `end`, which is left for the caller to consume. The test at the top of
// the loop accepts a trailing comma, as in `[1, 2,]`; two commas in a row fail in the term parse.
bool Parser::ParseTermList(Tok end, std::vector<Term>* out, const char* expectMsg) {
  while (true) {
    if (tok_.tok == end) return true;
    auto t = ParseTermInfixCallInList();
    if (!t) return false;
    out->push_back(std::move(*t));
    if (tok_.tok == Tok::Comma) {
      Scan();
      continue;
    }
    if (tok_.tok == end) return true;
    Illegal(expectMsg);
    return false;
  }
}

// Entered on `[`. Whether this is an array or a comprehension is decided after the first element.
std::optional<Term> Parser::ParseArray() {
  Pos start = P();
  Scan();
  if (tok_.tok == Tok::RBrack) {
    Scan();
    return Term(Value::Array({}), Span(start));
  }
  // Placed after the empty case, as `[]` holds nothing that could go deeper.
  Deeper inside(depth_, kElemDepth);
  bool compr = false;
  auto first = ParseFirstElement(&compr);
  if (!first) return std::nullopt;
  if (compr) {
    Scan();
    // Tops up the 2 levels already charged to the 10 that a comprehension's body costs.
    Deeper inBody(depth_, kArrayComprDepth - kElemDepth);
    auto body = ParseQuery(false, Tok::RBrack);
    if (!body) return std::nullopt;
    // Consumes the closing bracket: with requireSemi false, ParseQuery succeeds only when it
    // stands on its end token.
    Scan();
    return Term(Value::ArrayComprehension(std::move(*first), std::move(*body)), Span(start));
  }
  std::vector<Term> elems{std::move(*first)};
  if (tok_.tok == Tok::Comma) {
    Scan();
    if (!ParseTermList(Tok::RBrack, &elems, "expected \",\" or \"]\"")) return std::nullopt;
  } else if (tok_.tok != Tok::RBrack) {
    Illegal("expected \",\" or \"]\"");
    return std::nullopt;
  }
  Scan();
  return Term(Value::Array(std::move(elems)), Span(start));
}

// Entered on `{`, which may open an object, a set or a comprehension of either. The token after
// the first element decides: `:` makes it an object, `|` a set comprehension and anything else a
// set.
std::optional<Term> Parser::ParseSetOrObject() {
  Pos start = P();
  Scan();
  // `{}` is the empty object. The empty set is written `set()` and handled in ParseTerm.
  if (tok_.tok == Tok::RBrace) {
    Scan();
    return Term(Value::Object({}), Span(start));
  }
  Deeper inside(depth_, kElemDepth);
  bool compr = false;
  auto first = ParseFirstElement(&compr);
  if (!first) return std::nullopt;
  if (!compr && tok_.tok == Tok::Colon) {
    Scan();
    bool vcompr = false;
    std::optional<Term> val;
    {
      // Values cost 3 levels against the 2 of a key, hence one more for just this term; the block
      // ends before the next key is read.
      Deeper value(depth_, kObjectValueDepth - kElemDepth);
      val = ParseFirstElement(&vcompr);
    }
    if (!val) return std::nullopt;
    // `{k: v | ...}`: the value was a plain term followed by `|`. In `{k: (a | b)}` the
    // parentheses keep the union apart.
    if (vcompr) {
      Scan();
      Deeper inBody(depth_, kSetComprDepth - kElemDepth);
      auto body = ParseQuery(false, Tok::RBrace);
      if (!body) return std::nullopt;
      Scan();
      return Term(Value::ObjectComprehension(std::move(*first), std::move(*val), std::move(*body)), Span(start));
    }
    std::vector<std::pair<Term, Term>> items;
    items.emplace_back(std::move(*first), std::move(*val));
    while (true) {
      if (tok_.tok == Tok::RBrace) break;
      if (tok_.tok != Tok::Comma) {
        Illegal("expected \",\" or \"}\"");
        return std::nullopt;
      }
      Scan();
      // A comma before the closing brace is allowed.
      if (tok_.tok == Tok::RBrace) break;
      // Later keys are ordinary elements: a `|` after one of them is a union, as a comprehension
      // has exactly one key and value.
      auto k = ParseTermInfixCallInList();
      if (!k) return std::nullopt;
      if (tok_.tok != Tok::Colon) {
        Illegal("expected \":\"");
        return std::nullopt;
      }
      Scan();
      std::optional<Term> v;
      {
        Deeper value(depth_, kObjectValueDepth - kElemDepth);
        v = ParseTermInfixCallInList();
      }
      if (!v) return std::nullopt;
      items.emplace_back(std::move(*k), std::move(*v));
    }
    Scan();
    return Term(Value::Object(std::move(items)), Span(start));
  }
  if (compr) {
    Scan();
    Deeper inBody(depth_, kSetComprDepth - kElemDepth);
    auto body = ParseQuery(false, Tok::RBrace);
    if (!body) return std::nullopt;
    Scan();
    return Term(Value::SetComprehension(std::move(*first), std::move(*body)), Span(start));
  }
  std::vector<Term> elems{std::move(*first)};
  if (tok_.tok == Tok::Comma) {
    Scan();
    if (!ParseTermList(Tok::RBrace, &elems, "expected \",\" or \"}\"")) return std::nullopt;
  } else if (tok_.tok != Tok::RBrace) {
    Illegal("expected \",\" or \"}\"");
    return std::nullopt;
  }
  Scan();
  return Term(Value::Set(std::move(elems)), Span(start));
}

std::optional<Term> Parser::ParseVar() {
  if (tok_.tok != Tok::Ident) {
    Illegal("expected var");
    return std::nullopt;
  }
  Location loc = Loc(tok_);
  std::string name(Text());
  // A keyword is accepted as a name only where it starts a ref, such as `if.allowed`.
  if (IsKeywordText(name) && !KeywordAsRefHead()) {
    Illegal("expected var");
    return std::nullopt;
  }
  Scan();
  return Term(Value::Var(std::move(name)), loc);
}

// Reads one operand together with the refs and calls attached to it.
std::optional<Term> Parser::ParseTerm() {
  // A term handed back by ParseFirstElement has had its suffixes read, so it is returned as it is.
  // The reset is needed because moving out of an optional leaves it engaged, and the same slot
  // would be returned again.
  if (pending_) {
    std::optional<Term> t = std::move(pending_);
    pending_.reset();
    return t;
  }
  // Nesting is bounded; the recursion moves to a new stack segment where
  // the thread's runs low.
  if (TooDeep(tok_.tok == Tok::LBrack || tok_.tok == Tok::LBrace ? kOpenNeed : 0)) return std::nullopt;
  // Starts this call over on a new stack segment. Nothing has been consumed yet, so repeating the
  // depth check does no harm.
  if (StackLow()) return OnNewStack([&] { return ParseTerm(); });
  Pos start = P();
  std::optional<Term> term;
  switch (tok_.tok) {
    case Tok::Number: term = ParseNumber(start, false); break;
    case Tok::String:
    case Tok::RawString: term = ParseString(); break;
    case Tok::TemplateString:
      // Goes by the version given in the options, so `import rego.v1` in a v0 file does not bring
      // template strings with it.
      if (opts_.version == RegoVersion::V0) {
        ErrorAt(start.offset >= 0 ? L(start) : Loc(tok_), "template strings are not supported by current capabilities");
        return std::nullopt;
      }
      term = ParseTemplate();
      break;
    case Tok::Sub: {
      Scan();
      if (tok_.tok == Tok::Number) {
        term = ParseNumber(start, true);
        if (term) term->loc = Span(start);
      } else {
        // Besides a number, only a name (a variable, reference or call) may
        // follow: `-(1)`, `-"a"`, `-[1]` and `-true` are refused.
        std::string_view text = tok_.tok == Tok::Ident ? Text() : std::string_view();
        // `true`, `false` and `null` are names to the lexer, so they are excluded by hand; other
        // keywords pass only when they start a ref.
        bool name = tok_.tok == Tok::Ident && text != "true" && text != "false" && text != "null" &&
                    !(IsKeywordText(text) && !KeywordAsRefHead());
        if (!name) {
          Illegal("expected number");
          return std::nullopt;
        }
        auto operand = ParseTerm();
        if (!operand) return std::nullopt;
        // `-x.y` becomes minus(0, x.y). The operand has already taken its suffixes, and so the
        // call is returned at once and cannot be extended into a ref. Zero and operator both carry
        // the place of the sign.
        Term zero(Value::Int(0), L(start));
        Location loc = L(start).To(operand->loc);
        return Term(Value::Call({OpRef("minus", L(start)), zero, *operand}), loc);
      }
      break;
    }
    case Tok::LBrack: term = ParseArray(); break;
    case Tok::LBrace: term = ParseSetOrObject(); break;
    case Tok::LParen: {
      Scan();
      Deeper deeper(depth_, kParenDepth);
      const size_t nerrors = errors_.size();
      // Commas do not separate anything inside grouping parentheses, so `(k, v in xs)` may be read
      // here.
      auto inner = ParseTermInfixCall(true);
      if (!inner) return std::nullopt;
      if (tok_.tok != Tok::RParen) {
        // An error inside is reported already: every enclosing parenthesis
        // would add one more (thousands, for a text nested that deep).
        if (errors_.size() == nerrors) ErrorAt(Loc(tok_), "non-terminated expression");
        return std::nullopt;
      }
      Scan();
      // The term's location spans the parentheses (the formatter keeps
      // some of them).
      inner->loc = Span(start);
      term = std::move(inner);
      break;
    }
    case Tok::Ident: {
      std::string_view text = Text();
      // These words are keywords too, so they are tested before the general refusal below. With
      // keywordsInRefs on, `null.x` falls through and is read as a ref.
      if (text == "null" && !KeywordAsRefHead()) {
        Scan();
        term = Term(Value::Null(), L(start));
      } else if ((text == "true" || text == "false") && !KeywordAsRefHead()) {
        Scan();
        term = Term(Value::Bool(text == "true"), L(start));
      } else if (IsKeywordText(text) && !KeywordAsRefHead()) {
        Illegal();
        return std::nullopt;
      } else if (text == "set") {
        // set() is the empty set; set(...) otherwise is a call.
        State s = Save();
        Scan();
        if (tok_.tok == Tok::LParen && !tok_.spaceBefore) {
          Scan();
          if (tok_.tok == Tok::RParen) {
            Scan();
            term = Term(Value::Set({}), Span(start));
            break;
          }
        }
        // Not the empty set: go back to the word itself and read it as a var. ParseTermFinish then
        // sees the parenthesis and makes `set(1)` an ordinary call.
        Restore(s);
        term = Term(Value::Var(std::string(text)), L(start));
        Scan();
      } else {
        term = Term(Value::Var(std::string(text)), L(start));
        Scan();
      }
      break;
    }
    default:
      Illegal();
      return std::nullopt;
  }
  if (!term) return std::nullopt;
  // Suffixes apply to terms in parentheses and to collections as well: `[1, 2][0]` is a ref whose
  // head is the array.
  return ParseTermFinish(std::move(*term));
}

// The result lists the operator first and the arguments after it, so the first argument is element
// 1. In a rule head the arguments are charged less and the parenthesis itself is not checked
// against the limit.
std::optional<Term> Parser::ParseCallArgs(Term op, const Location& start, bool inHead) {
  // At '('.
  if (!inHead && TooDeep(kCallNeed)) return std::nullopt;
  Scan();
  Deeper args(depth_, inHead ? kHeadArgsDepth : kCallDepth);
  std::vector<Term> terms;
  terms.reserve(4);
  terms.push_back(std::move(op));
  // `f()` yields a call with the operator alone, and a comma before the closing parenthesis is
  // accepted, since the condition is tested again after it.
  while (tok_.tok != Tok::RParen) {
    auto t = ParseTermInfixCall();
    if (!t) return std::nullopt;
    terms.push_back(std::move(*t));
    if (tok_.tok == Tok::Comma) {
      Scan();
      continue;
    }
    if (tok_.tok != Tok::RParen) {
      Illegal("expected \",\" or \")\"");
      return std::nullopt;
    }
  }
  Scan();
  return Term(Value::Call(std::move(terms)), Span(start));
}

// Reads what follows a term without a space: `.name`, `[key]` and `(args)`, in any order and
// number. For `f(x).y[0]` the call is built first and then becomes the head of a ref with two
// keys.
std::optional<Term> Parser::ParseTermFinish(Term head, bool inHead) {
  Location start = head.loc;
  Term cur = std::move(head);
  // A ref being extended is built in `parts` and made into a value once.
  std::vector<Term> parts;
  bool inRef = false;
  // Checks what a ref may start with: `"a".b` and `1[0]` are refused, as are refs on null,
  // booleans and template strings. Once a ref has begun its head has passed already.
  auto headOk = [&]() -> bool {
    if (inRef) return true;
    switch (cur.kind()) {
      case Kind::Var:
      case Kind::Ref:
      case Kind::Call:
      case Kind::Array:
      case Kind::Object:
      case Kind::Set:
      case Kind::ArrayComprehension:
      case Kind::SetComprehension:
      case Kind::ObjectComprehension:
        return true;
      default:
        ErrorAt(cur.loc, "illegal ref (head cannot be " + TypeNameOf(cur.value) + ")");
        return false;
    }
  };
  auto begin = [&] {
    if (inRef) return;
    parts.reserve(4);
    // A ref in front, as in `(a.b).c`, is unpacked so that the result is one flat ref of three
    // parts and not a ref inside a ref.
    if (cur.kind() == Kind::Ref) {
      auto es = cur.value.Elems();
      parts.assign(es.begin(), es.end());
    } else {
      parts.push_back(std::move(cur));
    }
    inRef = true;
  };
  // Closes the ref collected so far. It has to run before a call is read or the term returned,
  // because until then the parts live only in `parts` and cur has been moved from.
  auto finish = [&] {
    if (!inRef) return;
    cur = Term(Value::Ref(std::move(parts)), Span(start));
    parts = {};
    inRef = false;
  };
  while (true) {
    if (tok_.tok == Tok::Dot && !tok_.spaceBefore) {
      if (!headOk() || TooDeep(kDotNeed)) return std::nullopt;
      // Copied because the error for a space after the dot points at the character behind the dot,
      // and tok_ has moved on by then.
      Token dot = tok_;
      Scan();
      if (tok_.spaceBefore) {
        Location at = tok_.tok == Tok::Eof ? Loc(tok_) : Location(file_, dot.row, dot.col + 1, dot.offset + 1, 1);
        ErrorAt(at, "unexpected whitespace token: expected identifier");
        return std::nullopt;
      }
      // With keywordsInRefs on, keywords are ordinary names after a dot: `input.default` is a ref.
      if (tok_.tok != Tok::Ident || (!opts_.keywordsInRefs && IsKeywordText(Text()))) {
        Illegal("expected identifier");
        return std::nullopt;
      }
      // `a.b` and `a["b"]` produce the same string key.
      Term key(Value::String(std::string(Text())), Loc(tok_));
      Scan();
      begin();
      parts.push_back(std::move(key));
      continue;
    }
    // In rule heads a key may follow after a space (`p [x] := 1`).
    if (tok_.tok == Tok::LBrack && (!tok_.spaceBefore || (inHead && !tok_.newlineBefore))) {
      // No depth check for the bracket itself: the key is a term and ParseTerm checks it at its
      // raised depth.
      if (!headOk()) return std::nullopt;
      Scan();
      std::optional<Term> key;
      {
        Deeper inKey(depth_, inHead ? kHeadKeyDepth : kRefKeyDepth);
        key = ParseTermInfixCall();
      }
      if (!key) return std::nullopt;
      if (tok_.tok != Tok::RBrack) {
        Illegal("expected [");
        return std::nullopt;
      }
      Scan();
      begin();
      parts.push_back(std::move(*key));
      continue;
    }
    finish();
    if (tok_.tok == Tok::LParen && !tok_.spaceBefore) {
      Term op = cur;
      // Operators of calls are refs without exception, so a lone name is wrapped: `f(x)` has the
      // ref of one var f as its operator.
      if (cur.kind() == Kind::Var) {
        op = Term(Value::Ref({cur}), cur.loc);
      } else if (cur.kind() != Kind::Ref) {
        // Other kinds cannot be called. The parenthesis is left unread, and the caller decides
        // whether a `(` may stand there.
        return cur;
      }
      auto call = ParseCallArgs(std::move(op), start, inHead);
      if (!call) return std::nullopt;
      cur = std::move(*call);
      continue;
    }
    return cur;
  }
}

// ---------------------------------------------------------------------------
// Expressions.

std::optional<Expr> Parser::ParseExprInner() {
  // Reads a term, optionally followed by `:=` or `=` and a second term. There is no chaining: in
  // `a = b = c` the second `=` is left to the caller, which refuses it.
  Pos start = P();
  auto lhs = ParseTermInfixCall(true);
  if (!lhs) return std::nullopt;
  if (tok_.tok == Tok::Assign || tok_.tok == Tok::Unify) {
    const char* op = tok_.tok == Tok::Assign ? "assign" : "eq";
    Location opLoc = Loc(tok_);
    Scan();
    auto rhs = ParseTermInfixCall();
    if (!rhs) return std::nullopt;
    Expr e;
    e.type = Expr::Type::Call;
    e.terms = {OpRef(op, opLoc), std::move(*lhs), std::move(*rhs)};
    e.loc = Span(start);
    return e;
  }
  Expr e;
  // A call is spread out into the expression, so `x < 3` has the terms lt, x and 3, in the same
  // layout that the assignment above builds by hand.
  if (lhs->kind() == Kind::Call) {
    e.type = Expr::Type::Call;
    auto es = lhs->value.Elems();
    e.terms.assign(es.begin(), es.end());
  } else {
    e.type = Expr::Type::Term;
    e.terms.push_back(std::move(*lhs));
  }
  e.loc = Span(start);
  return e;
}

// Entered on `some`. Both forms share SomeDecl: `some x in xs` stores one membership call as its
// only symbol, and `some x, y` stores the vars.
std::optional<Expr> Parser::ParseSome() {
  Pos start = P();
  Scan();
  // `some x in xs` / `some k, v in xs`
  if (kwIn_) {
    State s = Save();
    auto t = ParseTermInfixCall(true);
    if (t && t->kind() == Kind::Call) {
      auto es = t->value.Elems();
      // Element 0 of a call is its operator. Its printed name tells a membership test from any
      // other call, such as `some f(x)`.
      std::string op = es[0].String();
      if (op == "internal.member_2" || op == "internal.member_3") {
        auto decl = std::make_shared<SomeDecl>();
        decl->symbols.push_back(*t);
        decl->loc = Span(start);
        Expr e;
        e.type = Expr::Type::Some;
        e.some = decl;
        e.loc = decl->loc;
        return e;
      }
    }
    // Not a membership: go back to just after `some`, drop the errors of the attempt and read a
    // list of names.
    Restore(s);
  }
  auto decl = std::make_shared<SomeDecl>();
  while (true) {
    // The import hint is useful only while `in` is off; otherwise ParseVar gives its own error.
    if (!kwIn_ && (tok_.tok != Tok::Ident || IsKeywordText(Text()))) {
      Illegal("expected var (hint: `import future.keywords.in` for `some x in xs` expressions)");
      return std::nullopt;
    }
    auto v = ParseVar();
    if (!v) return std::nullopt;
    decl->symbols.push_back(std::move(*v));
    if (tok_.tok != Tok::Comma) break;
    Scan();
  }
  decl->loc = Span(start);
  Expr e;
  e.type = Expr::Type::Some;
  e.some = decl;
  e.loc = decl->loc;
  return e;
}

// Entered on `every`. The domain is read as a membership term, `x in xs` or `k, v in xs`, and then
// taken apart again.
std::optional<Expr> Parser::ParseEvery() {
  Pos start = P();
  Scan();
  auto ev = std::make_shared<Every>();
  auto t = ParseTermInfixCall(true);
  if (!t) return std::nullopt;
  std::string op = t->kind() == Kind::Call ? t->value.Elems()[0].String() : "";
  if (op == "internal.member_2") {
    // member_2 holds the operator, the value and the domain; member_3 has the key in front of the
    // value. The indexes follow the order in which ParseTermIn pushed them.
    auto es = t->value.Elems();
    ev->value = es[1];
    ev->domain = es[2];
  } else if (op == "internal.member_3") {
    auto es = t->value.Elems();
    ev->key = es[1];
    ev->value = es[2];
    ev->domain = es[3];
  } else {
    Illegal("expected `x[, y] in xs { ... }` expression");
    return std::nullopt;
  }
  // The key and value are names to bind, not patterns (input and data name documents).
  auto bindable = [](const Term& t) {
    return t.value.Is(Kind::Var) && t.value.Str() != "input" && t.value.Str() != "data";
  };
  // By now the domain has been consumed, so these errors stand at the token after it and not at
  // the name they complain about.
  if (ev->key && !bindable(*ev->key)) {
    Illegal("expected key to be a variable");
    return std::nullopt;
  }
  if (!bindable(ev->value)) {
    Illegal("expected value to be a variable");
    return std::nullopt;
  }
  if (tok_.tok != Tok::LBrace) {
    Illegal("missing body");
    return std::nullopt;
  }
  Scan();
  auto body = ParseBody(Tok::RBrace);
  if (!body) return std::nullopt;
  Scan();
  ev->body = std::move(*body);
  ev->loc = Span(start);
  Expr e;
  e.type = Expr::Type::Every;
  e.every = ev;
  e.loc = ev->loc;
  return e;
}

// Appends one entry for each `with target as value`. The value ends by itself before a following
// `with`, as that is a keyword and no infix operator. When no `with` stands here it succeeds
// without adding anything.
bool Parser::ParseWith(std::vector<With>* out) {
  while (Kw("with")) {
    With w;
    Pos start = P();
    Scan();
    if (tok_.tok != Tok::Ident || IsKeywordText(Text())) {
      Illegal("expected ident");
      return false;
    }
    auto target = ParseTerm();
    if (!target) return false;
    // A call cannot be replaced, so `with f(x) as 1` is refused while `with f as 1` is accepted.
    if (target->kind() != Kind::Ref && target->kind() != Kind::Var) {
      Illegal("expected with target path");
      return false;
    }
    w.target = std::move(*target);
    if (!Kw("as")) {
      Illegal("expected as keyword");
      return false;
    }
    Scan();
    auto val = ParseTermInfixCall();
    if (!val) return false;
    w.value = std::move(*val);
    w.loc = Span(start);
    out->push_back(std::move(w));
  }
  return true;
}

// One statement of a body with its `not` and `with` parts. The caller sets the index.
std::optional<Expr> Parser::ParseLiteral() {
  Pos start = P();
  bool negated = false;
  // Has to come before the keyword tests: KeywordAsRefHead compares against this offset to allow
  // `in.foo == 1` at the start of a statement.
  MarkStatementStart();
  if ((kwAnd_ || kwOr_) && !(Kw("some") && !KeywordAsRefHead()) && !(Kw("every") && !KeywordAsRefHead()))
    return ParseLogicalTop(start);
  // With the `not` import on, a negation becomes a node with a body of its own; without it, it is
  // a flag on the expression.
  if (Kw("not") && !KeywordAsRefHead()) {
    if (kwNot_) return ParseNot(start);
    negated = true;
    Scan();
  }
  if (Kw("some") && !KeywordAsRefHead()) {
    if (negated) {
      Illegal("illegal negation of 'some'");
      return std::nullopt;
    }
    auto e = ParseSome();
    if (e && Kw("with")) {
      if (!ParseWith(&e->with)) return std::nullopt;
      // Widened again so that the location takes in the `with` parts, which the expression's own
      // location did not cover.
      e->loc = Span(start);
    }
    return e;
  }
  if (Kw("every") && !KeywordAsRefHead()) {
    if (negated) {
      Illegal("illegal negation of 'every'");
      return std::nullopt;
    }
    auto e = ParseEvery();
    if (e && Kw("with")) {
      if (!ParseWith(&e->with)) return std::nullopt;
      e->loc = Span(start);
    }
    return e;
  }
  auto e = ParseExprInner();
  if (!e) return std::nullopt;
  e->negated = negated;
  if (Kw("with")) {
    if (!ParseWith(&e->with)) return std::nullopt;
  }
  e->loc = Span(start);
  return e;
}

// --- logical expressions (`and`/`or` future keywords) ----------------------

Expr Parser::OperandExpr(Operand op, const Location& loc) {
  // An operand that is one plain expression needs no wrapper, so `(a and b)` stays the logical
  // node it was.
  if (!op.isExplicit && op.body.size() == 1) return std::move(op.body[0]);
  // A lone braced operand: keep it as a not-free group.
  Expr e;
  e.type = Expr::Type::Logical;
  auto l = std::make_shared<LogicalExpr>();
  l->isAnd = true;
  l->lhs = std::move(op.body);
  l->explicitLhs = true;
  e.logical = l;
  e.loc = loc;
  return e;
}

// The `with` parts read here belong to the whole expression: operands do not take any, so in `a
// and b with input as 1` both sides see the replacement.
std::optional<Expr> Parser::ParseLogicalTop(const Pos& start) {
  auto op = ParseLogicalOr();
  if (!op) return std::nullopt;
  Expr e = OperandExpr(std::move(*op), Span(start));
  if (Kw("with")) {
    if (!ParseWith(&e.with)) return std::nullopt;
  }
  e.loc = Span(start);
  return e;
}

// Joins two operands into one that holds a single logical expression. It is not marked explicit,
// so `a and b and c` nests on the left without looking as if braces had been written.
std::optional<Parser::Operand> Parser::Combine(bool isAnd, Operand lhs, Operand rhs, int opRow, const Pos& start) {
  auto l = std::make_shared<LogicalExpr>();
  l->isAnd = isAnd;
  l->lhs = std::move(lhs.body);
  l->rhs = std::move(rhs.body);
  l->explicitLhs = lhs.isExplicit;
  l->explicitRhs = rhs.isExplicit;
  l->lhsLoc = lhs.loc;
  l->rhsLoc = rhs.loc;
  l->opRow = opRow;
  Expr e;
  e.type = Expr::Type::Logical;
  e.logical = l;
  e.loc = Span(start);
  Operand out;
  out.loc = e.loc;
  out.body.push_back(std::move(e));
  return out;
}

// `and` binds tighter than `or`: `a or b and c` is a or (b and c). The start is shared by all
// rounds of the loop, so each joined expression spans from the first operand.
std::optional<Parser::Operand> Parser::ParseLogicalOr() {
  Pos start = P();
  auto lhs = ParseLogicalAnd(false);
  while (lhs && kwOr_ && Kw("or")) {
    int opRow = tok_.row;
    Scan();
    // After an operator a brace opens a body. For the first operand this is still open, as `{1, 2}
    // == x` may begin there.
    auto rhs = ParseLogicalAnd(true);
    if (!rhs) return std::nullopt;
    lhs = Combine(false, std::move(*lhs), std::move(*rhs), opRow, start);
  }
  return lhs;
}

std::optional<Parser::Operand> Parser::ParseLogicalAnd(bool afterOperator) {
  Pos start = P();
  auto lhs = ParseLogicalOperand(afterOperator);
  while (lhs && kwAnd_ && Kw("and")) {
    int opRow = tok_.row;
    Scan();
    auto rhs = ParseLogicalOperand(true);
    if (!rhs) return std::nullopt;
    lhs = Combine(true, std::move(*lhs), std::move(*rhs), opRow, start);
  }
  return lhs;
}

// Whether the brace at the current token closes before `and`/`or`.
bool Parser::BraceFollowedByLogical() const {
  // Looks ahead on a copy of the lexer that stands just behind the brace, hence the depth of 1.
  // The three kinds of brackets are counted together; mismatched ones are left for the real parse
  // to report.
  Lexer probe = lex_;
  int depth = 1;
  while (true) {
    Token t = probe.Next();
    if (t.tok == Tok::Eof || t.tok == Tok::Illegal) return false;
    if (t.tok == Tok::LBrace || t.tok == Tok::LBrack || t.tok == Tok::LParen) depth++;
    if (t.tok == Tok::RBrace || t.tok == Tok::RBrack || t.tok == Tok::RParen) {
      if (--depth == 0) break;
    }
  }
  Token after = probe.Next();
  while (after.tok == Tok::Comment) after = probe.Next();
  if (after.tok != Tok::Ident) return false;
  // A word counts only while its switch is on, so with just `and` imported, `{ x } or` is not a
  // logical expression.
  std::string_view w = probe.Text(after);
  return (w == "and" && kwAnd_) || (w == "or" && kwOr_);
}

// Whether the parenthesis at the current token groups logical expressions
// (holds `and`, `or`, `not` or `with` at its own level).
bool Parser::ParenHoldsLogical() const {
  // Found so by the look ahead from an enclosing parenthesis.
  if (logicalParens_.count(tok_.offset)) return true;
  // Scans from behind the parenthesis until it finds an operator or the closing parenthesis.
  Lexer probe = lex_;
  // Open brackets since the group's parenthesis (their offsets); only
  // parentheses may stand between the group and an operator that makes it
  // logical.
  std::vector<std::pair<Tok, int>> open{{Tok::LParen, tok_.offset}};
  // While this is above zero the scan is inside an array, object or set, where an `and` belongs to
  // something nested and says nothing about the group.
  int brackets = 0;  // braces and brackets among them
  bool first = true;
  while (true) {
    Token t = probe.Next();
    if (t.tok == Tok::Comment) continue;
    if (t.tok == Tok::Eof || t.tok == Tok::Illegal) return false;
    if (t.tok == Tok::LBrace || t.tok == Tok::LBrack || t.tok == Tok::LParen) {
      open.emplace_back(t.tok, t.offset);
      if (t.tok != Tok::LParen) brackets++;
    } else if (t.tok == Tok::RBrace || t.tok == Tok::RBrack || t.tok == Tok::RParen) {
      if (open.back().first != Tok::LParen) brackets--;
      open.pop_back();
      if (open.empty()) return false;
    } else if (t.tok == Tok::Ident && brackets == 0) {
      std::string_view w = probe.Text(t);
      // `not` counts only as the first token of the group, since it makes a logical expression
      // there and nowhere later.
      if (first && w == "not") return true;
      if ((w == "and" && kwAnd_) || (w == "or" && kwOr_) || w == "with") {
        // Every parenthesis still open holds the operator at its own level:
        // nested groups need no look ahead of their own.
        for (size_t i = 1; i < open.size(); i++) logicalParens_.insert(open[i].second);
        return true;
      }
    }
    first = false;
  }
}

std::optional<Parser::Operand> Parser::ParseLogicalOperand(bool afterOperator) {
  if (StackLow()) return OnNewStack([&] { return ParseLogicalOperand(afterOperator); });
  Pos start = P();
  Operand op;
  // A brace in first position is a body only if `and` or `or` follows its closing; otherwise it is
  // left to ParseExprInner as an object or a set.
  if (tok_.tok == Tok::LBrace && (afterOperator || BraceFollowedByLogical())) {
    Scan();
    auto body = ParseBody(Tok::RBrace);
    if (!body) return std::nullopt;
    Scan();
    op.body = std::move(*body);
    op.isExplicit = true;
    op.loc = Span(start);
    return op;
  }
  if (tok_.tok == Tok::LParen && ParenHoldsLogical()) {
    // Bounded as parentheses around terms are.
    if (TooDeep()) return std::nullopt;
    Deeper deeper(depth_, kLogicalParenDepth);
    Scan();
    auto inner = ParseLogicalOr();
    if (!inner) return std::nullopt;
    Expr x = OperandExpr(std::move(*inner), Span(start));
    // A `with` before the closing parenthesis applies to the group alone, in contrast to one after
    // it, which ParseLogicalTop attaches to the whole expression.
    if (Kw("with")) {
      if (!ParseWith(&x.with)) return std::nullopt;
    }
    if (tok_.tok != Tok::RParen) {
      ErrorAt(Loc(tok_), "expected ) to close parenthesized group");
      return std::nullopt;
    }
    Scan();
    op.body.push_back(std::move(x));
    op.loc = Span(start);
    return op;
  }
  if (Kw("not") && !KeywordAsRefHead()) {
    Scan();
    if (kwNot_ && tok_.tok == Tok::LBrace && NotBodyIsOperand()) return std::nullopt;
    // Takes a single operand, so `not a and b` is (not a) and b. Passing true makes a brace after
    // `not` a body.
    auto inner = ParseLogicalOperand(true);
    if (!inner) return std::nullopt;
    Expr e;
    if (kwNot_) {
      auto n = std::make_shared<NotExpr>();
      n->body = std::move(inner->body);
      n->explicitBody = inner->isExplicit;
      e.type = Expr::Type::Not;
      e.notExpr = n;
    } else {
      e = OperandExpr(std::move(*inner), Span(start));
      e.negated = true;
    }
    e.loc = Span(start);
    op.body.push_back(std::move(e));
    op.loc = e.loc;
    op.loc = Span(start);
    return op;
  }
  auto x = ParseExprInner();
  if (!x) return std::nullopt;
  op.body.push_back(std::move(*x));
  op.loc = Span(start);
  return op;
}

bool Parser::NotBodyIsOperand() {
  // Each brace is decided once, and braces within braces being tried are
  // taken for bodies until those are decided: each is read a bounded
  // number of times, however deep they nest.
  Location brace = Loc(tok_);
  // Offsets identify braces reliably through rewinds, as the text does not change.
  int from = tok_.offset;
  auto known = notBraces_.find(from);
  if (known == notBraces_.end()) {
    // Within a trial the brace is only noted, with the state needed to come back to it, and is
    // taken for a body for now.
    if (tentative_) {
      tentative_->emplace_back(from, Save());
      return false;
    }
    // OperandAtBrace may add entries for inner braces and rehash the map, so the iterator is taken
    // from this insertion, which happens after it returns.
    known = notBraces_.emplace(from, OperandAtBrace()).first;
  }
  // An empty text is the cached verdict that the braces are a body.
  if (known->second.empty()) return false;
  ErrorAt(brace, known->second);
  return true;
}

// Tries the braces first as a body and then as the start of an expression, both quietly. Only when
// the first fails and the second succeeds do they hold an operand, and the message is returned.
// The parser is back on the brace in every case.
std::string Parser::OperandAtBrace() {
  if (StackLow()) return OnNewStack([&] { return OperandAtBrace(); });
  State s = Save();
  int from = tok_.offset;
  std::vector<std::pair<int, State>> inner;
  // Trials nest, so the list and the first error position of the surrounding one are set aside and
  // put back before any decision is made.
  auto* outer = tentative_;
  int outerErrorAt = quietErrorAt_;
  tentative_ = &inner;
  quietErrorAt_ = -1;
  quiet_++;
  Scan();
  // `not {}` is an empty body, said so.
  bool body = tok_.tok == Tok::RBrace || (ParseBody(Tok::RBrace).has_value() && errors_.size() == s.nerrors);
  quiet_--;
  int errorAt = quietErrorAt_;
  tentative_ = outer;
  quietErrorAt_ = outerErrorAt;
  Restore(s);
  // Records the first n noted braces as bodies, so they are not tried again. A brace noted twice
  // through a rewind is harmless, since emplace keeps the entry already there.
  auto bodies = [&](size_t n) {
    for (size_t i = 0; i < n && i < inner.size(); i++) notBraces_.emplace(inner[i].first, std::string());
  };
  // The body parsed cleanly with all inner braces taken for bodies, which settles them as well.
  if (body) {
    bodies(inner.size());
    return {};
  }
  // A body that fails within a brace inside it, which holds an operand:
  // the error is that brace's, and this is a body.
  size_t last = inner.size();
  for (size_t i = 0; i < inner.size(); i++)
    if (inner[i].first <= errorAt) last = i;
  // The last brace that starts at or before the first error is the one that may have caused it. If
  // none was noted there, the failure is this brace's own.
  if (last < inner.size()) {
    // Jumps to the inner brace with the lexer as it was there, decides it by the same method and
    // comes back.
    Restore(inner[last].second);
    std::string within = OperandAtBrace();
    notBraces_.emplace(inner[last].first, within);
    Restore(s);
    if (!within.empty()) {
      bodies(last);
      return {};
    }
  }
  quiet_++;
  auto e = ParseExprInner();
  quiet_--;
  bool operand = e && errors_.size() == s.nerrors;
  // Read before the rewind, as it marks where the expression ended and so how much text the hint
  // quotes.
  int to = lastEnd_;
  Restore(s);
  // Neither reading works, so the braces pass for a body and the ordinary parse reports what is
  // wrong in them.
  if (!operand) return {};
  // The term the braces begin: the first operand of the calls around it.
  const Term* t = e->type == Expr::Type::Term ? &e->terms[0] : nullptr;
  // Finds the term the braces formed by going down the first operands: for `{"k": 1} == x` the
  // terms are equal, the object and x, so element 1 is the object and the message says "got:
  // object".
  if (e->type == Expr::Type::Call && e->terms.size() > 1) t = &e->terms[1];
  while (t && t->kind() == Kind::Call && t->value.Elems().size() > 1) t = &t->value.Elems()[1];
  if (!t) return {};
  std::string text(src_.substr(static_cast<size_t>(from), static_cast<size_t>(std::max(0, to - from))));
  return "`{...}` in an operand position must contain expression(s), got: " + TypeNameOf(t->value) +
         " (hint: write `not (" + text + ")` to negate the value, or `not {" + text + "}` for a body holding it)";
}

// Used when the `not` import is on but neither `and` nor `or` is; ParseLogicalOperand has the
// counterpart for the other case.
std::optional<Expr> Parser::ParseNot(const Pos& start) {
  Scan();
  auto n = std::make_shared<NotExpr>();
  if (tok_.tok == Tok::LBrace) {
    if (NotBodyIsOperand()) return std::nullopt;
    Scan();
    auto body = ParseBody(Tok::RBrace);
    if (!body) return std::nullopt;
    Scan();
    n->body = std::move(*body);
    n->explicitBody = true;
  } else {
    auto inner = ParseExprInner();
    if (!inner) return std::nullopt;
    n->body.push_back(std::move(*inner));
  }
  Expr e;
  e.type = Expr::Type::Not;
  e.notExpr = n;
  // Belongs to the negation as a whole, whether or not the body stands in braces.
  if (Kw("with")) {
    if (!ParseWith(&e.with)) return std::nullopt;
  }
  e.loc = Span(start);
  return e;
}

// Reads literals until `end`, which is left unconsumed. With requireSemi it returns at whatever
// follows a literal without a `;`, which is how top-level statements are split.
std::optional<Body> Parser::ParseQuery(bool requireSemi, Tok end) {
  // Bodies nest in bodies (`every`, `not`) without a term between them.
  if (StackLow()) return OnNewStack([&] { return ParseQuery(requireSemi, end); });
  Body body;
  body.reserve(4);
  if (tok_.tok == end) {
    ErrorAt(Loc(tok_), "found empty body");
    return std::nullopt;
  }
  while (true) {
    auto e = ParseLiteral();
    if (!e) return std::nullopt;
    e->index = static_cast<int>(body.size());
    body.push_back(std::move(*e));
    // A semicolon promises another literal, so the loop goes on without testing for the end.
    if (tok_.tok == Tok::Semicolon) {
      Scan();
      continue;
    }
    if (tok_.tok == end || requireSemi) return body;
    // A line break separates two literals as a semicolon does; two on the same line without one
    // are an error.
    if (tok_.newlineBefore) continue;
    std::string hint;
    if (((tok_.tok == Tok::Ident && Text() == "in") || tok_.tok == Tok::Comma) && !kwIn_)
      hint = body.back().type == Expr::Type::Some
                 ? " (hint: `import future.keywords.in` for `some x in xs` expressions)"
                 : " (hint: `import future.keywords.in` for `x in xs` expressions)";
    // Looks back at the last literal to explain the failure: a lone var named `every` means that
    // the word was read as a name because its keyword is off.
    const Expr& last = body.back();
    if (!kwEvery_ && last.type == Expr::Type::Term && last.terms[0].value.Is(Kind::Var) &&
        last.terms[0].value.Str() == "every")
      hint = " (hint: `import future.keywords.every` for `every x in xs { ... }` expressions)";
    // After an error (in an operand that ended the literal early) nothing
    // more is said.
    if (errors_.empty()) Illegal(tarqo::Sprintf("expected \\n or ; or %s", std::string(TokName(end))) + hint);
    return std::nullopt;
  }
}

// Entered behind the opening brace. The caller consumes the closing one.
std::optional<Body> Parser::ParseBody(Tok end) {
  Deeper inBody(depth_, kBodyDepth);
  return ParseQuery(false, end);
}

// ---------------------------------------------------------------------------
// Statements.

bool Parser::ParsePackage(Package* out) {
  Pos start = P();
  Scan();
  if (tok_.tok != Tok::Ident) {
    Illegal();
    return false;
  }
  auto t = ParseTerm();
  if (!t) return false;
  // Package paths are rooted at data: `package a.b` gives data, "a" and "b". The first name is
  // read as a var and becomes a string, since only the root stays a var.
  std::vector<Term> path{Term(Value::Var("data"), t->loc)};
  if (t->kind() == Kind::Var) {
    path.push_back(Term(Value::String(t->value.Str()), t->loc));
  } else if (t->kind() == Kind::Ref && t->value.Elems()[0].value.Is(Kind::Var)) {
    auto es = t->value.Elems();
    for (size_t i = 0; i < es.size(); i++) {
      if (i == 0) {
        path.push_back(Term(Value::String(es[0].value.Str()), es[0].loc));
        continue;
      }
      // `package a["b-c"]` is fine, `package a[1]` and `package a[x]` are not.
      if (!es[i].value.Is(Kind::String)) {
        ErrorNoDetail(es[i].loc, "unexpected " + TypeNameOf(es[i].value) + " token: expected string");
        return false;
      }
      path.push_back(es[i]);
    }
  } else {
    Illegal("expected package path");
    return false;
  }
  out->path = std::move(path);
  out->loc = Span(start);
  return true;
}

// Fills `out` and applies keyword imports at once, so the statements that follow are read with the
// new keywords.
bool Parser::ParseImport(Import* out) {
  Pos start = P();
  Scan();
  if (tok_.tok != Tok::Ident) {
    Illegal();
    return false;
  }
  Location pathStart = Loc(tok_);
  auto t = ParseTerm();
  if (!t) {
    ErrorAt(Loc(tok_), "expected path");
    return false;
  }
  // `import input` reads as a lone var; wrapping it lets the checks below treat all paths as refs.
  if (t->kind() == Kind::Var) t = Term(Value::Ref({*t}), t->loc);
  if (t->kind() != Kind::Ref) {
    ErrorNoDetail(pathStart, "unexpected import path, must be ref or var");
    return false;
  }
  auto es = t->value.Elems();
  // Left without a name when the path starts with something other than a var, such as a call, so
  // the comparison below refuses it.
  std::string_view head = es[0].value.Is(Kind::Var) ? std::string_view(es[0].value.Str()) : std::string_view();
  if (head != "data" && head != "input" && head != "future" && head != "rego") {
    ErrorNoDetail(pathStart, "unexpected import path, must begin with one of: {data, future, input, rego}, got: " +
                                 (es[0].value.Is(Kind::Var) ? es[0].value.Str() : es[0].String()) +
                                 " (hint: if this is unexpected, try updating OPA)");
    return false;
  }
  for (size_t i = 1; i < es.size(); i++) {
    if (!es[i].value.Is(Kind::String)) {
      ErrorNoDetail(es[i].loc, "unexpected import path, must only contain strings (hint: use dot notation)");
      return false;
    }
  }
  out->path = std::move(*t);
  Location aliasLoc;
  if (Kw("as")) {
    Scan();
    if (tok_.tok != Tok::Ident || IsKeywordText(Text())) {
      Illegal("expected var");
      return false;
    }
    out->alias = std::string(Text());
    aliasLoc = Loc(tok_);
    if (out->alias == "input" || out->alias == "data") {
      ErrorAt(aliasLoc, "unexpected import alias, must not be a reserved name, got: " + out->alias);
      return false;
    }
    Scan();
  }
  out->loc = Span(start);
  // Keyword imports take effect for the rest of the file.
  if (head == "future") {
    std::string s = out->path.String();
    // `future.keywords` turns on the whole set, `future.keywords.in` a single one; a longer path
    // or an unknown word is refused.
    if (es.size() >= 2 && es[1].value.Is(Kind::String) && es[1].value.Str() == "keywords") {
      if (es.size() == 2) {
        EnableAllFuture();
      } else if (es.size() == 3 && es[2].value.Is(Kind::String) && IsFutureKeyword(es[2].value.Str())) {
        EnableFuture(es[2].value.Str());
      } else {
        ErrorAt(out->path.loc, "unexpected keyword, must be one of [and contains every if in not or]");
        return false;
      }
    } else {
      ErrorAt(out->path.loc, "invalid import, must be `future.keywords`");
      return false;
    }
    if (!out->alias.empty()) {
      ErrorAt(aliasLoc, "`future` imports cannot be aliased");
      return false;
    }
  } else if (head == "rego") {
    if (es.size() != 2 || !es[1].value.Is(Kind::String) || es[1].value.Str() != "v1") {
      ErrorAt(out->path.loc, "invalid import `" + out->path.String() + "`, must be one of: `rego.v1`, `rego.v2`");
      return false;
    }
    if (!out->alias.empty()) {
      ErrorAt(aliasLoc, "`rego` imports cannot be aliased");
      return false;
    }
    SetRegoV1Import();
  }
  return true;
}

// Reads a rule's name with its arguments or keys, then `contains key` or a value if there is one.
// usesContains is only ever set to true, so the caller must pass it in as false.
std::optional<Head> Parser::ParseHead(bool isDefault, bool* usesContains) {
  Head head;
  bool emptyArgs = false;
  Pos start = P();
  MarkStatementStart();
  auto term = ParseVar();
  if (!term) return std::nullopt;
  // The head flag lets a key follow after a space, as in `p [x]`, and charges the depth at the
  // lower rate for heads.
  auto ref = ParseTermFinish(std::move(*term), true);
  if (!ref) {
    Illegal("expected rule head name");
    return std::nullopt;
  }
  switch (ref->kind()) {
    case Kind::Var:
      head.name = ref->value.Str();
      head.ref = {*ref};
      break;
    case Kind::Ref: {
      auto es = ref->value.Elems();
      head.ref.assign(es.begin(), es.end());
      break;
    }
    case Kind::Call: {
      auto es = ref->value.Elems();
      // For `a.b(x)` the operator is the ref a.b, which becomes the rule's ref; the elements
      // behind it are the arguments.
      const Term& op = es[0];
      auto ops = op.value.Elems();
      head.ref.assign(ops.begin(), ops.end());
      head.args.assign(es.begin() + 1, es.end());
      // `f()` with a value or a body is the rule f itself (`f() := 1` is
      // `f := 1`); alone it is a statement, refused below.
      emptyArgs = head.args.empty();
      break;
    }
    default:
      return std::nullopt;
  }
  // `f(x).y` gets this far as a ref whose first part is a call, and a rule needs a plain name
  // there.
  if (head.ref.empty() || !head.ref[0].value.Is(Kind::Var)) {
    ErrorNoDetail(L(start), "invalid rule head: " + ref->String());
    return std::nullopt;
  }
  std::string name = RefString(head.ref);
  if (Kw("contains")) {
    if (!head.args.empty() || emptyArgs) {
      Illegal(tarqo::Sprintf("the contains keyword can only be used with multi-value rule definitions (e.g., %s contains <VALUE> { ... })", name));
      return std::nullopt;
    }
    Scan();
    auto key = ParseTermInfixCall();
    if (!key) {
      Illegal(tarqo::Sprintf("expected rule key term (e.g., %s contains <VALUE> { ... })", name));
      return std::nullopt;
    }
    // A rule with `contains` keeps its key and gets no value, which marks it as one that builds a
    // set.
    head.key = std::move(*key);
    *usesContains = true;
  } else if (tok_.tok == Tok::Unify || tok_.tok == Tok::Assign) {
    bool assign = tok_.tok == Tok::Assign;
    Scan();
    head.assign = assign;
    auto val = ParseTermInfixCall();
    if (!val) {
      const char* op = assign ? ":=" : "=";
      // The message is chosen by what was read so far, since the same token sequence serves
      // functions, defaults and ordinary rules.
      if (!head.args.empty())
        Illegal(tarqo::Sprintf("expected function value term (e.g., %s(...) %s <VALUE> { ... })", name, op));
      else if (isDefault)
        Illegal(tarqo::Sprintf("expected default rule value term (e.g., default %s %s <VALUE>)", name, op));
      else
        Illegal(tarqo::Sprintf("expected rule value term (e.g., %s %s <VALUE> { ... })", name, op));
      return std::nullopt;
    }
    head.value = std::move(*val);
  }
  // Head name, key and implied value.
  if (!head.key && head.ref.size() == 1) head.name = head.ref[0].value.Str();
  // Works out what a head without `contains` stands for. The shape of the ref, the arguments, the
  // value and the version all matter, and RuleFromBody repeats part of this for heads read as
  // expressions.
  if (!*usesContains) {
    if (!head.value) {
      if (head.ref.size() == 2 && head.args.empty() && !V1Rules()) {
        // v0 `p[x] { ... }` and `p.q { ... }`: a partial set.
        head.key = head.ref[1];
        // The key moves out of the ref: `p[x] { ... }` in v0 has the ref p and the key x, with no
        // value.
        head.ref.resize(1);
        head.name = head.ref[0].value.Str();
      } else {
        // A head without a value is true: `p if { ... }` means `p := true if { ... }`.
        head.value = Term(Value::Bool(true), Span(start));
        head.impliedValue = true;
        // In v1 syntax `p[x] if { ... }` is an object entry with the value true. `p.q if { ... }`
        // ends in a string and stays a plain rule at that path.
        if (head.ref.size() == 2 && head.args.empty() && !head.ref.back().value.Is(Kind::String)) {
          head.key = head.ref.back();
          head.generatedValue = true;
        }
      }
    } else if (head.ref.size() == 2 && head.args.empty() && (!V1Rules() || !head.ref[1].value.Is(Kind::String))) {
      // `p[x] := 1` maps x to 1. The key is stored in addition to the ref, which stays at two
      // parts here.
      head.key = head.ref[1];
      if (!V1Rules()) head.name = head.ref[0].value.Str();
    }
  } else if (head.ref.size() == 1) {
    head.name = head.ref[0].value.Str();
  }
  head.loc = Span(start);
  // The implied value was made before the head's end was settled, so it takes the final location.
  if (head.value && head.impliedValue) head.value->loc = head.loc;
  return head;
}

// After `if`: one literal, or a braced body. A set literal is never a
// useful condition, so `if { x }` is the body holding x.
// Whether `{ ... }` at the current token could read as something other than
// a plain set literal: an object, a comprehension, or a term that an operator
// continues. Only then is the literal reading tried first.
bool Parser::BraceMayBeLiteral() const {
  // A look ahead on a copy of the lexer that answers without building anything. A wrong yes costs
  // one extra parse; a wrong no would read an object or an expression as a body.
  Lexer probe = lex_;
  int depth = 1;
  // The last token at the level of the brace itself, used to see whether a line break came where
  // an element could not have ended.
  Token prev = tok_;
  Token t = probe.Next();
  if (t.tok == Tok::RBrace) return true;  // {} is an object
  while (true) {
    while (t.tok == Tok::Comment) t = probe.Next();
    // With broken text both readings get their chance, and the errors reported are those of the
    // body.
    if (t.tok == Tok::Eof || t.tok == Tok::Illegal) return true;
    if (depth == 1) {
      // Statements that no collection element can hold: a body.
      if (t.tok == Tok::Assign || t.tok == Tok::Unify || t.tok == Tok::Semicolon) return false;
      if (t.tok == Tok::Ident) {
        std::string_view w = probe.Text(t);
        if ((w == "some" || w == "not" || w == "with" || w == "every") && IsKeywordText(w)) return false;
      }
      // Elements on separate lines need a comma between them.
      if (t.newlineBefore && t.tok != Tok::RBrace && prev.tok != Tok::Comma && prev.tok != Tok::LBrace &&
          prev.tok != Tok::Colon && prev.tok != Tok::Or)
        return false;
      if (t.tok == Tok::Colon || t.tok == Tok::Or || t.tok == Tok::TemplateString) return true;
    }
    if (t.tok == Tok::LBrace || t.tok == Tok::LBrack || t.tok == Tok::LParen) depth++;
    if (t.tok == Tok::RBrace || t.tok == Tok::RBrack || t.tok == Tok::RParen) {
      if (--depth == 0) break;
    }
    // Tokens inside nested brackets are skipped, but an opening bracket that has just raised the
    // depth to 2 is itself at the outer level.
    if (depth == 1 || (depth == 2 && (t.tok == Tok::LBrace || t.tok == Tok::LBrack || t.tok == Tok::LParen))) prev = t;
    t = probe.Next();
  }
  // Only something that follows the closing brace in the same line, such as `== x`, can make it
  // part of a larger term.
  Token after = probe.Next();
  if (after.tok == Tok::Comment) return false;
  if (after.tok == Tok::Eof || after.newlineBefore) return false;
  return true;
}

// Appends the condition after `if` to `out`. Braces are first read as a literal where that is
// possible, and as a body when the literal fails or turns out to be a bare set.
bool Parser::ParseIfBody(Body* out) {
  State s = Save();
  bool brace = tok_.tok == Tok::LBrace;
  if (brace && !((kwAnd_ || kwOr_) && BraceFollowedByLogical()) && !BraceMayBeLiteral()) {
    Scan();
    auto body = ParseBody(Tok::RBrace);
    if (!body) return false;
    Scan();
    *out = std::move(*body);
    return true;
  }
  // With a brace to fall back on, the literal attempt is speculative.
  if (brace) quiet_++;
  auto lit = ParseLiteral();
  if (brace) quiet_--;
  // (The errors of the token after it are not the literal's: they are
  // reported again, now aloud.)
  size_t lookahead = brace && tok_.scanErrors ? lex_.Errors().size() : 0;
  // ParseLiteral can return a result cut short by an error in an operand, so the count of errors
  // decides. Errors of the following token are taken off first, as they do not concern the
  // literal.
  if (lit && brace && errors_.size() - lookahead > s.nerrors) lit.reset();
  if (lit && lookahead) {
    // Drops the empty entries that the quiet scan left for the following token before they are
    // added with their messages.
    errors_.resize(s.nerrors);
    for (const char* m : lex_.Errors()) ErrorAt(Loc(tok_), m);
  }
  if (auto& e = lit) {
    // A set counts only if its text starts with the brace: `{ x }` is read again as a body, while
    // `({x})` and `set()` are conditions the user spelled out.
    bool isSet = e->type == Expr::Type::Term && e->terms[0].kind() == Kind::Set && !e->negated &&
                 e->with.empty() && e->terms[0].loc.Text().starts_with("{");
    if (!isSet) {
      e->index = 0;
      out->push_back(std::move(*e));
      return true;
    }
  }
  // Without a brace there is no second reading, and the literal reported its errors aloud.
  if (s.tok.tok != Tok::LBrace) return false;
  // Back to the brace for a parse that does report errors; those of the attempt go with the
  // rewind.
  Restore(s);
  Scan();
  auto body = ParseBody(Tok::RBrace);
  if (!body) return false;
  Scan();
  *out = std::move(*body);
  return true;
}

// Reads one `else` branch and, through itself, those after it, linked by elseRule. `head` is that
// of the first rule and is handed on unchanged, so a branch never inherits the value of the one
// before.
std::shared_ptr<Rule> Parser::ParseElse(const Head& head) {
  if (StackLow()) return OnNewStack([&] { return ParseElse(head); });
  auto rule = std::make_shared<Rule>();
  Pos start = P();
  Scan();  // else
  // Name, ref and arguments carry over; key, value and their flags are set anew for this branch.
  rule->head = head;
  rule->head.key.reset();
  rule->head.impliedValue = false;
  rule->head.assign = false;
  rule->head.loc = L(start);
  if (tok_.tok == Tok::Unify || tok_.tok == Tok::Assign) {
    rule->head.assign = tok_.tok == Tok::Assign;
    Scan();
    size_t nerr = errors_.size();
    auto v = ParseTermInfixCall();
    if (!v) {
      // Adds its message only if the value's parse stayed silent, so that one mistake gives one
      // error.
      if (errors_.size() == nerr) Illegal("expected else value term");
      return nullptr;
    }
    rule->head.value = std::move(*v);
  } else {
    if (tok_.tok != Tok::LBrace && !(Kw("if") && !KeywordFollowedByRef())) {
      Illegal("expected else value term or rule body");
      return nullptr;
    }
    // `else if { ... }` without a value yields true and keeps the way the first head was assigned.
    rule->head.value = Term(Value::Bool(true), L(start));
    rule->head.impliedValue = true;
    rule->head.assign = head.assign;
  }
  rule->head.loc = Span(start);
  bool hasIf = Kw("if") && !KeywordFollowedByRef();
  if (hasIf) {
    Scan();
    // After `else ... if` a brace always opens the body.
    if (tok_.tok != Tok::LBrace) {
      auto e = ParseLiteral();
      if (!e) return nullptr;
      rule->body.push_back(std::move(*e));
      goto done;
    }
  }
  if (tok_.tok != Tok::LBrace) {
    if (!hasIf) {
      // `else := 2` alone always applies: its body is a generated `true`. It returns from here,
      // past the check for `if`, since there is no body that would need the keyword.
      rule->body.push_back(Expr::FromTerm(Term(Value::Bool(true), rule->head.loc)));
      rule->body.back().generated = true;
      rule->body.back().loc = rule->head.loc;
      rule->loc = Span(start);
      if (Kw("else")) {
        rule->elseRule = ParseElse(head);
        if (!rule->elseRule) return nullptr;
      }
      return rule;
    }
    Illegal("expected else body");
    return nullptr;
  }
  {
    Scan();
    auto body = ParseBody(Tok::RBrace);
    if (!body) return nullptr;
    Scan();
    rule->body = std::move(*body);
  }
done:
  if (!hasIf) V1FormError(rule->head.loc, "`if` keyword is required before rule body");
  rule->loc = Span(start);
  if (Kw("else")) {
    rule->elseRule = ParseElse(head);
    if (!rule->elseRule) return nullptr;
  }
  return rule;
}

// Reads a rule, or several where further braces follow. An empty result has two meanings, which
// the caller tells apart by the error count: an error was reported, or this is no rule and should
// be read as an expression.
std::vector<Rule> Parser::ParseRules() {
  Rule rule;
  Pos start = P();
  Location defaultAt;
  if (Kw("default") && !KeywordFollowedByRef()) {
    defaultAt = Loc(tok_);
    Scan();
    rule.isDefault = true;
  }
  // Set after `default` has been consumed, so the name is judged as the start of the statement.
  MarkStatementStart();
  if (rule.isDefault && KeywordNamesRule(true)) return {};
  if (tok_.tok != Tok::Ident || (IsKeywordText(Text()) && !KeywordAsRefHead())) {
    if (rule.isDefault) {
      // A name that did not scan has said so.
      if (!tok_.scanErrors) ErrorAt(defaultAt, "unexpected default keyword");
    } else if (tok_.tok == Tok::Ident && Text() == "else") {
      Illegal();
    }
    return {};
  }
  bool usesContains = false;
  auto head = ParseHead(rule.isDefault, &usesContains);
  if (!head) return {};
  rule.head = std::move(*head);
  rule.loc = L(start);
  // Where `contains` is a keyword of rule heads, no rule takes it as its name.
  if (rule.head.ref.size() == 1 && rule.head.ref[0].value.Is(Kind::Var) && rule.head.ref[0].value.Str() == "contains")
    V1FormError(L(start), "contains keyword cannot be used for rule name");
  if (rule.isDefault) {
    if (usesContains) {
      ErrorNoDetail(L(start), "illegal default rule (must have a value)");
      return {};
    }
    // `default p` alone means that p is true by default.
    if (!rule.head.value) {
      rule.head.value = Term(Value::Bool(true), rule.head.loc);
      rule.head.impliedValue = true;
    }
    if (rule.head.IsMultiValue()) {
      ErrorNoDetail(L(start), "illegal default rule (must have a value)");
      return {};
    }
    // The value of a default has to be fixed at parse time: `default p := [x]` is refused with
    // "var", and a comprehension passes, as NonConstantKind does not look inside.
    if (const char* bad = NonConstantKind(rule.head.value->value)) {
      ErrorNoDetail(L(start), std::string("illegal default rule (value cannot contain ") + bad + ")");
      return {};
    }
    for (const auto& a : rule.head.args) {
      if (!a.value.Is(Kind::Var)) {
        ErrorNoDetail(L(start), "illegal default rule (arguments cannot contain " + TypeNameOf(a.value) + ")");
        return {};
      }
    }
    // A default has no condition, so it gets a generated `true` like other rules without a body.
    Expr e = Expr::FromTerm(Term(Value::Bool(true), Span(start)));
    e.generated = true;
    e.loc = Span(start);
    rule.body.push_back(std::move(e));
    rule.loc = Span(start);
    return {std::move(rule)};
  }
  bool hasIf = Kw("if") && !KeywordFollowedByRef();
  if (hasIf) {
    Scan();
    if (!ParseIfBody(&rule.body)) return {};
  } else if (tok_.tok == Tok::LBrace) {
    // The v0 form with bare braces. It is accepted as it stands in v0, and V1FormError keeps the
    // complaint in case the file is held to v1's rules.
    Scan();
    auto body = ParseBody(Tok::RBrace);
    if (!body) return {};
    Scan();
    rule.body = std::move(*body);
    V1FormError(L(start), rule.head.args.empty() ? "`if` keyword is required before rule body"
                                                 : "`if` keyword is required before function body");
    // v0's `p[x] { ... }` is a partial set: v1 wants `contains` for it.
    if (rule.head.ref.size() == 2 && rule.head.impliedValue && !usesContains && rule.head.args.empty())
      V1FormError(L(start), "`contains` keyword is required for partial set rules");
  } else if (usesContains || (rule.head.value.has_value() && !rule.head.impliedValue)) {
    // `p := 1 with input as 2` is an expression, which no rule is made of.
    if (!usesContains && Kw("with")) return {};
    // `p := 1` and `p contains 1` need no body, and so get a generated `true`.
    Expr e = Expr::FromTerm(Term(Value::Bool(true), rule.head.loc));
    e.generated = true;
    e.loc = rule.head.loc;
    rule.body.push_back(std::move(e));
    rule.loc = rule.head.loc;
    if (Kw("else")) {
      // `p := 1 else := 2` without a body.
    } else {
      return {std::move(rule)};
    }
  } else {
    // A head with neither value nor body, such as `f(x)` or `p[x]`. No error is reported, so
    // ParseStatements rewinds and reads it as an expression, which RuleFromBody may turn into a
    // rule.
    return {};
  }
  // Covers the v0 set shape, where ParseHead moved the key out and left no value; the similar test
  // for bare braces above covers heads with an implied value, so one rule does not meet both.
  if (rule.head.key && !rule.head.value && !usesContains)
    V1FormError(L(start), "`contains` keyword is required for partial set rules");
  if (Kw("else")) {
    // A set is the union of what its rules give, which leaves no single outcome for `else` to
    // replace.
    if (rule.head.key && !rule.head.value) {
      ErrorAt(Loc(tok_), "else keyword cannot be used on multi-value rules");
      return {};
    }
    if (rule.head.key && rule.head.ref.size() <= 2 && !rule.head.IsFunction() && !V1Rules()) {
      ErrorAt(Loc(tok_), "else keyword cannot be used on partial rules");
      return {};
    }
    rule.elseRule = ParseElse(rule.head);
    if (!rule.elseRule) return {};
  }
  rule.loc = Span(start);
  std::vector<Rule> rules;
  // Read before the rule is moved into the list.
  bool hasElse = rule.elseRule != nullptr;
  rules.push_back(std::move(rule));
  // `p { a } { b }` is short for two rules with the same head. After an `else` this is not
  // allowed, as it would be unclear which branch the braces belong to.
  while (tok_.tok == Tok::LBrace) {
    if (hasElse) {
      ErrorAt(Loc(tok_), "expected else keyword");
      return {};
    }
    Pos bstart = P();
    Scan();
    auto body = ParseBody(Tok::RBrace);
    if (!body) return {};
    Scan();
    Rule next;
    next.head = rules[0].head;
    // Wildcard arguments get a generated name in each further rule, so that the copies do not
    // share one variable.
    for (auto& a : next.head.args)
      if (a.value.Is(Kind::Var) && a.value.Str() == "_") a.value = Value::Var(GenWildcard());
    next.body = std::move(*body);
    next.loc = Span(bstart);
    if (!hasIf)
      V1FormError(next.loc, next.head.args.empty() ? "`if` keyword is required before rule body"
                                                    : "`if` keyword is required before function body");
    rules.push_back(std::move(next));
  }
  return rules;
}

// Failure and an empty result look alike here; the caller has to ask Ok.
Body Parser::ParseQueryAll() {
  auto b = ParseQuery(false, Tok::Eof);
  if (!b) return {};
  return *b;
}


// Asks whether a name is a built-in. Null until SetBuiltinNameCheck is called, and atomic because
// modules may be parsed on several threads.
std::atomic<bool (*)(std::string_view)> builtinNameCheck{nullptr};

// A rule read from a lone expression: its body is a generated `true` at
// bodyLoc; the rule spans ruleLoc.
void AddTrueBody(Rule& r, const Location& bodyLoc, const Location& ruleLoc) {
  Expr b = Expr::FromTerm(Term(Value::Bool(true), bodyLoc));
  b.generated = true;
  b.loc = bodyLoc;
  r.body.push_back(std::move(b));
  r.loc = ruleLoc;
}

// A top-level body statement made into a rule where the language allows it
// (`p = 1`, `f(x)`, `p[x]`), or the reason it cannot be one.
std::optional<Rule> RuleFromBody(const Body& body, bool v1Rules, std::vector<AstError>* errs,
                                 const std::vector<std::string>* builtins) {
  // Records the error and gives back the empty result, so that each refusal below is a single
  // return.
  auto fail = [&](const Location& loc, std::string msg) {
    errs->push_back(NewAstError(kParseErr, loc, std::move(msg)));
    return std::nullopt;
  };
  if (body.size() != 1) {
    for (const auto& e : body) {
      Body one{e};
      RuleFromBody(one, v1Rules, errs, builtins);
    }
    return std::nullopt;
  }
  const Expr& e = body[0];
  if (!e.with.empty()) return fail(e.loc, "expressions using with keyword cannot be used for rule head");
  if (e.negated) return fail(e.loc, "negated expressions cannot be used for rule head");
  if (e.type == Expr::Type::Some) return fail(e.loc, "'some' declarations cannot be used for rule head");
  if (e.type == Expr::Type::Every) return fail(e.loc, "'every' expressions cannot be used for rule head");
  if (e.type == Expr::Type::Not) return fail(e.loc, "negated expressions cannot be used for rule head");
  if (e.type == Expr::Type::Logical) return fail(e.loc, "and/or expressions cannot be used for rules");
  if (e.type == Expr::Type::Term) {
    const Term& t = e.terms[0];
    std::string hint;
    if (t.kind() == Kind::Var && !v1Rules) {
      // The keyword the author probably meant: the var itself or the word after it.
      std::string_view src = t.loc.Source() ? std::string_view(t.loc.Source()->Text()) : std::string_view();
      // Looks at the word behind the term in the source. For `p if { ... }` with `if` not enabled,
      // p was read alone and the next word is "if", which selects the hint.
      size_t i = static_cast<size_t>(t.loc.Offset() + t.loc.Length());
      while (i < src.size() && (src[i] == ' ' || src[i] == '\t')) i++;
      size_t j = i;
      while (j < src.size() && (isalnum(static_cast<unsigned char>(src[j])) || src[j] == '_')) j++;
      std::string_view next = src.substr(std::min(i, src.size()), j - std::min(i, src.size()));
      const std::string& name = t.value.Str();
      if (name == "if" || next == "if")
        hint = " (hint: `import future.keywords.if` for `p if { ... }` rules)";
      else if (name == "contains" || next == "contains")
        hint = " (hint: `import future.keywords.contains` for `p contains x` rules)";
    }
    if (t.kind() == Kind::Ref && t.value.Elems()[0].value.Is(Kind::Var)) {
      auto es = t.value.Elems();
      if (v1Rules) return fail(t.loc, "rule must have value assignment and/or body declaration");
      if (es.size() > 2) {
        // v0: a ref alone is a rule whose value is true.
        Rule r;
        r.head.ref.assign(es.begin(), es.end());
        r.head.value = Term(Value::Bool(true), t.loc);
        r.head.impliedValue = true;
        r.head.generatedValue = true;
        r.head.loc = t.loc;
        AddTrueBody(r, t.loc, t.loc);
        return r;
      }
      // `p[x]` by itself is a v0 partial set: x becomes the key and the rule gets no value.
      if (es.size() == 2) {
        Rule r;
        r.head.name = es[0].value.Str();
        r.head.ref = {es[0]};
        r.head.key = es[1];
        r.head.loc = t.loc;
        AddTrueBody(r, t.loc, t.loc);
        return r;
      }
    }
    return fail(t.loc, TypeNameOf(t.value) + " cannot be used for rule name" + hint);
  }
  std::string op = e.OperatorName();
  if ((op == "eq" || op == "assign") && e.Operands().size() == 2) {
    // A head the rule parser did not take, such as `(k) := 2`: the left side
    // names the rule (a var, a ref or a call), the right side is its value.
    const Term& lhs = e.Operands()[0];
    Rule r;
    switch (lhs.kind()) {
      case Kind::Var: r.head.ref = {lhs}; break;
      case Kind::Ref:
        // The ref may start with a call or a collection, as in `f(x).y = 1`, which names no rule.
        if (!lhs.value.Elems()[0].value.Is(Kind::Var)) return fail(lhs.loc, "ref cannot be used for rule name");
        r.head.ref.assign(lhs.value.Elems().begin(), lhs.value.Elems().end());
        break;
      case Kind::Call: {
        auto es = lhs.value.Elems();
        if (!es[0].value.Is(Kind::Ref) || !es[0].value.Elems()[0].value.Is(Kind::Var))
          return fail(lhs.loc, "call cannot be used for rule name");
        r.head.ref.assign(es[0].value.Elems().begin(), es[0].value.Elems().end());
        r.head.args.assign(es.begin() + 1, es.end());
        break;
      }
      default: return fail(lhs.loc, TypeNameOf(lhs.value) + " cannot be used for rule name");
    }
    const Term& value = e.Operands()[1];
    r.head.value = value;
    r.head.assign = op == "assign";
    if (r.head.ref.size() == 1) r.head.name = r.head.ref[0].value.Str();
    // The same test ParseHead makes, so that a rule gets the same key whichever way it was read.
    if (r.head.ref.size() == 2 && r.head.args.empty() && (!v1Rules || !r.head.ref[1].value.Is(Kind::String))) {
      r.head.key = r.head.ref[1];
      if (!v1Rules) r.head.name = r.head.ref[0].value.Str();
    }
    r.head.loc = e.loc;
    AddTrueBody(r, value.loc, e.loc);
    return r;
  }
  // Calls: f(x) is a function rule that is true; operators and built-ins are refused.
  bool isBuiltin = InfixNameKnown(op);
  // A list given in the options replaces the process-wide check; the infix names are refused under
  // both.
  if (builtins) {
    for (const auto& b : *builtins)
      if (b == op) isBuiltin = true;
  } else if (auto known = builtinNameCheck.load(std::memory_order_acquire)) {
    isBuiltin = isBuiltin || known(op);
  }
  if (isBuiltin) return fail(e.loc, "rule name conflicts with built-in function");
  // `f()` alone is refused here, whereas ParseHead reads `f() := 1` as the rule f.
  if (e.Operands().empty()) return fail(e.loc, "rule argument list must take at least one argument");
  if (!e.Operator().value.Is(Kind::Ref) || !e.Operator().value.Elems()[0].value.Is(Kind::Var))
    return fail(e.loc, "call cannot be used for rule name");
  Rule r;
  auto ops = e.Operator().value.Elems();
  r.head.ref.assign(ops.begin(), ops.end());
  if (r.head.ref.size() == 1) r.head.name = r.head.ref[0].value.Str();
  auto args = e.Operands();
  r.head.args.assign(args.begin(), args.end());
  // A bare `f(x)` is a function that returns true for any argument it matches.
  r.head.value = Term(Value::Bool(true), e.loc);
  r.head.impliedValue = true;
  r.head.generatedValue = true;
  r.head.loc = e.loc;
  AddTrueBody(r, e.loc, e.loc);
  return r;
}

// Reads the whole file, one statement per round, and stops at the first error. Bodies are returned
// as read; the entry points decide which of them are rules.
ParsedStatements Parser::ParseStatements() {
  ParsedStatements out;
  while (tok_.tok != Tok::Eof) {
    // A statement cannot start with what did not scan: its errors say all.
    if (tok_.scanErrors) break;
    MarkStatementStart();
    // Runs before the keyword branches, so `import := 1` is refused as a rule name and not as a
    // bad import path.
    if (KeywordNamesRule(false)) break;
    if (Kw("package") && !KeywordAsRefHead()) {
      Package p;
      if (!ParsePackage(&p)) break;
      out.packages.push_back(std::move(p));
      // The package just read is already in the list, so a size above 1 means a second one. Any
      // earlier rule, import or expression makes it come too late as well.
      if (out.packages.size() > 1 || !out.rules.empty() || !out.imports.empty() || !out.bodies.empty()) {
        ErrorNoDetail(out.packages.back().loc, "unexpected package");
        break;
      }
      continue;
    }
    if (Kw("import") && !KeywordAsRefHead()) {
      Import im;
      if (!ParseImport(&im)) break;
      out.imports.push_back(std::move(im));
      continue;
    }
    size_t nerr = errors_.size();
    // Taken before the rule parse, which may consume a good part of the statement before it finds
    // that it is none.
    State s = Save();
    auto rules = ParseRules();
    if (!rules.empty()) {
      for (auto& r : rules) out.rules.push_back(std::move(r));
      // A rule cut short by an error in an operand ends the file.
      if (errors_.size() > nerr) break;
      continue;
    }
    // An error ends the file; only a silent failure allows the second reading.
    if (errors_.size() > nerr) break;
    Restore(s);
    auto body = ParseQuery(true, Tok::Eof);
    if (body) {
      out.bodies.push_back(std::move(*body));
      continue;
    }
    break;
  }
  out.comments = comments_;
  // `import rego.v1` after rules: they are held to v1's forms too.
  if (regoV1Import_ && !v1_) keywordErrors_.insert(keywordErrors_.begin(), v1FormErrors_.begin(), v1FormErrors_.end());
  // Complaints about v1 forms are shown only when the text is otherwise well formed, since a
  // syntax error may well be their cause.
  if (errors_.empty()) errors_ = std::move(keywordErrors_);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry points.

namespace {

tarqo::Error ErrorsOf(std::vector<AstError> errs) {
  AstErrors e;
  e.errors = std::move(errs);
  return e.ToError();
}

// Copies name and text, so the caller's views may go away after the call. The file is allocated
// here, and the entry points wrap it in a FileRef at once.
const SourceFile* NewFile(std::string_view name, std::string_view text) {
  return new SourceFile(std::string(name), std::string(text));
}

// Holds a reference on a source file while a parse runs.
struct FileRef {
  // Meant as a local that stays in place: a copy would release the file without having retained
  // it. Declared ahead of the Parser, it is destroyed after it.
  explicit FileRef(const SourceFile* f) : f(f) { f->Retain(); }
  ~FileRef() { f->Release(); }
  const SourceFile* f;
};

// Gives expressions their position in the body, including those generated for rules that had none
// written.
void NumberBody(Body& b) {
  for (size_t i = 0; i < b.size(); i++) b[i].index = static_cast<int>(i);
}

// Recursion past every stack segment, or memory running out, while parsing:
// an error, never the end of the process.
template <class F>
auto Guarded(F&& parse) -> decltype(parse()) {
  // The parser reports through its error list; these two exceptions are the ones that can cut it
  // off in the middle, and their errors have no location because the position is lost with the
  // unwinding.
  try {
    return parse();
  } catch (const StackExhausted&) {
    return ErrorsOf({NewAstError(kParseErr, Location(), "max parsing recursion depth exceeded")});
  } catch (const std::bad_alloc&) {
    return ErrorsOf({NewAstError(kParseErr, Location(), "out of memory")});
  }
}

// Parses one file into a module: statements first, then the package check, then bare expressions
// made into rules, and annotations last. Each stage returns its errors before the next begins.
tarqo::Result<Module> ParseModuleText(std::string_view filename, std::string_view text, const ParserOptions& opts) {
  FileRef file(NewFile(filename, text));
  Parser p(file.f, opts);
  ParsedStatements st = p.ParseStatements();
  std::vector<AstError> errs = std::move(p.Errors());
  if (!errs.empty()) {
    // Annotation errors are listed after the syntax errors. This works on a failed parse too,
    // since the comments read so far are all it needs.
    if (opts.processAnnotations)
      for (auto& e : AnnotationErrors(st.comments).errors) errs.push_back(std::move(e));
    return ErrorsOf(std::move(errs));
  }
  Module m;
  m.version = opts.version;
  if (st.packages.empty()) {
    Location loc(file.f, 1, 1, 0, 0);
    // The error points at the first rule if there is one, else at the first import, else at the
    // first expression.
    if (!st.rules.empty()) loc = st.rules[0].loc;
    else if (!st.imports.empty()) loc = st.imports[0].loc;
    else if (!st.bodies.empty()) loc = st.bodies[0][0].loc;
    // A file without statements (blank, comments, a byte-order mark) is
    // empty, at row 0.
    bool empty = st.rules.empty() && st.imports.empty() && st.bodies.empty();
    if (empty) loc = Location(file.f, 0, 0, 0, 0);
    AstError e = NewAstError(kParseErr, loc, empty ? "empty module" : "package expected");
    return ErrorsOf({e});
  }
  m.package = std::move(st.packages[0]);
  m.imports = std::move(st.imports);
  m.rules = std::move(st.rules);
  bool v1Rules = p.V1Rules();
  // Goes through all bodies even after an error, so one run reports every statement that cannot be
  // a rule.
  for (auto& b : st.bodies) {
    auto r = RuleFromBody(b, v1Rules, &errs, opts.builtinNames);
    if (r) {
      // Keep source order: insert by location.
      auto it = std::find_if(m.rules.begin(), m.rules.end(),
                             [&](const Rule& x) { return x.loc.Offset() > r->loc.Offset(); });
      // Inserted before the first rule that starts later. With rules at 10 and 50 and one from an
      // expression at 30, the new one lands between them.
      m.rules.insert(it, std::move(*r));
    }
  }
  // Duplicate import aliases and imports shadowing each other.
  m.comments = std::move(st.comments);
  if (!errs.empty()) {
    // Orders the errors by place in the file; stable, so that several at one offset stay in the
    // order found.
    std::stable_sort(errs.begin(), errs.end(),
                     [](const AstError& a, const AstError& b) { return a.loc.Offset() < b.loc.Offset(); });
    return ErrorsOf(std::move(errs));
  }
  for (auto& r : m.rules) NumberBody(r.body);
  if (opts.processAnnotations) {
    if (auto err = AttachAnnotations(&m); !err.errors.empty()) return err.ToError();
  }
  return m;
}

// Parses a query that has no package or rules around it; the file has no name.
tarqo::Result<Body> ParseBodyText(std::string_view text, const ParserOptions& opts) {
  FileRef file(NewFile("", text));
  Parser p(file.f, opts);
  // Blank text or comments alone. Caught here to give a message of its own instead of the parser's
  // "found empty body".
  if (p.AtEof()) {
    AstError e = NewAstError(kParseErr, Location(file.f, 1, 1, 0, 0), "empty query");
    return ErrorsOf({e});
  }
  Body b = p.ParseQueryAll();
  // Asked before the position: after an error the parser usually stands short of the end, and a
  // second complaint about that token would be noise.
  if (!p.Ok()) return ErrorsOf(std::move(p.Errors()));
  if (!p.AtEof()) {
    p.Illegal();
    return ErrorsOf(std::move(p.Errors()));
  }
  NumberBody(b);
  return b;
}

}  // namespace

tarqo::Result<Module> ParseModule(std::string_view filename, std::string_view text, const ParserOptions& opts) {
  return Guarded([&] { return ParseModuleText(filename, text, opts); });
}

tarqo::Result<std::map<std::string, Module>> ParseModules(const std::map<std::string, std::string>& files,
                                                          const ParserOptions& opts) {
  // Pointers into the caller's map, which gives the files an index for the workers without copying
  // their text.
  std::vector<const std::pair<const std::string, std::string>*> in;
  in.reserve(files.size());
  for (const auto& f : files) in.push_back(&f);
  std::vector<std::optional<tarqo::Result<Module>>> out(in.size());
  // Files are independent: a few threads share them out (a handful is not worth starting threads for).
  static const int workers = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  int n = static_cast<int>(in.size());
  // Up to seven files are parsed on the calling side with one worker; from eight on, up to four
  // share them. Each call writes just its own slot of `out`, so no lock is needed.
  tarqo::PMapIndexes(n, n >= 8 ? workers : 1, [&](int i) -> tarqo::Error {
    const auto& [name, text] = *in[static_cast<size_t>(i)];
    // The outcome, good or bad, goes into the slot and the callback reports success, so an error
    // in one file does not keep the others from being parsed.
    out[static_cast<size_t>(i)].emplace(ParseModule(name, text, opts));
    return {};
  });
  std::map<std::string, Module> mods;
  AstErrors all;
  // Merged in the order of the map, so modules and errors come out the same whichever thread
  // finished first.
  for (size_t i = 0; i < in.size(); i++) {
    auto& r = *out[i];
    if (!r.ok()) {
      const auto* ae = tarqo::As<AstErrors>(r.error());
      // An error that is not a list of parse errors cannot be merged and is returned by itself.
      if (!ae) return r.error();
      all.errors.insert(all.errors.end(), ae->errors.begin(), ae->errors.end());
      continue;
    }
    // Once one file has failed the modules are not going to be returned, so collecting stops while
    // errors go on. The names arrive sorted, so the hint at the end is right each time.
    if (all.errors.empty()) mods.emplace_hint(mods.end(), in[i]->first, std::move(*r));
  }
  if (!all.errors.empty()) return all.ToError();
  return mods;
}

tarqo::Result<Body> ParseBody(std::string_view text, const ParserOptions& opts) {
  return Guarded([&] { return ParseBodyText(text, opts); });
}

tarqo::Result<Expr> ParseExpr(std::string_view text, const ParserOptions& opts) {
  // The macro returns the error to the caller if the parse failed and otherwise declares b.
  TARQO_ASSIGN_OR_RETURN(Body b, ParseBody(text, opts));
  if (b.size() != 1) return tarqo::Error::New("expected exactly one expression");
  return std::move(b[0]);
}

tarqo::Result<Term> ParseTerm(std::string_view text, const ParserOptions& opts) {
  TARQO_ASSIGN_OR_RETURN(Body b, ParseBody(text, opts));
  if (b.size() != 1) return tarqo::Error::New("expected exactly one term");
  const Expr& e = b[0];
  // A negated term, or one with `with` parts, is an expression and more than a term.
  if (e.type == Expr::Type::Term && !e.negated && e.with.empty()) return e.terms[0];
  // Undoes the spreading that ParseExprInner does: `1 + 2` comes back as the call plus(1, 2).
  // Assignment and unification are statements and are refused.
  if (e.type == Expr::Type::Call && !e.negated && e.with.empty() && e.OperatorName() != "eq" &&
      e.OperatorName() != "assign")
    return Term(Value::Call(e.terms), e.loc);
  return tarqo::Error::New("expected term");
}

tarqo::Result<Term> ParseRef(std::string_view text, const ParserOptions& opts) {
  TARQO_ASSIGN_OR_RETURN(Term t, ParseTerm(text, opts));
  // A lone name is accepted as a ref of one part.
  if (t.kind() == Kind::Var) return Term(Value::Ref({t}), t.loc);
  if (t.kind() != Kind::Ref) return tarqo::Error::New("expected ref");
  return t;
}

tarqo::Result<Rule> ParseRule(std::string_view text, const ParserOptions& opts) {
  // The rule is parsed behind a package line, so locations in the result and in errors count that
  // line: the first line of `text` is row 2.
  std::string src = "package __rule__\n" + std::string(text);
  FileRef file(NewFile("", src));
  Parser p(file.f, opts);
  ParsedStatements st = p.ParseStatements();
  std::vector<AstError> errs = std::move(p.Errors());
  if (!errs.empty()) return ErrorsOf(std::move(errs));
  std::vector<Rule> rules = std::move(st.rules);
  // Forms such as `f(x)` or `(k) := 2` arrive as expressions and are converted as in a module.
  for (auto& b : st.bodies) {
    auto r = RuleFromBody(b, p.V1Rules(), &errs, opts.builtinNames);
    if (r) rules.push_back(std::move(*r));
  }
  if (!errs.empty()) return ErrorsOf(std::move(errs));
  // `p { a } { b }` counts as two rules and is refused, as is an empty text.
  if (rules.size() != 1) return tarqo::Error::New("expected exactly one rule");
  return std::move(rules[0]);
}

namespace {
// A module of v1 syntax, or of v0 with `import rego.v1`: held to v1's rules.
bool HeldToV1(const Module& m) {
  return m.version == RegoVersion::V1 || std::any_of(m.imports.begin(), m.imports.end(), IsRegoV1Import);
}
}  // namespace

// Finds imports that would bind the same name. `import data.a.x` and `import input.x` both bind x,
// so the second is reported and the message shows the first. Modules held to v0 rules get an empty
// list.
std::vector<AstError> ImportShadowing(const Module& m) {
  std::vector<AstError> out;
  if (!HeldToV1(m)) return out;
  std::map<std::string, const Import*> seen;
  for (const auto& imp : m.imports) {
    std::string key = imp.path.String();
    if (imp.path.value.Is(Kind::Ref)) {
      auto es = imp.path.value.Elems();
      std::string_view head = es[0].value.Is(Kind::Var) ? std::string_view(es[0].value.Str()) : std::string_view();
      if (head == "data" || head == "input") {
        // Imports from data or input bind their alias or, without one, the last part of the path.
        // Other imports bind no name, so their full path is the key and only an exact repeat
        // clashes.
        key = imp.alias;
        if (key.empty()) key = es.back().value.Is(Kind::String) ? es.back().value.Str() : es.back().value.String();
      }
    }
    // emplace keeps the entry already there, so a third clash also names the first import.
    auto [it, fresh] = seen.emplace(key, &imp);
    if (!fresh) out.push_back(NewAstError(kCompileErr, imp.loc, "import must not shadow " + it->second->String()));
  }
  return out;
}

// Looks at the first part of the rule's ref, so `input := 1` and `data.x := 1` are both refused.
// Like ImportShadowing it applies only to modules held to v1.
std::vector<AstError> RootShadowing(const Module& m) {
  std::vector<AstError> out;
  if (!HeldToV1(m)) return out;
  for (const auto& r : m.rules) {
    if (r.head.ref.empty() || !r.head.ref[0].value.Is(Kind::Var)) continue;
    const std::string& name = r.head.ref[0].value.Str();
    if (name == "input" || name == "data")
      out.push_back(NewAstError(kCompileErr, r.loc, "rules must not shadow " + name + " (use a different rule name)"));
  }
  return out;
}

void SetBuiltinNameCheck(bool (*isBuiltin)(std::string_view name)) {
  // Pairs with the acquire load in RuleFromBody: what the caller prepared before this call is
  // visible to a parse that sees the pointer.
  builtinNameCheck.store(isBuiltin, std::memory_order_release);
}

// The names InfixName can return; an operator added there belongs here too. `eq` and `assign` are
// absent, as RuleFromBody handles them before it asks.
bool InfixNameKnown(std::string_view op) {
  static const char* const names[] = {"equal", "neq", "lt",  "lte", "gt",  "gte", "plus",
                                      "minus", "mul", "div", "rem", "and", "or"};
  for (const char* n : names)
    if (op == n) return true;
  return false;
}

Head VarHead(std::string name) {
  Head h;
  // Copied here and moved below, in that order, since both fields hold the name.
  h.name = name;
  h.ref = {Term(Value::Var(std::move(name)))};
  return h;
}

// A key without a value is what makes the rule a set; NewRule leaves such a head as it is.
Head PartialSetHead(std::string name, Term key) {
  Head h = VarHead(std::move(name));
  h.key = std::move(key);
  return h;
}

Head CompleteHead(std::string name, Term value, bool assign) {
  Head h = VarHead(std::move(name));
  h.value = std::move(value);
  h.assign = assign;
  return h;
}

Rule NewRule(Head head, Body body) {
  Rule r;
  r.head = std::move(head);
  // Follows the parser: a head with neither value nor key means true, marked as implied.
  if (!r.head.value && !r.head.key) {
    r.head.value = Term(Value::Bool(true));
    r.head.impliedValue = true;
  }
  r.body = std::move(body);
  for (size_t i = 0; i < r.body.size(); i++) r.body[i].index = static_cast<int>(i);
  return r;
}

}  // namespace rego
