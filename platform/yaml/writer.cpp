// The YAML writer: block style with the layout and scalar styles of the
// YAML 1.1 emitters that the system's outputs were first written with.
#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <ostream>

#include "json/number.h"
#include "strconv/strconv.h"
#include "utils/utf8.h"
#include "yaml/resolve.h"
#include "yaml/yaml.h"

namespace yaml {

namespace tj = tarqo::json;

// ---- Node -------------------------------------------------------------------

Node Node::Bool(bool v) {
  Node n;
  n.kind_ = Kind::Bool;
  n.bool_ = v;
  return n;
}

Node Node::Number(std::string text) {
  Node n;
  n.kind_ = Kind::Number;
  n.text_ = std::move(text);
  return n;
}

Node Node::String(std::string text) {
  Node n;
  n.kind_ = Kind::String;
  n.text_ = std::move(text);
  return n;
}

Node Node::Plain(std::string text) {
  Node n;
  n.kind_ = Kind::Plain;
  n.text_ = std::move(text);
  return n;
}

Node Node::Sequence(std::vector<Node> items) {
  Node n;
  n.kind_ = Kind::Sequence;
  n.items_ = std::move(items);
  return n;
}

Node Node::Mapping(std::vector<std::pair<std::string, Node>> members) {
  Node n;
  n.kind_ = Kind::Mapping;
  n.items_.reserve(members.size());
  n.keys_.reserve(members.size());
  for (auto& [k, v] : members) {
    n.keys_.push_back(std::move(k));
    n.items_.push_back(std::move(v));
  }
  return n;
}

void Node::Append(Node item) { items_.push_back(std::move(item)); }

void Node::Add(std::string key, Node value) {
  keys_.push_back(std::move(key));
  items_.push_back(std::move(value));
}

namespace {

// ---- UTF-8 ------------------------------------------------------------------

// Width of the character starting with byte c (1 for stray bytes).
size_t Width(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 1;
}

// Decodes one character at s[i] (valid UTF-8 assumed) and advances i.
char32_t DecodeRune(std::string_view s, size_t* i) {
  const unsigned char c = static_cast<unsigned char>(s[*i]);
  size_t w = Width(c);
  if (*i + w > s.size()) w = 1;
  char32_t r = w == 1 ? c : w == 2 ? (c & 0x1F) : w == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < w; k++) r = (r << 6) | (static_cast<unsigned char>(s[*i + k]) & 0x3F);
  *i += w;
  return r;
}

// The text with every byte that does not start a valid UTF-8 sequence
// replaced by U+FFFD, as the JSON form of the value has it: a view of s
// when s is valid, else the mended copy, kept in holder.
std::string_view ValidUTF8(std::string_view s, std::string& holder) {
  std::string& out = holder;
  size_t i = 0;
  bool clean = true;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) i++;
  auto cont = [&](size_t k) { return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t w = 0;
    if (c < 0x80) {
      w = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      if (cont(i + 1)) w = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (cont(i + 1) && cont(i + 2)) {
        const unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
        if (!(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0)) w = 3;
      }
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (cont(i + 1) && cont(i + 2) && cont(i + 3)) {
        const unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
        if (!(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90)) w = 4;
      }
    }
    if (w == 0) {
      if (clean) {
        out.assign(s.substr(0, i));
        clean = false;
      }
      out += "\xEF\xBF\xBD";
      i++;
      continue;
    }
    if (!clean) out.append(s.substr(i, w));
    i += w;
  }
  if (clean) return s;
  return out;
}


// ---- Character classes of the emitter ----------------------------------------------

bool At(std::string_view s, size_t i, char c) { return i < s.size() && s[i] == c; }
bool IsSpace(std::string_view s, size_t i) { return At(s, i, ' '); }
bool IsBlank(std::string_view s, size_t i) { return At(s, i, ' ') || At(s, i, '\t'); }
unsigned char Byte(std::string_view s, size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; }

bool IsBreak(std::string_view s, size_t i) {
  const unsigned char c = Byte(s, i);
  return c == '\r' || c == '\n' || (c == 0xC2 && Byte(s, i + 1) == 0x85) ||
         (c == 0xE2 && Byte(s, i + 1) == 0x80 && (Byte(s, i + 2) == 0xA8 || Byte(s, i + 2) == 0xA9));
}

bool IsBlankOrBreakOrEnd(std::string_view s, size_t i) { return i >= s.size() || IsBlank(s, i) || IsBreak(s, i); }

bool IsBOM(std::string_view s, size_t i) { return Byte(s, i) == 0xEF && Byte(s, i + 1) == 0xBB && Byte(s, i + 2) == 0xBF; }

// The bidirectional embeddings, overrides and isolates (U+202A-U+202E,
// U+2066-U+2069): YAML may carry them, but they reorder what a viewer shows,
// so they are written escaped too.
bool IsBidiControl(unsigned char c, unsigned char c1, unsigned char c2) {
  return c == 0xE2 && ((c1 == 0x80 && c2 >= 0xAA && c2 <= 0xAE) || (c1 == 0x81 && c2 >= 0xA6 && c2 <= 0xA9));
}

