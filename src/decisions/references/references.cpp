/*
 * Turns the text of a reference path into a list of elements and walks a JSON value along that
 * list. NewReference runs Parser, a recursive-descent matcher with one method per grammar rule;
 * the rules share a single cursor, pt_, and put it back when an alternative fails. Decoded
 * elements are handed upwards while failures and errors collect in the parser's own fields, so a
 * text can match the grammar and still be rejected. The outcome is stored in the Reference, and
 * Extract and AsPath return its error before they look at Path.
 */
#include "decisions/references/references.h"

#include <algorithm>
#include <charconv>
#include <unordered_set>
#include <utility>

#include "utils/sprintf.h"
#include "utils/utf8.h"

namespace tarqo::references {

namespace {

// A place in the input. As in the reference path tools users know, the
// column counts characters from 1, and a line break itself already stands at
// column 0 of the next line.
struct Position {
  int64_t line = 1;
  int64_t col = 0;
  size_t offset = 0;
};

// One decoded character that is looked at but not yet consumed. Its byte width is what the next
// Read adds to the offset, and a copy of this struct is all that backtracking has to save.
struct Point {
  Position pos;
  char32_t rn = 0;
  size_t w = 0;  // 0 at the end of the input
};

// What a failed match wanted, as error texts print it.
constexpr std::string_view kDot = "\".\"";
constexpr std::string_view kLBracket = "\"[\"";
constexpr std::string_view kRBracket = "\"]\"";
constexpr std::string_view kQuote = "\"\\\"\"";
constexpr std::string_view kBackslash = "\"\\\\\"";
constexpr std::string_view kU = "\"u\"";
constexpr std::string_view kZero = "\"0\"";
constexpr std::string_view kUnderscore = "\"_\"";
// Any character, as opposed to the quoted dot of kDot. AddNoMatchError compares with this text to
// recognise the end-of-input want, so no other want may share it.
constexpr std::string_view kAny = ".";
constexpr std::string_view kLetterClass = "[A-Za-z_]";
constexpr std::string_view kDigitClass = "[0-9]";
constexpr std::string_view kNonZeroClass = "[1-9]";
constexpr std::string_view kHexClass = "[0-9a-fA-F]";
constexpr std::string_view kEscapedClass = "[\\x00-\\x1f\"\\\\]";
constexpr std::string_view kSingleEscapeClass = "[\"\\\\/bfnrt ]";

// The underscore counts as a letter, so a keyword may start with it and a bare _ outside brackets
// is a member name, not the wildcard.
bool IsLetter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsDigit(char32_t c) { return c >= '0' && c <= '9'; }
bool IsNonZero(char32_t c) { return c >= '1' && c <= '9'; }
bool IsHex(char32_t c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsEscaped(char32_t c) { return c <= 0x1f || c == '"' || c == '\\'; }
bool IsSingleEscape(char32_t c) {
  switch (c) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': case ' ':
      return true;
    default:
      return false;
  }
}

// Precondition: c satisfies IsHex, since whatever is neither a digit nor a-f is treated as A-F.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The four hex digits after "\u" at s[i], or -1.
int32_t U4(std::string_view s, size_t i) {
  // Six bytes are needed: the backslash, the u and four digits. A shorter rest gives -1, which
  // lets DecodeString probe for a second escape at the very end of a string.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int32_t r = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    if (!IsHex(static_cast<unsigned char>(s[k]))) return -1;
    r = r * 16 + HexValue(s[k]);
  }
  return r;
}

// Decodes a string literal (quotes included) that the grammar accepted, by
// the JSON rules: the grammar lets "\ " through, JSON does not.
Error DecodeString(std::string_view lit, std::string* out) {
  out->clear();
  std::string_view s = lit.substr(1, lit.size() - 2);
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '\\') {
      out->push_back(s[i++]);
      continue;
    }
    // The grammar admits a backslash only with an escape after it, so i + 1 is in range.
    char e = s[i + 1];
    switch (e) {
      case '"': case '\\': case '/': out->push_back(e); i += 2; continue;
      case 'b': out->push_back('\b'); i += 2; continue;
      case 'f': out->push_back('\f'); i += 2; continue;
      case 'n': out->push_back('\n'); i += 2; continue;
      case 'r': out->push_back('\r'); i += 2; continue;
      case 't': out->push_back('\t'); i += 2; continue;
      case 'u': {
        char32_t r = static_cast<char32_t>(U4(s, i));
        i += 6;
        if (r >= 0xD800 && r <= 0xDFFF) {
          int32_t r2 = U4(s, i);
          if (r <= 0xDBFF && r2 >= 0xDC00 && r2 <= 0xDFFF) {
            r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(r2) - 0xDC00);
            i += 6;
          } else {
            r = utf8::kRuneError;
          }
        }
        utf8::AppendRune(*out, r);
        continue;
      }
      default:
        // Only the space gets here.
        return Error::New(std::string("invalid character '") + e + "' in string escape code");
    }
  }
  return {};
}

