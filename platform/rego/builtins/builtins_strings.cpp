// String built-ins beyond the core ones: indexof_n, prefix/suffix matching,
// replace_n, split_n, the parts of template strings and Go-style text
// templates (render_template).
#include <algorithm>
#include <cmath>

#include "rego/builtins/builtin_helpers.h"
#include "rego/builtins/builtins.h"
#include "rego/builtins/go_json.h"
#include "rego/value/number.h"
#include "rego/value/stack.h"
#include "template/template.h"
#include "utils/sprintf.h"

namespace rego {
namespace {

using namespace bi;
using tarqo::Error;

Error IndexOfN(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  REGO_BI_TRY(WantString(a, 2));
  const std::string& s = a[0].Str();
  const std::string& x = a[1].Str();
  if (x.empty()) return BuiltinError("empty search character");
  std::vector<Term> r;
  // Positions count runes; matches may overlap.
  size_t runeIdx = 0;
  for (size_t i = 0; i < s.size();) {
    if (s.compare(i, x.size(), x) == 0) r.emplace_back(Value::Int(static_cast<int64_t>(runeIdx)));
    i += DecodeRune(s, i).len;
    runeIdx++;
  }
  *out = Value::Array(std::move(r));
  return {};
}

// A string, or the strings of a set or array, for the any_*_match built-ins
// (views of the operand's texts).
Error MatchOperand(const Value& v, int pos, std::vector<std::string_view>* out) {
  switch (v.kind()) {
    case Kind::String: out->push_back(v.Str()); return {};
    case Kind::Array:
    case Kind::Set: {
      bool isSet = v.Is(Kind::Set);
      for (const auto& t : v.Elems()) {
        if (!t.value.Is(Kind::String))
          return TypeError("operand " + std::to_string(pos) + " must be " + (isSet ? "set" : "array") +
                           " of strings but got " + (isSet ? "set" : "array") + " containing " +
                           std::string(TypeNameOf(t.value)));
        out->push_back(t.value.Str());
      }
      return {};
    }
    default: return OperandTypeError(pos, v, "one of {string, set, array}");
  }
}

template <bool Prefix>
Error AnyMatch(BuiltinContext&, Args a, Out out) {
  std::vector<std::string_view> xs, ys;
  REGO_BI_TRY(MatchOperand(a[0], 1, &xs));
  REGO_BI_TRY(MatchOperand(a[1], 2, &ys));
  bool r = false;
  for (const auto& s : xs) {
    for (const auto& p : ys) {
      bool m = Prefix ? s.starts_with(p) : s.ends_with(p);
      if (m) {
        r = true;
        break;
      }
    }
    if (r) break;
  }
  *out = Value::Bool(r);
  return {};
}

// Go's strings.Replacer over (old, new) pairs: at each byte position the
// matching pair listed first wins; an empty old string matches once per
// position.
std::string ReplaceAll(const std::string& s, const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  size_t last = 0;
  bool prevEmpty = false;
  for (size_t i = 0; i <= s.size();) {
    int best = -1;
    for (size_t k = 0; k < pairs.size(); k++) {
      const auto& old = pairs[k].first;
      if (old.empty() && prevEmpty) continue;
      if (old.size() <= s.size() - i && s.compare(i, old.size(), old) == 0) {
        best = static_cast<int>(k);
        break;
      }
    }
    if (best >= 0) {
      const auto& [old, repl] = pairs[static_cast<size_t>(best)];
      prevEmpty = old.empty();
      out.append(s, last, i - last);
      out += repl;
      i += old.size();
      last = i;
      continue;
    }
    prevEmpty = false;
    i++;
  }
  if (last < s.size()) out.append(s, last, std::string::npos);
  return out;
}

Error ReplaceN(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantKind(a, 1, Kind::Object));
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto* kv : a[0].SortedItems()) {
    if (!kv->first.value.Is(Kind::String)) return TypeError("operand 1 non-string key found in pattern object");
    if (!kv->second.value.Is(Kind::String)) return TypeError("operand 1 non-string value found in pattern object");
    pairs.emplace_back(kv->first.value.Str(), kv->second.value.Str());
  }
  REGO_BI_TRY(WantString(a, 2));
  *out = Value::String(ReplaceAll(a[1].Str(), pairs));
  return {};
}

