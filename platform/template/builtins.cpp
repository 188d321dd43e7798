// Go's built-in template functions, with Go's rules and messages, and the
// methods that templates may call on time and number values.
#include "template/builtins.h"

#include "nethttp/url.h"
#include "strconv/strconv.h"
#include "template/internal.h"
#include "utils/sprintf.h"
#include "utils/utf8.h"

namespace tmpl::detail {

// Go's type names, as they appear in error messages. None leaves the switch and shares "<nil>"
// with values outside the enum.
std::string_view WantName(Want w) {
  switch (w) {
    case Want::Any: return "interface {}";
    case Want::Text: return "string";
    case Want::Int: return "int";
    case Want::Int64: return "int64";
    case Want::Float: return "float64";
    case Want::Bool: return "bool";
    case Want::Reflect: return "reflect.Value";
    case Want::None: break;
  }
  return "<nil>";
}

// Int and Int64 are kept apart although both have the Int kind, so a plain integer does not fit
// Int64 until PrepareArg converts it. Any, Reflect and None take the default and accept every
// value.
bool Fits(const Value& v, Want want) {
  switch (want) {
    case Want::Text: return v.kind() == Value::Kind::Text;
    case Want::Int: return v.kind() == Value::Kind::Int && !v.IsInt64();
    case Want::Int64: return v.IsInt64();
    case Want::Float: return v.kind() == Value::Kind::Float;
    case Want::Bool: return v.kind() == Value::Kind::Bool;
    default: return true;
  }
}

tarqo::Result<Value> PrepareArg(const Value& v, Want want) {
  // Must come before Fits, which would let a missing value through for Reflect. Only Any takes it,
  // turned into Null.
  if (v.IsMissing()) {
    if (want == Want::Any) return Value::Null();
    return tarqo::Error::New(tarqo::Sprintf("value is nil; should be of type %s", WantName(want)));
  }
  if (Fits(v, want)) return v;
  // Integers change type freely among themselves: the Uint8 that Index yields for a text byte
  // becomes an Int or Int64 here. Floats, texts and numbers are not converted and end in the error
  // below.
  bool intLike = v.kind() == Value::Kind::Int || v.kind() == Value::Kind::Uint8;
  if (intLike && want == Want::Int) return Value::Int(v.AsInt());
  if (intLike && want == Want::Int64) return Value::Int64(v.AsInt());
  return tarqo::Error::New(tarqo::Sprintf("value has type %s; should be %s", v.TypeName(), WantName(want)));
}

// Emptiness decides for texts, lists and maps, and zero for integers and floats. A Number is
// judged by its text, so Number "0" is true, and so is a Time, even the zero time.
bool Truth(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Missing: case Value::Kind::Null: return false;
    case Value::Kind::Bool: return v.AsBool();
    case Value::Kind::Int: case Value::Kind::Uint8: return v.AsInt() != 0;
    case Value::Kind::Float: return v.AsFloat() != 0;
    case Value::Kind::Text: case Value::Kind::Number: return !v.AsText().empty();
    case Value::Kind::List: return !v.AsList().empty();
    case Value::Kind::Map: return !v.AsMap().empty();
    case Value::Kind::Time: case Value::Kind::Func: return true;
  }
  return false;
}

