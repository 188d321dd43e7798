// Lexer and parser for GraphQL queries and schemas. The parser stops at the
// first error, with the reference library's wording ("Expected Name, found
// <EOF>", "Unexpected Name \"x\""); a character the lexer cannot read becomes
// an <Invalid> token at that character.
#include <climits>
#include <cstring>

#include "graphql/ast.h"
#include "rego/value/stack.h"
#include "utils/sprintf.h"

namespace graphql {

namespace {

// Keywords such as query, type and on have no kind of their own: they arrive as Name, and the
// parser compares the token's value. TokName must have a case for each kind added here, since its
// texts go into error messages.
enum class Tok {
  Invalid, EOF_, Bang, Dollar, Amp, ParenL, ParenR, Spread, Colon, Equals, At, BracketL, BracketR, BraceL, Pipe,
  BraceR, Name, Int, Float, String, BlockString
};

const char* TokName(Tok t) {
  switch (t) {
    case Tok::Invalid: return "<Invalid>";
    case Tok::EOF_: return "<EOF>";
    case Tok::Bang: return "!";
    case Tok::Dollar: return "$";
    case Tok::Amp: return "&";
    case Tok::ParenL: return "(";
    case Tok::ParenR: return ")";
    case Tok::Spread: return "...";
    case Tok::Colon: return ":";
    case Tok::Equals: return "=";
    case Tok::At: return "@";
    case Tok::BracketL: return "[";
    case Tok::BracketR: return "]";
    case Tok::BraceL: return "{";
    case Tok::Pipe: return "|";
    case Tok::BraceR: return "}";
    case Tok::Name: return "Name";
    case Tok::Int: return "Int";
    case Tok::Float: return "Float";
    case Tok::String: return "String";
    case Tok::BlockString: return "BlockString";
  }
  return "?";
}

using tarqo::Quote;

// A token owns a copy of its text. For String and BlockString the value is the decoded content,
// for Name, Int and Float the source text; punctuation, EOF_ and Invalid leave it empty.
struct Token {
  Tok kind = Tok::EOF_;
  std::string value;
  Position pos;
  // Gives the form used in "Unexpected ..." messages: a Name with value x becomes Name "x", while
  // a token with an empty value, an empty string literal included, shows its kind alone.
  std::string String() const {
    if (!value.empty()) return std::string(TokName(kind)) + " " + Quote(value);
    return TokName(kind);
  }
};

// Appends one code point as one to four UTF-8 bytes. For example 0xe9 takes the two-byte branch:
// 0xc0 | 3 gives 0xc3 and 0x80 | 0x29 gives 0xa9.
void AppendUTF8(std::string* out, uint32_t cp) {
  // Surrogates have no valid UTF-8 encoding, so each one is replaced by U+FFFD before the length
  // is chosen.
  if (cp >= 0xd800 && cp <= 0xdfff) cp = 0xfffd;
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xc0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xe0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    *out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    *out += static_cast<char>(0xf0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    *out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Returns the index of the first character that is neither space nor tab. An empty or all-blank
// line yields SIZE_MAX, which BlockStringValue relies on both to leave such lines out of the
// indent and to trim them.
size_t LeadingWhitespace(const std::string& s) {
  for (size_t i = 0; i < s.size(); i++)
    if (s[i] != ' ' && s[i] != '\t') return i;
  return SIZE_MAX;
}

// Strips the shared indentation and the blank lines at both ends of a block string. The lines "",
// "    a", "      b", "  " have a common indent of 4, become "", "a", "  b", "" and are returned
// as "a\n  b".
std::string BlockStringValue(const std::string& raw) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = raw.find('\n', start);
    lines.push_back(raw.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  size_t common = SIZE_MAX;
  // The first line follows the opening quotes directly, so its indentation says nothing about the
  // block; it is neither measured here nor cut below.
  for (size_t i = 1; i < lines.size(); i++) {
    size_t indent = LeadingWhitespace(lines[i]);
    // For a blank line the indent is SIZE_MAX, which is not below the line's size, so blank lines
    // cannot lower the common indent.
    if (indent < lines[i].size() && indent < common) {
      common = indent;
      if (common == 0) break;
    }
  }
  // A blank line may be shorter than the common indent, and substr throws when its start lies past
  // the end, hence the size test first. If no line set an indent, nothing is cut.
  if (common != SIZE_MAX)
    for (size_t i = 1; i < lines.size(); i++) lines[i] = lines[i].size() < common ? "" : lines[i].substr(common);
  // The lines kept are the half-open range from b to e. With blank lines only, b reaches e and the
  // result is empty.
  size_t b = 0, e = lines.size();
  while (b < e && LeadingWhitespace(lines[b]) == SIZE_MAX) b++;
  while (b < e && LeadingWhitespace(lines[e - 1]) == SIZE_MAX) e--;
  std::string out;
  for (size_t i = b; i < e; i++) out += (i > b ? "\n" : "") + lines[i];
  return out;
}

// Turns the source into tokens on demand, one per call to Next, while tracking line and column. It
// reports trouble only through an Invalid token; making an error of it is left to the parser.
class Lexer {
 public:
  explicit Lexer(std::string_view src) : s_(src) {
    // A leading byte order mark is three bytes but one character, so the byte index moves by 3
    // while the column and the character count move by one. The first real character is then at
    // column 2.
    if (s_.substr(0, 3) == "\xef\xbb\xbf") {
      i_ = 3;
      col_ = 2;
      rune_ = 1;
    }
  }

  // Skips ignored characters and comments, then picks the token from its first character. At the
  // end of the source it returns EOF_ however often it is called.
  Token Next() {
    for (;;) {
      SkipIgnored();
      // A comment runs up to its line break, which is left in place for SkipIgnored on the next
      // round so that the line count is updated there. The loop repeats because several comments
      // may follow one another.
      if (i_ < s_.size() && s_[i_] == '#') {
        while (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != '\r') Advance();
        continue;
      }
      break;
    }
    Token t;
    // Taken after skipping, so it marks the token's first character. Strings and block strings set
    // a different position of their own.
    t.pos = {line_, col_};
    if (i_ >= s_.size()) {
      t.kind = Tok::EOF_;
      return t;
    }
    char c = s_[i_];
    auto punct = [&](Tok k) {
      Advance();
      t.kind = k;
      return t;
    };
    switch (c) {
      case '!': return punct(Tok::Bang);
      case '$': return punct(Tok::Dollar);
      case '&': return punct(Tok::Amp);
      case '(': return punct(Tok::ParenL);
      case ')': return punct(Tok::ParenR);
      case ':': return punct(Tok::Colon);
      case '=': return punct(Tok::Equals);
      case '@': return punct(Tok::At);
      case '[': return punct(Tok::BracketL);
      case ']': return punct(Tok::BracketR);
      case '{': return punct(Tok::BraceL);
      case '|': return punct(Tok::Pipe);
      case '}': return punct(Tok::BraceR);
      case '.':
        // Near the end of the source substr returns fewer than three characters, so the comparison
        // fails without reading past the end. One or two dots are Invalid at the first dot.
        if (s_.substr(i_, 3) == "...") {
          Advance(), Advance(), Advance();
          t.kind = Tok::Spread;
          return t;
        }
        return InvalidHere();
      case '"':
        // The triple quote has to be tested first; otherwise ReadString would take its first two
        // quotes as an empty string and the third as the start of another.
        if (s_.substr(i_, 3) == "\"\"\"") return ReadBlockString();
        return ReadString();
      default: break;
    }
    if (c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      size_t b = i_;
      while (i_ < s_.size() && (s_[i_] == '_' || std::isalnum(static_cast<unsigned char>(s_[i_])))) Advance();
      t.kind = Tok::Name;
      t.value = std::string(s_.substr(b, i_ - b));
      return t;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return ReadNumber();
    return InvalidHere();
  }

 private:
  // Moves past one character and is the place where line breaks are counted. It reads s_[i_]
  // unchecked, so callers must make sure that i_ is inside the source.
  void Advance() {
    unsigned char c = static_cast<unsigned char>(s_[i_]);
    // A carriage return directly before a newline counts as an ordinary character and the newline
    // ends the line, so the pair makes one line break. A carriage return alone ends the line
    // itself.
    if (c == '\n' || (c == '\r' && !(i_ + 1 < s_.size() && s_[i_ + 1] == '\n'))) {
      i_++;
      rune_++;
      line_++;
      col_ = 1;
      lineStartRune_ = rune_;
      return;
    }
    // Columns count characters, not bytes.
    size_t n = 1;
    // The lead byte gives the length of the UTF-8 sequence: 0xc3 means two bytes, one column. A
    // stray continuation byte counts as one character of one byte.
    if (c >= 0xf0) n = 4;
    else if (c >= 0xe0) n = 3;
    else if (c >= 0xc0) n = 2;
    // The clamp keeps i_ within the source when a multi-byte sequence is cut off at the end.
    i_ += std::min(n, s_.size() - i_);
    col_++;
    rune_++;
  }

  // Commas are skipped just like blanks, so they separate nothing as far as the parser can tell. A
  // byte order mark is accepted between tokens too, not just at the start.
  void SkipIgnored() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == ',' || c == '\n' || c == '\r') {
        Advance();
      } else if (s_.substr(i_, 3) == "\xef\xbb\xbf") {
        i_ += 3;
        col_++;
        rune_++;
      } else {
        break;
      }
    }
  }

  // Marks the current position, which inside a number or string is the character where reading
  // stopped and not the start of the token. It consumes nothing.
  Token InvalidHere() {
    Token t;
    t.kind = Tok::Invalid;
    t.pos = {line_, col_};
    return t;
  }

  static bool Digit(char c) { return c >= '0' && c <= '9'; }

  // Checks the form of a number and keeps its source text; nothing is converted, so the length and
  // range of the digits are not limited here. A fraction or an exponent makes it a Float.
  Token ReadNumber() {
    Token t;
    t.pos = {line_, col_};
    size_t b = i_;
    bool isFloat = false;
    if (s_[i_] == '-') Advance();
    if (i_ < s_.size() && s_[i_] == '0') {
      Advance();
      // A leading zero must stand alone: 01 is Invalid at the 1, in column 2 if the number starts
      // the line. 0, -0 and 0.5 are accepted.
      if (i_ < s_.size() && Digit(s_[i_])) return InvalidHere();
    } else {
      if (i_ >= s_.size() || !Digit(s_[i_])) return InvalidHere();
      while (i_ < s_.size() && Digit(s_[i_])) Advance();
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      isFloat = true;
      Advance();
      // At least one digit must follow the point, so "1." is Invalid at the character after the
      // point. The exponent below has the same rule after its optional sign.
      if (i_ >= s_.size() || !Digit(s_[i_])) return InvalidHere();
      while (i_ < s_.size() && Digit(s_[i_])) Advance();
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      isFloat = true;
      Advance();
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) Advance();
      if (i_ >= s_.size() || !Digit(s_[i_])) return InvalidHere();
      while (i_ < s_.size() && Digit(s_[i_])) Advance();
    }
    t.kind = isFloat ? Tok::Float : Tok::Int;
    t.value = std::string(s_.substr(b, i_ - b));
    return t;
  }

