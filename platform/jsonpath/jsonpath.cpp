/*
 * Compiles a template into a tree of Items and later walks that tree over a JSON value to append
 * text. Parse splits its input at braces and hands paths to ParsePath, which yields Segments and
 * calls ParseBracket for brackets; filters hold paths of their own, so these two recurse. Execute
 * wraps the data in an Evaluator, and Run writes literal text, evaluates actions and repeats range
 * bodies. Evaluation carries a list of values along the path, each segment mapping the whole list
 * to the next one. A successful Parse has to come before Execute.
 */
#include "jsonpath/jsonpath.h"

#include <charconv>
#include <optional>
#include <vector>

#include "json/number.h"
#include "json/write.h"
#include "utils/sprintf.h"

namespace jsonpath {

using tarqo::Error;
using tarqo::Errorf;
using tarqo::json::Json;

namespace {

// One number of a slice. known stays false when its place was left blank, as in [:2], so that
// Slices can fill in a default that depends on the array. derived marks an end computed from a
// single index rather than written out.
struct Param {
  bool known = false;
  bool derived = false;
  int64_t value = 0;
};

// Start, end and step, in that order. A single index is stored as the one-element range that
// begins there.
struct Slice {
  Param p[3];
};

struct Filter;

// One step of a path; kind decides which of the other members is meaningful. The filter sits
// behind a pointer because a Filter contains paths, which contain Segments again. Copies of a
// Segment share it, which works because nothing modifies it after parsing.
struct Segment {
  enum Kind { Root, Current, Field, Wildcard, Recursive, Index, FilterKind } kind = Current;
  std::vector<std::string> names;  // Field: one or more (a union)
  std::vector<Slice> slices;       // Index: one or more (a union)
  std::shared_ptr<Filter> filter;
};
using Path = std::vector<Segment>;

Segment MakeSeg(Segment::Kind kind) {
  Segment s;
  s.kind = kind;
  return s;
}

// The right side of a comparison: isPath selects between a path evaluated anew for each element
// and a literal fixed at parse time.
struct Operand {
  bool isPath = false;
  Path path;
  Json literal;
};

struct Filter {
  Path left;
  std::string op;  // empty: the left side exists
  Operand right;
};

// A node of the template tree. Text uses text, Action uses path, and Range uses path and body,
// whose items may be ranges themselves.
struct Item {
  enum Kind { Text, Action, Range } kind = Text;
  std::string text;
  Path path;
  std::vector<Item> body;
};

Item TextItem(std::string text) {
  Item it;
  it.text = std::move(text);
  return it;
}

Item PathItem(Item::Kind kind, Path path) {
  Item it;
  it.kind = kind;
  it.path = std::move(path);
  return it;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Bytes from 0x80 up are accepted, so UTF-8 names pass through undecoded. A dot is not a name
// character and has to be escaped inside a name.
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '/' || static_cast<unsigned char>(c) >= 0x80;
}

// Describes a character for error messages: '#' becomes U+0023 '#', while a byte outside ASCII is
// shown in hex alone, since by itself it is not a whole character.
std::string CharText(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return tarqo::Sprintf("U+%04X '%s'", static_cast<int>(c), std::string(1, s[i]));
  return tarqo::Sprintf("byte 0x%02X", static_cast<int>(c));
}

// Go's strconv.Unquote for '...' and "..." literals.
tarqo::Result<std::string> Unquote(std::string_view q) {
  // The size test keeps a lone quote mark from counting as both the opening and the closing one.
  if (q.size() < 2 || q.front() != q.back() || (q.front() != '"' && q.front() != '\'')) {
    return Errorf("invalid quoted text %s", std::string(q));
  }
  std::string_view s = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    // A backslash as the last character inside the quotes has nothing to escape.
    if (++i >= s.size()) return Errorf("invalid quoted text %s", std::string(q));
    switch (s[i]) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '\'': out += '\''; break;
      case '"': out += '"'; break;
      default: return Errorf("invalid quoted text %s", std::string(q));
    }
  }
  return out;
}