namespace {

using R = Want;

// The table is allocated once and never freed, so the pointers FindBuiltin returns stay valid
// until the process ends. It must not be changed after construction, since a growing vector would
// move its entries.
const std::vector<BuiltinSig>& Builtins() {
  static const auto* table = new std::vector<BuiltinSig>{
      {"and", Builtin::And, {R::Reflect, R::Reflect}, true},
      {"call", Builtin::Call, {R::Reflect, R::Reflect}, true},
      {"eq", Builtin::Eq, {R::Reflect, R::Reflect}, true},
      {"ge", Builtin::Ge, {R::Reflect, R::Reflect}, false},
      {"gt", Builtin::Gt, {R::Reflect, R::Reflect}, false},
      {"html", Builtin::Html, {R::Any}, true},
      {"index", Builtin::Index, {R::Reflect, R::Reflect}, true},
      {"js", Builtin::Js, {R::Any}, true},
      {"le", Builtin::Le, {R::Reflect, R::Reflect}, false},
      {"len", Builtin::Len, {R::Reflect}, false},
      {"lt", Builtin::Lt, {R::Reflect, R::Reflect}, false},
      {"ne", Builtin::Ne, {R::Reflect, R::Reflect}, false},
      {"not", Builtin::Not, {R::Reflect}, false},
      {"or", Builtin::Or, {R::Reflect, R::Reflect}, true},
      {"print", Builtin::Print, {R::Any}, true},
      {"printf", Builtin::Printf, {R::Text, R::Any}, true},
      {"println", Builtin::Println, {R::Any}, true},
      {"slice", Builtin::Slice, {R::Reflect, R::Reflect}, true},
      {"urlquery", Builtin::Urlquery, {R::Any}, true},
  };
  return *table;
}

// Takes a finished message, not a format; callers with arguments run Sprintf first.
tarqo::Error Errf(std::string msg) { return tarqo::Error::New(std::move(msg)); }

// A nil inside an interface is no value at all for the built-ins.
Value Indirect(const Value& v) { return v.kind() == Value::Kind::Null ? Value() : v; }

// ---- Comparisons ----

enum class BasicKind { Invalid, Bool, Int, Uint, Float, String };

// Groups values by how they compare. A Number counts as a string, so Number "10" sorts before
// Number "9". Lists, maps, times, functions and missing values have no basic kind and become
// Invalid.
BasicKind KindOf(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool: return BasicKind::Bool;
    case Value::Kind::Int: return BasicKind::Int;
    case Value::Kind::Uint8: return BasicKind::Uint;
    case Value::Kind::Float: return BasicKind::Float;
    case Value::Kind::Text: case Value::Kind::Number: return BasicKind::String;
    default: return BasicKind::Invalid;
  }
}

const tarqo::Error& ErrBadComparisonType() {
  static const auto* e = new tarqo::Error(tarqo::Error::New("invalid type for comparison"));
  return *e;
}
const tarqo::Error& ErrBadComparison() {
  static const auto* e = new tarqo::Error(tarqo::Error::New("incompatible types for comparison"));
  return *e;
}
// Wraps the sentinel with %w, so the text can name both types while Is still finds
// ErrBadComparison.
tarqo::Error Incompatible(const Value& a, const Value& b) {
  return tarqo::Errorf("%w: %s and %s", ErrBadComparison(), a.TypeName(), b.TypeName());
}

// True if the first operand equals at least one of the others. Operands are taken from left to
// right and the first match ends the search, so eq 1 1 "x" is true, while eq 1 "x" 1 fails at "x"
// before it reaches the match.
tarqo::Result<Value> Eq(std::span<const Value> args) {
  Value a = Indirect(args[0]);
  if (args.size() == 1) return Errf("missing argument for comparison");
  BasicKind k1 = KindOf(a);
  for (const Value& raw : args.subspan(1)) {
    Value b = Indirect(raw);
    BasicKind k2 = KindOf(b);
    bool truth = false;
    if (k1 != k2) {
      // Integers compare whatever their sign.
      if ((k1 == BasicKind::Int && k2 == BasicKind::Uint) || (k1 == BasicKind::Uint && k2 == BasicKind::Int)) {
        // Both sides are read as int64, which holds every Uint8 value, so no sign or overflow
        // problem can arise.
        truth = a.AsInt() == b.AsInt();
      } else if (!a.IsMissing() && !b.IsMissing()) {
        // Reached only when both sides hold a value. If one is missing, truth stays false and the
        // loop goes on: comparing 1 with nil is an answer, not an error.
        return Incompatible(a, b);
      }
    } else {
      switch (k1) {
        case BasicKind::Bool: truth = a.AsBool() == b.AsBool(); break;
        case BasicKind::Float: truth = a.AsFloat() == b.AsFloat(); break;
        case BasicKind::Int: case BasicKind::Uint: truth = a.AsInt() == b.AsInt(); break;
        case BasicKind::String: truth = a.AsText() == b.AsText(); break;
        case BasicKind::Invalid:
          if (!a.IsMissing() && !b.IsMissing() && a.kind() != b.kind()) {
            return Errf(tarqo::Sprintf("non-comparable types %s: %v, %s: %v", a, a.TypeName(), b.TypeName(), b));
          }
          // Two missing values are equal; a missing one never equals a list, map, time or
          // function.
          if (a.IsMissing() || b.IsMissing()) {
            truth = a.IsMissing() == b.IsMissing();
          } else if (b.kind() == Value::Kind::Time) {
            // The offsets must agree as well, so 12:00 at UTC and 13:00 at +01:00 are unequal
            // although they name the same instant.
            truth = a.AsTime() == b.AsTime() && a.AsTime().Offset() == b.AsTime().Offset();
          } else {
            return Errf(tarqo::Sprintf("non-comparable type %s: %v", b, b.TypeName()));
          }
          break;
      }
    }
    if (truth) return Value::Bool(true);
  }
  return Value::Bool(false);
}