// The characters the writer lets a stream carry unescaped: those YAML
// allows, less the bidirectional controls.
bool IsPrintable(std::string_view s, size_t i) {
  const unsigned char c = Byte(s, i), c1 = Byte(s, i + 1), c2 = Byte(s, i + 2);
  if (IsBidiControl(c, c1, c2)) return false;
  return c == 0x0A || (c >= 0x20 && c <= 0x7E) || (c == 0xC2 && c1 >= 0xA0) || (c > 0xC2 && c < 0xED) ||
         (c == 0xED && c1 < 0xA0) || c == 0xEE ||
         (c == 0xEF && !(c1 == 0xBB && c2 == 0xBF) && !(c1 == 0xBF && (c2 == 0xBE || c2 == 0xBF)));
}

enum class Style : uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal };

// What the characters of a scalar allow.
struct Analysis {
  bool multiline = false;
  bool flowPlainAllowed = false;
  bool blockPlainAllowed = false;
  bool singleQuotedAllowed = false;
  bool blockAllowed = false;
};

// Characters that change no part of the analysis after the first one.
bool IsQuiet(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '/' || c == '-' || c == '+' || c == '@' || c == '(' || c == ')' || c == '=' || c == ';';
}

Analysis Analyze(std::string_view v) {
  Analysis a;
  if (v.empty()) {
    a.blockPlainAllowed = true;
    a.singleQuotedAllowed = true;
    return a;
  }
  // Names, identifiers and versions: a letter, digit or "_" and then quiet
  // characters allow every style.
  const auto first = static_cast<unsigned char>(v[0]);
  if ((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || (first >= '0' && first <= '9') ||
      first == '_') {
    size_t i = 1;
    while (i < v.size() && IsQuiet(static_cast<unsigned char>(v[i]))) i++;
    if (i == v.size()) {
      a.flowPlainAllowed = a.blockPlainAllowed = a.singleQuotedAllowed = a.blockAllowed = true;
      return a;
    }
  }
  bool blockIndicators = false, flowIndicators = false, lineBreaks = false, special = false;
  bool leadingSpace = false, leadingBreak = false, trailingSpace = false, trailingBreak = false;
  bool breakSpace = false, spaceBreak = false;
  bool precededByWhitespace = true, previousSpace = false, previousBreak = false;

  if (v.size() >= 3 && (v.substr(0, 3) == "---" || v.substr(0, 3) == "...")) {
    blockIndicators = true;
    flowIndicators = true;
  }
  for (size_t i = 0; i < v.size();) {
    const char c = v[i];
    const auto uc = static_cast<unsigned char>(c);
    // Letters and digits after the first character change nothing but the
    // whitespace state: most of a text is decided here.
    if (i > 0 && ((uc >= 'a' && uc <= 'z') || (uc >= 'A' && uc <= 'Z') || (uc >= '0' && uc <= '9'))) {
      previousSpace = previousBreak = precededByWhitespace = false;
      i++;
      continue;
    }
    const size_t w = Width(uc);
    const bool followedByWhitespace = i + w >= v.size() || IsBlank(v, i + w);
    if (i == 0) {
      switch (c) {
        case '#': case ',': case '[': case ']': case '{': case '}': case '&': case '*': case '!':
        case '|': case '>': case '\'': case '"': case '%': case '@': case '`':
          flowIndicators = true;
          blockIndicators = true;
          break;
        case '?': case ':':
          flowIndicators = true;
          if (followedByWhitespace) blockIndicators = true;
          break;
        case '-':
          if (followedByWhitespace) {
            flowIndicators = true;
            blockIndicators = true;
          }
          break;
        default: break;
      }
    } else {
      switch (c) {
        case ',': case '?': case '[': case ']': case '{': case '}':
          flowIndicators = true;
          break;
        case ':':
          flowIndicators = true;
          if (followedByWhitespace) blockIndicators = true;
          break;
        case '#':
          if (precededByWhitespace) {
            flowIndicators = true;
            blockIndicators = true;
          }
          break;
        default: break;
      }
    }
    if (!IsPrintable(v, i)) special = true;
    if (IsSpace(v, i)) {
      if (i == 0) leadingSpace = true;
      if (i + w == v.size()) trailingSpace = true;
      if (previousBreak) breakSpace = true;
      previousSpace = true;
      previousBreak = false;
    } else if (IsBreak(v, i)) {
      lineBreaks = true;
      if (i == 0) leadingBreak = true;
      if (i + w == v.size()) trailingBreak = true;
      if (previousSpace) spaceBreak = true;
      previousSpace = false;
      previousBreak = true;
    } else {
      previousSpace = false;
      previousBreak = false;
    }
    precededByWhitespace = IsBlankOrBreakOrEnd(v, i) || v[i] == '\0';
    i += w;
  }
  a.multiline = lineBreaks;
  a.flowPlainAllowed = a.blockPlainAllowed = a.singleQuotedAllowed = a.blockAllowed = true;
  if (leadingSpace || leadingBreak || trailingSpace || trailingBreak) {
    a.flowPlainAllowed = a.blockPlainAllowed = false;
  }
  if (trailingSpace) a.blockAllowed = false;
  if (breakSpace) a.flowPlainAllowed = a.blockPlainAllowed = a.singleQuotedAllowed = false;
  if (spaceBreak || special) {
    a.flowPlainAllowed = a.blockPlainAllowed = a.singleQuotedAllowed = a.blockAllowed = false;
  }
  if (lineBreaks) a.flowPlainAllowed = a.blockPlainAllowed = false;
  if (flowIndicators) a.flowPlainAllowed = false;
  if (blockIndicators) a.blockPlainAllowed = false;
  return a;
}

// ---- Documents to nodes ----------------------------------------------------------

// An optional "-" and decimal digits.
bool IsIntegerText(std::string_view text) {
  size_t i = (!text.empty() && text[0] == '-') ? 1 : 0;
  if (i >= text.size()) return false;
  for (size_t k = i; k < text.size(); k++) {
    if (text[k] < '0' || text[k] > '9') return false;
  }
  return true;
}

// Integer texts whose value a double cannot hold exactly (beyond 2^53).
bool IsBigInteger(std::string_view text) {
  if (!IsIntegerText(text)) return false;
  std::string_view digits = text.substr(text[0] == '-' ? 1 : 0);
  constexpr std::string_view kLimit = "9007199254740992";
  if (digits.size() != kLimit.size()) return digits.size() > kLimit.size();
  return digits > kLimit;
}

// An integer below a million in its canonical form ("-0" excluded): its own
// text in every number form.
bool IsSmallInteger(std::string_view text) {
  size_t i = (!text.empty() && text[0] == '-') ? 1 : 0;
  size_t n = text.size() - i;
  if (n == 0 || n > 6 || (text[i] == '0' && (n > 1 || i == 1))) return false;
  for (size_t k = i; k < text.size(); k++) {
    if (text[k] < '0' || text[k] > '9') return false;
  }
  return true;
}

// The shortest form of a plain decimal with at most 15 significant digits
// whose value lies in [1e-4, 1e6): its own digits, trailing zeros of the
// fraction dropped (a double tells 15-digit decimals apart, so no shorter
// text reads back as the same double). False for anything else.
bool ShortDecimal(std::string_view text, std::string* out) {
  size_t i = (!text.empty() && text[0] == '-') ? 1 : 0;
  size_t dot = text.find('.', i);
  if (dot == std::string_view::npos || dot == i || dot - i > 6 || dot + 1 == text.size()) return false;
  if (text[i] == '0' && dot - i > 1) return false;
  for (size_t k = i; k < text.size(); k++) {
    if (k != dot && (text[k] < '0' || text[k] > '9')) return false;
  }
  size_t end = text.size();
  while (text[end - 1] == '0') end--;
  if (end == dot + 1) end = dot;  // no fraction left
  size_t significant;
  if (text[i] == '0') {
    if (end == dot) return false;  // zero
    size_t first = dot + 1;
    while (text[first] == '0') first++;
    if (first - dot > 4) return false;  // below 1e-4: written with an exponent
    significant = end - first;
  } else {
    significant = end - i - (end > dot ? 1 : 0);
  }
  if (significant > 15) return false;
  out->assign(text.substr(0, end));
  return true;
}

// An exponent form with a "." in its mantissa and a sign in its exponent
// ("1e+06" gives "1.0e+06", "1e400" gives "1.0e+400"); other texts as they are.
std::string WithPointAndSign(std::string_view text) {
  size_t e = text.find_first_of("eE");
  if (e == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, e));
  if (out.find('.') == std::string::npos) out += ".0";
  out += text[e];
  std::string_view exp = text.substr(e + 1);
  if (exp.empty() || (exp[0] != '+' && exp[0] != '-')) out += '+';
  out += exp;
  return out;
}