// Finds the end of a quoted text starting at i (the index after the closing quote).
size_t QuoteEnd(std::string_view s, size_t i) {
  char q = s[i];
  for (size_t j = i + 1; j < s.size(); j++) {
    // Skipping the character after a backslash keeps an escaped quote from ending the text: for
    // 'a\'b' the result is 6, not 4.
    if (s[j] == '\\') j++;
    else if (s[j] == q) return j + 1;
  }
  return std::string_view::npos;
}

// The index of the bracket closing the one at i, outside quotes.
size_t Closing(std::string_view s, size_t i, char open, char close) {
  // s[i] must be the opening bracket, so depth becomes 1 on the first step. In [?(@.a[0] == ']')]
  // the inner pair raises depth to 2 and back, the quoted bracket is skipped, and the last one is
  // returned. An unclosed quote gives npos, just as a missing bracket does.
  int depth = 0;
  for (size_t j = i; j < s.size(); j++) {
    char c = s[j];
    if (c == '\'' || c == '"') {
      size_t e = QuoteEnd(s, j);
      if (e == std::string_view::npos) return e;
      j = e - 1;
    } else if (c == open) {
      depth++;
    } else if (c == close) {
      if (--depth == 0) return j;
    }
  }
  return std::string_view::npos;
}

// Declared early because ParseBracket needs it for filter operands while ParsePath needs
// ParseBracket.
tarqo::Result<Path> ParsePath(std::string_view s);

tarqo::Result<Param> ParseInt(std::string_view text) {
  Param p;
  text = Trim(text);
  // Blank is not an error here: the result has known false, and the caller decides whether a
  // default applies.
  if (text.empty()) return p;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Comparing end with the end of the text rejects trailing characters such as "1x", which
  // from_chars alone would accept as 1. Values outside int64 fail through ec.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Errorf("invalid array index %s", std::string(text));
  }
  p.known = true;
  p.value = v;
  return p;
}

