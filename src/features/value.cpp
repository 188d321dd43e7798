#include "features/value.h"

#include <cmath>

#include "utils/sprintf.h"

namespace tarqo::features {

const Value* Value::Find(const std::string& name) const {
  if (!IsObject()) return nullptr;
  const Object& o = AsObject();
  auto it = o.find(name);
  return it == o.end() ? nullptr : &it->second;
}

bool Value::operator==(const Value& o) const {
  if (kind() != o.kind()) return false;
  switch (kind()) {
    case Kind::Array:
      return AsArray() == o.AsArray();
    case Kind::Object:
      return AsObject() == o.AsObject();
    default:
      return v_ == o.v_;
  }
}

namespace {

void WriteString(std::string& out, const std::string& s) {
  static const char* kHex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
          // U+2028 and U+2029 break JavaScript string literals.
          out += (static_cast<unsigned char>(s[i + 2]) == 0xa8) ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

Error Write(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += v.AsBool() ? "true" : "false"; break;
    case Value::Kind::Int: out += std::to_string(v.AsInt()); break;
    case Value::Kind::Float: {
      const double f = v.AsFloat();
      if (std::isnan(f) || std::isinf(f)) return Errorf("json: unsupported value: %v", f);
      const double a = std::fabs(f);
      const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
      std::string t = FormatFloat(f, exp ? 'e' : 'f', -1);
      const size_t n = t.size();
      if (exp && n >= 4 && t[n - 4] == 'e' && t[n - 3] == '-' && t[n - 2] == '0') t.erase(n - 2, 1);
      out += t;
      break;
    }
    case Value::Kind::Number: out += v.AsNumberText(); break;
    case Value::Kind::String: WriteString(out, v.AsString()); break;
    case Value::Kind::Array: {
      out += '[';
      bool first = true;
      for (const Value& e : v.AsArray()) {
        if (!first) out += ',';
        first = false;
        TARQO_RETURN_IF_ERROR(Write(out, e));
      }
      out += ']';
      break;
    }
    case Value::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.AsObject()) {
        if (!first) out += ',';
        first = false;
        WriteString(out, k);
        out += ':';
        TARQO_RETURN_IF_ERROR(Write(out, e));
      }
      out += '}';
      break;
    }
  }
  return {};
}

// A small strict reader for environment texts.
class Reader {
 public:
  explicit Reader(std::string_view t) : t_(t) {}

  Result<Value> ReadValue(int depth) {
    SkipSpace();
    if (depth > 10000) return Error::New("exceeded max depth");
    if (p_ >= t_.size()) return Error::New("unexpected end of JSON input");
    const char c = t_[p_];
    switch (c) {
      case '{': return ReadObject(depth);
      case '[': return ReadArray(depth);
      case '"': {
        TARQO_ASSIGN_OR_RETURN(std::string s, ReadString());
        return Value(std::move(s));
      }
      case 't': return Literal("true", Value(true));
      case 'f': return Literal("false", Value(false));
      case 'n': return Literal("null", Value());
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return ReadNumber();
        return Bad("looking for beginning of value");
    }
  }

