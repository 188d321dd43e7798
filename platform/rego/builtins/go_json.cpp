#include "rego/builtins/go_json.h"

#include <optional>

#include "utils/sprintf.h"
#include "utils/utf8.h"

namespace rego::gojson {

namespace {

// Go's quoteChar for scanner errors.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string utf8;
  tarqo::utf8::AppendRune(utf8, c);
  std::string q = tarqo::Quote(utf8);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// A recursive reader that fails where Go's scanner state machine fails,
// with its words.
struct Scanner {
  std::string_view s;
  size_t i = 0;
  bool eoi = false;  // the input ended inside a value
  std::string err;

  bool Fail(const char* context) {
    err = "invalid character " + QuoteChar(static_cast<unsigned char>(s[i])) + " " + context;
    return false;
  }
  bool End() {
    eoi = true;
    return false;
  }
  static bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  void SkipSpace() {
    while (i < s.size() && Space(s[i])) i++;
  }
  bool AtEnd() const { return i >= s.size(); }

  bool Value() {
    SkipSpace();
    if (AtEnd()) return End();
    char c = s[i];
    switch (c) {
      case '{': return Object();
      case '[': return Array();
      case '"': return String();
      case 't': i++; return Literal("rue", "in literal true (expecting ");
      case 'f': i++; return Literal("alse", "in literal false (expecting ");
      case 'n': i++; return Literal("ull", "in literal null (expecting ");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return Number();
        return Fail("looking for beginning of value");
    }
  }

  bool Literal(const char* rest, const char* context) {
    for (const char* p = rest; *p; p++) {
      if (AtEnd()) return End();
      if (s[i] != *p) {
        std::string ctx = std::string(context) + "'" + *p + "')";
        return Fail(ctx.c_str());
      }
      i++;
    }
    return true;
  }

  static bool Digit(char c) { return c >= '0' && c <= '9'; }

  bool Number() {
    if (s[i] == '-') {
      i++;
      if (AtEnd()) return End();
      if (!Digit(s[i])) return Fail("in numeric literal");
    }
    if (s[i] == '0') {
      i++;
    } else {
      while (!AtEnd() && Digit(s[i])) i++;
    }
    if (!AtEnd() && s[i] == '.') {
      i++;
      if (AtEnd()) return End();
      if (!Digit(s[i])) return Fail("after decimal point in numeric literal");
      while (!AtEnd() && Digit(s[i])) i++;
    }
    if (!AtEnd() && (s[i] == 'e' || s[i] == 'E')) {
      i++;
      if (AtEnd()) return End();
      if (s[i] == '+' || s[i] == '-') {
        i++;
        if (AtEnd()) return End();
      }
      if (!Digit(s[i])) return Fail("in exponent of numeric literal");
      while (!AtEnd() && Digit(s[i])) i++;
    }
    return true;
  }