// Parses what stands between [ and ]. The first character decides: a lone * is a wildcard, ? a
// filter, a quote a list of member names, and anything else a list of indexes and slices.
tarqo::Result<Segment> ParseBracket(std::string_view inner) {
  Segment seg;
  std::string_view t = Trim(inner);
  if (t == "*") {
    seg.kind = Segment::Wildcard;
    return seg;
  }
  if (!t.empty() && t[0] == '?') {
    std::string_view f = Trim(t.substr(1));
    if (f.size() < 2 || f.front() != '(' || f.back() != ')') return Error::New("unmatched parentheses in filter");
    f = Trim(f.substr(1, f.size() - 2));
    auto filter = std::make_shared<Filter>();
    // Two-character operators come first. Otherwise "<=" would match as "<" and leave "=" at the
    // start of the right operand.
    static const char* ops[] = {"==", "!=", "<=", ">=", "<", ">"};
    size_t at = std::string_view::npos;
    std::string op;
    // Looks for the leftmost operator outside quotes, so in @.x == 'a<b' the split falls at == and
    // the < stays part of the text.
    for (size_t i = 0; i < f.size() && at == std::string_view::npos; i++) {
      if (f[i] == '\'' || f[i] == '"') {
        size_t e = QuoteEnd(f, i);
        if (e == std::string_view::npos) return Error::New("unclosed quoted text in filter");
        i = e - 1;
        continue;
      }
      for (const char* o : ops) {
        if (f.substr(i, std::char_traits<char>::length(o)) == o) {
          at = i;
          op = o;
          break;
        }
      }
    }
    // Without an operator the whole condition is the left path and op stays empty, which makes it
    // an existence test.
    std::string_view left = Trim(at == std::string_view::npos ? f : f.substr(0, at));
    TARQO_ASSIGN_OR_RETURN(filter->left, ParsePath(left));
    if (at != std::string_view::npos) {
      filter->op = op;
      std::string_view right = Trim(f.substr(at + op.size()));
      if (right.empty()) return Errorf("missing operand after %s in filter", op);
      if (right[0] == '\'' || right[0] == '"') {
        TARQO_ASSIGN_OR_RETURN(std::string text, Unquote(right));
        filter->right.literal = tarqo::json::String(text);
      } else if (right == "true" || right == "false") {
        filter->right.literal = tarqo::json::Bool(right == "true");
      } else if (tarqo::json::IsValidNumber(right)) {
        // Literals are tried before paths, so what reaches ParsePath below is neither quoted, a
        // boolean nor a number.
        filter->right.literal = tarqo::json::Float(right);
      } else {
        filter->right.isPath = true;
        TARQO_ASSIGN_OR_RETURN(filter->right.path, ParsePath(right));
      }
    }
    seg.kind = Segment::FilterKind;
    seg.filter = std::move(filter);
    return seg;
  }
  if (!t.empty() && (t[0] == '\'' || t[0] == '"')) {
    seg.kind = Segment::Field;
    size_t i = 0;
    while (i < t.size()) {
      if (t[i] != '\'' && t[i] != '"') return Errorf("invalid field list %s", std::string(t));
      size_t e = QuoteEnd(t, i);
      if (e == std::string_view::npos) return Errorf("unclosed quoted text %s", std::string(t.substr(i)));
      TARQO_ASSIGN_OR_RETURN(std::string name, Unquote(t.substr(i, e - i)));
      seg.names.push_back(std::move(name));
      // e is already past the closing quote; from here only blanks, a comma or the end may follow.
      i = e;
      while (i < t.size() && IsSpace(t[i])) i++;
      if (i < t.size()) {
        if (t[i] != ',') return Errorf("invalid field list %s", std::string(t));
        i++;
        while (i < t.size() && IsSpace(t[i])) i++;
      }
    }
    return seg;
  }
  seg.kind = Segment::Index;
  size_t start = 0;
  while (true) {
    size_t comma = t.find(',', start);
    std::string_view part = t.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    Slice sl;
    size_t c1 = part.find(':');
    if (c1 == std::string_view::npos) {
      TARQO_ASSIGN_OR_RETURN(sl.p[0], ParseInt(part));
      // A blank is allowed between colons but not as a plain index, so [] and [1,,2] fail here.
      if (!sl.p[0].known) return Errorf("invalid array index %s", std::string(part));
      // [2] becomes the range 2 to 3. [-1] becomes -1 to 0, and derived tells Slices that this 0
      // means the end of the array, unlike the written 0 in [-1:0].
      sl.p[1] = Param{true, true, sl.p[0].value + 1};
    } else {
      size_t c2 = part.find(':', c1 + 1);
      TARQO_ASSIGN_OR_RETURN(sl.p[0], ParseInt(part.substr(0, c1)));
      if (c2 == std::string_view::npos) {
        TARQO_ASSIGN_OR_RETURN(sl.p[1], ParseInt(part.substr(c1 + 1)));
      } else {
        TARQO_ASSIGN_OR_RETURN(sl.p[1], ParseInt(part.substr(c1 + 1, c2 - c1 - 1)));
        TARQO_ASSIGN_OR_RETURN(sl.p[2], ParseInt(part.substr(c2 + 1)));
      }
    }
    seg.slices.push_back(sl);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return seg;
}

// Reads the path from left to right, one or two segments per round. $ and @ count only as the
// first character; after that, each segment has to begin with a dot or a bracket, so a bare "name"
// is rejected.
tarqo::Result<Path> ParsePath(std::string_view s) {
  Path path;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '$' && i == 0) {
      path.push_back(MakeSeg(Segment::Root));
      i++;
    } else if (c == '@' && i == 0) {
      path.push_back(MakeSeg(Segment::Current));
      i++;
    } else if (c == '.') {
      if (i + 1 < s.size() && s[i + 1] == '.') {
        // The recursive step is a segment of its own, and the name or * after it becomes the next
        // one: "..name" gives Recursive, then Field.
        path.push_back(MakeSeg(Segment::Recursive));
        i += 2;
      } else {
        i++;
      }
      if (i < s.size() && s[i] == '*') {
        path.push_back(MakeSeg(Segment::Wildcard));
        i++;
        continue;
      }
      std::string name;
      while (i < s.size()) {
        // A backslash takes the next character literally, so .a\.b names the single member "a.b".
        if (s[i] == '\\' && i + 1 < s.size()) {
          name += s[i + 1];
          i += 2;
        } else if (IsNameChar(s[i])) {
          name += s[i++];
        } else {
          break;
        }
      }
      if (!name.empty()) {
        Segment seg = MakeSeg(Segment::Field);
        seg.names.push_back(std::move(name));
        path.push_back(std::move(seg));
      } else if (i < s.size() && s[i] != '[') {
        return Errorf("unrecognized character in action: %s", CharText(s, i));
      } else if (path.empty() || i >= s.size()) {
        // Covers a dot with no name after it. A lone "." or a trailing one keeps the current
        // values, and a leading ".[" starts from them. In "$.[0]" the dot adds nothing.
        path.push_back(MakeSeg(Segment::Current));
      }
    } else if (c == '[') {
      size_t close = Closing(s, i, '[', ']');
      if (close == std::string_view::npos) return Error::New("unclosed array expect ]");
      TARQO_ASSIGN_OR_RETURN(Segment seg, ParseBracket(s.substr(i + 1, close - i - 1)));
      path.push_back(std::move(seg));
      i = close + 1;
    } else {
      return Errorf("unrecognized character in action: %s", CharText(s, i));
    }
  }
  // An empty path means the current value, so a parsed path has at least one segment.
  if (path.empty()) path.push_back(MakeSeg(Segment::Current));
  return path;
}