// A packrat-free parser of the reference grammar that reports failures the
// way generated PEG parsers do: the farthest position any matcher failed at,
// with every distinct thing wanted there.
class Parser {
 public:
  explicit Parser(std::string_view data) : data_(data) {}

  Error Parse(std::vector<Element>* out) {
    // What failed where matters only for the error text: a first pass keeps
    // no account of it, and only an input that fails is parsed again with it.
    if (Run(out) && errs_.empty()) return {};
    *this = Parser(data_);
    record_ = true;
    out->clear();
    // The no-match text is added only when nothing more specific was reported.
    if (!Run(out) && errs_.empty()) AddNoMatchError();
    out->clear();
    std::string text;
    std::unordered_set<std::string_view> seen;
    for (const std::string& e : errs_) {
      // The views point into errs_, which must not change during this loop. Equal texts are
      // printed once, in the order first reported.
      if (!seen.insert(e).second) continue;
      if (!text.empty()) text += '\n';
      text += e;
    }
    return Error::New(std::move(text));
  }

 private:
  struct Want {
    bool inverted;
    std::string_view text;
    bool operator==(const Want&) const = default;
  };

  bool Run(std::vector<Element>* out) {
    Read();
    return Reference(out);
  }

  // Names the innermost rule for errors raised while it is matched.
  class Rule {
   public:
    // In the first pass p_ is null, so neither constructor nor destructor touches rules_. As a
    // local of each rule method, the object pops its name on every return path.
    Rule(Parser* p, const char* name) : p_(p->record_ ? p : nullptr) {
      if (p_) p_->rules_.push_back(name);
    }
    ~Rule() {
      if (p_) p_->rules_.pop_back();
    }
    Rule(const Rule&) = delete;
    Rule& operator=(const Rule&) = delete;

   private:
    Parser* p_;
  };

  void Read() {
    // Steps over the current character. w is 0 before the first call, so that call loads offset 0
    // without moving.
    pt_.pos.offset += pt_.w;
    if (pt_.pos.offset < data_.size() && static_cast<unsigned char>(data_[pt_.pos.offset]) < 0x80) {
      pt_.rn = static_cast<unsigned char>(data_[pt_.pos.offset]);
      pt_.w = 1;
    } else if (pt_.pos.offset < data_.size()) {
      utf8::Rune r = utf8::DecodeRune(data_, pt_.pos.offset);
      pt_.rn = r.cp;
      pt_.w = r.len;
    } else {
      // The matchers test w before rn, so this filler never counts as a character, and none of
      // them calls Read again at the end.
      pt_.rn = utf8::kRuneError;
      pt_.w = 0;
    }
    pt_.pos.col++;
    if (pt_.rn == '\n') {
      pt_.pos.line++;
      pt_.pos.col = 0;
    }
    // A real U+FFFD takes three bytes in UTF-8, so width 1 singles out a byte that did not decode.
    // The report does not stop the parse.
    if (pt_.rn == utf8::kRuneError && pt_.w == 1) AddErrAt("invalid encoding", pt_.pos);
  }

  // Moves the cursor only: wants and errors noted since p stay, which is how the farthest failure
  // outlives backtracking.
  void Restore(const Point& p) { pt_ = p; }

  // Records what a matcher wanted: a failure, or inside a "not" a success.
  void FailAt(bool fail, const Position& pos, std::string_view want) {
    // Matchers pass false after a failed match and true after a successful one, so the comparison
    // with invert_ keeps failures normally and successes inside a Not.
    if (!record_ || fail != invert_ || pos.offset < maxFailPos_.offset) return;
    // For "a." the wants noted at offset 1 give way here to the letter class wanted at offset 2,
    // the only one the message then lists.
    if (pos.offset > maxFailPos_.offset) {
      maxFailPos_ = pos;
      expected_.clear();
    }
    Want w{invert_, want};
    if (std::find(expected_.begin(), expected_.end(), w) == expected_.end()) expected_.push_back(w);
  }

