#include "rego/value/value_json.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "rego/value/value_yaml.h"
#include "utils/sprintf.h"
#include "utils/utf8.h"

namespace rego {
namespace {

class JSONReader {
 public:
  explicit JSONReader(std::string_view s) : s_(s) {}

  tarqo::Result<Value> Run() {
    Value v;
    if (!ParseValue(&v, 0)) return tarqo::Error::New(err_.empty() ? "invalid JSON" : err_);
    Skip();
    if (p_ != s_.size()) return tarqo::Error::New(tarqo::Sprintf("invalid character %q after top-level value", std::string(1, s_[p_])));
    return v;
  }

 private:
  void Skip() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) p_++;
  }
  bool Fail(std::string m) {
    if (err_.empty()) err_ = std::move(m);
    return false;
  }
  bool Lit(std::string_view w) {
    if (s_.substr(p_, w.size()) != w) return Fail("invalid literal");
    p_ += w.size();
    return true;
  }
  bool ParseValue(Value* out, int depth) {
    if (depth > 10000) return Fail("exceeded max depth");
    Skip();
    if (p_ >= s_.size()) return Fail("unexpected end of JSON input");
    char c = s_[p_];
    switch (c) {
      case 'n':
        if (!Lit("null")) return false;
        *out = Value::Null();
        return true;
      case 't':
        if (!Lit("true")) return false;
        *out = Value::Bool(true);
        return true;
      case 'f':
        if (!Lit("false")) return false;
        *out = Value::Bool(false);
        return true;
      case '"': {
        std::string s;
        if (!ParseString(&s)) return false;
        *out = Value::String(std::move(s));
        return true;
      }
      case '[': {
        p_++;
        std::vector<Term> elems;
        Skip();
        if (p_ < s_.size() && s_[p_] == ']') {
          p_++;
          *out = Value::Array({});
          return true;
        }
        for (;;) {
          Value v;
          if (!ParseValue(&v, depth + 1)) return false;
          elems.emplace_back(std::move(v));
          Skip();
          if (p_ >= s_.size()) return Fail("unexpected end of JSON input");
          if (s_[p_] == ',') {
            p_++;
            continue;
          }
          if (s_[p_] == ']') {
            p_++;
            break;
          }
          return Fail("invalid character in array");
        }
        *out = Value::Array(std::move(elems));
        return true;
      }
      case '{': {
        p_++;
        std::vector<std::pair<Term, Term>> items;
        Skip();
        if (p_ < s_.size() && s_[p_] == '}') {
          p_++;
          *out = Value::Object({});
          return true;
        }
        for (;;) {
          Skip();
          if (p_ >= s_.size() || s_[p_] != '"') return Fail("expected object key");
          std::string k;
          if (!ParseString(&k)) return false;
          Skip();
          if (p_ >= s_.size() || s_[p_] != ':') return Fail("expected ':'");
          p_++;
          Value v;
          if (!ParseValue(&v, depth + 1)) return false;
          items.emplace_back(Term(Value::String(std::move(k))), Term(std::move(v)));
          Skip();
          if (p_ >= s_.size()) return Fail("unexpected end of JSON input");
          if (s_[p_] == ',') {
            p_++;
            continue;
          }
          if (s_[p_] == '}') {
            p_++;
            break;
          }
          return Fail("invalid character in object");
        }
        *out = Value::Object(std::move(items));
        return true;
      }
      default: {
        size_t start = p_;
        if (s_[p_] == '-') p_++;
        while (p_ < s_.size() && ((s_[p_] >= '0' && s_[p_] <= '9') || s_[p_] == '.' || s_[p_] == 'e' ||
                                  s_[p_] == 'E' || s_[p_] == '+' || s_[p_] == '-'))
          p_++;
        std::string_view t = s_.substr(start, p_ - start);
        Decimal d;
        if (t.empty() || !Decimal::Parse(t, &d) || t[0] == '+' || t[0] == '.' || (t.size() > 1 && t[0] == '-' && !(t[1] >= '0' && t[1] <= '9')))
          return Fail(tarqo::Sprintf("invalid character %q looking for beginning of value", std::string(1, c)));
        *out = Value::Number(t);
        return true;
      }
    }
  }
    bool Hex4(uint32_t* out) {
    if (p_ + 4 > s_.size()) return Fail("invalid escape");
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
      char c = s_[p_ + i];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return Fail("invalid escape");
    }
    p_ += 4;
    *out = v;
    return true;
  }
  bool ParseString(std::string* out) {
    p_++;
    for (;;) {
      size_t q = p_;
      while (q < s_.size() && s_[q] != '"' && s_[q] != '\\' && static_cast<unsigned char>(s_[q]) >= 0x20) q++;
      out->append(s_.data() + p_, q - p_);
      p_ = q;
      if (p_ >= s_.size()) return Fail("unexpected end of JSON input");
      char c = s_[p_];
      if (c == '"') {
        p_++;
        return true;
      }
      if (c != '\\') return Fail("invalid character in string literal");
      p_++;
      if (p_ >= s_.size()) return Fail("unexpected end of JSON input");
      char e = s_[p_++];
      switch (e) {
        case '"': out->push_back('"'); break;
        case '\\': out->push_back('\\'); break;
        case '/': out->push_back('/'); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'u': {
          uint32_t cp;
          if (!Hex4(&cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00) {
            uint32_t lo = 0;
            if (p_ + 6 <= s_.size() && s_[p_] == '\\' && s_[p_ + 1] == 'u') {
              size_t save = p_;
              p_ += 2;
              if (Hex4(&lo) && lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                p_ = save;
                cp = 0xFFFD;
              }
            } else {
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          tarqo::utf8::AppendRune(*out, cp);
          break;
        }
        default: return Fail("invalid escape in string");
      }
    }
  }

  std::string_view s_;
  size_t p_ = 0;
  std::string err_;
};

}  // namespace

tarqo::Result<Value> ParseJSONValue(std::string_view text) { return JSONReader(text).Run(); }

tarqo::Result<Value> ParseYAMLValue(std::string_view text) { return ReadYAMLValue(text, YAMLRules::Plain); }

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

std::string KeyText(const Value& k, const JSONOptions& o) {
  if (k.Is(Kind::String)) return k.Str();
  JSONOptions c = o;
  c.indent = 0;
  return ToJSON(k, c);
}
}  // namespace

