#include "rego/value/value_json.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "rego/value/number.h"
#include "rego/value/value_yaml.h"
#include "utils/sprintf.h"
#include "utils/utf8.h"

namespace rego {
namespace {

// Bytes that a string holds as they are: printable ASCII but the quote and
// the backslash.
constexpr std::array<bool, 256> kPlainStringBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; c++) t[c] = c != '"' && c != '\\';
  return t;
}();

// Go's nesting limit for JSON.
constexpr int kMaxDepth = 10000;

// Reads one JSON document as the reference engine's JSON decoder does: its
// syntax error texts, a byte that is not UTF-8 in a string read as U+FFFD,
// an invalid surrogate escape read as U+FFFD, and what may follow the value.
class JSONReader {
 public:
  JSONReader(std::string_view s, ValueBudget* budget) : p_(s.data()), end_(s.data() + s.size()), budget_(budget) {}

  tarqo::Result<Value> Run() {
    SkipSpace();
    if (p_ == end_) return tarqo::Error::New("EOF");
    Value v;
    if (!ParseValue(&v)) {
      if (budget_ && budget_->Spent()) return ValueBudgetError(*budget_);
      return tarqo::Error::New(std::move(err_));
    }
    SkipSpace();
    if (p_ != end_) return tarqo::Error::New(Trailing());
    // Only a document without syntax errors gets this far, as there.
    if (refused_ && Refusal(v, &why_)) return RefusedNumberError(why_);
    return v;
  }