tarqo::Result<bool> Less(const Value& raw1, const Value& raw2) {
  Value a = Indirect(raw1), b = Indirect(raw2);
  BasicKind k1 = KindOf(a), k2 = KindOf(b);
  // Checked before the kinds are compared, so nil, lists, maps and times report an invalid type
  // and not a mismatch between two types.
  if (k1 == BasicKind::Invalid || k2 == BasicKind::Invalid) return ErrBadComparisonType();
  if (k1 != k2) {
    if ((k1 == BasicKind::Int && k2 == BasicKind::Uint) || (k1 == BasicKind::Uint && k2 == BasicKind::Int)) {
      return a.AsInt() < b.AsInt();
    }
    return Incompatible(a, b);
  }
  switch (k1) {
    // Booleans can be tested for equality but have no order.
    case BasicKind::Bool: return ErrBadComparisonType();
    case BasicKind::Float: return a.AsFloat() < b.AsFloat();
    case BasicKind::String: return a.AsText() < b.AsText();
    default: return a.AsInt() < b.AsInt();
  }
}

// Derives all four orderings from Less and Eq. Lt and Ge need only Less; Le is "less or equal" and
// Gt its negation. For gt 3 2, Less gives false and Eq gives false, so le is false and the result
// true. Less runs first, so its errors win over those of Eq.
tarqo::Result<Value> Compare(Builtin id, std::span<const Value> args) {
  auto lt = Less(args[0], args[1]);
  if (!lt.ok()) return lt.error();
  if (id == Builtin::Lt) return Value::Bool(*lt);
  if (id == Builtin::Ge) return Value::Bool(!*lt);
  bool le = *lt;
  if (!le) {
    auto eq = Eq(args.first(2));
    if (!eq.ok()) return eq.error();
    le = eq->AsBool();
  }
  return Value::Bool(id == Builtin::Le ? le : !le);
}

// ---- Indexing ----

tarqo::Result<int64_t> IndexArg(const Value& raw, int64_t cap) {
  // Shared by Index and Slice, so cap is inclusive: a slice may end at the length itself. Index
  // has to refuse that one value on its own.
  Value index = Indirect(raw);
  int64_t x;
  switch (index.kind()) {
    case Value::Kind::Int: case Value::Kind::Uint8: x = index.AsInt(); break;
    case Value::Kind::Missing: return Errf("cannot index slice/array with nil");
    default: return Errf(tarqo::Sprintf("cannot index slice/array with type %s", index.TypeName()));
  }
  if (x < 0 || x > cap) return Errf(tarqo::Sprintf("index out of range: %d", x));
  return x;
}