  static std::string Where(const Position& pos) { return Sprintf("%d:%d (%d)", pos.line, pos.col, pos.offset); }

  // Unlike a want noted by FailAt, an entry here makes the whole parse fail whatever the rules
  // return, since Parse checks errs_.
  void AddErrAt(std::string_view msg, const Position& pos) {
    if (!record_) {
      errs_.emplace_back();  // the second pass words it
      return;
    }
    std::string text = Where(pos);
    if (!rules_.empty()) {
      text += ": rule ";
      text += rules_.back();
    }
    text += ": ";
    text += msg;
    errs_.push_back(std::move(text));
  }

  // An unwanted "any character" means end of input. The other items are sorted and stripped of
  // repeats before EOF is added, so EOF comes last, as in: "[", [A-Za-z_] or EOF.
  void AddNoMatchError() {
    std::vector<std::string> items;
    bool eof = false;
    for (const Want& w : expected_) {
      if (w.inverted && w.text == kAny) {
        eof = true;
        continue;
      }
      items.push_back((w.inverted ? "!" : "") + std::string(w.text));
    }
    std::sort(items.begin(), items.end());
    items.erase(std::unique(items.begin(), items.end()), items.end());
    if (eof) items.push_back("EOF");
    std::string list;
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) list += i + 1 == items.size() ? " or " : ", ";
      list += items[i];
    }
    // No rule is named: the error belongs to the whole input.
    errs_.push_back(Where(maxFailPos_) + ": no match found, expected: " + list);
  }

  // --- matchers -------------------------------------------------------------

  bool Lit(char32_t c, std::string_view want) {
    const Position start = pt_.pos;
    if (pt_.w == 0 || pt_.rn != c) {
      FailAt(false, start, want);
      return false;
    }
    Read();
    FailAt(true, start, want);
    return true;
  }

  bool Class(bool (*pred)(char32_t), std::string_view want) {
    const Position start = pt_.pos;
    if (pt_.w == 0 || !pred(pt_.rn)) {
      FailAt(false, start, want);
      return false;
    }
    Read();
    FailAt(true, start, want);
    return true;
  }

  bool Any() {
    const Position start = pt_.pos;
    if (pt_.w == 0) {
      FailAt(false, start, kAny);
      return false;
    }
    Read();
    FailAt(true, start, kAny);
    return true;
  }

  // !rule: matches nothing, succeeds when the rule fails.
  template <class F>
  bool Not(F rule) {
    const Point p = pt_;
    // Flipped rather than set, so that a Not inside a Not cancels out. The cursor goes back even
    // after a match, because lookahead consumes nothing.
    invert_ = !invert_;
    bool ok = rule();
    invert_ = !invert_;
    Restore(p);
    return !ok;
  }

  std::string_view TextFrom(const Position& start) const {
    return data_.substr(start.offset, pt_.pos.offset - start.offset);
  }

  // --- rules ------------------------------------------------------------------

  // Reference <- Root RefOperand* EOF / EOF
  bool Reference(std::vector<Element>* out) {
    Rule r(this, "Reference");
    // Both alternatives must reach the end of the input. If the path does not, its elements are
    // thrown away and the second try, from the start, succeeds only on empty text.
    const Point start = pt_;
    Element e;
    if (Root(&e)) {
      out->push_back(std::move(e));
      while (RefOperand(&e)) out->push_back(std::move(e));
      if (Eof()) return true;
    }
    out->clear();
    Restore(start);
    return Eof();
  }

  // Root <- Keyword / RefOperandIndex
  bool Root(Element* e) {
    Rule r(this, "Root");
    std::string k;
    if (Keyword(&k)) {
      *e = std::move(k);
      return true;
    }
    return RefOperandIndex(e);
  }

  // RefOperand <- RefOperandDot / RefOperandIndex
  bool RefOperand(Element* e) {
    Rule r(this, "RefOperand");
    return RefOperandDot(e) || RefOperandIndex(e);
  }

  // RefOperandDot <- "." Keyword
  bool RefOperandDot(Element* e) {
    Rule r(this, "RefOperandDot");
    const Point start = pt_;
    std::string k;
    if (Lit('.', kDot) && Keyword(&k)) {
      *e = std::move(k);
      return true;
    }
    Restore(start);
    return false;
  }

  // RefOperandIndex <- "[" Key "]"
  bool RefOperandIndex(Element* e) {
    Rule r(this, "RefOperandIndex");
    // Key may already have filled *e when the closing bracket fails to match, so the value counts
    // only if true is returned.
    const Point start = pt_;
    if (Lit('[', kLBracket) && Key(e) && Lit(']', kRBracket)) return true;
    Restore(start);
    return false;
  }

  // Key <- String / Integer / Underscore
  bool Key(Element* e) {
    Rule r(this, "Key");
    std::string s;
    if (String(&s)) {
      *e = std::move(s);
      return true;
    }
    int64_t n = 0;
    if (Integer(&n)) {
      *e = n;
      return true;
    }
    if (Underscore()) {
      *e = Wildcard{};
      return true;
    }
    return false;
  }

  // Keyword <- AsciiLetter (AsciiLetter / DecimalDigit)*
  bool Keyword(std::string* out) {
    Rule r(this, "Keyword");
    const Position start = pt_.pos;
    if (!AsciiLetter()) return false;
    while (AsciiLetter() || DecimalDigit()) {
    }
    out->assign(TextFrom(start));
    return true;
  }

  bool AsciiLetter() {
    Rule r(this, "AsciiLetter");
    return Class(IsLetter, kLetterClass);
  }

  // String <- "\"" Char* "\"", decoded by the JSON rules
  bool String(std::string* out) {
    Rule r(this, "String");
    const Point start = pt_;
    if (!Lit('"', kQuote)) return false;
    while (Char()) {
    }
    if (!Lit('"', kQuote)) {
      Restore(start);
      return false;
    }
    // A decoding error goes to errs_ at the opening quote and the rule still matches, so the parse
    // runs on and Parse rejects the text at the end.
    if (Error err = DecodeString(TextFrom(start.pos), out)) AddErrAt(err.Message(), start.pos);
    return true;
  }

  // Char <- !EscapedChar . / "\\" EscapeSequence
  bool Char() {
    Rule r(this, "Char");
    const Point start = pt_;
    // At the end of the input EscapedChar fails and the Not holds, so it is Any that ends the loop
    // in String.
    if (Not([this] { return EscapedChar(); }) && Any()) return true;
    Restore(start);
    if (Lit('\\', kBackslash) && EscapeSequence()) return true;
    Restore(start);
    return false;
  }

  bool EscapedChar() {
    Rule r(this, "EscapedChar");
    return Class(IsEscaped, kEscapedClass);
  }

  // EscapeSequence <- SingleCharEscape / UnicodeEscape
  bool EscapeSequence() {
    Rule r(this, "EscapeSequence");
    return SingleCharEscape() || UnicodeEscape();
  }

  bool SingleCharEscape() {
    Rule r(this, "SingleCharEscape");
    return Class(IsSingleEscape, kSingleEscapeClass);
  }

  // UnicodeEscape <- "u" HexDigit HexDigit HexDigit HexDigit
  bool UnicodeEscape() {
    Rule r(this, "UnicodeEscape");
    const Point start = pt_;
    if (Lit('u', kU) && HexDigit() && HexDigit() && HexDigit() && HexDigit()) return true;
    Restore(start);
    return false;
  }

  // Integer <- "0" / NonZeroDecimalDigit DecimalDigit*, as a signed 64-bit value
  bool Integer(int64_t* out) {
    Rule r(this, "Integer");
    const Point start = pt_;
    // After a 0 no more digits are taken, so 01 stops behind the 0 and RefOperandIndex then fails
    // for want of a bracket.
    if (!Lit('0', kZero)) {
      if (!NonZeroDecimalDigit()) {
        Restore(start);
        return false;
      }
      while (DecimalDigit()) {
      }
    }
    std::string_view text = TextFrom(start.pos);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
    // The text is all digits, so only overflow gets here: 9223372036854775807 still fits, one more
    // does not. The rule matches anyway, as in String.
    if (ec != std::errc()) {
      AddErrAt("strconv.ParseInt: parsing " + Quote(text) + ": value out of range", start.pos);
    }
    return true;
  }

  bool NonZeroDecimalDigit() {
    Rule r(this, "NonZeroDecimalDigit");
    return Class(IsNonZero, kNonZeroClass);
  }

  bool DecimalDigit() {
    Rule r(this, "DecimalDigit");
    return Class(IsDigit, kDigitClass);
  }

  bool HexDigit() {
    Rule r(this, "HexDigit");
    return Class(IsHex, kHexClass);
  }

  bool Underscore() {
    Rule r(this, "Underscore");
    return Lit('_', kUnderscore);
  }

  // EOF <- !.
  bool Eof() {
    Rule r(this, "EOF");
    return Not([this] { return Any(); });
  }

  std::string_view data_;
  bool record_ = false;
  Point pt_;
  bool invert_ = false;
  // FailAt replaces this only for a larger offset, so a failure on the first character prints 1:1
  // even when that character is a line break, which Read places at 2:0.
  Position maxFailPos_{1, 1, 0};
  std::vector<Want> expected_;
  std::vector<const char*> rules_;
  std::vector<std::string> errs_;
};