  bool String() {
    i++;  // opening quote
    for (;;) {
      if (AtEnd()) return End();
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        i++;
        return true;
      }
      if (c == '\\') {
        i++;
        if (AtEnd()) return End();
        char e = s[i];
        if (e == 'u') {
          i++;
          for (int k = 0; k < 4; k++) {
            if (AtEnd()) return End();
            char h = s[i];
            if (!(Digit(h) || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F')))
              return Fail("in \\u hexadecimal character escape");
            i++;
          }
          continue;
        }
        if (e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't' || e == '\\' || e == '/' || e == '"') {
          i++;
          continue;
        }
        return Fail("in string escape code");
      }
      if (c < 0x20) return Fail("in string literal");
      i++;
    }
  }

  bool Object() {
    i++;
    SkipSpace();
    if (AtEnd()) return End();
    if (s[i] == '}') {
      i++;
      return true;
    }
    for (;;) {
      if (AtEnd()) return End();
      if (s[i] != '"') return Fail("looking for beginning of object key string");
      if (!String()) return false;
      SkipSpace();
      if (AtEnd()) return End();
      if (s[i] != ':') return Fail("after object key");
      i++;
      if (!Value()) return false;
      SkipSpace();
      if (AtEnd()) return End();
      if (s[i] == ',') {
        i++;
        SkipSpace();
        continue;
      }
      if (s[i] == '}') {
        i++;
        return true;
      }
      return Fail("after object key:value pair");
    }
  }

  bool Array() {
    i++;
    SkipSpace();
    if (AtEnd()) return End();
    if (s[i] == ']') {
      i++;
      return true;
    }
    for (;;) {
      if (!Value()) return false;
      SkipSpace();
      if (AtEnd()) return End();
      if (s[i] == ',') {
        i++;
        continue;
      }
      if (s[i] == ']') {
        i++;
        return true;
      }
      return Fail("after array element");
    }
  }
};

}  // namespace

bool Valid(std::string_view s) { return UnmarshalError(s).empty(); }

std::string UnmarshalError(std::string_view s) {
  Scanner sc{s, 0, false, {}};
  if (!sc.Value()) return sc.eoi ? "unexpected end of JSON input" : sc.err;
  sc.SkipSpace();
  if (!sc.AtEnd()) {
    sc.Fail("after top-level value");
    return sc.err;
  }
  return "";
}

std::string DecodeError(std::string_view s) {
  Scanner sc{s, 0, false, {}};
  sc.SkipSpace();
  if (sc.AtEnd()) return "EOF";
  if (!sc.Value()) return sc.eoi ? "unexpected EOF" : sc.err;
  sc.SkipSpace();
  if (sc.AtEnd()) return "";
  // The next token, as json.Decoder.Token reads it.
  char c = s[sc.i];
  auto after = [](const std::string& tok) { return "error: invalid character '" + tok + "' after top-level value"; };
  if (c == '{' || c == '[') return after(std::string(1, c));
  size_t start = sc.i;
  if (c == '"') {
    if (!sc.String()) return sc.eoi ? "unexpected EOF" : sc.err;
    std::string_view raw = s.substr(start + 1, sc.i - start - 2);
    return after(std::string(raw));
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    if (!sc.Number()) return sc.eoi ? "unexpected EOF" : sc.err;
    return after(std::string(s.substr(start, sc.i - start)));
  }
  if (c == 't' || c == 'f' || c == 'n') {
    if (!sc.Value()) return sc.eoi ? "unexpected EOF" : sc.err;
    if (c == 'n') return "";
    return after(c == 't' ? "%!s(bool=true)" : "%!s(bool=false)");
  }
  sc.Fail("looking for beginning of value");
  return sc.err;
}

// --- the JWS layer's fast parser ---------------------------------------------

namespace {

struct Fast {
  std::string_view s;
  size_t i = 0;
  std::string err;

  bool Fail(std::string msg) {
    err = std::move(msg);
    return false;
  }
  void Skip() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
  }
  std::string_view Tail() const { return s.substr(i); }

  // kind: 's' string, 'n' number, 'o' object, 'a' array, 't'/'f' booleans, 'z' null.
  bool Value(char* kind, std::string* str) {
    if (i >= s.size()) return Fail("cannot parse empty string");
    char c = s[i];
    if (c == '{') {
      *kind = 'o';
      i++;
      if (!Obj(nullptr, nullptr, nullptr, nullptr)) return Fail("cannot parse object: " + err);
      return true;
    }
    if (c == '[') {
      *kind = 'a';
      i++;
      if (!Arr()) return Fail("cannot parse array: " + err);
      return true;
    }
    if (c == '"') {
      *kind = 's';
      if (!Str(str)) return Fail("cannot parse string: " + err);
      return true;
    }
    return Scalar(kind);
  }

  bool Arr() {
      Skip();
      if (i >= s.size()) return Fail("missing ']'");
      if (s[i] == ']') {
        i++;
        return true;
      }
      for (;;) {
        Skip();
        char k;
        std::string tmp;
        if (!Value(&k, &tmp)) return Fail("cannot parse array value: " + err);
        Skip();
        if (i >= s.size()) return Fail("unexpected end of array");
        if (s[i] == ',') {
          i++;
          continue;
        }
        if (s[i] == ']') {
          i++;
          return true;
        }
        return Fail("missing ',' after array value");
      }
  }