 private:
  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) p_++;
  }

  // Go's quoting of the byte in its messages: the byte read as a Latin-1 rune.
  static std::string CharText(char c) {
    if (c == '\'') return "'\\''";
    if (c == '"') return "'\"'";
    std::string r;
    tarqo::utf8::AppendRune(r, static_cast<unsigned char>(c));
    std::string q = tarqo::Quote(r);
    return "'" + q.substr(1, q.size() - 2) + "'";
  }
  bool Fail(std::string m) {
    err_ = std::move(m);
    return false;
  }
  bool Invalid(std::string_view context) { return Fail("invalid character " + CharText(*p_) + " " + std::string(context)); }
  bool Eof() { return Fail("unexpected EOF"); }

  // What the decoder reports when text follows the value: a syntax error at
  // a byte that starts no value, else the next token in its words.
  std::string Trailing() {
    const char c = *p_;
    std::string token;
    if (c == '{' || c == '[') {
      token = std::string(1, c);
    } else if (c == '"') {
      std::string_view s;
      if (!ParseString(&s)) return err_;
      token = std::string(s);
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const char* start = p_;
      if (!ScanNumber()) return err_;
      token = std::string(start, p_);
    } else if (c == 't' || c == 'f' || c == 'n') {
      Value v;
      if (!ParseScalar(&v)) return err_;
      token = c == 'n' ? "%!s(<nil>)" : c == 't' ? "%!s(bool=true)" : "%!s(bool=false)";
    } else {
      Invalid("looking for beginning of value");
      return err_;
    }
    return "error: invalid character '" + token + "' after top-level value";
  }

  bool Literal(std::string_view word) {
    for (size_t i = 1; i < word.size(); i++) {
      if (p_ + i >= end_) return Eof();
      if (p_[i] != word[i]) {
        p_ += i;
        return Invalid(tarqo::Sprintf("in literal %s (expecting %s)", word, CharText(word[i])));
      }
    }
    p_ += word.size();
    return true;
  }

  // Moves past a number of JSON's grammar.
  bool ScanNumber() {
    auto digit = [this] { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; };
    if (*p_ == '-') {
      p_++;
      if (p_ == end_) return Eof();
      if (!digit()) return Invalid("in numeric literal");
    }
    if (*p_ == '0') {
      p_++;
    } else {
      while (digit()) p_++;
    }
    if (p_ != end_ && *p_ == '.') {
      p_++;
      if (p_ == end_) return Eof();
      if (!digit()) return Invalid("after decimal point in numeric literal");
      while (digit()) p_++;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      exponent_ = true;
      p_++;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) p_++;
      if (p_ == end_) return Eof();
      if (!digit()) return Invalid("in exponent of numeric literal");
      while (digit()) p_++;
    }
    return true;
  }

  // A string, number or literal at p_.
  bool ParseScalar(Value* out) {
    switch (*p_) {
      case '"': {
        std::string_view s;
        if (!ParseString(&s)) return false;
        *out = cache_.String(s);
        return true;
      }
      case 't':
        if (!Literal("true")) return false;
        *out = Value::Bool(true);
        return true;
      case 'f':
        if (!Literal("false")) return false;
        *out = Value::Bool(false);
        return true;
      case 'n':
        if (!Literal("null")) return false;
        *out = Value::Null();
        return true;
      default: {
        if (*p_ != '-' && (*p_ < '0' || *p_ > '9')) return Invalid("looking for beginning of value");
        const char* start = p_;
        exponent_ = false;
        if (!ScanNumber()) return false;
        const std::string_view text(start, static_cast<size_t>(p_ - start));
        if (exponent_) {
          // Refused once the whole text is known to be JSON, and only if the
          // number stays in it (a repeated key may replace it): a var, which
          // JSON cannot hold, marks its place and names the refusal.
          if (std::string_view why = num::ReadRefusal(text); !why.empty()) {
            refused_ = true;
            *out = Value::Var(std::string(why));
            return true;
          }
        }
        *out = cache_.Number(text);
        return true;
      }
    }
  }

  // Past a separator: white space, then the start of a value or the end.
  bool NextValue() {
    SkipSpace();
    return p_ != end_ || Eof();
  }

  // After a member: *more when a comma follows (and the next member
  // starts), else the closing bracket is passed.
  bool NextMember(char close, std::string_view context, bool* more) {
    SkipSpace();
    if (p_ == end_) return Eof();
    *more = *p_ == ',';
    if (*more) {
      p_++;
      return NextValue();
    }
    if (*p_ != close) return Invalid(context);
    p_++;
    return true;
  }

  // An object's key and its colon (p_ at the key), up to its value.
  bool Key(Value* key) {
    if (*p_ != '"') return Invalid("looking for beginning of object key string");
    std::string_view k;
    if (!ParseString(&k)) return false;
    *key = cache_.String(k);
    SkipSpace();
    if (p_ == end_) return Eof();
    if (*p_ != ':') return Invalid("after object key");
    p_++;
    return NextValue();
  }

  // The value at p_. The arrays and objects being read are kept on stacks
  // of this reader, not of the machine: nesting to the limit is safe on any
  // thread.
  bool ParseValue(Value* out) {
    struct Container {
      bool object;
      size_t base;  // where its members start in items_ or elems_
      Value key;    // an object's key whose value is being read
    };
    std::vector<Container> open;
    Value v;
    for (;;) {
      if (*p_ == '{' || *p_ == '[') {
        const bool object = *p_ == '{';
        if (open.size() + 1 > kMaxDepth) return Invalid("exceeded max depth");
        p_++;
        if (!NextValue()) return false;
        if (*p_ != (object ? '}' : ']')) {
          open.push_back({object, object ? items_.size() : elems_.size(), Value()});
          if (object && !Key(&open.back().key)) return false;
          continue;
        }
        p_++;
        v = object ? Value::ObjectFrom({}) : Value::ArrayFrom({});
      } else if (!ParseScalar(&v)) {
        return false;
      }
      // v is whole: it joins its container, which may be whole in turn.
      for (;;) {
        if (budget_ && !budget_->Take(1)) return false;
        if (open.empty()) {
          *out = std::move(v);
          return true;
        }
        Container& c = open.back();
        bool more = false;
        if (c.object) {
          items_.emplace_back(Term(std::move(c.key)), Term(std::move(v)));
          if (!NextMember('}', "after object key:value pair", &more)) return false;
          if (more) {
            if (!Key(&c.key)) return false;
            break;
          }
          v = Value::ObjectFrom(std::span<std::pair<Term, Term>>(items_).subspan(c.base));
          items_.resize(c.base);
        } else {
          elems_.emplace_back(std::move(v));
          if (!NextMember(']', "after array element", &more)) return false;
          if (more) break;
          v = Value::ArrayFrom(std::span<Term>(elems_).subspan(c.base));
          elems_.resize(c.base);
        }
        open.pop_back();
      }
    }
  }

  static int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // Four hex digits after "\\u" (p_ at the first).
  bool Hex4(uint32_t* out) {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
      if (p_ == end_) return Eof();
      int h = HexValue(*p_);
      if (h < 0) return Invalid("in \\u hexadecimal character escape");
      v = v << 4 | static_cast<uint32_t>(h);
      p_++;
    }
    *out = v;
    return true;
  }
  // "\\uXXXX" at p_ when it is one, without moving.
  bool PeekEscapeU(uint32_t* out) const {
    if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
    uint32_t v = 0;
    for (int i = 2; i < 6; i++) {
      int h = HexValue(p_[i]);
      if (h < 0) return false;
      v = v << 4 | static_cast<uint32_t>(h);
    }
    *out = v;
    return true;
  }

  // The string at p_ (its opening quote), its text in *out: a view of the
  // input when it needs no change, else of scratch_ (valid until the next).
  bool ParseString(std::string_view* out) {
    const char* start = ++p_;
    while (p_ != end_ && kPlainStringBytes[static_cast<unsigned char>(*p_)]) p_++;
    if (p_ != end_ && *p_ == '"') {
      *out = std::string_view(start, static_cast<size_t>(p_ - start));
      p_++;
      return true;
    }
    scratch_.assign(start, p_);
    for (;;) {
      if (p_ == end_) return Eof();
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (kPlainStringBytes[c]) {
        const char* run = p_;
        while (p_ != end_ && kPlainStringBytes[static_cast<unsigned char>(*p_)]) p_++;
        scratch_.append(run, p_);
      } else if (c == '"') {
        p_++;
        *out = scratch_;
        return true;
      } else if (c >= 0x80) {
        auto r = tarqo::utf8::DecodeRune(std::string_view(p_, static_cast<size_t>(end_ - p_)));
        if (r.len == 1) {
          tarqo::utf8::AppendRune(scratch_, tarqo::utf8::kRuneError);
        } else {
          scratch_.append(p_, r.len);
        }
        p_ += r.len;
      } else if (c < 0x20) {
        return Invalid("in string literal");
      } else if (!Escape()) {
        return false;
      }
    }
  }

  // One escape (p_ at its backslash) appended to scratch_.
  bool Escape() {
    p_++;
    if (p_ == end_) return Eof();
    char e = *p_++;
    switch (e) {
      case '"': scratch_.push_back('"'); return true;
      case '\\': scratch_.push_back('\\'); return true;
      case '/': scratch_.push_back('/'); return true;
      case 'b': scratch_.push_back('\b'); return true;
      case 'f': scratch_.push_back('\f'); return true;
      case 'n': scratch_.push_back('\n'); return true;
      case 'r': scratch_.push_back('\r'); return true;
      case 't': scratch_.push_back('\t'); return true;
      case 'u': {
        uint32_t cp = 0;
        if (!Hex4(&cp)) return false;
        if (cp >= 0xD800 && cp < 0xE000) {
          // A high surrogate takes a following low one; anything else is U+FFFD
          // and what follows reads on its own.
          uint32_t lo = 0;
          if (cp < 0xDC00 && PeekEscapeU(&lo) && lo >= 0xDC00 && lo < 0xE000) {
            p_ += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else {
            cp = tarqo::utf8::kRuneError;
          }
        }
        tarqo::utf8::AppendRune(scratch_, cp);
        return true;
      }
      default:
        p_--;
        return Invalid("in string escape code");
    }
  }

  const char* p_;
  const char* const end_;
  ValueBudget* const budget_;
  std::string err_;
  bool exponent_ = false;  // the number just scanned has one
  bool refused_ = false;  // a number read is marked as refused
  std::string why_;

  // The first refused number left in v (see ParseScalar), on a stack of
  // this function's own: documents nest deep.
  static bool Refusal(const Value& v, std::string* why) {
    std::vector<const Value*> todo{&v};
    while (!todo.empty()) {
      const Value* x = todo.back();
      todo.pop_back();
      switch (x->kind()) {
        case Kind::Var: *why = x->Str(); return true;
        case Kind::Array:
          for (auto it = x->Elems().rbegin(); it != x->Elems().rend(); ++it) todo.push_back(&it->value);
          break;
        case Kind::Object:
          for (auto it = x->Items().rbegin(); it != x->Items().rend(); ++it) todo.push_back(&it->second.value);
          break;
        default: break;
      }
    }
    return false;
  }
  std::string scratch_;
  ValueCache cache_;
  // Members of the arrays and objects being read, innermost last.
  std::vector<Term> elems_;
  std::vector<std::pair<Term, Term>> items_;
};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