  // Returns the value of one hexadecimal digit, or -1 for any other character.
  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Decodes a single-line string up to its closing quote. A raw line break, the end of the source
  // or a bad escape gives an Invalid token where reading stopped.
  Token ReadString() {
    Token t;
    Advance();  // opening quote
    // Read after the opening quote has been passed, so a string that starts in column 1 is
    // reported at column 2.
    t.pos = {line_, col_};
    std::string v;
    for (;;) {
      if (i_ >= s_.size()) return InvalidHere();
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        Advance();
        break;
      }
      if (c == '\n' || c == '\r') return InvalidHere();
      // Tab is the one control character below 0x20 allowed unescaped.
      if (c < 0x20 && c != '\t') return InvalidHere();
      if (c == '\\') {
        Advance();
        if (i_ >= s_.size()) return InvalidHere();
        char e = s_[i_];
        switch (e) {
          case '"': v += '"'; break;
          case '\\': v += '\\'; break;
          case '/': v += '/'; break;
          case 'b': v += '\b'; break;
          case 'f': v += '\f'; break;
          case 'n': v += '\n'; break;
          case 'r': v += '\r'; break;
          case 't': v += '\t'; break;
          case 'u': {
            // i_ is at the u here, and the four digits sit at i_ + 1 to i_ + 4, so the last of
            // these must still be inside the source.
            if (i_ + 4 >= s_.size()) return InvalidHere();
            uint32_t cp = 0;
            for (int k = 1; k <= 4; k++) {
              int h = Hex(s_[i_ + static_cast<size_t>(k)]);
              if (h < 0) return InvalidHere();
              // Each digit shifts the earlier ones up by four bits: 0, 0, e, 9 gives 0, 0, 0xe,
              // 0xe9.
              cp = (cp << 4) | static_cast<uint32_t>(h);
            }
            AppendUTF8(&v, cp);
            // These four steps pass the u and the first three digits. The Advance shared by all
            // escapes after the switch passes the fourth, so adding a fifth here would swallow a
            // character of the content.
            Advance(), Advance(), Advance(), Advance();
            break;
          }
          default: return InvalidHere();
        }
        Advance();
        continue;
      }
      // Advance may step over several bytes, so the whole range is copied and multi-byte
      // characters stay intact.
      size_t before = i_;
      Advance();
      v.append(s_.substr(before, i_ - before));
    }
    t.kind = Tok::String;
    t.value = v;
    return t;
  }