// Applies the indexes one after another, each to the result of the one before, so index m "a" 2
// takes entry "a" of the map and then element 2 of that. With no indexes the item comes back as it
// is.
tarqo::Result<Value> Index(std::span<const Value> args) {
  Value item = Indirect(args[0]);
  if (item.IsMissing()) return Errf("index of untyped nil");
  for (const Value& raw : args.subspan(1)) {
    // A Null can only turn up after the first step, since Indirect has made a Null operand
    // Missing. An absent map key is one source: asking for it alone gives Null, but indexing
    // further into it fails here.
    if (item.kind() == Value::Kind::Null) return Errf("index of nil pointer");
    switch (item.kind()) {
      case Value::Kind::List: {
        const List& l = item.AsList();
        auto x = IndexArg(raw, static_cast<int64_t>(l.size()));
        if (!x.ok()) return x.error();
        // IndexArg lets the length through, and reading there would be past the end.
        if (*x == static_cast<int64_t>(l.size())) return Errf("reflect: slice index out of range");
        item = l[*x];
        break;
      }
      case Value::Kind::Text: case Value::Kind::Number: {
        std::string_view s = item.AsText();
        auto x = IndexArg(raw, static_cast<int64_t>(s.size()));
        if (!x.ok()) return x.error();
        if (*x == static_cast<int64_t>(s.size())) return Errf("reflect: string index out of range");
        // Indexes count bytes, not characters: index 0 of "é" in UTF-8 yields 195, its first byte.
        item = Value::Uint8(static_cast<uint8_t>(s[*x]));
        break;
      }
      case Value::Kind::Map: {
        // Map keys are texts. Indirect makes a Null key Missing, so PrepareArg reports it as nil,
        // and an integer key fails with its type name.
        auto key = PrepareArg(Indirect(raw), Want::Text);
        if (!key.ok()) return key.error();
        const Value* v = item.Find(key->AsText());
        item = v ? *v : Value::Null();
        break;
      }
      default: return Errf(tarqo::Sprintf("can't index item of type %s", item.TypeName()));
    }
  }
  return item;
}

tarqo::Result<Value> Slice(std::span<const Value> args, const BuiltinContext& ctx) {
  Value item = Indirect(args[0]);
  if (item.IsMissing()) return Errf("slice of untyped nil");
  std::span<const Value> indexes = args.subspan(1);
  // At most start, end and a third limit, which also bounds idx below.
  if (indexes.size() > 3) return Errf(tarqo::Sprintf("too many slice indexes: %d", indexes.size()));
  int64_t len;
  switch (item.kind()) {
    case Value::Kind::Text: case Value::Kind::Number:
      // As in Go, the third index applies to lists only, because strings have no capacity.
      if (indexes.size() == 3) return Errf("cannot 3-index slice a string");
      len = static_cast<int64_t>(item.AsText().size());
      break;
    case Value::Kind::List: len = static_cast<int64_t>(item.AsList().size()); break;
    default: return Errf(tarqo::Sprintf("can't slice item of type %s", item.TypeName()));
  }
  // Indexes not given keep these defaults. For slice "hello" 1 3 the array becomes {1, 3, 5} and
  // the result is "el"; with only 1 it is {1, 5, 5} and gives "ello".
  int64_t idx[3] = {0, len, len};
  for (size_t i = 0; i < indexes.size(); i++) {
    auto x = IndexArg(indexes[i], len);
    if (!x.ok()) return x.error();
    idx[i] = *x;
  }
  if (idx[0] > idx[1]) return Errf(tarqo::Sprintf("invalid slice index: %d > %d", idx[0], idx[1]));
  // The third index is validated but has no effect on the elements returned.
  if (indexes.size() == 3 && idx[1] > idx[2]) {
    return Errf(tarqo::Sprintf("invalid slice index: %d > %d", idx[1], idx[2]));
  }
  if (item.kind() == Value::Kind::List) {
    // Reports the copy below in units of 16 elements, so a slice of fewer than 16 counts as 0.
    ctx.work((idx[1] - idx[0]) / 16);
    const List& l = item.AsList();
    return Value::List(List(l.begin() + idx[0], l.begin() + idx[1]));
  }
  // The offsets are bytes, so a cut may fall inside a multi-byte character. A part of a Number
  // stays a Number, even if its text no longer reads as one.
  std::string sub(item.AsText().substr(idx[0], idx[1] - idx[0]));
  return item.kind() == Value::Kind::Number ? Value::Number(std::move(sub)) : Value::Text(std::move(sub));
}