namespace {
const tarqo::Error& ErrNumberTooBig() {
  static const auto* err = new tarqo::Error(tarqo::Error::New("invalid number: number too big"));
  return *err;
}
const tarqo::Error& ErrInvalidFloat() {
  static const auto* err = new tarqo::Error(tarqo::Error::New("invalid number: invalid float"));
  return *err;
}
}  // namespace

tarqo::Error RefusedNumberError(std::string_view refusal) {
  return refusal == "invalid float" ? ErrInvalidFloat() : ErrNumberTooBig();
}

bool IsRefusedNumber(const tarqo::Error& err) {
  return err.SameAs(ErrNumberTooBig()) || err.SameAs(ErrInvalidFloat());
}

tarqo::Result<Value> ParseJSONValue(std::string_view text, ValueBudget* budget) {
  return JSONReader(text, budget).Run();
}

tarqo::Error ValueBudgetError(const ValueBudget& budget) {
  return tarqo::Errorf("document exceeds %d bytes of values", budget.Limit());
}

tarqo::Result<Value> ParseJSONInput(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  return JSONReader(text, nullptr).Run();
}

tarqo::Result<Value> ParseYAMLValue(std::string_view text, ValueBudget* budget) {
  return ReadYAMLValue(text, YAMLRules::Files, budget);
}