// split_n(s, delim, n): the first n parts of the split (the last -n when n is
// negative).
Error SplitN(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  REGO_BI_TRY(WantString(a, 2));
  int64_t n;
  REGO_BI_TRY(WantInteger(a, 3, &n));
  const std::string& s = a[0].Str();
  const std::string& d = a[1].Str();
  // The parts as views of s: each is copied once, and only those kept.
  std::vector<std::string_view> parts;
  const std::string_view sv = s;
  if (d.empty()) {
    for (size_t i = 0, n; i < sv.size(); i += n) {
      n = SkipRunes(sv, i, 1) - i;
      parts.push_back(sv.substr(i, n));
    }
  } else {
    size_t start = 0;
    for (;;) {
      size_t p = sv.find(d, start);
      if (p == std::string::npos) {
        parts.push_back(sv.substr(start));
        break;
      }
      parts.push_back(sv.substr(start, p - start));
      start = p + d.size();
    }
  }
  size_t len = parts.size();
  size_t from = 0, to = len;
  if (n >= 0) {
    to = std::min<size_t>(len, static_cast<size_t>(n));
  } else {
    uint64_t m = static_cast<uint64_t>(-(n + 1)) + 1;
    from = m >= len ? 0 : len - static_cast<size_t>(m);
  }
  std::vector<Term> r;
  for (size_t i = from; i < to; i++) r.emplace_back(Value::String(std::string(parts[i])));
  *out = Value::Array(std::move(r));
  return {};
}

// How a template string shows an embedded value: strings as they are,
// anything else in its Rego form; no value is "<undefined>".
Error TemplatePart(const Value& set, const Location& loc, std::string* out) {
  if (set.Len() == 0) {
    *out += "<undefined>";
    return {};
  }
  if (set.Len() > 1) return NewEvalError(kEvalConflictErr, "template-strings must not produce multiple outputs", loc);
  const Value& v = set.Elems()[0].value;
  *out += v.Is(Kind::String) ? v.Str() : v.String();
  return {};
}

// internal.template_string_part({values}) = text
Error TemplateStringPart(BuiltinContext& bctx, Args a, Out out) {
  REGO_BI_TRY(WantKind(a, 1, Kind::Set));
  std::string s;
  REGO_BI_TRY(TemplatePart(a[0], bctx.Loc(), &s));
  *out = Value::String(std::move(s));
  return {};
}

// internal.template_string([literal or {values}, ...]) = text
Error TemplateString(BuiltinContext& bctx, Args a, Out out) {
  REGO_BI_TRY(WantKind(a, 1, Kind::Array));
  std::string s;
  for (const auto& t : a[0].Elems()) {
    if (t.value.Is(Kind::Set)) {
      REGO_BI_TRY(TemplatePart(t.value, bctx.Loc(), &s));
    } else {
      s += t.value.Is(Kind::String) ? t.value.Str() : t.value.String();
    }
  }
  *out = Value::String(std::move(s));
  return {};
}

// --- sprintf ----------------------------------------------------------------

// How the reference hands a value to Go's fmt: integer literals as int64 (or
// *big.Int beyond), other numbers as float64 (or their text when out of
// range), strings as they are, and everything else as its Rego text.
tarqo::FmtArg ToFmt(const Value& v, bool* big) {
  switch (v.kind()) {
    case Kind::String: return tarqo::FmtArg::StringRef(v.Str());
    case Kind::Number: {
      const std::string& text = v.NumberText();
      bool intLit = text.find_first_of(".eE") == std::string::npos;
      if (intLit) {
        if (auto i = v.AsInt64()) return tarqo::FmtArg::Int(*i, "int64");
        *big = true;
        return tarqo::FmtArg::String(text, "*big.Int");
      }
      double d = num::ToDouble(v);
      if (std::isinf(d)) return tarqo::FmtArg::String(text);
      return tarqo::FmtArg::Float(d);
    }
    default: return tarqo::FmtArg::String(v.String());
  }
}