  // Collects the raw content up to the closing triple quote, then passes it to BlockStringValue.
  // Line breaks are allowed, and the backslash is ordinary text except before a triple quote.
  Token ReadBlockString() {
    Token t;
    Advance(), Advance(), Advance();
    // The column reported at the end is computed from this count and the start of the last line.
    // For a one-line block string beginning in column 1 it is 3 - 0 + 1 = 4. If the string spans
    // lines, that line starts after the content does, so the column can be zero or negative.
    int contentStart = rune_;
    std::string raw;
    for (;;) {
      if (i_ >= s_.size()) return InvalidHere();
      if (s_.substr(i_, 3) == "\"\"\"") {
        Advance(), Advance(), Advance();
        break;
      }
      // An escaped triple quote adds three quotes to the content and does not end the string; four
      // characters are consumed for it.
      if (s_.substr(i_, 4) == "\\\"\"\"") {
        raw += "\"\"\"";
        for (int k = 0; k < 4; k++) Advance();
        continue;
      }
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return InvalidHere();
      if (c == '\r') {
        raw += '\n';
        Advance();
        continue;
      }
      size_t before = i_;
      Advance();
      raw.append(s_.substr(before, i_ - before));
    }
    t.kind = Tok::BlockString;
    t.value = BlockStringValue(raw);
    // The reference reports the content's start against the line where the
    // string ends.
    t.pos = {line_, contentStart - lineStartRune_ + 1};
    return t;
  }