// Skips Indirect on purpose of the messages: Null and Missing fail with different texts. The
// length of a text is in bytes, so "é" in UTF-8 has length 2.
tarqo::Result<Value> Len(const Value& item) {
  switch (item.kind()) {
    case Value::Kind::Null: return Errf("len of nil pointer");
    case Value::Kind::Missing: return Errf("reflect: call of reflect.Value.Type on zero Value");
    case Value::Kind::List: return Value::Int(static_cast<int64_t>(item.AsList().size()));
    case Value::Kind::Map: return Value::Int(static_cast<int64_t>(item.AsMap().size()));
    case Value::Kind::Text: case Value::Kind::Number: return Value::Int(static_cast<int64_t>(item.AsText().size()));
    default: return Errf(tarqo::Sprintf("len of type %s", item.TypeName()));
  }
}

// ---- Printing ----

bool IsStringKind(const Value& v) { return v.kind() == Value::Kind::Text || v.kind() == Value::Kind::Number; }

void AppendValue(std::string& out, const Value& v) {
  if (IsStringKind(v)) {
    out += v.AsText();
  } else {
    out += v.String();
  }
}

// Go's fmt.Sprint: blanks between operands when neither side is a string.
std::string Sprint(std::span<const Value> args) {
  std::string out;
  bool prevString = false;
  for (size_t i = 0; i < args.size(); i++) {
    bool isString = IsStringKind(args[i]);
    // Both neighbours must be non-strings to get a blank: 1, 2, "a", 3 print as "1 2a3".
    if (i > 0 && !isString && !prevString) out += ' ';
    AppendValue(out, args[i]);
    prevString = isString;
  }
  return out;
}

std::string Sprintln(std::span<const Value> args) {
  std::string out;
  for (size_t i = 0; i < args.size(); i++) {
    // Unlike Sprint, a blank goes between any two operands, strings included.
    if (i > 0) out += ' ';
    AppendValue(out, args[i]);
  }
  out += '\n';
  return out;
}

// The most a format's widths and precisions may add to its output: Go caps
// each at a million, which a few verbs would multiply past any bound.
int64_t FormatPadding(std::string_view f) {
  // An upper estimate made from the format alone, without the arguments. "%5.2f" adds 5 + 2 = 7,
  // and "%%" adds nothing because the second sign ends the inner loop as a verb would. The digits
  // of an argument index such as %[3]d are counted too, which only makes the estimate larger.
  int64_t total = 0;
  for (size_t i = 0; i < f.size(); i++) {
    if (f[i] != '%') continue;
    for (i++; i < f.size(); i++) {
      char c = f[i];
      if (c == '*') {
        // The width comes from an argument not seen here, so the full limit is assumed.
        total += 1000000;
      } else if (c >= '0' && c <= '9') {
        int64_t n = 0;
        while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
          // Capping at each digit also keeps a very long run of digits from overflowing n.
          n = std::min<int64_t>(n * 10 + (f[i] - '0'), 1000000);
          i++;
        }
        total += n;
        // The digit loop stopped one past the number and the for loop steps once more; without
        // this the character after the number would be skipped.
        i--;
      } else if (std::string_view("+-# .[]").find(c) == std::string_view::npos) {
        break;
      }
    }
  }
  return total;
}

// The argument text of html, js and urlquery: one string as it is, else the
// operands printed together, with "<no value>" for nil.
std::string EvalArgs(std::span<const Value> args) {
  if (args.size() == 1 && args[0].kind() == Value::Kind::Text) return std::string(args[0].AsText());
  // A copy, because the operands are read-only and nil ones are replaced. The replacement is a
  // string, so Sprint puts no blanks around it: 1, nil, 2 give "1<no value>2".
  std::vector<Value> printable(args.begin(), args.end());
  for (Value& v : printable) {
    if (v.IsNil()) v = Value::Text("<no value>");
  }
  return Sprint(printable);
}

// Works in one pass over the input, so the ampersands it inserts are not escaped again: "<a&b"
// becomes "&lt;a&amp;b". Input that is already escaped is escaped once more, so "&amp;" turns into
// "&amp;amp;". A zero byte becomes the replacement character.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\0': out += "\uFFFD"; break;
      default: out += c;
    }
  }
  return out;
}