std::string Yaml11NumberText(std::string_view text) {
  if (IsIntegerText(text)) return std::string(text);
  if (std::string s; ShortDecimal(text, &s)) return s;
  auto d = tj::ParseDoubleHolding(text);
  if (!d) return WithPointAndSign(text);
  return WithPointAndSign(tj::FormatShortestFloat(*d));
}

std::string NumberText(std::string_view text, const WriteOptions& o) {
  if (o.yaml11Numbers) return Yaml11NumberText(text);
  if (IsSmallInteger(text)) return std::string(text);
  if (std::string s; ShortDecimal(text, &s)) return s;
  if (!o.numbersAsDoubles) {
    if (auto n = strconv::ParseInt(text, 10); n.ok()) return std::to_string(*n);
    if (auto n = strconv::ParseUint(text, 10); n.ok()) return std::to_string(*n);
  } else if (o.exactBigIntegers && IsBigInteger(text)) {
    return std::string(text);
  }
  if (auto d = tj::ParseDouble(text)) return tj::FormatShortestFloat(*d);
  if (auto d = strconv::ParseFloat(text); d.ok()) return tj::FormatShortestFloat(*d);  // underflow to 0
  return std::string(text);  // beyond the double range: written as it stands
}

// The members of an object (blobs left out) in the order they are written:
// natural order of their names, as written (invalid UTF-8 mended).
// The names are views into the object, or into `mended` for names that
// were not valid UTF-8; both must outlive the list.
using MemberList = std::vector<std::pair<std::string_view, tj::Json>>;