namespace {

// Bytes written as they are: bit 0 without HTML escaping, bit 1 with it.
constexpr std::array<uint8_t, 256> kPlainBytes = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0x20; c < 0x80; c++) {
    if (c == '"' || c == '\\') continue;
    t[c] = (c == '<' || c == '>' || c == '&') ? 1 : 3;
  }
  return t;
}();

}  // namespace

void AppendJSONString(std::string* out, std::string_view s, bool escapeHTML) {
  static const char* hex = "0123456789abcdef";
  const uint8_t plain = escapeHTML ? 2 : 1;
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (kPlainBytes[c] & plain) {
      // A run of bytes written as they are goes out in one piece.
      size_t j = i + 1;
      while (j < s.size() && (kPlainBytes[static_cast<unsigned char>(s[j])] & plain)) j++;
      out->append(s.data() + i, j - i);
      i = j;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': *out += "\\\""; break;
        case '\\': *out += "\\\\"; break;
        case '\n': *out += "\\n"; break;
        case '\r': *out += "\\r"; break;
        case '\t': *out += "\\t"; break;
        default:
          *out += "\\u00";
          out->push_back(hex[c >> 4]);
          out->push_back(hex[c & 0xF]);
      }
      i++;
      continue;
    }
    // Multi-byte UTF-8: copy valid sequences, replace invalid bytes with U+FFFD;
    // U+2028 and U+2029 are escaped as Go does.
    // (Overlong forms and surrogates are invalid too.)
    auto r = tarqo::utf8::DecodeRune(s, i);
    int len = static_cast<int>(r.len);
    if (r.cp == tarqo::utf8::kRuneError && r.len == 1) {
      *out += "\\ufffd";
      i++;
      continue;
    }
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      *out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
      continue;
    }
    out->append(s.data() + i, static_cast<size_t>(len));
    i += static_cast<size_t>(len);
  }
  out->push_back('"');
}