  // A view, not a copy: the source text must outlive the lexer.
  std::string_view s_;
  size_t i_ = 0;
  // Both start at 1. col_ stays equal to rune_ - lineStartRune_ + 1, so any code that moves i_
  // must update col_ and rune_ together.
  int line_ = 1, col_ = 1;
  // Characters read, and where the current line began, for block string positions.
  int rune_ = 0, lineStartRune_ = 0;
};

// Recursive descent parser with one token of lookahead. Its methods do not return a status: after
// a failure they go on and unwind with partial results, so only err tells whether a result can be
// used.
class Parser {
 public:
  explicit Parser(std::string_view src) : lex_(src) {}

  // Once set, it stops all reading from the lexer, and the first error is the one kept. Every loop
  // over tokens must end when it is set.
  std::optional<Error> err;

  // --- token helpers ---
  const Token& Peek() {
    // After an error this yields the last consumed token, not the one that failed. A loop that
    // tests only the kind could therefore see the same token for good. The reference returned here
    // refers to a member that later reads overwrite, so copy the token if it is needed after
    // consuming.
    if (err) return prev_;
    if (!peeked_) {
      peek_ = lex_.Next();
      peeked_ = true;
    }
    return peek_;
  }
  Position PeekPos() { return Peek().pos; }
  // Consumes a token, taking the one already peeked if there is one, and records it in prev_.
  // After an error it repeats prev_ and consumes nothing.
  Token Next() {
    if (err) return prev_;
    if (peeked_) {
      peeked_ = false;
      prev_ = peek_;
      return prev_;
    }
    prev_ = lex_.Next();
    return prev_;
  }
  void Fail(const Token& t, std::string msg) {
    // Methods keep running after a failure and may fail again, so later messages are dropped in
    // favour of the first.
    if (err) return;
    err = Error{std::move(msg), t.pos};
  }
  // Consumes the token if it has the wanted kind; otherwise it records the error, leaves the token
  // in place and returns it. The returned value is thus meaningful only while err is empty.
  Token Expect(Tok k) {
    Token t = Peek();
    if (t.kind == k) return Next();
    Fail(t, std::string("Expected ") + TokName(k) + ", found " + TokName(t.kind));
    return t;
  }
  Token ExpectKeyword(const std::string& kw) {
    Token t = Peek();
    if (t.kind == Tok::Name && t.value == kw) return Next();
    Fail(t, "Expected " + Quote(kw) + ", found " + t.String());
    return t;
  }
  bool Skip(Tok k) {
    // Without this test Peek would return prev_, and if that had kind k, Skip would report success
    // again and again after an error.
    if (err) return false;
    if (Peek().kind != k) return false;
    Next();
    return true;
  }
  void Unexpected() { UnexpectedToken(Peek()); }
  void UnexpectedToken(const Token& t) { Fail(t, "Unexpected " + t.String()); }

  // Parses an optional bracketed list and accepts an empty one. cb must consume a token or fail on
  // each call, otherwise the loop does not end; a missing closing token shows up as cb failing on
  // <EOF>.
  template <class F>
  void Many(Tok start, Tok end, F cb) {
    if (!Skip(start)) return;
    while (Peek().kind != end && !err) cb();
    Next();
  }
  // Like Many, but once the opening token is there at least one item is required. If the opening
  // token is absent, it returns without an error, so callers that need the list must check for it
  // first.
  template <class F>
  void Some(Tok start, Tok end, F cb) {
    if (!Skip(start)) return;
    bool called = false;
    while (Peek().kind != end && !err) {
      called = true;
      cb();
    }
    if (!called) {
      Fail(Peek(), std::string("expected at least one definition, found ") + TokName(Peek().kind));
      return;
    }
    Next();
  }

  // --- shared ---
  std::string ParseName() { return Expect(Tok::Name).value; }

  std::string ParseVariable() {
    Expect(Tok::Dollar);
    return ParseName();
  }

  // Parses a name or a bracketed type, each with an optional "!". For [Int!]! the inner call marks
  // Int as non-null and the outer call marks the list, since each call handles the "!" that
  // follows its own part.
  TypePtr ParseTypeReference() {
    // Nesting depth is set by the source text. The test comes before any token is consumed, so the
    // repeated call on the other stack starts from the same state.
    if (rego::StackLow()) return rego::OnNewStack([&] { return ParseTypeReference(); });
    auto t = std::make_shared<Type>();
    if (Skip(Tok::BracketL)) {
      // The opening bracket is already consumed, so a list type is positioned at its element:
      // column 2 for [Int] at column 1.
      t->pos = PeekPos();
      t->elem = ParseTypeReference();
      Expect(Tok::BracketR);
    } else {
      t->pos = PeekPos();
      t->namedType = ParseName();
    }
    if (Skip(Tok::Bang)) t->nonNull = true;
    return t;
  }