// Names of lower-case letters and "_" alone: for them byte order, in which
// objects list their members, is natural order.
bool PlainName(std::string_view name) {
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

void SortedMembers(const tj::Object& obj, std::deque<std::string>& mended, MemberList& members) {
  members.clear();
  members.reserve(static_cast<size_t>(obj.Len()));
  std::string holder;
  bool natural = true;
  obj.ForEach([&](std::string_view name, const tj::File& m) {
    if (!m.IsJson()) return;
    natural = natural && PlainName(name);
    std::string_view valid = natural ? name : ValidUTF8(name, holder);
    if (valid.data() != name.data()) valid = mended.emplace_back(std::move(holder));
    members.emplace_back(valid, m.AsJson());
  });
  if (natural) return;
  auto less = [](const auto& a, const auto& b) { return NaturalLess(a.first, b.first); };
  if (!std::is_sorted(members.begin(), members.end(), less)) std::stable_sort(members.begin(), members.end(), less);
}

// ---- Emitter ----------------------------------------------------------------

constexpr Analysis kAnyStyle{false, true, true, true, true};

constexpr int kBestIndent = 2;
constexpr int kBestWidth = 80;
constexpr size_t kMaxSimpleKey = 128;
// With a sink, text is handed over in pieces of about this size.
constexpr size_t kChunk = size_t(64) << 10;

// A run of ASCII characters from v[i] that no style treats specially here:
// neither blanks, line breaks nor control characters, nor `stop`.
size_t PlainRun(std::string_view v, size_t i, char stop1, char stop2) {
  size_t j = i;
  while (j < v.size()) {
    const char c = v[j];
    if (c <= ' ' || c >= 0x7F || c == stop1 || c == stop2) break;
    j++;
  }
  return j - i;
}

// A hash of a text, and whether the text holds a byte below 0x21 (a blank,
// a line break or a control character), read eight bytes at a time.
struct TextScan {
  uint32_t hash = 0;
  bool low = false;
};

TextScan Scan(std::string_view s) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
  uint64_t low = 0;
  auto mix = [&](uint64_t w) {
    low |= (w - 0x2121212121212121ull) & ~w & 0x8080808080808080ull;  // a byte below 0x21
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 29;
  };
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    mix(w);
  }
  if (i < s.size()) {
    uint64_t w = ~uint64_t(0);  // padding bytes count as high
    std::memcpy(&w, s.data() + i, s.size() - i);
    mix(w);
  }
  return {static_cast<uint32_t>(h ^ (h >> 32)), low != 0};
}

// How texts are written (keys with their ":"): a direct-mapped table,
// where a text takes the place of the one before it in its slot. A text
// is kept the second time it is seen, so that texts seen once (ids,
// names) cost a hash and no copies.
class Forms {
 public:
  struct Form {
    uint32_t hash = 0;
    int columns = -1;
    std::string source;
    std::string text;
  };
  struct Probe {
    const Form* hit;
    uint32_t hash;
    bool seenBefore;
  };
  Forms() : slots_(kSlots), seen_(kSlots) {}
  Probe Find(std::string_view s, uint32_t h) {
    const Form& f = slots_[h & (kSlots - 1)];
    if (f.columns >= 0 && f.hash == h && f.source == s) return {&f, h, true};
    uint32_t& seen = seen_[h & (kSlots - 1)];
    const bool before = seen == h;
    seen = h;
    return {nullptr, h, before};
  }
  void Keep(const Probe& p, std::string_view s, std::string_view text, int columns) {
    if (!p.seenBefore) return;
    Form& f = slots_[p.hash & (kSlots - 1)];
    f.hash = p.hash;
    f.source.assign(s);
    f.text.assign(text);
    f.columns = columns;
  }

 private:
  static constexpr size_t kSlots = 1024;
  std::vector<Form> slots_;
  std::vector<uint32_t> seen_;
};

class Emitter {
 public:
  // With a sink the text goes there as it grows; otherwise Finish returns it.
  explicit Emitter(std::ostream* sink = nullptr, WriteOptions options = {}) : sink_(sink), options_(options) {}

  std::string Finish() {
    if (sink_) Drain();
    return std::move(out_);
  }

  void Document(const Node& root) {
    EmitNode(root, /*mapping=*/false, /*simpleKey=*/false);
    WriteIndent();
  }
  void Document(const tj::Json& root) {
    EmitJson(root, /*mapping=*/false, /*simpleKey=*/false);
    WriteIndent();
  }

 private:
  void Drain() {
    sink_->write(out_.data(), static_cast<std::streamsize>(out_.size()));
    out_.clear();
  }
  // Output with the column in characters.
  void Put(char c) {
    out_.push_back(c);
    column_++;
  }
  // ASCII characters without line breaks.
  void PutASCII(std::string_view run) {
    out_.append(run);
    column_ += static_cast<int>(run.size());
  }
  void PutBreak() {
    out_.push_back('\n');
    column_ = 0;
    if (sink_ && out_.size() >= kChunk) Drain();
  }
  // Copies the character at v[i].
  void WriteChar(std::string_view v, size_t* i) {
    const size_t w = std::min(Width(static_cast<unsigned char>(v[*i])), v.size() - *i);
    out_.append(v.substr(*i, w));
    *i += w;
    column_++;
  }
  void WriteBreak(std::string_view v, size_t* i) {
    if (v[*i] == '\n') {
      PutBreak();
      (*i)++;
    } else {
      WriteChar(v, i);
      column_ = 0;
    }
  }

