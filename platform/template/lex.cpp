// The lexer: text outside actions, and the tokens inside them, with Go's
// trim markers ("{{- " and " -}}"), comments and line numbers.
#include <algorithm>

#include "template/internal.h"
#include "utils/sprintf.h"
#include "utils/utf8.h"

namespace tmpl::detail {

namespace {

// Splits template source into items, one for each NextItem call, by running state functions that
// return the state to run next until one returns Done. The pending lexeme is the input from start_
// to pos_: ThisItem cuts it off as a view and Ignore drops it. Next and Backup keep line_ in step
// with pos_, while code that moves pos_ directly has to count the newlines it passes, through
// Ignore or CountNewlines. insideAction_ carries over between calls and selects text or action
// lexing, and Errorf empties the input so that nothing more of it is lexed.
constexpr std::string_view kLeftComment = "/*";
constexpr std::string_view kRightComment = "*/";
constexpr std::string_view kSpaceChars = " \t\r\n";
constexpr int kTrimMarkerLen = 2;  // the marker and the space before or after it

// Tests for the same four characters as kSpaceChars. The marker checks use this and the trimming
// uses the string, so the two must stay alike.
bool IsSpace(int r) { return r == ' ' || r == '\t' || r == '\r' || r == '\n'; }

bool IsAlphaNumeric(int r) {
  // kEof is -1 and must not reach the char32_t casts below.
  if (r < 0) return false;
  if (r < 0x80) return r == '_' || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
  return tarqo::utf8::IsLetter(static_cast<char32_t>(r)) || tarqo::utf8::IsDigit(static_cast<char32_t>(r));
}

// The blank after the minus is required: "{{- 3}}" has a trim marker, while "{{-3}}" has none and
// yields the number -3.
bool HasLeftTrimMarker(std::string_view s) { return s.size() >= 2 && s[0] == '-' && IsSpace(s[1]); }
bool HasRightTrimMarker(std::string_view s) { return s.size() >= 2 && IsSpace(s[0]) && s[1] == '-'; }

// A string of blanks alone counts in full. For "ab \n" the last other character is at 1, so the
// result is 4 - 1 - 1 = 2.
int RightTrimLength(std::string_view s) {
  size_t n = s.find_last_not_of(kSpaceChars);
  return static_cast<int>(n == std::string_view::npos ? s.size() : s.size() - n - 1);
}

int LeftTrimLength(std::string_view s) {
  size_t n = s.find_first_not_of(kSpaceChars);
  return static_cast<int>(n == std::string_view::npos ? s.size() : n);
}

int CountNewlines(std::string_view s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

ItemType Keyword(std::string_view word) {
  static const std::pair<std::string_view, ItemType> kKeys[] = {
      {".", ItemType::Dot},       {"block", ItemType::Block}, {"break", ItemType::Break},
      {"continue", ItemType::Continue}, {"define", ItemType::Define}, {"else", ItemType::Else},
      {"end", ItemType::End},     {"if", ItemType::If},       {"range", ItemType::Range},
      {"nil", ItemType::Nil},     {"template", ItemType::Template}, {"with", ItemType::With},
  };
  for (const auto& [k, t] : kKeys) {
    if (k == word) return t;
  }
  // Error means "not a keyword" here. It sorts before ItemType::Keyword, so the caller's "key >
  // ItemType::Keyword" test fails for it.
  return ItemType::Error;
}

}  // namespace

std::string ItemString(const Item& i) {
  switch (i.typ) {
    case ItemType::Eof: return "EOF";
    case ItemType::Error: return std::string(i.val);
    default: break;
  }
  // Depends on the order of ItemType: a type added after Keyword is printed in angle brackets.
  if (i.typ > ItemType::Keyword) return "<" + std::string(i.val) + ">";
  if (i.val.size() > 10) return tarqo::Sprintf("%.10q...", i.val);
  return tarqo::Sprintf("%q", i.val);
}

// The defaults matter beyond convenience: an empty right_ would match at any position in
// AtRightDelim and AtTerminator. The lexer holds only views, so the input and the delimiters must
// outlive it, and the input must outlive the items.
Lexer::Lexer(std::string_view input, std::string_view left, std::string_view right, bool breakOK, bool continueOK)
    : input_(input), left_(left.empty() ? "{{" : left), right_(right.empty() ? "}}" : right),
      breakOK_(breakOK), continueOK_(continueOK) {}

int Lexer::Next() {
  if (pos_ >= static_cast<int>(input_.size())) {
    // Nothing clears this flag. At the end Next does not move pos_, so the Backup paired with it
    // must not move either.
    atEOF_ = true;
    return kEof;
  }
  auto [r, w] = tarqo::utf8::DecodeRune(input_, pos_);
  pos_ += static_cast<int>(w);
  if (r == '\n') line_++;
  return static_cast<int>(r);
}

int Lexer::Peek() {
  int r = Next();
  Backup();
  return r;
}

void Lexer::Backup() {
  if (atEOF_ || pos_ <= 0) return;
  // The width of the rune before pos_, as Go's utf8.DecodeLastRuneInString reads it.
  int start = pos_ - 1;
  // A UTF-8 rune has at most four bytes, so the search for its first byte goes no further back.
  int lim = std::max(0, pos_ - 4);
  while (start > lim && (static_cast<unsigned char>(input_[start]) & 0xC0) == 0x80) start--;
  auto [r, w] = tarqo::utf8::DecodeRune(input_, start);
  // If the rune decoded at start does not end exactly at pos_, the bytes are malformed and only
  // one is stepped over. For a valid two-byte rune ending at pos_ 2, start is 0 and the width is
  // 2.
  int width = start + static_cast<int>(w) == pos_ ? pos_ - start : 1;
  pos_ -= width;
  // Undoes the increment Next made for this newline.
  if (width == 1 && input_[pos_] == '\n') line_--;
}

// The item gets the line where it began, not where it ends. line_ must already cover everything up
// to pos_, because it becomes the start line of the next item.
Item Lexer::ThisItem(ItemType t) {
  Item i{t, start_, input_.substr(start_, pos_ - start_), startLine_};
  start_ = pos_;
  startLine_ = line_;
  return i;
}

Lexer::State Lexer::Emit(ItemType t) { return EmitItem(ThisItem(t)); }

Lexer::State Lexer::EmitItem(Item i) {
  item_ = i;
  return State::Done;
}

// Meant for input skipped by moving pos_ directly. Newlines read through Next are already in line_
// and would be counted twice.
void Lexer::Ignore() {
  line_ += CountNewlines(input_.substr(start_, pos_ - start_));
  start_ = pos_;
  startLine_ = line_;
}

bool Lexer::Accept(std::string_view valid) {
  int r = Next();
  if (r >= 0 && r < 0x80 && valid.find(static_cast<char>(r)) != std::string_view::npos) return true;
  Backup();
  return false;
}

void Lexer::AcceptRun(std::string_view valid) {
  for (;;) {
    int r = Next();
    if (r < 0 || r >= 0x80 || valid.find(static_cast<char>(r)) == std::string_view::npos) break;
  }
  Backup();
}

Lexer::State Lexer::Errorf(std::string msg) {
  errText_ = std::move(msg);
  // The item views errText_ rather than the input, so its text holds only until the next error or
  // the end of the lexer.
  item_ = Item{ItemType::Error, start_, errText_, startLine_};
  start_ = 0;
  pos_ = 0;
  input_ = input_.substr(0, 0);
  return State::Done;
}

Item Lexer::NextItem() {
  item_ = Item{ItemType::Eof, pos_, "EOF", startLine_};
  State state = insideAction_ ? State::InsideAction : State::Text;
  for (;;) {
    switch (state) {
      case State::Text: state = LexText(); break;
      case State::LeftDelim: state = LexLeftDelim(); break;
      case State::Comment: state = LexComment(); break;
      case State::RightDelim: state = LexRightDelim(); break;
      case State::InsideAction: state = LexInsideAction(); break;
      case State::Space: state = LexSpace(); break;
      case State::Identifier: state = LexIdentifier(); break;
      case State::Field: state = LexFieldOrVariable(ItemType::Field); break;
      case State::Variable:
        state = AtTerminator() ? Emit(ItemType::Variable) : LexFieldOrVariable(ItemType::Variable);
        break;
      case State::Char: state = LexChar(); break;
      case State::Number: state = LexNumber(); break;
      case State::Quote: state = LexQuote(); break;
      case State::RawQuote: state = LexRawQuote(); break;
      case State::Done: return item_;
    }
  }
}

Lexer::State Lexer::LexText() {
  size_t x = input_.find(left_, pos_);
  if (x != std::string_view::npos) {
    if (x > static_cast<size_t>(pos_)) {
      pos_ = static_cast<int>(x);
      // A trim marker after the delimiter trims the text's trailing blanks.
      int trimLength = 0;
      int delimEnd = pos_ + static_cast<int>(left_.size());
      if (HasLeftTrimMarker(input_.substr(delimEnd))) {
        trimLength = RightTrimLength(input_.substr(start_, pos_ - start_));
      }
      // Steps back over the trimmed blanks so that the item ends before them, then forward again
      // to drop them. For "ab \n{{- x}}" pos_ goes from 4 to 2, the item is "ab", and Ignore then
      // counts the newline.
      pos_ -= trimLength;
      line_ += CountNewlines(input_.substr(start_, pos_ - start_));
      Item i = ThisItem(ItemType::Text);
      pos_ += trimLength;
      Ignore();
      // Blanks removed entirely by a trim marker produce no item, and lexing goes straight on to
      // the delimiter.
      if (!i.val.empty()) return EmitItem(i);
    }
    return State::LeftDelim;
  }
  pos_ = static_cast<int>(input_.size());
  // The remaining text goes out first; the next call finds start_ equal to pos_ and returns Eof,
  // as do later calls.
  if (pos_ > start_) {
    line_ += CountNewlines(input_.substr(start_, pos_ - start_));
    return Emit(ItemType::Text);
  }
  return Emit(ItemType::Eof);
}

// Only looks, without moving pos_. trimSpaces is set only together with delim, so callers can skip
// the marker on that flag alone.
void Lexer::AtRightDelim(bool* delim, bool* trimSpaces) {
  std::string_view rest = input_.substr(pos_);
  if (HasRightTrimMarker(rest) && rest.substr(kTrimMarkerLen).starts_with(right_)) {
    *delim = true;
    *trimSpaces = true;
    return;
  }
  *delim = rest.starts_with(right_);
  *trimSpaces = false;
}

Lexer::State Lexer::LexLeftDelim() {
  pos_ += static_cast<int>(left_.size());
  bool trimSpace = HasLeftTrimMarker(input_.substr(pos_));
  int afterMarker = trimSpace ? kTrimMarkerLen : 0;
  if (input_.substr(pos_ + afterMarker).starts_with(kLeftComment)) {
    pos_ += afterMarker;
    Ignore();
    return State::Comment;
  }
  // Taken before the marker is skipped, so that the item holds the delimiter alone.
  Item i = ThisItem(ItemType::LeftDelim);
  insideAction_ = true;
  pos_ += afterMarker;
  Ignore();
  parenDepth_ = 0;
  return EmitItem(i);
}

Lexer::State Lexer::LexComment() {
  pos_ += static_cast<int>(kLeftComment.size());
  size_t x = input_.find(kRightComment, pos_);
  if (x == std::string_view::npos) return Errorf("unclosed comment");
  pos_ = static_cast<int>(x + kRightComment.size());
  bool delim, trimSpace;
  AtRightDelim(&delim, &trimSpace);
  if (!delim) return Errorf("comment ends before closing delimiter");
  line_ += CountNewlines(input_.substr(start_, pos_ - start_));
  // The call is still needed: it moves start_ past the comment, whose newlines Ignore would
  // otherwise count again below.
  ThisItem(ItemType::Comment);  // comments are not kept
  if (trimSpace) pos_ += kTrimMarkerLen;
  pos_ += static_cast<int>(right_.size());
  if (trimSpace) pos_ += LeftTrimLength(input_.substr(pos_));
  Ignore();
  return State::Text;
}

Lexer::State Lexer::LexRightDelim() {
  bool delim, trimSpace;
  AtRightDelim(&delim, &trimSpace);
  if (trimSpace) {
    pos_ += kTrimMarkerLen;
    // The blank in the marker may be a newline, which is counted here since LexSpace and
    // LexInsideAction backed up over it.
    Ignore();
  }
  pos_ += static_cast<int>(right_.size());
  Item i = ThisItem(ItemType::RightDelim);
  if (trimSpace) {
    pos_ += LeftTrimLength(input_.substr(pos_));
    Ignore();
  }
  insideAction_ = false;
  return EmitItem(i);
}

Lexer::State Lexer::LexInsideAction() {
  bool delim, trimSpace;
  // Comes before any rune is read, since the closing delimiter may begin with the blank of a trim
  // marker or with a character that is a token of its own.
  AtRightDelim(&delim, &trimSpace);
  if (delim) {
    if (parenDepth_ == 0) return State::RightDelim;
    return Errorf("unclosed left paren");
  }
  int r = Next();
  if (r == kEof) return Errorf("unclosed action");
  if (IsSpace(r)) {
    Backup();  // put the space back in case it starts " -}}"
    return State::Space;
  }
  switch (r) {
    case '=': return Emit(ItemType::Assign);
    case ':':
      if (Next() != '=') return Errorf("expected :=");
      return Emit(ItemType::Declare);
    case '|': return Emit(ItemType::Pipe);
    case '"': return State::Quote;
    case '`': return State::RawQuote;
    case '$': return State::Variable;
    case '\'': return State::Char;
    case '(':
      parenDepth_++;
      return Emit(ItemType::LeftParen);
    case ')':
      parenDepth_--;
      // Catches "{{a)}}" at the parenthesis; an excess of left ones, as in "{{(a}}", is caught at
      // the closing delimiter above.
      if (parenDepth_ < 0) return Errorf("unexpected right paren");
      return Emit(ItemType::RightParen);
    default: break;
  }
  if (r == '.') {
    // ".field", unless a digit follows: '.' can start a number.
    if (pos_ < static_cast<int>(input_.size())) {
      // Looks at the byte directly. Peek at the end of input would set atEOF_ and turn the Backup
      // below into a no-op.
      char c = input_[pos_];
      if (c < '0' || c > '9') return State::Field;
    }
    Backup();
    return State::Number;
  }
  if (r == '+' || r == '-' || (r >= '0' && r <= '9')) {
    Backup();
    return State::Number;
  }
  if (IsAlphaNumeric(r)) {
    Backup();
    return State::Identifier;
  }
  if (r < 0x80 && r >= 0x20 && r < 0x7f) return Emit(ItemType::Char);
  return Errorf(tarqo::Sprintf("unrecognized character in action: %#U", static_cast<int32_t>(r)));
}

Lexer::State Lexer::LexSpace() {
  int numSpaces = 0;
  while (IsSpace(Peek())) {
    Next();
    numSpaces++;
  }
  // A trim-marked closing delimiter has a minus after a space.
  std::string_view rest = input_.substr(pos_ - 1);
  if (HasRightTrimMarker(rest) && rest.substr(kTrimMarkerLen).starts_with(right_)) {
    Backup();  // before the space
    // With one blank, pos_ is back at start_ and on the marker. With more, as in "a  -}}", the
    // blanks before the last go out as a Space item and the next call starts at " -}}".
    if (numSpaces == 1) return State::RightDelim;
  }
  return Emit(ItemType::Space);
}

Lexer::State Lexer::LexIdentifier() {
  for (;;) {
    int r = Next();
    if (IsAlphaNumeric(r)) continue;
    Backup();
    std::string_view word = input_.substr(start_, pos_ - start_);
    if (!AtTerminator()) return Errorf(tarqo::Sprintf("bad character %#U", static_cast<int32_t>(r)));
    ItemType key = Keyword(word);
    if (key > ItemType::Keyword) {
      // Where these words are not allowed as keywords they are ordinary identifiers.
      if ((key == ItemType::Break && !breakOK_) || (key == ItemType::Continue && !continueOK_)) {
        return Emit(ItemType::Identifier);
      }
      return Emit(key);
    }
    if (word[0] == '.') return Emit(ItemType::Field);
    if (word == "true" || word == "false") return Emit(ItemType::Bool);
    return Emit(ItemType::Identifier);
  }
}

// The "." or "$" is already consumed. A dot ends the name, so "$x.a.b" comes out as Variable "$x",
// then Field ".a" and Field ".b".
Lexer::State Lexer::LexFieldOrVariable(ItemType typ) {
  if (AtTerminator()) {  // nothing interesting follows: "." or "$"
    return Emit(typ == ItemType::Variable ? ItemType::Variable : ItemType::Dot);
  }
  int r;
  for (;;) {
    r = Next();
    if (!IsAlphaNumeric(r)) {
      Backup();
      break;
    }
  }
  if (!AtTerminator()) return Errorf(tarqo::Sprintf("bad character %#U", static_cast<int32_t>(r)));
  return Emit(typ);
}

// Decides what may directly follow a name. ":" is in the list but "=" is not, so "$x:=1" lexes
// while "$x=1" is a bad character.
bool Lexer::AtTerminator() {
  int r = Peek();
  if (IsSpace(r)) return true;
  switch (r) {
    case kEof: case '.': case ',': case '|': case ':': case ')': case '(':
      return true;
    default: break;
  }
  return input_.substr(pos_).starts_with(right_);
}

// Only finds the closing quote. The rune after a backslash is skipped, so \' does not end the
// constant, and the length is not checked.
Lexer::State Lexer::LexChar() {
  for (;;) {
    int r = Next();
    if (r == '\\') {
      r = Next();
      if (r != kEof && r != '\n') continue;
    }
    if (r == kEof || r == '\n') return Errorf("unterminated character constant");
    if (r == '\'') break;
  }
  return Emit(ItemType::CharConstant);
}

Lexer::State Lexer::LexNumber() {
  if (!ScanNumber()) return Errorf(tarqo::Sprintf("bad number syntax: %q", input_.substr(start_, pos_ - start_)));
  int sign = Peek();
  if (sign == '+' || sign == '-') {
    // Complex: 1+2i. No spaces, must end in 'i'.
    if (!ScanNumber() || input_[pos_ - 1] != 'i') {
      return Errorf(tarqo::Sprintf("bad number syntax: %q", input_.substr(start_, pos_ - start_)));
    }
    return Emit(ItemType::Complex);
  }
  return Emit(ItemType::Number);
}

// Consumes the longest run that looks like a number and does not check its value; "1__2" passes,
// for example.
bool Lexer::ScanNumber() {
  Accept("+-");
  std::string_view digits = "0123456789_";
  if (Accept("0")) {
    // A leading 0 does not mean octal in floats.
    if (Accept("xX")) {
      digits = "0123456789abcdefABCDEF_";
    } else if (Accept("oO")) {
      digits = "01234567_";
    } else if (Accept("bB")) {
      digits = "01_";
    }
  }
  AcceptRun(digits);
  if (Accept(".")) AcceptRun(digits);
  // The length of digits tells the base: 11 characters is decimal, 23 below is hexadecimal.
  // Decimal takes an "e" exponent and hexadecimal a "p" one, as "e" is a hex digit.
  if (digits.size() == 10 + 1 && Accept("eE")) {
    Accept("+-");
    AcceptRun("0123456789_");
  }
  if (digits.size() == 16 + 6 + 1 && Accept("pP")) {
    Accept("+-");
    AcceptRun("0123456789_");
  }
  Accept("i");  // imaginary
  if (IsAlphaNumeric(Peek())) {
    // Takes in the offending character so that the error text shows it: "3k" is reported whole.
    Next();
    return false;
  }
  return true;
}

// Escapes are skipped over, not decoded, and the item keeps its quotes. A newline ends the scan
// with an error even after a backslash.
Lexer::State Lexer::LexQuote() {
  for (;;) {
    int r = Next();
    if (r == '\\') {
      r = Next();
      if (r != kEof && r != '\n') continue;
    }
    if (r == kEof || r == '\n') return Errorf("unterminated quoted string");
    if (r == '"') break;
  }
  return Emit(ItemType::String);
}

// A backslash has no special meaning here and newlines are allowed. Next counts them, while the
// item keeps the line of its opening quote.
Lexer::State Lexer::LexRawQuote() {
  for (;;) {
    int r = Next();
    if (r == kEof) return Errorf("unterminated raw quoted string");
    if (r == '`') break;
  }
  return Emit(ItemType::RawString);
}

}  // namespace tmpl::detail