// ---- evaluation ----

using Values = std::vector<Json>;

// Evaluates paths against one document. root is a reference, so the document must outlive the
// evaluator; nested evaluations share it, which lets $ inside a filter still reach the top.
struct Evaluator {
  const Json& root;
  bool allowMissingKeys;

  // Collects v first and then what lies below it, depth first. Since v itself is included,
  // "..name" also finds a member directly on the starting value.
  void Descendants(const Json& v, Values& out) const {
    out.push_back(v);
    if (v.IsObject()) {
      v.AsObject().ForEach([&](std::string_view, const tarqo::json::File& m) {
        if (m.IsJson()) Descendants(m.AsJson(), out);
      });
    } else if (v.IsArray()) {
      v.AsArray().ForEach([&](int64_t, const tarqo::json::File& e) {
        if (e.IsJson()) Descendants(e.AsJson(), out);
      });
    }
  }

  // Applies each index or slice to each array. Results follow the order in which the parts were
  // written and repeats are kept: [1,0,1] gives three values.
  tarqo::Result<Values> Slices(const Values& in, const Segment& seg) const {
    Values out;
    for (const Json& v : in) {
      if (!v.IsArray()) return Errorf("%s is not array or slice", std::string(tarqo::json::GoTypeName(v)));
      tarqo::json::Array a = v.AsArray();
      const int64_t len = a.Len();
      for (const Slice& sl : seg.slices) {
        Param p0 = sl.p[0], p1 = sl.p[1], p2 = sl.p[2];
        if (!p0.known) p0.value = 0;
        // Negative positions count from the end: with length 3, a start of -1 becomes 2.
        if (p0.value < 0) p0.value += len;
        if (!p1.known) p1.value = len;
        // For [-1] on length 3 the derived end 0 becomes 3, giving the range 2 to 3. A written end
        // of 0 is left alone.
        if (p1.value < 0 || (p1.value == 0 && p1.derived)) p1.value += len;
        // Equal bounds select nothing. This precedes the range checks, so [:] on an empty array
        // gives no values while [0] on it is an error.
        if (p1.value == p0.value) continue;
        if (p0.value >= len || p0.value < 0) {
          return Errorf("array index out of bounds: index %d, length %d", p0.value, len);
        }
        if (p1.value > len || p1.value < 0) {
          // The end is exclusive, so the message names the last index asked for: [0:5] on length 3
          // reports index 4.
          return Errorf("array index out of bounds: index %d, length %d", p1.value - 1, len);
        }
        if (p0.value > p1.value) {
          return Errorf("starting index %d is greater than ending index %d", p0.value, p1.value);
        }
        int64_t step = p2.known ? p2.value : 1;
        if (step <= 0) return Error::New("step must be > 0");
        for (int64_t k = p0.value; k < p1.value; k += step) out.push_back(a.Value(k));
      }
    }
    return out;
  }