  void WriteIndent() {
    const int indent = std::max(indent_, 0);
    if (!indention_ || column_ > indent || (column_ == indent && !whitespace_)) PutBreak();
    if (column_ < indent) {
      out_.append(static_cast<size_t>(indent - column_), ' ');
      column_ = indent;
    }
    whitespace_ = true;
    indention_ = true;
  }

  // Indicators are ASCII.
  void WriteIndicator(std::string_view ind, bool needWhitespace, bool isWhitespace, bool isIndention) {
    if (needWhitespace && !whitespace_) Put(' ');
    PutASCII(ind);
    whitespace_ = isWhitespace;
    indention_ = indention_ && isIndention;
  }

  void IncreaseIndent(bool flow, bool indentless) {
    indents_.push_back(indent_);
    if (indent_ < 0) {
      indent_ = flow ? kBestIndent : 0;
    } else if (!indentless) {
      indent_ += kBestIndent;
    }
  }
  void PopIndent() {
    indent_ = indents_.back();
    indents_.pop_back();
  }

  void EmitNode(const Node& n, bool mapping, bool simpleKey) {
    std::string holder;
    switch (n.kind()) {
      case Node::Kind::Sequence:
        if (n.Items().empty()) return EmitEmpty("[", "]");
        IncreaseIndent(false, mapping && !indention_);
        for (const Node& item : n.Items()) {
          SequenceItem();
          EmitNode(item, false, false);
        }
        return PopIndent();
      case Node::Kind::Mapping:
        if (n.Items().empty()) return EmitEmpty("{", "}");
        IncreaseIndent(false, false);
        for (size_t i = 0; i < n.Items().size(); i++) {
          MappingKey(ValidUTF8(n.Keys()[i], holder));
          EmitNode(n.Items()[i], /*mapping=*/true, false);
        }
        return PopIndent();
      case Node::Kind::Null: return EmitScalar("null", Style::Plain, simpleKey);
      case Node::Kind::Bool: return EmitScalar(n.BoolValue() ? "true" : "false", Style::Plain, simpleKey);
      case Node::Kind::Number:
      case Node::Kind::Plain: return EmitScalar(ValidUTF8(n.Text(), holder), Style::Plain, simpleKey);
      case Node::Kind::String: return EmitText(ValidUTF8(n.Text(), holder), simpleKey);
    }
  }

  // A document value as FromJson would make it a node, without the node.
  void EmitJson(const tj::Json& v, bool mapping, bool simpleKey) {
    std::string holder;
    switch (v.kind()) {
      case tj::Kind::Array: {
        tj::Array arr = v.AsArray();
        if (arr.Len() == 0) return EmitEmpty("[", "]");
        IncreaseIndent(false, mapping && !indention_);
        arr.ForEach([&](int64_t, const tj::File& e) {
          SequenceItem();
          EmitJson(e.AsJson(), false, false);
        });
        return PopIndent();
      }
      case tj::Kind::Object: {
        tj::Object obj = v.AsObject();
        // Names made of lower-case letters and "_" alone stand in natural
        // order already (objects list their members in byte order). The
        // records of a list share their names: an object with the names of
        // one written before at its depth reuses that one's written keys.
        if (objectDepth_ == shapes_.size()) shapes_.emplace_back();
        std::array<Shape, 2>& known = shapes_[objectDepth_];
        Shape* same = nullptr;
        bool plainNames = true;
        size_t count = 0;
        obj.ForEach([&](std::string_view name, const tj::File& m) {
          if (!m.IsJson()) return;
          if (count == 0) {
            for (Shape& shape : known) {
              if (!shape.names.empty() && shape.names[0] == name) same = &shape;
            }
          } else if (same && (count >= same->names.size() || same->names[count] != name)) {
            same = nullptr;
          }
          if (!same) {
            plainNames = plainNames && PlainName(name);
          }
          count++;
        });
        if (same && count != same->names.size()) {
          same = nullptr;
          obj.ForEach([&](std::string_view name, const tj::File&) {
            plainNames = plainNames && PlainName(name);
          });
        }
        if (same || plainNames) {
          if (count == 0) return EmitEmpty("{", "}");
          Shape* slot = same ? nullptr : &known[nextShape_++ % known.size()];
          Shape* record = slot;
          if (slot) {
            slot->names.clear();
            slot->keys.clear();
            slot->columns.clear();
          }
          IncreaseIndent(false, false);
          objectDepth_++;
          size_t i = 0;
          obj.ForEach([&](std::string_view name, const tj::File& m) {
            if (!m.IsJson()) return;
            if (same) {
              WriteIndent();
              out_.append(same->keys[i]);
              column_ += same->columns[i];
              whitespace_ = indention_ = false;
            } else {
              Forms::Form form;
              MappingKey(name, record ? &form : nullptr);
              if (record && form.columns < 0) record = nullptr;  // a key that is not simple
              if (record) {
                record->names.emplace_back(name);
                record->keys.push_back(std::move(form.text));
                record->columns.push_back(form.columns);
              }
            }
            i++;
            EmitJson(m.AsJson(), /*mapping=*/true, false);
          });
          objectDepth_--;
          if (slot && !record) slot->names.clear();  // a key that is not simple: nothing to reuse
          return PopIndent();
        }
        // The member lists of the levels are kept from one object to the next.
        if (depth_ == levels_.size()) levels_.emplace_back();
        Level& level = levels_[depth_];
        SortedMembers(obj, level.mended, level.members);
        if (level.members.empty()) return EmitEmpty("{", "}");
        IncreaseIndent(false, false);
        depth_++;
        objectDepth_++;
        for (const auto& [key, value] : level.members) {
          MappingKey(key);
          EmitJson(value, /*mapping=*/true, false);
        }
        objectDepth_--;
        depth_--;
        level.members.clear();
        level.mended.clear();
        return PopIndent();
      }
      // Words and JSON numbers allow every style.
      case tj::Kind::Bool: return EmitScalar(v.BoolValue() ? "true" : "false", Style::Plain, simpleKey, &kAnyStyle);
      case tj::Kind::Float:
        return EmitScalar(NumberText(v.Text(), options_), Style::Plain, simpleKey, &kAnyStyle);
      case tj::Kind::String: return EmitString(v.Text(), simpleKey);
      default: return EmitScalar("null", Style::Plain, simpleKey, &kAnyStyle);
    }
  }