std::string JSEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // Unsigned, because a plain char may be negative for bytes from 0x80 up and would then pass
    // the ASCII test.
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '"': out += "\\\""; break;
        case '<': out += "\\u003C"; break;
        case '>': out += "\\u003E"; break;
        case '&': out += "\\u0026"; break;
        case '=': out += "\\u003D"; break;
        default:
          if (c < ' ') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    // Beyond ASCII the text is taken one character at a time; w is its length in bytes and moves i
    // past it. Printable characters are copied as their original bytes.
    auto [r, w] = tarqo::utf8::DecodeRune(s, i);
    if (tarqo::IsPrint(r)) {
      out.append(s.substr(i, w));
    } else {
      out += tarqo::Sprintf("\\u%04X", static_cast<uint32_t>(r));
    }
    i += w;
  }
  return out;
}

// The exit for built-ins that produce text. The limit is tested on the finished string, and a
// result of exactly maxOutput bytes still passes.
tarqo::Result<Value> Text(std::string s, const BuiltinContext& ctx) {
  if (s.size() > ctx.maxOutput) return TextTooLong(s.size(), ctx.maxOutput);
  ctx.work(static_cast<int64_t>(s.size() / 16));
  return Value::Text(std::move(s));
}

// ---- Methods ----

using M = tarqo::Result<Value> (*)(const Value&, std::span<const Value>);

// Each entry lists the argument types its function expects. The functions read a[0] and onwards
// without checking, so the caller must have matched count and types to that list first. The Unix
// family returns Int64 and the calendar fields Int, a difference Fits respects.
const std::vector<Method>& TimeMethods() {
  static const auto* table = new std::vector<Method>{
      {"AddDate", {R::Int, R::Int, R::Int},
       [](const Value& t, std::span<const Value> a) -> tarqo::Result<Value> {
         return Value::Time(t.AsTime().AddDate(a[0].AsInt(), a[1].AsInt(), a[2].AsInt()));
       }},
      {"Day", {}, [](const Value& t, std::span<const Value>) -> tarqo::Result<Value> { return Value::Int(t.AsTime().Day()); }},
      {"Format", {R::Text},
       [](const Value& t, std::span<const Value> a) -> tarqo::Result<Value> {
         return Value::Text(t.AsTime().Format(a[0].AsText()));
       }},
      {"Hour", {}, [](const Value& t, std::span<const Value>) -> tarqo::Result<Value> { return Value::Int(t.AsTime().Hour()); }},
      {"IsZero", {},
       [](const Value& t, std::span<const Value>) -> tarqo::Result<Value> { return Value::Bool(t.AsTime().IsZero()); }},
      {"Local", {},
       [](const Value& t, std::span<const Value>) -> tarqo::Result<Value> { return Value::Time(t.AsTime().Local()); }},
      {"Minute", {},
       [](const Value& t, std::span<const Value>) -> tarqo::Result<Value> { return Value::Int(t.AsTime().Minute()); }},
      {"Nanosecond", {},
       [](const Value& t, std::span<const Value>) -> tarqo::Result<Value> { return Value::Int(t.AsTime().Nanosecond()); }},
      {"Second", {},
       [](const Value& t, std::span<const Value>) -> tarqo::Result<Value> { return Value::Int(t.AsTime().Second()); }},
      {"String", {},
       [](const Value& t, std::span<const Value>) -> tarqo::Result<Value> { return Value::Text(t.AsTime().String()); }},
      {"UTC", {}, [](const Value& t, std::span<const Value>) -> tarqo::Result<Value> { return Value::Time(t.AsTime().UTC()); }},
      {"Unix", {},
       [](const Value& t, std::span<const Value>) -> tarqo::Result<Value> { return Value::Int64(t.AsTime().Unix()); }},
      {"UnixMicro", {},
       [](const Value& t, std::span<const Value>) -> tarqo::Result<Value> { return Value::Int64(t.AsTime().UnixMicro()); }},
      {"UnixMilli", {},
       [](const Value& t, std::span<const Value>) -> tarqo::Result<Value> { return Value::Int64(t.AsTime().UnixMilli()); }},
      {"UnixNano", {},
       [](const Value& t, std::span<const Value>) -> tarqo::Result<Value> { return Value::Int64(t.AsTime().UnixNano()); }},
      {"Year", {},
       [](const Value& t, std::span<const Value>) -> tarqo::Result<Value> { return Value::Int(t.AsTime().Year()); }},
      {"YearDay", {},
       [](const Value& t, std::span<const Value>) -> tarqo::Result<Value> { return Value::Int(t.AsTime().YearDay()); }},
  };
  return *table;
}