  // Compares two numbers by value and two strings by order. Other pairs support == and != alone,
  // and an ordering operator on them is an error.
  static tarqo::Result<bool> Compare(const Json& l, const std::string& op, const Json& r) {
    int cmp = 0;
    if (l.IsFloat() && r.IsFloat()) {
      cmp = tarqo::json::compareFloats(l.Text(), r.Text());
    } else if (l.IsString() && r.IsString()) {
      cmp = l.Text() < r.Text() ? -1 : (l.Text() > r.Text() ? 1 : 0);
    } else {
      // Values of different types are unequal, so 1 == '1' is false and 1 != '1' is true. Objects
      // and arrays equal nothing.
      bool same = (l.IsBool() && r.IsBool() && l.BoolValue() == r.BoolValue()) || (l.IsNull() && r.IsNull());
      if (op == "==") return same;
      if (op == "!=") return !same;
      return Error::New("incompatible types for comparison");
    }
    if (op == "==") return cmp == 0;
    if (op == "!=") return cmp != 0;
    if (op == "<") return cmp < 0;
    if (op == "<=") return cmp <= 0;
    if (op == ">") return cmp > 0;
    // ParseBracket stores one of six operators, so >= is what remains.
    return cmp >= 0;
  }

  // Keeps the array elements for which the condition holds, evaluating both paths with the element
  // as current value. Inputs that are not arrays are errors.
  tarqo::Result<Values> Filtered(const Values& in, const Filter& f) const {
    Values out;
    // Missing members are allowed inside a filter whatever the outer setting is; otherwise one
    // element without the member would fail the whole template.
    Evaluator lenient{root, true};
    for (const Json& v : in) {
      if (!v.IsArray()) {
        return Errorf("%s is not array or slice and cannot be filtered", std::string(tarqo::json::GoTypeName(v)));
      }
      // The callback can return nothing but a bool, so an error is parked here and checked after
      // the loop.
      tarqo::Result<Values> failed = Values{};
      v.AsArray().ForEach([&](int64_t, const tarqo::json::File& ef) -> bool {
        Json e = ef.AsJson();
        auto lefts = lenient.Eval(f.left, e);
        if (!lefts.ok()) {
          failed = lefts.error();
          return false;
        }
        // An element without the left value is dropped whatever the operator: [?(@.x != 'a')] does
        // not select elements that lack x.
        if (lefts->empty()) return true;
        // This comes before the existence test, so a path giving several values is an error even
        // without an operator.
        if (lefts->size() > 1) {
          failed = Error::New("can only compare one element at a time");
          return false;
        }
        if (f.op.empty()) {
          out.push_back(e);
          return true;
        }
        Json right = f.right.literal;
        if (f.right.isPath) {
          auto rights = lenient.Eval(f.right.path, e);
          if (!rights.ok()) {
            failed = rights.error();
            return false;
          }
          // A missing right side drops the element in the same way.
          if (rights->empty()) return true;
          if (rights->size() > 1) {
            failed = Error::New("can only compare one element at a time");
            return false;
          }
          right = rights->front();
        }
        auto ok = Compare(lefts->front(), f.op, right);
        if (!ok.ok()) {
          failed = ok.error();
          return false;
        }
        if (*ok) out.push_back(e);
        return true;
      });
      if (!failed.ok()) return failed.error();
    }
    return out;
  }