  // A text value. One without blanks, line breaks or control characters is
  // never folded, so its written form does not depend on where it stands:
  // short ones, which records tend to repeat, are styled once.
  void EmitString(std::string_view text, bool simpleKey) {
    TextScan scan;
    if (simpleKey || text.size() > kMaxCachedText || (scan = Scan(text)).low) {
      std::string holder;
      return EmitText(ValidUTF8(text, holder), simpleKey);
    }
    const Forms::Probe probe = forms_.Find(text, scan.hash);
    if (const Forms::Form* f = probe.hit) {
      if (!whitespace_) Put(' ');
      out_.append(f->text);
      column_ += f->columns;
      whitespace_ = indention_ = false;
      return;
    }
    const size_t start = out_.size() + (whitespace_ ? 0 : 1);
    const int column = column_ + (whitespace_ ? 0 : 1);
    std::string holder;
    EmitText(ValidUTF8(text, holder), simpleKey);
    forms_.Keep(probe, text, std::string_view(out_).substr(start), column_ - column);
  }

  void SequenceItem() {
    WriteIndent();
    WriteIndicator("-", true, false, true);
  }

  // With `written`, a simple key's written form (with its ":") and width
  // are stored there; a key of any other form leaves its columns at -1.
  void MappingKey(std::string_view key, Forms::Form* written = nullptr) {
    WriteIndent();
    const size_t start = out_.size();
    const int column = column_;
    MappingKeyText(key);
    if (written && column_ >= column && out_.size() >= start && !complexKey_) {
      written->text.assign(out_, start);
      written->columns = column_ - column;
    }
    complexKey_ = false;
  }

  void MappingKeyText(std::string_view key) {
    // A simple key is written the same way wherever it stands: the
    // mappings of a list of records repeat their keys, so each is styled once.
    Forms::Probe probe{nullptr, 0, false};
    if (key.size() <= kMaxSimpleKey) {
      probe = keyForms_.Find(key, Scan(key).hash);
      if (const Forms::Form* f = probe.hit) {
        out_.append(f->text);
        column_ += f->columns;
        whitespace_ = indention_ = false;
        return;
      }
    }
    const Analysis a = Analyze(key);
    if (key.size() <= kMaxSimpleKey && !a.multiline) {
      const size_t start = out_.size();
      const int column = column_;
      EmitText(key, /*simpleKey=*/true, &a);
      WriteIndicator(":", false, false, false);
      keyForms_.Keep(probe, key, std::string_view(out_).substr(start), column_ - column);
    } else {
      complexKey_ = true;
      WriteIndicator("?", true, false, true);
      EmitText(key, false);
      WriteIndent();
      WriteIndicator(":", true, false, true);
    }
  }

  // `known`: the analysis of s when the caller has it.
  void EmitText(std::string_view s, bool simpleKey, const Analysis* known = nullptr) {
    const Analysis a = known ? *known : Analyze(s);
    known = &a;
    Style style = Style::DoubleQuoted;
    if (a.multiline && s.find('\n') != std::string_view::npos) {
      style = Style::Literal;
    } else if (ResolvesToText(s)) {
      style = Style::Plain;
    }
    EmitScalar(s, style, simpleKey, known);
  }

  void EmitEmpty(std::string_view open, std::string_view close) {
    WriteIndicator(open, true, true, false);
    WriteIndicator(close, false, false, false);
  }

  void EmitScalar(std::string_view v, Style style, bool simpleKey, const Analysis* known = nullptr) {
    const Analysis a = known ? *known : Analyze(v);
    if (simpleKey && a.multiline) style = Style::DoubleQuoted;
    if (style == Style::Plain) {
      if (!a.blockPlainAllowed || (v.empty() && simpleKey)) style = Style::SingleQuoted;
    }
    if (style == Style::SingleQuoted && !a.singleQuotedAllowed) style = Style::DoubleQuoted;
    if (style == Style::Literal && (!a.blockAllowed || simpleKey)) style = Style::DoubleQuoted;

    // The scalar's own indentation, for folded and literal lines.
    const int outer = indent_;
    indent_ = indent_ < 0 ? kBestIndent : indent_ + kBestIndent;
    switch (style) {
      case Style::Plain: WritePlain(v, !simpleKey); break;
      case Style::SingleQuoted: WriteSingleQuoted(v, !simpleKey); break;
      case Style::DoubleQuoted: WriteDoubleQuoted(v, !simpleKey); break;
      case Style::Literal: WriteLiteral(v); break;
    }
    indent_ = outer;
  }