// Go's formatting of a *big.Int for one verb.
std::string FormatBig(const std::string& dec, char verb, const std::string& flags, int width, int prec) {
  if (verb == 'T') {
    std::string spec = "%" + flags + (width >= 0 ? std::to_string(width) : "") + "s";
    return tarqo::SprintfArgs(spec, std::vector<tarqo::FmtArg>{tarqo::FmtArg::StringRef("*big.Int")});
  }
  bool neg = !dec.empty() && dec[0] == '-';
  std::string mag = neg ? dec.substr(1) : dec;
  std::string digits, prefix;
  bool sharp = flags.find('#') != std::string::npos;
  switch (verb) {
    case 'd': case 'v': case 's': digits = mag; break;
    case 'x': case 'X': case 'o': case 'O': case 'b': {
      int base = (verb == 'x' || verb == 'X') ? 16 : verb == 'b' ? 2 : 8;
      digits = IntegerTextInBase(mag, base);
      if (verb == 'X')
        for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (verb == 'O') prefix = "0o";
      else if (sharp) prefix = verb == 'x' ? "0x" : verb == 'X' ? "0X" : verb == 'b' ? "0b" : "0";
      break;
    }
    default: return std::string("%!") + verb + "(big.Int=" + dec + ")";
  }
  if (verb != 's' && prec >= 0 && static_cast<int>(digits.size()) < prec)
    digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
  std::string sign = neg ? "-" : flags.find('+') != std::string::npos ? "+" : flags.find(' ') != std::string::npos ? " " : "";
  std::string body = sign + prefix + digits;
  if (width > static_cast<int>(body.size())) {
    size_t pad = static_cast<size_t>(width) - body.size();
    if (flags.find('-') != std::string::npos) body.append(pad, ' ');
    else if (flags.find('0') != std::string::npos && prec < 0) body.insert(sign.size() + prefix.size(), pad, '0');
    else body.insert(0, pad, ' ');
  }
  return body;
}

// Formats verb by verb so that *big.Int arguments get Go's big formatting.
std::string SprintfWithBig(std::string_view f, const std::vector<tarqo::FmtArg>& args) {
  std::string out;
  size_t argi = 0;
  bool reordered = false;
  for (size_t i = 0; i < f.size();) {
    if (f[i] != '%') {
      out += f[i++];
      continue;
    }
    size_t start = i++;
    std::string flags;
    while (i < f.size() && std::string_view("#0+- ").find(f[i]) != std::string_view::npos) flags += f[i++];
    auto argIndex = [&]() {
      if (i < f.size() && f[i] == '[') {
        size_t j = f.find(']', i);
        if (j != std::string_view::npos) {
          int n = std::atoi(std::string(f.substr(i + 1, j - i - 1)).c_str());
          if (n >= 1) argi = static_cast<size_t>(n - 1);
          reordered = true;
          i = j + 1;
        }
      }
    };
    argIndex();
    int width = -1, prec = -1;
    std::string spec = "%" + flags;
    if (i < f.size() && f[i] == '*') {
      // Rare enough: hand the rest of this verb to the general formatter.
      spec += '*';
      i++;
    } else {
      size_t w0 = i;
      while (i < f.size() && std::isdigit(static_cast<unsigned char>(f[i]))) i++;
      if (i > w0) width = std::atoi(std::string(f.substr(w0, i - w0)).c_str());
      spec += std::string(f.substr(w0, i - w0));
    }
    if (i < f.size() && f[i] == '.') {
      i++;
      size_t p0 = i;
      while (i < f.size() && std::isdigit(static_cast<unsigned char>(f[i]))) i++;
      prec = std::atoi(std::string(f.substr(p0, i - p0)).c_str());
      spec += "." + std::string(f.substr(p0, i - p0));
    }
    argIndex();
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Rune r = DecodeRune(f, i);
    std::string verb(f.substr(i, r.len));
    i += r.len;
    if (verb == "%") {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!" + verb + "(MISSING)";
      continue;
    }
    const tarqo::FmtArg& arg = args[argi++];
    if (arg.typeName == "*big.Int" && verb.size() == 1 && spec.find('*') == std::string::npos) {
      out += FormatBig(std::string(arg.str), verb[0], flags, width, prec);
    } else if (arg.typeName == "*big.Int") {
      out += tarqo::SprintfArgs(std::string(f.substr(start, i - start)), {tarqo::FmtArg::String(std::string(arg.str))});
    } else {
      out += tarqo::SprintfArgs(spec + verb, std::vector<tarqo::FmtArg>{arg});
    }
  }
  if (!reordered && argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); k++) {
      if (k > argi) out += ", ";
      out += args[k].typeName + "=" + tarqo::SprintfArgs("%v", std::vector<tarqo::FmtArg>{args[k]});
    }
    out += ")";
  }
  return out;
}