Error Beyond(const std::vector<Element>& path, size_t used) {
  // The first `used` elements have been followed and the next one could not be. For items[0].x
  // that is 2, giving "items -> 0".
  if (used == 0) return Errorf("cannot navigate beyond %s", "root");
  std::string text;
  for (size_t i = 0; i < used; ++i) {
    if (i > 0) text += " -> ";
    text += ElementString(path[i]);
  }
  return Errorf("cannot navigate beyond %s", text);
}

}  // namespace

std::string ElementString(const Element& e) {
  if (const auto* s = std::get_if<std::string>(&e)) return *s;
  if (const auto* n = std::get_if<int64_t>(&e)) return std::to_string(*n);
  return "{}";
}

Reference NewReference(std::string_view text, bool allowWildcard) {
  Reference ref;
  Parser p(text);
  if (Error err = p.Parse(&ref.Path)) {
    ref.Err = std::move(err);
    return ref;
  }
  // The grammar accepts the wildcard regardless, so a syntax error anywhere in the text is
  // reported in preference to this one.
  if (!allowWildcard) {
    for (const Element& e : ref.Path) {
      if (std::holds_alternative<Wildcard>(e)) {
        // Clearing invalidates the loop's iterators, so the break must follow.
        ref.Path.clear();
        ref.Err = Error::New("usage of underscore symbol is not allowed");
        break;
      }
    }
  }
  return ref;
}