namespace {
void Newline(std::string* out, const JSONOptions& o, int depth) {
  if (o.indent <= 0) return;
  out->push_back('\n');
  out->append(static_cast<size_t>(o.indent * depth), ' ');
}

// A bound passed: the limit in bytes, and whether it is a key's.
struct Passed {
  size_t limit = 0;
  bool key = false;
};

std::optional<Passed> WriteJSON(std::string* out, const Value& v, const JSONOptions& o, int depth, size_t limit,
                                bool boundKeys);

// The text of an object key: a string as it is, any other value as its
// compact JSON.
std::optional<Passed> KeyText(const Value& k, const JSONOptions& o, bool boundKeys, std::string* text) {
  if (k.Is(Kind::String)) {
    *text = k.Str();
    return std::nullopt;
  }
  JSONOptions c = o;
  c.indent = 0;
  auto passed = WriteJSON(text, k, c, 0, boundKeys ? kMaxJSONKeyText : SIZE_MAX, boundKeys);
  if (passed) passed->key = true;
  return passed;
}

// A container being written: its members left, from where they are kept.
struct WriteFrame {
  enum class From : uint8_t {
    Elems,     // an array's terms
    Sorted,    // a set's terms in order
    Items,     // an object's items (text keys) as they are
    ItemPtrs,  // an object's items (text keys) sorted
    Texts,     // an object's members by the JSON text of their keys
  };
  From from;
  size_t i = 0, n = 0;
  const Term* elems = nullptr;
  const Term* const* sorted = nullptr;
  const std::pair<Term, Term>* items = nullptr;
  std::vector<const std::pair<Term, Term>*> itemPtrs;
  std::vector<std::pair<std::string, const Term*>> texts;
};

// The frame of a non-empty array, set or object.
std::optional<Passed> OpenFrame(const Value& v, const JSONOptions& o, bool boundKeys, WriteFrame* frame) {
  WriteFrame& f = *frame;
  f.n = v.Len();
  if (v.Is(Kind::Array)) {
    f.from = WriteFrame::From::Elems;
    f.elems = v.Elems().data();
    return std::nullopt;
  }
  if (v.Is(Kind::Set)) {
    f.from = WriteFrame::From::Sorted;
    f.sorted = v.SortedElems().data();
    return std::nullopt;
  }
  auto items = v.Items();
  bool allStrings = true;
  for (const auto& [k, val] : items) {
    if (!k.value.Is(Kind::String)) allStrings = false;
  }
  if (allStrings) {
    // Text keys are written from the value itself, in order when they
    // already are (the common case), with no copy of any key.
    auto less = [](const std::pair<Term, Term>& a, const std::pair<Term, Term>& b) {
      return a.first.value.Str() < b.first.value.Str();
    };
    if (!o.sortKeys || std::is_sorted(items.begin(), items.end(), less)) {
      f.from = WriteFrame::From::Items;
      f.items = items.data();
      return std::nullopt;
    }
    f.from = WriteFrame::From::ItemPtrs;
    f.itemPtrs.reserve(items.size());
    for (const auto& kv : items) f.itemPtrs.push_back(&kv);
    std::sort(f.itemPtrs.begin(), f.itemPtrs.end(), [&](auto* a, auto* b) { return less(*a, *b); });
    return std::nullopt;
  }
  f.from = WriteFrame::From::Texts;
  // Keys that print alike: the one later in the value order wins.
  for (const auto* kv : v.SortedItems()) {
    std::string text;
    if (auto passed = KeyText(kv->first.value, o, boundKeys, &text)) return passed;
    bool replaced = false;
    for (auto& it : f.texts)
      if (it.first == text) {
        it.second = &kv->second;
        replaced = true;
      }
    if (!replaced) f.texts.emplace_back(std::move(text), &kv->second);
  }
  std::sort(f.texts.begin(), f.texts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  f.n = f.texts.size();
  return std::nullopt;
}

// Containers are kept on a stack of frames, not on the call stack: the
// deepest document the readers accept is written on any thread. Stops once
// the text passes `limit` bytes, or a key's text kMaxJSONKeyText when
// `boundKeys`.
std::optional<Passed> WriteJSON(std::string* out, const Value& v, const JSONOptions& o, int depth, size_t limit,
                                bool boundKeys) {
  const size_t start = out->size();
  std::vector<WriteFrame> open;
  const Value* cur = &v;
  for (;;) {
    switch (cur->kind()) {
      case Kind::Null: *out += "null"; break;
      case Kind::Boolean: *out += cur->AsBool() ? "true" : "false"; break;
      case Kind::Number: *out += cur->NumberText(); break;
      case Kind::String: AppendJSONString(out, cur->Str(), o.escapeHTML); break;
      case Kind::Array:
      case Kind::Set:
      case Kind::Object: {
        bool object = cur->Is(Kind::Object);
        if (cur->Len() == 0) {
          *out += object ? "{}" : "[]";
          break;
        }
        out->push_back(object ? '{' : '[');
        open.emplace_back();
        if (auto passed = OpenFrame(*cur, o, boundKeys, &open.back())) return passed;
        break;
      }
      default: AppendJSONString(out, cur->String(), o.escapeHTML); break;
    }
    if (out->size() - start > limit) return Passed{limit, false};
    // The next member of the innermost open container, closing those done.
    cur = nullptr;
    while (!open.empty() && !cur) {
      WriteFrame& f = open.back();
      int level = depth + static_cast<int>(open.size());
      if (f.i == f.n) {
        Newline(out, o, level - 1);
        out->push_back(f.from == WriteFrame::From::Elems || f.from == WriteFrame::From::Sorted ? ']' : '}');
        open.pop_back();
        continue;
      }
      if (f.i > 0) out->push_back(',');
      Newline(out, o, level);
      size_t i = f.i++;
      const std::pair<Term, Term>* item = nullptr;
      switch (f.from) {
        case WriteFrame::From::Elems: cur = &f.elems[i].value; break;
        case WriteFrame::From::Sorted: cur = &f.sorted[i]->value; break;
        case WriteFrame::From::Items: item = &f.items[i]; break;
        case WriteFrame::From::ItemPtrs: item = f.itemPtrs[i]; break;
        case WriteFrame::From::Texts:
          AppendJSONString(out, f.texts[i].first, o.escapeHTML);
          cur = &f.texts[i].second->value;
          break;
      }
      if (item) {
        AppendJSONString(out, item->first.value.Str(), o.escapeHTML);
        cur = &item->second.value;
      }
      if (f.from != WriteFrame::From::Elems && f.from != WriteFrame::From::Sorted) {
        out->push_back(':');
        if (o.indent > 0) out->push_back(' ');
      }
    }
    if (out->size() - start > limit) return Passed{limit, false};
    if (!cur) return std::nullopt;
  }
}
}  // namespace

void AppendJSON(std::string* out, const Value& v, const JSONOptions& o, int depth) {
  WriteJSON(out, v, o, depth, SIZE_MAX, false);
}

std::string ToJSON(const Value& v, const JSONOptions& opts) {
  std::string out;
  AppendJSON(&out, v, opts, 0);
  return out;
}

tarqo::Error AppendJSONWithin(std::string* out, const Value& v, size_t limit, const JSONOptions& o, int depth) {
  const size_t start = out->size();
  auto passed = WriteJSON(out, v, o, depth, limit, true);
  if (!passed) return {};
  out->resize(start);
  if (passed->key) return tarqo::Errorf("JSON text of an object key longer than its limit of %d bytes", passed->limit);
  return tarqo::Errorf("JSON text longer than its limit of %d bytes", passed->limit);
}

tarqo::Result<std::string> ToJSONWithin(const Value& v, size_t limit, const JSONOptions& opts) {
  std::string out;
  if (tarqo::Error err = AppendJSONWithin(&out, v, limit, opts, 0)) return err;
  return out;
}

}  // namespace rego