Error Sprintf(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  if (!a[1].Is(Kind::Array)) return OperandTypeError(2, a[1], "array");
  std::vector<tarqo::FmtArg> fa;
  fa.reserve(a[1].Len());
  bool big = false;
  for (const auto& t : a[1].Elems()) fa.push_back(ToFmt(t.value, &big));
  *out = Value::String(big ? SprintfWithBig(a[0].Str(), fa) : tarqo::SprintfArgs(a[0].Str(), fa));
  return {};
}

// The variables of a template as the reference passes them: JSON values
// with numbers as their decimal text. Sets and keys other than strings have
// no JSON form; false means the value holds one.
bool TemplateValue(const Value& v, tmpl::Value* out) {
  if (StackLow()) return OnNewStack([&] { return TemplateValue(v, out); });
  switch (v.kind()) {
    case Kind::Null: *out = tmpl::Value::Null(); return true;
    case Kind::Boolean: *out = tmpl::Value::Bool(v.AsBool()); return true;
    case Kind::Number: *out = tmpl::Value::Number(v.NumberText()); return true;
    case Kind::String: *out = tmpl::Value::Text(v.Str()); return true;
    case Kind::Array: {
      tmpl::List items(v.Len());
      for (size_t i = 0; i < items.size(); i++) {
        if (!TemplateValue(v.Elems()[i].value, &items[i])) return false;
      }
      *out = tmpl::Value::List(std::move(items));
      return true;
    }
    case Kind::Object: {
      tmpl::Map members;
      for (const auto& [k, x] : v.Items()) {
        if (!k.value.Is(Kind::String) || !TemplateValue(x.value, &members[k.value.Str()])) return false;
      }
      *out = tmpl::Value::Map(std::move(members));
      return true;
    }
    default: return false;
  }
}

std::string ReplaceEvery(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  for (size_t i = 0;;) {
    size_t j = s.find(from, i);
    if (j == std::string_view::npos) {
      out.append(s.substr(i));
      return out;
    }
    out.append(s.substr(i, j - i)).append(to);
    i = j + from.size();
  }
}

// Renders a Go text template with the variables; "<no value>" in the output
// (a missing key, or the same text written in the template) reads "<undefined>".
Error RenderTemplate(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  REGO_BI_TRY(WantKind(a, 2, Kind::Object));
  tmpl::Value vars;
  if (!TemplateValue(a[1], &vars)) {
    // The reference reads the variables from their text as JSON; say what its reader says.
    std::string msg = gojson::DecodeError(a[1].String());
    return BuiltinError(msg.empty() ? "template variables must be JSON values" : msg);
  }
  tmpl::Template t = tmpl::New("template");
  if (Error err = t.Parse(a[0].Str())) return BuiltinError(err.Message());
  auto text = t.Execute(vars);
  if (!text.ok()) return BuiltinError(text.error().Message());
  *out = Value::String(ReplaceEvery(*text, "<no value>", "<undefined>"));
  return {};
}

}  // namespace

void RegisterStringBuiltins(BuiltinRegistry& r) {
  using namespace types;
  TypeRef strs = AnyOf({S(), Arr(S()), SetOf(S())});
  Add(r, "sprintf", Fn({S(), Arr(Any())}, S()), Sprintf);
  Add(r, "indexof_n", Fn({S(), S()}, Arr(N())), IndexOfN);
  Add(r, "strings.any_prefix_match", Fn({strs, strs}, B()), AnyMatch<true>);
  Add(r, "strings.any_suffix_match", Fn({strs, strs}, B()), AnyMatch<false>);
  Add(r, "strings.render_template", Fn({S(), Obj(S(), Any())}, S()), RenderTemplate);
  Add(r, "strings.replace_n", Fn({Obj(S(), S()), S()}, S()), ReplaceN);
  Add(r, "strings.split_n", Fn({S(), S(), N()}, Arr(S())), SplitN);
  Add(r, "internal.template_string", Fn({Arr(Any())}, S()), TemplateString);
  Add(r, "internal.template_string_part", Fn({SetOf(Any())}, S()), TemplateStringPart);
}

}  // namespace rego