  // Starts with cur as the sole value and replaces the list at each segment. Values that do not
  // fit a Field or Wildcard are skipped, whereas Index and Filter fail on anything but an array.
  tarqo::Result<Values> Eval(const Path& path, const Json& cur) const {
    Values vals{cur};
    for (const Segment& seg : path) {
      Values next;
      switch (seg.kind) {
        case Segment::Root: next = {root}; break;
        case Segment::Current: next = vals; break;
        case Segment::Field:
          for (const std::string& name : seg.names) {
            size_t before = next.size();
            for (const Json& v : vals) {
              if (!v.IsObject()) continue;
              Json m = v.AsObject().Value(name);
              if (m) next.push_back(m);
            }
            // Checked per name: in ['a','b'] each name must be found in at least one value. An
            // empty list finds nothing, so it fails as well unless missing keys are allowed.
            if (next.size() == before && !allowMissingKeys) return Errorf("%s is not found", name);
          }
          break;
        case Segment::Wildcard:
          for (const Json& v : vals) {
            if (v.IsObject()) {
              v.AsObject().ForEach([&](std::string_view, const tarqo::json::File& m) {
                if (m.IsJson()) next.push_back(m.AsJson());
              });
            } else if (v.IsArray()) {
              v.AsArray().ForEach([&](int64_t, const tarqo::json::File& e) {
                if (e.IsJson()) next.push_back(e.AsJson());
              });
            }
          }
          break;
        case Segment::Recursive:
          for (const Json& v : vals) Descendants(v, next);
          break;
        case Segment::Index: {
          TARQO_ASSIGN_OR_RETURN(next, Slices(vals, seg));
          break;
        }
        case Segment::FilterKind: {
          TARQO_ASSIGN_OR_RETURN(next, Filtered(vals, *seg.filter));
          break;
        }
      }
      vals = std::move(next);
    }
    return vals;
  }
};

// Writes compact JSON for a value nested in objects and arrays, recursing into members. Strings
// are quoted and escaped here, unlike the raw text AppendText writes at the top level.
void AppendJSON(std::string& out, const Json& v) {
  if (v.IsObject()) {
    out += '{';
    // Members may be skipped, so a flag rather than a position decides where a comma goes.
    bool first = true;
    v.AsObject().ForEach([&](std::string_view name, const tarqo::json::File& m) {
      if (!m.IsJson()) return;
      if (!first) out += ',';
      first = false;
      tarqo::json::AppendQuoted(out, name, tarqo::json::Escape::HTMLSafe);
      out += ':';
      AppendJSON(out, m.AsJson());
    });
    out += '}';
  } else if (v.IsArray()) {
    out += '[';
    v.AsArray().ForEach([&](int64_t i, const tarqo::json::File& e) {
      if (i) out += ',';
      AppendJSON(out, e.AsJson());
    });
    out += ']';
  } else if (v.IsString()) {
    tarqo::json::AppendQuoted(out, v.Text(), tarqo::json::Escape::HTMLSafe);
  } else if (v.IsFloat()) {
    auto d = tarqo::json::ParseDouble(v.Text());
    // A number that cannot be read as a double keeps its source text.
    out += d ? tarqo::json::FormatJSONFloat(*d) : std::string(v.Text());
  } else if (v.IsBool()) {
    out += v.BoolValue() ? "true" : "false";
  } else {
    out += "null";
  }
}

// Writes one result of an action. Scalars are formatted here, and containers go to AppendJSON,
// where strings get quotes and numbers use a different format.
void AppendText(std::string& out, const Json& v) {
  if (v.IsString()) {
    out += v.Text();
  } else if (v.IsFloat()) {
    auto d = tarqo::json::ParseDouble(v.Text());
    out += d ? tarqo::json::FormatShortestFloat(*d) : std::string(v.Text());
  } else if (v.IsBool()) {
    out += v.BoolValue() ? "true" : "false";
  } else if (v.IsObject() || v.IsArray()) {
    AppendJSON(out, v);
  } else {
    out += "null";
  }
}