  // Parses any literal, recursing for lists and objects. With isConst a variable is refused at any
  // depth, because the flag is passed down. A refused token gives nullptr together with err, so a
  // list or object may hold null children after a failure.
  ValuePtr ParseValueLiteral(bool isConst) {
    if (rego::StackLow()) return rego::OnNewStack([&] { return ParseValueLiteral(isConst); });
    // A copy, because its value and position are used after Next has moved on.
    Token t = Peek();
    ValueKind kind;
    switch (t.kind) {
      case Tok::BracketL: {
        auto v = std::make_shared<Value>();
        v->kind = ValueKind::List;
        v->pos = PeekPos();
        Many(Tok::BracketL, Tok::BracketR, [&] {
          ChildValue c;
          c.value = ParseValueLiteral(isConst);
          v->children.push_back(std::move(c));
        });
        return v;
      }
      case Tok::BraceL: {
        auto v = std::make_shared<Value>();
        v->kind = ValueKind::Object;
        v->pos = PeekPos();
        Many(Tok::BraceL, Tok::BraceR, [&] {
          ChildValue c;
          c.pos = PeekPos();
          c.name = ParseName();
          Expect(Tok::Colon);
          c.value = ParseValueLiteral(isConst);
          v->children.push_back(std::move(c));
        });
        return v;
      }
      case Tok::Dollar: {
        if (isConst) {
          Unexpected();
          return nullptr;
        }
        auto v = std::make_shared<Value>();
        v->kind = ValueKind::Variable;
        // The position is that of the dollar sign, while raw holds the name without it.
        v->pos = t.pos;
        v->raw = ParseVariable();
        return v;
      }
      case Tok::Int: kind = ValueKind::Int; break;
      case Tok::Float: kind = ValueKind::Float; break;
      case Tok::String: kind = ValueKind::String; break;
      case Tok::BlockString: kind = ValueKind::Block; break;
      case Tok::Name:
        // The lexer has no kinds for these words; any other name used as a value is taken as an
        // enum value.
        if (t.value == "true" || t.value == "false") kind = ValueKind::Boolean;
        else if (t.value == "null") kind = ValueKind::Null;
        else kind = ValueKind::Enum;
        break;
      default:
        Unexpected();
        return nullptr;
    }
    Next();
    auto v = std::make_shared<Value>();
    v->kind = kind;
    v->raw = t.value;
    v->pos = t.pos;
    return v;
  }

  std::vector<Argument> ParseArguments(bool isConst) {
    std::vector<Argument> args;
    Many(Tok::ParenL, Tok::ParenR, [&] {
      Argument a;
      a.pos = PeekPos();
      a.name = ParseName();
      Expect(Tok::Colon);
      a.value = ParseValueLiteral(isConst);
      args.push_back(std::move(a));
    });
    return args;
  }

  std::vector<Directive> ParseDirectives(bool isConst) {
    std::vector<Directive> ds;
    while (Peek().kind == Tok::At) {
      // Needed for termination: in "@ 1" the name fails right after the "@" was consumed, so Peek
      // keeps returning that "@" from prev_.
      if (err) break;
      Expect(Tok::At);
      Directive d;
      d.pos = PeekPos();
      d.name = ParseName();
      d.arguments = ParseArguments(isConst);
      ds.push_back(std::move(d));
    }
    return ds;
  }

  // --- queries ---
  QueryDocument ParseQueryDocument() {
    QueryDocument doc;
    while (Peek().kind != Tok::EOF_) {
      if (err) return doc;
      const Token& t = Peek();
      if (t.kind == Tok::Name) {
        if (t.value == "query" || t.value == "mutation" || t.value == "subscription") {
          doc.operations.push_back(ParseOperationDefinition());
        } else if (t.value == "fragment") {
          doc.fragments.push_back(ParseFragmentDefinition());
        } else {
          Unexpected();
        }
      } else if (t.kind == Tok::BraceL) {
        doc.operations.push_back(ParseOperationDefinition());
      } else {
        Unexpected();
      }
    }
    return doc;
  }

  std::string ParseOperationType() {
    Token t = Next();
    if (t.value == "query" || t.value == "mutation" || t.value == "subscription") return t.value;
    // The token is already consumed, so it is passed on explicitly; Unexpected would name the one
    // after it.
    UnexpectedToken(t);
    return "";
  }

  std::shared_ptr<OperationDefinition> ParseOperationDefinition() {
    auto od = std::make_shared<OperationDefinition>();
    // A bare selection set is shorthand for a query without name, variables or directives.
    if (Peek().kind == Tok::BraceL) {
      od->pos = PeekPos();
      od->operation = "query";
      od->selectionSet = ParseRequiredSelectionSet();
      return od;
    }
    od->pos = PeekPos();
    od->operation = ParseOperationType();
    if (Peek().kind == Tok::Name) od->name = Next().value;
    od->variableDefinitions = ParseVariableDefinitions();
    od->directives = ParseDirectives(false);
    od->selectionSet = ParseRequiredSelectionSet();
    return od;
  }

  std::vector<std::shared_ptr<VariableDefinition>> ParseVariableDefinitions() {
    std::vector<std::shared_ptr<VariableDefinition>> defs;
    Many(Tok::ParenL, Tok::ParenR, [&] {
      auto d = std::make_shared<VariableDefinition>();
      d->pos = PeekPos();
      d->variable = ParseVariable();
      Expect(Tok::Colon);
      d->type = ParseTypeReference();
      // A default value must be constant, so it cannot refer to another variable.
      if (Skip(Tok::Equals)) d->defaultValue = ParseValueLiteral(true);
      d->directives = ParseDirectives(false);
      defs.push_back(std::move(d));
    });
    return defs;
  }