void AppendJSON(std::string* out, const Value& v, const JSONOptions& o, int depth) {
  switch (v.kind()) {
    case Kind::Null: *out += "null"; return;
    case Kind::Boolean: *out += v.AsBool() ? "true" : "false"; return;
    case Kind::Number: *out += v.NumberText(); return;
    case Kind::String: AppendJSONString(out, v.Str(), o.escapeHTML); return;
    case Kind::Array:
    case Kind::Set: {
      if (v.Len() == 0) {
        *out += "[]";
        return;
      }
      out->push_back('[');
      bool first = true;
      auto one = [&](const Term& t) {
        if (!first) out->push_back(',');
        first = false;
        Newline(out, o, depth + 1);
        AppendJSON(out, t.value, o, depth + 1);
      };
      if (v.Is(Kind::Set)) {
        for (const Term* t : v.SortedElems()) one(*t);
      } else {
        for (const Term& t : v.Elems()) one(t);
      }
      Newline(out, o, depth);
      out->push_back(']');
      return;
    }
    case Kind::Object: {
      if (v.Len() == 0) {
        *out += "{}";
        return;
      }
      bool allStrings = true;
      for (const auto& [k, val] : v.Items()) {
        if (!k.value.Is(Kind::String)) allStrings = false;
      }
      auto member = [&](bool first, std::string_view k, const Term& val) {
        if (!first) out->push_back(',');
        Newline(out, o, depth + 1);
        AppendJSONString(out, k, o.escapeHTML);
        out->push_back(':');
        if (o.indent > 0) out->push_back(' ');
        AppendJSON(out, val.value, o, depth + 1);
      };
      if (allStrings) {
        // Text keys are written from the value itself, in order when they
        // already are (the common case), with no copy of any key.
        auto items = v.Items();
        auto less = [](const std::pair<Term, Term>& a, const std::pair<Term, Term>& b) {
          return a.first.value.Str() < b.first.value.Str();
        };
        out->push_back('{');
        if (!o.sortKeys || std::is_sorted(items.begin(), items.end(), less)) {
          for (size_t i = 0; i < items.size(); i++) member(i == 0, items[i].first.value.Str(), items[i].second);
        } else {
          std::vector<const std::pair<Term, Term>*> sorted;
          sorted.reserve(items.size());
          for (const auto& kv : items) sorted.push_back(&kv);
          std::sort(sorted.begin(), sorted.end(), [&](auto* a, auto* b) { return less(*a, *b); });
          for (size_t i = 0; i < sorted.size(); i++) member(i == 0, sorted[i]->first.value.Str(), sorted[i]->second);
        }
        Newline(out, o, depth);
        out->push_back('}');
        return;
      }
      std::vector<std::pair<std::string, const Term*>> items;
      items.reserve(v.Len());
      {
        // Keys that print alike: the one later in the value order wins.
        for (const auto* kv : v.SortedItems()) {
          std::string text = KeyText(kv->first.value, o);
          bool replaced = false;
          for (auto& it : items)
            if (it.first == text) {
              it.second = &kv->second;
              replaced = true;
            }
          if (!replaced) items.emplace_back(std::move(text), &kv->second);
        }
      }
      if (o.sortKeys || !allStrings)
        std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      out->push_back('{');
      bool first = true;
      for (const auto& [k, val] : items) {
        if (!first) out->push_back(',');
        first = false;
        Newline(out, o, depth + 1);
        AppendJSONString(out, k, o.escapeHTML);
        out->push_back(':');
        if (o.indent > 0) out->push_back(' ');
        AppendJSON(out, val->value, o, depth + 1);
      }
      Newline(out, o, depth);
      out->push_back('}');
      return;
    }
    default: AppendJSONString(out, v.String(), o.escapeHTML); return;
  }
}

std::string ToJSON(const Value& v, const JSONOptions& opts) {
  std::string out;
  AppendJSON(&out, v, opts, 0);
  return out;
}

}  // namespace rego