const std::vector<Method>& NumberMethods() {
  static const auto* table = new std::vector<Method>{
      {"Float64", {},
       [](const Value& n, std::span<const Value>) -> tarqo::Result<Value> {
         // A Number keeps its text and is parsed only when asked, so a malformed or out-of-range
         // one fails at this point with the parser's own error.
         auto f = strconv::ParseFloat(n.AsText());
         if (!f.ok()) return f.error();
         return Value::Float(*f);
       }},
      {"Int64", {},
       [](const Value& n, std::span<const Value>) -> tarqo::Result<Value> {
         // Plain decimal integers only: "1.0", "1_000" and "0x1F" are all syntax errors in base
         // 10.
         auto i = strconv::ParseInt(n.AsText(), 10);
         if (!i.ok()) return i.error();
         return Value::Int64(*i);
       }},
      {"String", {},
       [](const Value& n, std::span<const Value>) -> tarqo::Result<Value> { return Value::Text(std::string(n.AsText())); }},
  };
  return *table;
}

}  // namespace

// The name must match exactly, including case; an unknown one gives null. The pointer leads into
// the shared table and is not the caller's to free.
const BuiltinSig* FindBuiltin(std::string_view name) {
  for (const BuiltinSig& b : Builtins()) {
    if (b.name == name) return &b;
  }
  return nullptr;
}

bool IsBuiltin(std::string_view name) { return FindBuiltin(name) != nullptr; }

// Only times and numbers have methods; for other kinds the result is null, the same as for an
// unknown name.
const Method* FindMethod(Value::Kind kind, std::string_view name) {
  const std::vector<Method>* table = kind == Value::Kind::Time     ? &TimeMethods()
                                     : kind == Value::Kind::Number ? &NumberMethods()
                                                                   : nullptr;
  if (!table) return nullptr;
  for (const Method& m : *table) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// Trusts the caller on argument counts: most cases read args[0], and the orderings args[1],
// without a check. Printf also expects its first argument to be a text already.
tarqo::Result<Value> CallBuiltin(Builtin id, std::span<const Value> args, const BuiltinContext& ctx) {
  switch (id) {
    case Builtin::Not: return Value::Bool(!Truth(args[0]));
    case Builtin::Len: return Len(args[0]);
    case Builtin::Index: return Index(args);
    case Builtin::Slice: return Slice(args, ctx);
    case Builtin::Eq: return Eq(args);
    case Builtin::Ne: {
      auto eq = Eq(args);
      if (!eq.ok()) return eq.error();
      return Value::Bool(!eq->AsBool());
    }
    case Builtin::Lt: case Builtin::Le: case Builtin::Gt: case Builtin::Ge: return Compare(id, args);
    case Builtin::Print: return Text(Sprint(args), ctx);
    case Builtin::Println: return Text(Sprintln(args), ctx);
    case Builtin::Printf: {
      std::string_view format = args[0].AsText();
      // Text checks the size only after the string has been built, so wide padding is refused
      // beforehand. "%1000000d%1000000d" counts as 2000000 bytes however small its arguments are.
      if (FormatPadding(format) > static_cast<int64_t>(ctx.maxOutput)) {
        return Errf(tarqo::Sprintf("format %q would exceed %d bytes", format, ctx.maxOutput));
      }
      std::vector<tarqo::FmtArg> fargs;
      fargs.reserve(args.size() - 1);
      for (const Value& v : args.subspan(1)) fargs.push_back(ToFmtArg(v));
      return Text(tarqo::SprintfArgs(format, fargs), ctx);
    }
    case Builtin::Html: return Text(HTMLEscape(EvalArgs(args)), ctx);
    case Builtin::Js: return Text(JSEscape(EvalArgs(args)), ctx);
    case Builtin::Urlquery: return Text(nethttp::QueryEscape(EvalArgs(args)), ctx);
    // And, Or and Call have table entries but no case in this switch, so passing one of them here
    // ends in the error below.
    default: break;
  }
  return Errf("unknown built-in");
}

}  // namespace tmpl::detail