  SelectionSet ParseOptionalSelectionSet() {
    SelectionSet set;
    Some(Tok::BraceL, Tok::BraceR, [&] { set.push_back(ParseSelection()); });
    return set;
  }

  SelectionSet ParseRequiredSelectionSet() {
    // Some would silently accept a missing brace, so it is checked here first and gets its own
    // message.
    if (Peek().kind != Tok::BraceL) {
      Fail(Peek(), std::string("Expected {, found ") + TokName(Peek().kind));
      return {};
    }
    SelectionSet set;
    Some(Tok::BraceL, Tok::BraceR, [&] { set.push_back(ParseSelection()); });
    return set;
  }

  std::shared_ptr<Selection> ParseSelection() {
    // Selection sets nest through this method, inline fragments included, so this one test covers
    // the whole cycle.
    if (rego::StackLow()) return rego::OnNewStack([&] { return ParseSelection(); });
    if (Peek().kind == Tok::Spread) return ParseFragment();
    auto f = std::make_shared<Selection>();
    f->kind = Selection::Kind::Field;
    f->pos = PeekPos();
    // The first name can be an alias or the field itself; only a following colon decides. "me:
    // user" gives alias me and name user, while plain "user" gives user for both.
    f->alias = ParseName();
    if (Skip(Tok::Colon)) f->name = ParseName();
    else f->name = f->alias;
    f->arguments = ParseArguments(false);
    f->directives = ParseDirectives(false);
    if (Peek().kind == Tok::BraceL) f->selectionSet = ParseOptionalSelectionSet();
    return f;
  }

  std::shared_ptr<Selection> ParseFragment() {
    Expect(Tok::Spread);
    auto s = std::make_shared<Selection>();
    const Token& p = Peek();
    // After the dots, a name other than "on" is a fragment spread. Anything else is an inline
    // fragment, whose type condition may be absent, as in "... { id }".
    if (p.kind == Tok::Name && p.value != "on") {
      s->kind = Selection::Kind::FragmentSpread;
      s->pos = PeekPos();
      s->name = ParseFragmentName();
      s->directives = ParseDirectives(false);
      return s;
    }
    s->kind = Selection::Kind::InlineFragment;
    s->pos = PeekPos();
    if (Peek().value == "on") {
      Next();
      s->typeCondition = ParseName();
    }
    s->directives = ParseDirectives(false);
    s->selectionSet = ParseRequiredSelectionSet();
    return s;
  }

  std::string ParseFragmentName() {
    // Keeps "on" from being a fragment name, so "fragment on User" fails with Unexpected Name "on"
    // and does not define a fragment called on.
    if (Peek().value == "on") {
      Unexpected();
      return "";
    }
    return ParseName();
  }

  std::shared_ptr<FragmentDefinition> ParseFragmentDefinition() {
    auto d = std::make_shared<FragmentDefinition>();
    d->pos = PeekPos();
    ExpectKeyword("fragment");
    d->name = ParseFragmentName();
    d->variableDefinition = ParseVariableDefinitions();
    ExpectKeyword("on");
    d->typeCondition = ParseName();
    d->directives = ParseDirectives(false);
    d->selectionSet = ParseRequiredSelectionSet();
    return d;
  }

  // --- schemas ---
  std::string ParseDescription() {
    // A missing description and an empty one both give an empty string.
    Tok k = Peek().kind;
    if (k == Tok::String || k == Tok::BlockString) return Next().value;
    return "";
  }

  SchemaDocument ParseSchemaDocument() {
    SchemaDocument doc;
    while (Peek().kind != Tok::EOF_) {
      if (err) return doc;
      std::string description;
      bool hasDescription = false;
      if (Peek().kind == Tok::BlockString || Peek().kind == Tok::String) {
        description = Next().value;
        hasDescription = true;
      }
      // Also catches a description with nothing after it, which is reported as Unexpected <EOF>.
      if (Peek().kind != Tok::Name) {
        Unexpected();
        break;
      }
      std::string v = Peek().value;
      if (v == "scalar" || v == "type" || v == "interface" || v == "union" || v == "enum" || v == "input") {
        doc.definitions.push_back(ParseTypeSystemDefinition(description));
      } else if (v == "schema") {
        doc.schema.push_back(ParseSchemaDefinition(description));
      } else if (v == "directive") {
        doc.directives.push_back(ParseDirectiveDefinition(description));
      } else if (v == "extend") {
        // A non-empty description before extend is an error. Only a peek has happened since it was
        // read, so prev_ is still the description and the error points at it.
        if (hasDescription && !description.empty()) UnexpectedToken(prev_);
        ParseTypeSystemExtension(&doc);
      } else {
        Unexpected();
        return doc;
      }
    }
    return doc;
  }