 private:
  void SkipSpace() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r')) ++p_;
  }

  Error Bad(std::string_view what) {
    if (p_ >= t_.size()) return Error::New("unexpected end of JSON input");
    return Errorf("invalid character %s %s", QuoteChar(t_[p_]), what);
  }

  static std::string QuoteChar(char c) {
    if (c == '\'') return "'\\''";
    if (c == '"') return "'\"'";
    std::string q = Quote(std::string_view(&c, 1));
    return "'" + q.substr(1, q.size() - 2) + "'";
  }

  Result<Value> Literal(std::string_view word, Value v) {
    for (char w : word) {
      if (p_ >= t_.size() || t_[p_] != w) return Bad("in literal");
      ++p_;
    }
    return v;
  }

  static bool Digit(char c) { return c >= '0' && c <= '9'; }

  Result<Value> ReadNumber() {
    const size_t start = p_;
    if (t_[p_] == '-') ++p_;
    if (p_ >= t_.size() || !Digit(t_[p_])) return Bad("in numeric literal");
    if (t_[p_] == '0') {
      ++p_;
    } else {
      while (p_ < t_.size() && Digit(t_[p_])) ++p_;
    }
    if (p_ < t_.size() && t_[p_] == '.') {
      ++p_;
      if (p_ >= t_.size() || !Digit(t_[p_])) return Bad("after decimal point in numeric literal");
      while (p_ < t_.size() && Digit(t_[p_])) ++p_;
    }
    if (p_ < t_.size() && (t_[p_] == 'e' || t_[p_] == 'E')) {
      ++p_;
      if (p_ < t_.size() && (t_[p_] == '+' || t_[p_] == '-')) ++p_;
      if (p_ >= t_.size() || !Digit(t_[p_])) return Bad("in exponent of numeric literal");
      while (p_ < t_.size() && Digit(t_[p_])) ++p_;
    }
    return Value(Number{std::string(t_.substr(start, p_ - start))});
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool Read4(uint32_t& r) {
    if (p_ + 4 > t_.size()) return false;
    r = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = Hex(t_[p_ + i]);
      if (h < 0) return false;
      r = r << 4 | static_cast<uint32_t>(h);
    }
    p_ += 4;
    return true;
  }

  static void PutUTF8(std::string& out, uint32_t r) {
    if (r < 0x80) {
      out += static_cast<char>(r);
    } else if (r < 0x800) {
      out += static_cast<char>(0xc0 | (r >> 6));
      out += static_cast<char>(0x80 | (r & 0x3f));
    } else if (r < 0x10000) {
      out += static_cast<char>(0xe0 | (r >> 12));
      out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (r & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (r >> 18));
      out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (r & 0x3f));
    }
  }

  Result<std::string> ReadString() {
    ++p_;  // opening quote
    std::string out;
    while (true) {
      if (p_ >= t_.size()) return Error::New("unexpected end of JSON input");
      const char c = t_[p_];
      if (c == '"') {
        ++p_;
        return out;
      }
      if (static_cast<unsigned char>(c) < 0x20) return Bad("in string literal");
      if (c != '\\') {
        out += c;
        ++p_;
        continue;
      }
      ++p_;
      if (p_ >= t_.size()) return Error::New("unexpected end of JSON input");
      const char e = t_[p_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t r;
          if (!Read4(r)) return Bad("in \\u hexadecimal character escape");
          if (r >= 0xd800 && r < 0xdc00) {
            uint32_t lo;
            const size_t save = p_;
            if (p_ + 1 < t_.size() && t_[p_] == '\\' && t_[p_ + 1] == 'u' && (p_ += 2, Read4(lo)) &&
                lo >= 0xdc00 && lo < 0xe000) {
              r = 0x10000 + ((r - 0xd800) << 10) + (lo - 0xdc00);
            } else {
              p_ = save;
              r = 0xfffd;
            }
          } else if (r >= 0xdc00 && r < 0xe000) {
            r = 0xfffd;
          }
          PutUTF8(out, r);
          break;
        }
        default:
          --p_;
          return Bad("in string escape code");
      }
    }
  }

  Result<Value> ReadArray(int depth) {
    ++p_;
    Array items;
    SkipSpace();
    if (p_ < t_.size() && t_[p_] == ']') {
      ++p_;
      return Value(std::move(items));
    }
    while (true) {
      TARQO_ASSIGN_OR_RETURN(Value v, ReadValue(depth + 1));
      items.push_back(std::move(v));
      SkipSpace();
      if (p_ < t_.size() && t_[p_] == ',') {
        ++p_;
        continue;
      }
      if (p_ < t_.size() && t_[p_] == ']') {
        ++p_;
        return Value(std::move(items));
      }
      return Bad("after array element");
    }
  }

  Result<Value> ReadObject(int depth) {
    ++p_;
    Object members;
    SkipSpace();
    if (p_ < t_.size() && t_[p_] == '}') {
      ++p_;
      return Value(std::move(members));
    }
    while (true) {
      SkipSpace();
      if (p_ >= t_.size() || t_[p_] != '"') return Bad("looking for beginning of object key string");
      TARQO_ASSIGN_OR_RETURN(std::string key, ReadString());
      SkipSpace();
      if (p_ >= t_.size() || t_[p_] != ':') return Bad("after object key");
      ++p_;
      TARQO_ASSIGN_OR_RETURN(Value v, ReadValue(depth + 1));
      members.insert_or_assign(std::move(key), std::move(v));
      SkipSpace();
      if (p_ < t_.size() && t_[p_] == ',') {
        ++p_;
        continue;
      }
      if (p_ < t_.size() && t_[p_] == '}') {
        ++p_;
        return Value(std::move(members));
      }
      return Bad("after object key:value pair");
    }
  }

  std::string_view t_;
  size_t p_ = 0;
};

}  // namespace

Result<std::string> Value::JSON() const {
  std::string out;
  TARQO_RETURN_IF_ERROR(Write(out, *this));
  return out;
}

Result<Value> DecodeFirstJSON(std::string_view text) { return Reader(text).ReadValue(0); }

std::string DisplayText(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "<nil>";
    case Value::Kind::Bool: return v.AsBool() ? "true" : "false";
    case Value::Kind::Int: return std::to_string(v.AsInt());
    case Value::Kind::Float: return Sprintf("%v", v.AsFloat());
    case Value::Kind::Number: return v.AsNumberText();
    case Value::Kind::String: return v.AsString();
    case Value::Kind::Array: {
      std::string out = "[";
      bool first = true;
      for (const Value& e : v.AsArray()) {
        if (!first) out += ' ';
        first = false;
        out += DisplayText(e);
      }
      return out + "]";
    }
    case Value::Kind::Object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : v.AsObject()) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + DisplayText(e);
      }
      return out + "]";
    }
  }
  return "";
}

}  // namespace tarqo::features