  void WritePlain(std::string_view v, bool allowBreaks) {
    if (!whitespace_) Put(' ');
    bool spaces = false, breaks = false;
    for (size_t i = 0; i < v.size();) {
      if (IsSpace(v, i)) {
        if (allowBreaks && !spaces && column_ > kBestWidth && !IsSpace(v, i + 1)) {
          WriteIndent();
          i++;
        } else {
          WriteChar(v, &i);
        }
        spaces = true;
      } else if (IsBreak(v, i)) {
        if (!breaks && v[i] == '\n') PutBreak();
        WriteBreak(v, &i);
        indention_ = true;
        breaks = true;
      } else {
        if (breaks) WriteIndent();
        if (size_t run = PlainRun(v, i, 0, 0)) {
          PutASCII(v.substr(i, run));
          i += run;
        } else {
          WriteChar(v, &i);
        }
        indention_ = false;
        spaces = false;
        breaks = false;
      }
    }
    whitespace_ = false;
    indention_ = false;
  }

  void WriteSingleQuoted(std::string_view v, bool allowBreaks) {
    WriteIndicator("'", true, false, false);
    bool spaces = false, breaks = false;
    for (size_t i = 0; i < v.size();) {
      if (IsSpace(v, i)) {
        if (allowBreaks && !spaces && column_ > kBestWidth && i > 0 && i < v.size() - 1 && !IsSpace(v, i + 1)) {
          WriteIndent();
          i++;
        } else {
          WriteChar(v, &i);
        }
        spaces = true;
      } else if (IsBreak(v, i)) {
        if (!breaks && v[i] == '\n') PutBreak();
        WriteBreak(v, &i);
        indention_ = true;
        breaks = true;
      } else {
        if (breaks) WriteIndent();
        if (size_t run = PlainRun(v, i, '\'', 0)) {
          PutASCII(v.substr(i, run));
          i += run;
        } else {
          if (v[i] == '\'') Put('\'');
          WriteChar(v, &i);
        }
        indention_ = false;
        spaces = false;
        breaks = false;
      }
    }
    WriteIndicator("'", false, false, false);
    whitespace_ = false;
    indention_ = false;
  }

  void WriteDoubleQuoted(std::string_view v, bool allowBreaks) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    WriteIndicator("\"", true, false, false);
    bool spaces = false;
    for (size_t i = 0; i < v.size();) {
      if (size_t run = PlainRun(v, i, '"', '\\')) {
        PutASCII(v.substr(i, run));
        i += run;
        spaces = false;
      } else if (!IsPrintable(v, i) || IsBOM(v, i) || IsBreak(v, i) || v[i] == '"' || v[i] == '\\') {
        const char32_t r = DecodeRune(v, &i);
        Put('\\');
        switch (r) {
          case 0x00: Put('0'); break;
          case 0x07: Put('a'); break;
          case 0x08: Put('b'); break;
          case 0x09: Put('t'); break;
          case 0x0A: Put('n'); break;
          case 0x0B: Put('v'); break;
          case 0x0C: Put('f'); break;
          case 0x0D: Put('r'); break;
          case 0x1B: Put('e'); break;
          case 0x22: Put('"'); break;
          case 0x5C: Put('\\'); break;
          case 0x85: Put('N'); break;
          case 0xA0: Put('_'); break;
          case 0x2028: Put('L'); break;
          case 0x2029: Put('P'); break;
          default: {
            int digits;
            if (r <= 0xFF) {
              Put('x');
              digits = 2;
            } else if (r <= 0xFFFF) {
              Put('u');
              digits = 4;
            } else {
              Put('U');
              digits = 8;
            }
            for (int k = (digits - 1) * 4; k >= 0; k -= 4) Put(kHex[(r >> k) & 0xF]);
          }
        }
        spaces = false;
      } else if (IsSpace(v, i)) {
        if (allowBreaks && !spaces && column_ > kBestWidth && i > 0 && i < v.size() - 1) {
          WriteIndent();
          if (IsSpace(v, i + 1)) Put('\\');
          i++;
        } else {
          WriteChar(v, &i);
        }
        spaces = true;
      } else {
        WriteChar(v, &i);
        spaces = false;
      }
    }
    WriteIndicator("\"", false, false, false);
    whitespace_ = false;
    indention_ = false;
  }

  void WriteBlockScalarHints(std::string_view v) {
    if (IsSpace(v, 0) || IsBreak(v, 0)) {
      const char hint[1] = {static_cast<char>('0' + kBestIndent)};
      WriteIndicator(std::string_view(hint, 1), false, false, false);
    }
    char chomp = 0;
    if (v.empty()) {
      chomp = '-';
    } else {
      size_t i = v.size() - 1;
      while (i > 0 && (static_cast<unsigned char>(v[i]) & 0xC0) == 0x80) i--;
      if (!IsBreak(v, i)) {
        chomp = '-';
      } else if (i == 0) {
        chomp = '+';
      } else {
        i--;
        while (i > 0 && (static_cast<unsigned char>(v[i]) & 0xC0) == 0x80) i--;
        if (IsBreak(v, i)) chomp = '+';
      }
    }
    if (chomp) WriteIndicator(std::string_view(&chomp, 1), false, false, false);
  }

  void WriteLiteral(std::string_view v) {
    WriteIndicator("|", true, false, false);
    WriteBlockScalarHints(v);
    PutBreak();
    indention_ = true;
    whitespace_ = true;
    bool breaks = true;
    for (size_t i = 0; i < v.size();) {
      if (IsBreak(v, i)) {
        WriteBreak(v, &i);
        indention_ = true;
        breaks = true;
      } else {
        if (breaks) WriteIndent();
        WriteChar(v, &i);
        indention_ = false;
        breaks = false;
      }
    }
  }

  static constexpr size_t kMaxCachedText = 64;

  std::ostream* sink_;
  WriteOptions options_;
  Forms keyForms_;
  Forms forms_;
  // The names of an object and its keys as written.
  struct Shape {
    std::vector<std::string> names;
    std::vector<std::string> keys;
    std::vector<int> columns;
  };
  std::deque<std::array<Shape, 2>> shapes_;  // by depth of objects
  size_t objectDepth_ = 0;
  size_t nextShape_ = 0;
  bool complexKey_ = false;

  struct Level {
    MemberList members;
    std::deque<std::string> mended;  // names that were not valid UTF-8
  };
  std::deque<Level> levels_;  // by depth; a deque keeps outer levels in place as it grows
  size_t depth_ = 0;
  std::string out_;
  int column_ = 0;
  int indent_ = -1;
  std::vector<int> indents_;
  bool whitespace_ = true;
  bool indention_ = true;
};