  // Expects the caller to have checked the keyword without consuming it: the last branch treats
  // whatever is left as input. The position is that of the type's name, not of the keyword.
  DefinitionPtr ParseTypeSystemDefinition(const std::string& description) {
    std::string v = Peek().value;
    auto d = std::make_shared<Definition>();
    ExpectKeyword(v);
    d->pos = PeekPos();
    d->description = description;
    d->name = ParseName();
    if (v == "scalar") {
      d->kind = "SCALAR";
      d->directives = ParseDirectives(true);
    } else if (v == "type" || v == "interface") {
      d->kind = v == "type" ? "OBJECT" : "INTERFACE";
      d->interfaces = ParseImplementsInterfaces();
      d->directives = ParseDirectives(true);
      d->fields = ParseFieldsDefinition();
    } else if (v == "union") {
      d->kind = "UNION";
      d->directives = ParseDirectives(true);
      d->types = ParseUnionMemberTypes();
    } else if (v == "enum") {
      d->kind = "ENUM";
      d->directives = ParseDirectives(true);
      d->enumValues = ParseEnumValuesDefinition();
    } else {
      d->kind = "INPUT_OBJECT";
      d->directives = ParseDirectives(true);
      d->fields = ParseInputFieldsDefinition();
    }
    return d;
  }

  SchemaDefinition ParseSchemaDefinition(const std::string& description) {
    ExpectKeyword("schema");
    SchemaDefinition def;
    def.description = description;
    def.pos = PeekPos();
    def.directives = ParseDirectives(true);
    Some(Tok::BraceL, Tok::BraceR, [&] { def.operationTypes.push_back(ParseOperationTypeDefinition()); });
    return def;
  }

  OperationTypeDefinition ParseOperationTypeDefinition() {
    OperationTypeDefinition op;
    op.pos = PeekPos();
    op.operation = ParseOperationType();
    Expect(Tok::Colon);
    op.type = ParseName();
    return op;
  }

  std::vector<std::string> ParseImplementsInterfaces() {
    std::vector<std::string> types;
    if (Peek().value == "implements") {
      Next();
      // A leading "&" is optional, so "implements & A & B" and "implements A & B" give the same
      // list. A trailing one fails, since a name must follow.
      Skip(Tok::Amp);
      types.push_back(ParseName());
      while (Skip(Tok::Amp) && !err) types.push_back(ParseName());
    }
    return types;
  }

  std::vector<std::shared_ptr<FieldDefinition>> ParseFieldsDefinition() {
    std::vector<std::shared_ptr<FieldDefinition>> defs;
    Some(Tok::BraceL, Tok::BraceR, [&] {
      auto f = std::make_shared<FieldDefinition>();
      // Taken before the description is read, so a field with a description is positioned at that
      // description.
      f->pos = PeekPos();
      f->description = ParseDescription();
      f->name = ParseName();
      f->arguments = ParseArgumentDefs();
      Expect(Tok::Colon);
      f->type = ParseTypeReference();
      f->directives = ParseDirectives(true);
      defs.push_back(std::move(f));
    });
    return defs;
  }

  // Unlike ParseArguments, which goes through Many, this uses Some, so an empty pair of
  // parentheses is an error in a definition.
  std::vector<ArgumentDefinition> ParseArgumentDefs() {
    std::vector<ArgumentDefinition> args;
    Some(Tok::ParenL, Tok::ParenR, [&] {
      ArgumentDefinition a;
      a.pos = PeekPos();
      a.description = ParseDescription();
      a.name = ParseName();
      Expect(Tok::Colon);
      a.type = ParseTypeReference();
      if (Skip(Tok::Equals)) a.defaultValue = ParseValueLiteral(true);
      a.directives = ParseDirectives(true);
      args.push_back(std::move(a));
    });
    return args;
  }

  // Input fields differ from those of ParseFieldsDefinition: they take no arguments but may have a
  // constant default value.
  std::vector<std::shared_ptr<FieldDefinition>> ParseInputFieldsDefinition() {
    std::vector<std::shared_ptr<FieldDefinition>> defs;
    Some(Tok::BraceL, Tok::BraceR, [&] {
      auto f = std::make_shared<FieldDefinition>();
      f->pos = PeekPos();
      f->description = ParseDescription();
      f->name = ParseName();
      Expect(Tok::Colon);
      f->type = ParseTypeReference();
      if (Skip(Tok::Equals)) f->defaultValue = ParseValueLiteral(true);
      f->directives = ParseDirectives(true);
      defs.push_back(std::move(f));
    });
    return defs;
  }

  std::vector<std::string> ParseUnionMemberTypes() {
    std::vector<std::string> types;
    // Without "=" the union has no members here; with it at least one name is required, after an
    // optional leading "|".
    if (Skip(Tok::Equals)) {
      Skip(Tok::Pipe);
      types.push_back(ParseName());
      while (Skip(Tok::Pipe) && !err) types.push_back(ParseName());
    }
    return types;
  }

  std::vector<EnumValueDefinition> ParseEnumValuesDefinition() {
    std::vector<EnumValueDefinition> values;
    Some(Tok::BraceL, Tok::BraceR, [&] {
      EnumValueDefinition e;
      e.pos = PeekPos();
      e.description = ParseDescription();
      e.name = ParseName();
      e.directives = ParseDirectives(true);
      values.push_back(std::move(e));
    });
    return values;
  }