  bool Scalar(char* kind) {
    if (s.substr(i).starts_with("true")) {
      *kind = 't';
      i += 4;
      return true;
    }
    if (s.substr(i).starts_with("false")) {
      *kind = 'f';
      i += 5;
      return true;
    }
    if (s.substr(i).starts_with("null")) {
      *kind = 'z';
      i += 4;
      return true;
    }
    *kind = 'n';
    size_t start = i;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '-' || s[i] == '+' ||
                            s[i] == '.' || s[i] == 'e' || s[i] == 'E'))
      i++;
    if (i == start) return Fail("unexpected value found: " + tarqo::Quote(std::string(s.substr(start))));
    return true;
  }

  bool Str(std::string* out) {
    size_t start = ++i;
    while (i < s.size()) {
      if (s[i] == '\\') {
        i += 2;
        continue;
      }
      if (s[i] == '"') {
        *out = std::string(s.substr(start, i - start));
        i++;
        return true;
      }
      i++;
    }
    i = start - 1;
    return Fail("missing closing '\"'");
  }

  // Parses an object (after '{'); when `key` is given, notes the kind and
  // text of its member.
  bool Obj(std::string_view* key, bool* found, char* kind, std::string* str) {
    Skip();
    if (i >= s.size()) return Fail("missing '}'");
    if (s[i] == '}') {
      i++;
      return true;
    }
    for (;;) {
      Skip();
      if (i >= s.size() || s[i] != '"') return Fail("cannot find opening '\"\" for object key");
      std::string k;
      if (!Str(&k)) return Fail("cannot parse object key: " + err);
      Skip();
      if (i >= s.size() || s[i] != ':') return Fail("missing ':' after object key");
      i++;
      Skip();
      char vk;
      std::string vs;
      if (!Value(&vk, &vs)) return Fail("cannot parse object value: " + err);
      if (key && k == *key) {
        *found = true;
        *kind = vk;
        *str = vs;
      }
      Skip();
      if (i >= s.size()) return Fail("unexpected end of object");
      if (s[i] == ',') {
        i++;
        continue;
      }
      if (s[i] == '}') {
        i++;
        return true;
      }
      return Fail("missing ',' after object value");
    }
  }
};

}  // namespace

std::string LookupHeaderString(std::string_view json, std::string_view key, std::string* out) {
  std::string notFound = "jwsbb: header \"" + std::string(key) + "\" not found";
  Fast f{json, 0, {}};
  f.Skip();
  if (f.i >= json.size()) return "cannot parse JSON: cannot parse empty string; unparsed tail: \"\"";
  if (json[f.i] != '{') return notFound;
  f.i++;
  bool found = false;
  char kind = 0;
  std::string str;
  if (!f.Obj(&key, &found, &kind, &str))
    return "cannot parse JSON: cannot parse object: " + f.err + "; unparsed tail: " + tarqo::Quote(std::string(f.Tail()));
  f.Skip();
  if (f.i < json.size()) return "unexpected tail: " + tarqo::Quote(std::string(f.Tail()));
  if (!found) return notFound;
  if (kind != 's') {
    const char* names[] = {"object", "array", "string", "number", "true", "false", "null"};
    const char* name = kind == 'o' ? names[0] : kind == 'a' ? names[1] : kind == 'n' ? names[3] : kind == 't' ? names[4]
                       : kind == 'f' ? names[5] : names[6];
    return std::string("value doesn't contain string; it contains ") + name;
  }
  // Unescape the common escapes.
  std::string r;
  for (size_t k = 0; k < str.size(); k++) {
    if (str[k] == '\\' && k + 1 < str.size()) {
      char e = str[++k];
      switch (e) {
        case 'n': r += '\n'; break;
        case 't': r += '\t'; break;
        case 'r': r += '\r'; break;
        case 'b': r += '\b'; break;
        case 'f': r += '\f'; break;
        default: r += e; break;
      }
    } else {
      r += str[k];
    }
  }
  *out = r;
  return "";
}

}  // namespace rego::gojson