Node Convert(const tj::Json& v, const WriteOptions& o) {
  switch (v.kind()) {
    case tj::Kind::Absent:
    case tj::Kind::Null:
    case tj::Kind::Blob: return Node();
    case tj::Kind::Bool: return Node::Bool(v.BoolValue());
    case tj::Kind::Float: return Node::Number(NumberText(v.Text(), o));
    case tj::Kind::String: return Node::String(std::string(v.Text()));
    case tj::Kind::Array: {
      Node n = Node::Sequence();
      v.AsArray().ForEach([&](int64_t, const tj::File& e) { n.Append(Convert(e.AsJson(), o)); });
      return n;
    }
    case tj::Kind::Object: {
      Node n = Node::Mapping();
      std::deque<std::string> mended;
      MemberList members;
      SortedMembers(v.AsObject(), mended, members);
      for (auto& [k, x] : members) n.Add(std::string(k), Convert(x, o));
      return n;
    }
  }
  return Node();
}

std::u32string Runes(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) out.push_back(DecodeRune(s, &i));
  return out;
}

}  // namespace

namespace {

bool IsASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// NaturalLess over sequences of characters (bytes of ASCII text or code points).
template <class S>
bool NaturalLessOf(const S& a, const S& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); i++) {
    if (a[i] == b[i]) continue;
    const char32_t ai0 = static_cast<char32_t>(a[i]), bi0 = static_cast<char32_t>(b[i]);
    const bool al = tarqo::utf8::IsLetter(ai0), bl = tarqo::utf8::IsLetter(bi0);
    if (al && bl) return ai0 < bi0;
    if (al || bl) return bl;
    // Runs of digits compare by value; the sums wrap like 64-bit integers.
    uint64_t an = 0, bn = 0;
    if (ai0 == '0' || bi0 == '0') {
      for (size_t j = i; j-- > 0 && tarqo::utf8::IsDigit(static_cast<char32_t>(a[j]));) {
        if (static_cast<char32_t>(a[j]) != '0') {
          an = 1;
          bn = 1;
          break;
        }
      }
    }
    size_t ai = i, bi = i;
    for (; ai < a.size() && tarqo::utf8::IsDigit(static_cast<char32_t>(a[ai])); ai++) {
      an = an * 10 + static_cast<uint64_t>(int64_t(static_cast<char32_t>(a[ai])) - '0');
    }
    for (; bi < b.size() && tarqo::utf8::IsDigit(static_cast<char32_t>(b[bi])); bi++) {
      bn = bn * 10 + static_cast<uint64_t>(int64_t(static_cast<char32_t>(b[bi])) - '0');
    }
    if (an != bn) return static_cast<int64_t>(an) < static_cast<int64_t>(bn);
    if (ai != bi) return ai < bi;
    return ai0 < bi0;
  }
  return a.size() < b.size();
}

}  // namespace

bool NaturalLess(std::string_view as, std::string_view bs) {
  if (IsASCII(as) && IsASCII(bs)) return NaturalLessOf(as, bs);
  return NaturalLessOf(Runes(as), Runes(bs));
}

Node FromJson(const tj::Json& value, const WriteOptions& options) { return Convert(value, options); }

std::string Write(const Node& node) {
  Emitter e;
  e.Document(node);
  return e.Finish();
}

std::string Marshal(const tj::Json& value, const WriteOptions& options) {
  Emitter e(nullptr, options);
  e.Document(value);
  return e.Finish();
}

void Marshal(const tj::Json& value, const WriteOptions& options, std::ostream& out) {
  Emitter e(&out, options);
  e.Document(value);
  e.Finish();
}

}  // namespace yaml