  void ParseTypeSystemExtension(SchemaDocument* doc) {
    ExpectKeyword("extend");
    std::string v = Peek().value;
    if (v == "schema") {
      ExpectKeyword("schema");
      SchemaDefinition def;
      def.pos = PeekPos();
      def.directives = ParseDirectives(true);
      Some(Tok::BraceL, Tok::BraceR, [&] { def.operationTypes.push_back(ParseOperationTypeDefinition()); });
      // An extension has to add something. With neither directives nor operation types, the error
      // falls on the token after the keyword.
      if (def.directives.empty() && def.operationTypes.empty()) Unexpected();
      doc->schemaExtension.push_back(std::move(def));
      return;
    }
    if (!(v == "scalar" || v == "type" || v == "interface" || v == "union" || v == "enum" || v == "input")) {
      Unexpected();
      return;
    }
    auto d = std::make_shared<Definition>();
    ExpectKeyword(v);
    d->pos = PeekPos();
    d->name = ParseName();
    // Each branch sets this from the parts it parsed. A bare "extend type A" at the end of the
    // source therefore fails with Unexpected <EOF>.
    bool empty = true;
    if (v == "scalar") {
      d->kind = "SCALAR";
      d->directives = ParseDirectives(true);
      empty = d->directives.empty();
    } else if (v == "type" || v == "interface") {
      d->kind = v == "type" ? "OBJECT" : "INTERFACE";
      if (v == "type") d->interfaces = ParseImplementsInterfaces();
      d->directives = ParseDirectives(true);
      d->fields = ParseFieldsDefinition();
      empty = d->interfaces.empty() && d->directives.empty() && d->fields.empty();
    } else if (v == "union") {
      d->kind = "UNION";
      d->directives = ParseDirectives(true);
      d->types = ParseUnionMemberTypes();
      empty = d->directives.empty() && d->types.empty();
    } else if (v == "enum") {
      d->kind = "ENUM";
      d->directives = ParseDirectives(true);
      d->enumValues = ParseEnumValuesDefinition();
      empty = d->directives.empty() && d->enumValues.empty();
    } else {
      d->kind = "INPUT_OBJECT";
      d->directives = ParseDirectives(true);
      d->fields = ParseInputFieldsDefinition();
      empty = d->directives.empty() && d->fields.empty();
    }
    if (empty) Unexpected();
    doc->extensions.push_back(std::move(d));
  }

  std::shared_ptr<DirectiveDefinition> ParseDirectiveDefinition(const std::string& description) {
    ExpectKeyword("directive");
    Expect(Tok::At);
    auto d = std::make_shared<DirectiveDefinition>();
    d->pos = PeekPos();
    d->description = description;
    d->name = ParseName();
    d->arguments = ParseArgumentDefs();
    // The optional word stands between the arguments and "on". It is only a Name to the lexer, so
    // its value must be compared before it is skipped.
    if (Peek().kind == Tok::Name && Peek().value == "repeatable") {
      d->isRepeatable = true;
      Skip(Tok::Name);
    }
    ExpectKeyword("on");
    Skip(Tok::Pipe);
    d->locations.push_back(ParseDirectiveLocation());
    while (Skip(Tok::Pipe) && !err) d->locations.push_back(ParseDirectiveLocation());
    return d;
  }

  std::string ParseDirectiveLocation() {
    static const char* valid[] = {"QUERY", "MUTATION", "SUBSCRIPTION", "FIELD", "FRAGMENT_DEFINITION",
                                  "FRAGMENT_SPREAD", "INLINE_FRAGMENT", "VARIABLE_DEFINITION", "SCHEMA", "SCALAR",
                                  "OBJECT", "FIELD_DEFINITION", "ARGUMENT_DEFINITION", "INTERFACE", "UNION", "ENUM",
                                  "ENUM_VALUE", "INPUT_OBJECT", "INPUT_FIELD_DEFINITION"};
    // If this is not a name, the error is recorded here, and the UnexpectedToken call below has no
    // effect because the first error is kept. The comparison is case-sensitive, so "query" is
    // refused.
    Token t = Expect(Tok::Name);
    for (const char* v : valid)
      if (t.value == v) return t.value;
    UnexpectedToken(t);
    return "";
  }

 private:
  Lexer lex_;
  // peek_ is valid only while peeked_ is true. prev_ starts out as a default token of kind EOF_,
  // so after an error on the very first token the document loops see EOF_ and stop.
  Token peek_, prev_;
  bool peeked_ = false;
};

}  // namespace

// err must point to an object, as it is overwritten on each call and left empty on success. Check
// it before using the document, which may be incomplete and contain null values after an error.
QueryDocument ParseQuery(std::string_view source, std::optional<Error>* err) {
  Parser p(source);
  QueryDocument doc = p.ParseQueryDocument();
  *err = p.err;
  return doc;
}

// Follows the same contract as ParseQuery: err is overwritten, and after an error the document
// holds only what was read up to that point.
SchemaDocument ParseSchema(std::string_view source, std::optional<Error>* err) {
  Parser p(source);
  SchemaDocument doc = p.ParseSchemaDocument();
  *err = p.err;
  return doc;
}

}  // namespace graphql