// Appends the output of items with cur as the current value. On an error it stops at once, and
// what was already appended stays in out.
Error Run(const std::vector<Item>& items, const Evaluator& ev, const Json& cur, std::string& out) {
  for (const Item& item : items) {
    switch (item.kind) {
      case Item::Text: out += item.text; break;
      case Item::Action: {
        TARQO_ASSIGN_OR_RETURN(Values vals, ev.Eval(item.path, cur));
        for (size_t i = 0; i < vals.size(); i++) {
          if (i) out += ' ';
          AppendText(out, vals[i]);
        }
        break;
      }
      case Item::Range: {
        TARQO_ASSIGN_OR_RETURN(Values vals, ev.Eval(item.path, cur));
        for (const Json& v : vals) {
          // The element becomes the current value of the body, so a path without $ inside it is
          // relative to that element. An empty result writes nothing.
          TARQO_RETURN_IF_ERROR(Run(item.body, ev, v, out));
        }
        break;
      }
    }
  }
  return {};
}

}  // namespace

// Defined here so the header can do with a declaration and the item types stay private to the
// implementation.
struct JSONPath::Template {
  std::vector<Item> items;
};

JSONPath::JSONPath(std::string name) : name_(std::move(name)) {}
// Defaulted here rather than in the header because unique_ptr needs the complete Template to
// delete it.
JSONPath::~JSONPath() = default;

// Builds the new tree separately and installs it at the end, so a failed Parse leaves an earlier
// template in place.
Error JSONPath::Parse(std::string_view text) {
  auto tmpl = std::make_unique<Template>();
  // The list being filled is on top. The pointers below it stay valid because a list gets no new
  // items while one of its ranges is open, so its storage does not move.
  std::vector<std::vector<Item>*> stack{&tmpl->items};
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('{', i);
    // Text before the next brace becomes a literal item; with no brace left, the rest of the
    // template does.
    if (open != i) {
      std::string_view lit = text.substr(i, open == std::string_view::npos ? std::string_view::npos : open - i);
      stack.back()->push_back(TextItem(std::string(lit)));
      if (open == std::string_view::npos) break;
    }
    // Quotes are respected, so {'}'} is one action whose text is a closing brace.
    size_t close = Closing(text, open, '{', '}');
    if (close == std::string_view::npos) return Error::New("unclosed action");
    std::string_view action = Trim(text.substr(open + 1, close - open - 1));
    i = close + 1;
    if (action == "end") {
      // The bottom of the stack is the template itself, which no {end} may close.
      if (stack.size() == 1) return Error::New("not in range, nothing to end");
      stack.pop_back();
      continue;
    }
    // The word must stand alone or be followed by a space. A bare "range" has an empty path and so
    // repeats once for the current value.
    if (action.substr(0, 6) == "range " || action == "range") {
      std::string_view rest = Trim(action.substr(5));
      TARQO_ASSIGN_OR_RETURN(Path path, ParsePath(rest));
      stack.back()->push_back(PathItem(Item::Range, std::move(path)));
      // Further items go into the body of the range just added, until its {end} pops it.
      stack.push_back(&stack.back()->back().body);
      continue;
    }
    if (!action.empty() && (action[0] == '"' || action[0] == '\'')) {
      TARQO_ASSIGN_OR_RETURN(std::string lit, Unquote(action));
      stack.back()->push_back(TextItem(std::move(lit)));
      continue;
    }
    TARQO_ASSIGN_OR_RETURN(Path path, ParsePath(action));
    stack.back()->push_back(PathItem(Item::Action, std::move(path)));
  }
  // Anything above the bottom list is a range whose {end} never came.
  if (stack.size() != 1) return Error::New("unclosed range, {end} expected");
  tmpl_ = std::move(tmpl);
  return {};
}

// Fails until a Parse has succeeded. The document serves both as root and as the first current
// value, so $ and @ mean the same outside ranges and filters. Output is appended as it is
// produced, so out may hold part of it after an error.
Error JSONPath::Execute(std::string& out, const Json& data) const {
  if (!tmpl_) return Error::New("is an incomplete jsonpath template");
  Evaluator ev{data, allowMissingKeys_};
  return Run(tmpl_->items, ev, data, out);
}

}  // namespace jsonpath