Result<json::Json> Reference::Extract(const json::Json& input, const json::Json& def) const {
  if (Err) return Err;
  json::Json cur = input;
  tarqo::Error failed;
  bool useDefault = false;
  // A return inside the lambda only ends the walk. The outcome leaves through failed, useDefault
  // or cur, and the first two are never both set.
  tarqo::Error corrupt = json::CatchCorruption([&] {
    for (size_t i = 0; i < Path.size(); ++i) {
      const Element& e = Path[i];
      if (cur.IsArray()) {
        const int64_t* idx = std::get_if<int64_t>(&e);
        // The kind of key is checked before the range, so a name or a wildcard on a list is an
        // error and not the default.
        if (idx == nullptr) {
          failed = Errorf("object key %v is not an integer", ElementString(e));
          return;
        }
        json::Array a = cur.AsArray();
        // The grammar yields no negative index, but Path is a public field and can be filled by
        // hand.
        if (*idx < 0 || *idx >= a.Len()) {
          useDefault = true;
          return;
        }
        cur = a.Value(*idx);
      } else if (cur.IsObject()) {
        const std::string* name = std::get_if<std::string>(&e);
        if (name == nullptr) {
          failed = Errorf("object key %v is not a string", ElementString(e));
          return;
        }
        json::Json v = cur.AsObject().Value(*name);
        // The walk stops at the first gap, so missing.deeper gives the default without looking at
        // deeper.
        if (v.IsAbsent()) {
          useDefault = true;
          return;
        }
        cur = std::move(v);
      } else {
        failed = Beyond(Path, i);
        return;
      }
    }
  });
  if (corrupt) return corrupt;
  if (failed) return failed;
  if (useDefault) return def;
  return cur;
}

Result<std::string> Reference::AsPath() const {
  if (Err) return Err;
  std::string out;
  for (size_t i = 0; i < Path.size(); ++i) {
    const std::string* name = std::get_if<std::string>(&Path[i]);
    if (name == nullptr) return tarqo::Error::New("indices cannot be used in the path");
    // A slash inside a name would look like a separator: ["x/y"] and x.y would give the same path.
    if (name->find('/') != std::string::npos) return Errorf("invalid path segment %q", *name);
    if (i > 0) out += '/';
    out += *name;
  }
  return out;
}

}  // namespace tarqo::references
