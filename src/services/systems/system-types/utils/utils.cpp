/*
 * Renders templates with a set of built-in text functions and moves values between template
 * values, JSON and the variant that the type conversions take. RenderTemplate builds its function
 * table anew on every call, lays the caller's functions over it, then parses and executes; include
 * calls it again for the partial. ToJson serves toYaml as well as ToConvertible, and FromConverted
 * hands JSON results to FromJson. The settings converters sort out null first, then go through
 * Convertible and ConvertType and wrap a failure with Invalid; ranges and labels split the text
 * that StringParameter returns. No state is kept between calls.
 */
#include "services/systems/system-types/utils/utils.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cmath>

#include "http/errors.h"
#include "json/number.h"
#include "nethttp/curl_transport.h"
#include "strconv/strconv.h"
#include "utils/sprintf.h"
#include "yaml/yaml.h"

namespace tarqo::systemtypes::utils {

namespace ttypes = tarqo::utils::types;

namespace {

std::string Sha256Hex(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof d);
  for (unsigned char c : d) {
    // High half first, so each byte gives exactly two digits: 15 becomes "0f", not "f".
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// `extra` bytes go before the indented text (nindent's line break).
Result<std::string> Indent(int64_t n, std::string_view text, size_t extra) {
  // Go's strings.Repeat panics on a negative count; the engine reports it.
  if (n < 0) return Error::New("strings: negative Repeat count");
  // Bounding n here also keeps the product of lines and n below from wrapping around in 64 bits,
  // which would let a huge result pass the size check.
  if (static_cast<uint64_t>(n) > (uint64_t(1) << 26)) return Error::New("strings: Repeat output length overflow");
  // The pad goes before every line: the text is sized before it is made.
  const uint64_t lines = 1 + static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
  // For n = 2 and "a\nb" there are two lines, so 3 + 2 * 2 = 7 bytes, the length of "  a\n  b";
  // nindent adds 1.
  TARQO_RETURN_IF_ERROR(tmpl::CheckTextSize(extra + text.size() + lines * static_cast<uint64_t>(n)));
  const std::string pad(static_cast<size_t>(n), ' ');
  std::string out = pad;
  for (char c : text) {
    out += c;
    // The pad follows every line break, a final one too: "a\n" ends in n blanks, which matches the
    // line count above.
    if (c == '\n') out += pad;
  }
  return out;
}

// Go's fmt.Sprint form of a value, as sprig's strval gives it.
std::string DefaultText(const tmpl::Value& v) {
  if (v.kind() == tmpl::Value::Kind::Text) return std::string(v.AsText());
  return v.String();
}

// "10.00" -> "10": a fraction made only of zeros is dropped.
std::string_view TrimZeroDecimal(std::string_view s) {
  // Scans from the end. "10.50" stops at the 5 and "100" at the 1, both returned whole; a point
  // cuts the text only once a zero has been seen after it, so "10." stays as it is.
  bool foundZero = false;
  for (size_t i = s.size(); i > 0; i--) {
    switch (s[i - 1]) {
      case '.':
        if (foundZero) return s.substr(0, i - 1);
        break;
      case '0':
        foundZero = true;
        break;
      default:
        return s;
    }
  }
  return s;
}

// Each entry holds the parameter types, a flag for a variable number of arguments (set for quote
// alone) and the body. The bodies index their arguments by position, so a changed parameter list
// needs its indexes changed with it.
tmpl::FuncMap Builtins(const tmpl::Value& values, const tmpl::FuncMap& funcs, std::optional<std::string_view> partial) {
  using tmpl::Param;
  using tmpl::Value;
  tmpl::FuncMap m;
  // Functions whose text outgrows their arguments size it against the
  // execution's bounds before making it; the engine charges the rest.
  m["b64enc"] = {{Param::Text}, false, [](std::span<const Value> a) -> Result<Value> {
                   // Base64 turns every started group of 3 bytes into 4 characters: 4 bytes give
                   // (4 + 2) / 3 * 4 = 8.
                   TARQO_RETURN_IF_ERROR(tmpl::CheckTextSize((a[0].AsText().size() + 2) / 3 * 4));
                   return Value::Text(nethttp::Base64Encode(a[0].AsText()));
                 }};
  m["quote"] = {{Param::Any}, true, [](std::span<const Value> a) -> Result<Value> {
                  std::string out;
                  bool first = true;
                  for (const auto& v : a) {
                    // Skipped before the separator is written, so a nil argument leaves no stray
                    // blank; with nothing but nils the result is "".
                    if (v.IsNil()) continue;
                    std::string text = DefaultText(v);
                    // The 3 stands for the blank and the two quotes, the least this argument can
                    // add. Escaping may lengthen the text further, so the finished literal is
                    // measured again before it is appended.
                    TARQO_RETURN_IF_ERROR(tmpl::CheckTextSize(out.size() + 3 + text.size()));
                    std::string quoted = Sprintf("%q", text);
                    TARQO_RETURN_IF_ERROR(tmpl::CheckTextSize(out.size() + 1 + quoted.size()));
                    if (!first) out += ' ';
                    first = false;
                    out += quoted;
                  }
                  return Value::Text(std::move(out));
                }};
  m["indent"] = {{Param::Int, Param::Text}, false, [](std::span<const Value> a) -> Result<Value> {
                   TARQO_ASSIGN_OR_RETURN(std::string s, Indent(a[0].AsInt(), a[1].AsText(), 0));
                   return Value::Text(std::move(s));
                 }};
  m["nindent"] = {{Param::Int, Param::Text}, false, [](std::span<const Value> a) -> Result<Value> {
                    TARQO_ASSIGN_OR_RETURN(std::string s, Indent(a[0].AsInt(), a[1].AsText(), 1));
                    return Value::Text("\n" + s);
                  }};
  m["int"] = {{Param::Any}, false, [](std::span<const Value> a) -> Result<Value> { return Value::Int(lenientInt(a[0])); }};
  m["toYaml"] = {{Param::Any}, false, [](std::span<const Value> a) -> Result<Value> {
                   TARQO_ASSIGN_OR_RETURN(json::Json j, ToJson(a[0]));
                   return Value::Text(yaml::Marshal(j));
                 }};
  if (partial) {
    // The partial is only a view, so the function owns a copy of its text, along with copies of
    // values and funcs.
    std::string text(*partial);
    m["include"] = {{Param::Text, Param::Any}, false, [values, funcs, text](std::span<const Value>) -> Result<Value> {
                      // Passing no partial gives the nested render the include that returns "", so
                      // a partial that includes itself does not recurse through this built-in.
                      TARQO_ASSIGN_OR_RETURN(std::string s, RenderTemplate(text, values, funcs, std::nullopt));
                      return Value::Text(std::move(s));
                    }};
  } else {
    m["include"] = {{Param::Text, Param::Any}, false,
                    [](std::span<const Value>) -> Result<Value> { return Value::Text(""); }};
  }
  m["sha256sum"] = {{Param::Text}, false, [](std::span<const Value> a) -> Result<Value> {
                      return Value::Text(Sha256Hex(a[0].AsText()));
                    }};
  return m;
}

Error Invalid(const Error& cause) { return http::InvalidParamErrorWithCause(cause.Message(), cause); }

// A JSON value as the conversions take it: null is nothing and a string a
// plain text (JSON read into Go values gives nil and string).
ttypes::Value Convertible(const json::Json& v) {
  if (v.IsAbsent() || v.IsNull()) return std::monostate();
  if (v.IsString()) return std::string(v.Text());
  return v;
}

bool IsNullOrEmptyText(const json::Json& v) { return v.IsAbsent() || v.IsNull() || (v.IsString() && v.Text().empty()); }

// Splits at any of the separator bytes, dropping empty pieces.
std::vector<std::string> SplitAny(std::string_view s, std::string_view seps) {
  std::vector<std::string> out;
  size_t start = 0;
  // Runs one step past the end so that the last piece is flushed too; the end test comes first and
  // keeps s[i] from being read there.
  for (size_t i = 0; i <= s.size(); i++) {
    if (i == s.size() || seps.find(s[i]) != std::string_view::npos) {
      // Neighbouring separators leave no empty piece between them: "a,,b" gives "a" and "b".
      if (i > start) out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// A decimal number of at most 63 bits, as Go's ParseInt(s, 10, 63) reads it.
Result<int64_t> ParseInt63(const std::string& s) {
  auto n = strconv::ParseInt(s, 10);
  constexpr int64_t kMax = (int64_t(1) << 62) - 1;
  // A 63-bit signed number runs from -2^62 to 2^62 - 1, so 4611686018427387904 fits int64_t but is
  // refused here. A failure of the parse itself is returned unchanged.
  if (n.ok() && (*n > kMax || *n < -kMax - 1)) {
    return Error::Wrap(Sprintf("strconv.ParseInt: parsing %q: value out of range", s), strconv::ErrRange());
  }
  return n;
}

}  // namespace

Result<std::string> RenderTemplate(std::string_view text, const tmpl::Value& values, const tmpl::FuncMap& funcs,
                                   std::optional<std::string_view> partial, tmpl::Budget* budget) {
  tmpl::FuncMap all = Builtins(values, funcs, partial);
  // Written after the built-ins so that a caller's function replaces one of the same name.
  for (const auto& [name, f] : funcs) all[name] = f;
  tmpl::Template t = tmpl::New("");
  // The functions are registered before parsing, the order Go's text/template requires for names
  // used in the text.
  t.Funcs(all);
  if (Error err = t.Parse(text)) return err;
  return t.Execute(values, budget);
}

int64_t lenientInt(const tmpl::Value& v) {
  using K = tmpl::Value::Kind;
  switch (v.kind()) {
    case K::Int:
    case K::Uint8:
      return v.AsInt();
    case K::Float: {
      double f = v.AsFloat();
      // 2^63 is the first double too large for int64_t, while -2^63 still fits, hence >= against
      // <. Casting a value outside this range, or NaN, would be undefined behaviour.
      if (!std::isfinite(f) || f >= 9223372036854775808.0 || f < -9223372036854775808.0) return 0;
      return static_cast<int64_t>(f);
    }
    case K::Bool:
      return v.AsBool() ? 1 : 0;
    case K::Text:
    case K::Number: {
      // "10.0" is cut to "10" and gives 10, but the text "1.5" keeps its fraction, fails to parse
      // and gives 0, whereas the float 1.5 gives 1.
      auto n = strconv::ParseInt(TrimZeroDecimal(v.AsText()), 0);
      return n.ok() ? *n : 0;
    }
    default:
      return 0;
  }
}

tmpl::Value FromJson(const json::Json& v) {
  switch (v.kind()) {
    case json::Kind::Null:
      return tmpl::Value::Null();
    case json::Kind::Bool:
      return tmpl::Value::Bool(v.BoolValue());
    case json::Kind::Float:
      // The number stays text, so a long integer loses no digits by passing through a double.
      return tmpl::Value::Number(std::string(v.Text()));
    case json::Kind::String:
      return tmpl::Value::Text(std::string(v.Text()));
    case json::Kind::Array: {
      json::Array a = v.AsArray();
      tmpl::List items;
      items.reserve(static_cast<size_t>(a.Len()));
      a.ForEach([&](int64_t, const json::File& e) {
        items.push_back(FromJson(e.AsJson()));
        return true;
      });
      return tmpl::Value::List(std::move(items));
    }
    case json::Kind::Object: {
      tmpl::Map members;
      v.AsObject().ForEach([&](std::string_view name, const json::File& e) {
        members.emplace(std::string(name), FromJson(e.AsJson()));
        return true;
      });
      return tmpl::Value::Map(std::move(members));
    }
    default:
      return tmpl::Value::Null();
  }
}

Result<json::Json> ToJson(const tmpl::Value& v) {
  using K = tmpl::Value::Kind;
  switch (v.kind()) {
    case K::Missing:
    case K::Null:
      return json::Null();
    case K::Bool:
      return json::Bool(v.AsBool());
    case K::Int:
    case K::Uint8:
      return json::Float(v.AsInt());
    case K::Float:
      // JSON has no form for NaN or the infinities.
      if (!std::isfinite(v.AsFloat())) return Errorf("json: unsupported value: %s", v.String());
      return json::Float(v.AsFloat());
    case K::Text:
      return json::String(v.AsText());
    case K::Number:
      if (!json::IsValidNumber(v.AsText())) return Errorf("json: invalid number literal %q", v.AsText());
      return json::Float(v.AsText());
    case K::Time:
      return json::String(v.AsTime().Format(Time::RFC3339Nano));
    case K::List: {
      json::Array a = json::NewArraySlice();
      for (const auto& e : v.AsList()) {
        // An error in a nested element ends the whole conversion; no partial array is returned.
        TARQO_ASSIGN_OR_RETURN(json::Json j, ToJson(e));
        a.Append(j);
      }
      return a;
    }
    case K::Map: {
      std::vector<std::pair<std::string, json::File>> members;
      for (const auto& [k, e] : v.AsMap()) {
        TARQO_ASSIGN_OR_RETURN(json::Json j, ToJson(e));
        members.emplace_back(k, j);
      }
      return json::NewObject(std::move(members));
    }
    case K::Func:
      return Errorf("json: unsupported type: %s", v.TypeName());
  }
  return json::Null();
}

Result<ttypes::Value> ToConvertible(const tmpl::Value& v) {
  // Each value is built in the result's own storage: moving a finished
  // variant in trips GCC's uninitialised-storage check under the sanitizers.
  using K = tmpl::Value::Kind;
  switch (v.kind()) {
    case K::Missing:
    case K::Null:
      return std::monostate();
    case K::Bool:
      return v.AsBool();
    case K::Int:
    case K::Uint8:
      return v.AsInt();
    case K::Float:
      return v.AsFloat();
    case K::Text:
      return std::string(v.AsText());
    case K::Time:
      return v.AsTime();
    // Number texts, lists and maps end up here as JSON; a function value gets ToJson's error.
    default: {
      TARQO_ASSIGN_OR_RETURN(json::Json j, ToJson(v));
      return j;
    }
  }
}

tmpl::Value FromConverted(const ttypes::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return tmpl::Value::Text(*s);
  if (const auto* b = std::get_if<bool>(&v)) return tmpl::Value::Bool(*b);
  if (const auto* i = std::get_if<int64_t>(&v)) return tmpl::Value::Int64(*i);
  if (const auto* d = std::get_if<double>(&v)) return tmpl::Value::Float(*d);
  if (const auto* t = std::get_if<Time>(&v)) return tmpl::Value::Time(*t);
  // An absent JSON value falls through to null below.
  if (const auto* j = std::get_if<json::Json>(&v); j && !j->IsAbsent()) return FromJson(*j);
  return tmpl::Value::Null();
}

Result<std::string> StringParameter(const json::Json& v) {
  if (v.IsAbsent() || v.IsNull()) return std::string();
  auto c = ttypes::ConvertType(Convertible(v), "string");
  if (!c.ok()) return Invalid(c.error());
  // Relies on the "string" conversion yielding the string alternative; std::get would throw on
  // another one. The boolean and integer converters depend on their type names in the same way.
  return std::get<std::string>(*c);
}

Result<bool> BooleanParameter(const json::Json& v) {
  if (IsNullOrEmptyText(v)) return false;
  auto c = ttypes::ConvertType(Convertible(v), "boolean");
  if (!c.ok()) return Invalid(c.error());
  return std::get<bool>(*c);
}

Result<int64_t> IntParameter(const json::Json& v) {
  if (IsNullOrEmptyText(v)) return int64_t(0);
  auto c = ttypes::ConvertType(Convertible(v), "integer");
  if (!c.ok()) return Invalid(c.error());
  return std::get<int64_t>(*c);
}

Result<SecondsRange> SecondsRangeParameter(const json::Json& v) {
  if (IsNullOrEmptyText(v)) return SecondsRange{};
  // The integer reading is tried first and its error dropped, since a text such as "10-20" may
  // still be a range.
  if (auto n = IntParameter(v); n.ok()) return SecondsRange{*n, *n};
  TARQO_ASSIGN_OR_RETURN(std::string text, StringParameter(v));
  std::vector<std::string> pieces = SplitAny(text, ",-; ");
  // Checked before parsing, which also keeps the loop within the two slots of ends.
  if (pieces.size() > 2) return http::InvalidParamError("there can be at most 2 numbers in seconds range");
  // Reached by a text made only of separators, such as " , ".
  if (pieces.empty()) return SecondsRange{};
  int64_t ends[2];
  for (size_t i = 0; i < pieces.size(); i++) {
    // Since "-" is a separator, no piece carries a minus sign: "10-20" gives 10 and 20.
    auto n = ParseInt63(pieces[i]);
    if (!n.ok()) return Invalid(n.error());
    ends[i] = *n;
  }
  // With one piece ends[1] was never set, so ends[0] serves for both.
  return pieces.size() == 1 ? SecondsRange{ends[0], ends[0]} : SecondsRange{ends[0], ends[1]};
}

Result<std::optional<std::map<std::string, std::string>>> LabelsParameter(const json::Json& v) {
  if (IsNullOrEmptyText(v)) return std::optional<std::map<std::string, std::string>>();
  TARQO_ASSIGN_OR_RETURN(std::string text, StringParameter(v));
  std::vector<std::string> pieces = SplitAny(text, " ,:;=");
  // Empty pieces are already gone, so "a=,b=2" counts as three and fails. A text of separators
  // alone has zero pieces and gives an empty map, distinct from the missing map for null.
  if (pieces.size() % 2 != 0) return http::InvalidParamError("odd number of elements in map string");
  std::map<std::string, std::string> out;
  // "a=1,b=2" arrives as a, 1, b, 2: even positions are keys, and the even count keeps i + 1 in
  // range.
  for (size_t i = 0; i < pieces.size(); i += 2) out[pieces[i]] = pieces[i + 1];
  return std::optional<std::map<std::string, std::string>>(std::move(out));
}

}  // namespace tarqo::systemtypes::utils
