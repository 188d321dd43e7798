#include "aws/dynamodb/attributes.h"

#include <algorithm>
#include <functional>
#include <iterator>

#include "awssdk/awserr.h"
#include "json/decode.h"
#include "json/value.h"
#include "json/write.h"
#include "nethttp/curl_transport.h"
#include "strconv/strconv.h"
#include "utils/sprintf.h"
#include "utils/utf8.h"

namespace tarqo::aws::dynamodb {

std::string attributeTypeName(const AttributeValue* v) {
  if (!v) return "Unknown";
  if (v->B) return "Binary";
  if (v->BS) return "BinarySet";
  if (v->BOOL) return "Boolean";
  if (v->L) return "List";
  if (v->M) return "Map";
  if (v->NULL_) return "Null";
  if (v->N) return "Number";
  if (v->NS) return "NumberSet";
  if (v->S) return "String";
  if (v->SS) return "StringSet";
  return "Unknown";
}

std::string_view attributeTypeCode(const AttributeValue& v) {
  if (v.B) return "B";
  if (v.BS) return "BS";
  if (v.BOOL) return "BOOL";
  if (v.L) return "L";
  if (v.M) return "M";
  if (v.NULL_) return "NULL";
  if (v.N) return "N";
  if (v.NS) return "NS";
  if (v.S) return "S";
  if (v.SS) return "SS";
  return "";
}

Result<Arg> sqlValue(const AttributeValue& v) {
  if (v.B) return Arg::Bytes(*v.B);
  if (v.S) return Arg(*v.S);
  if (v.N) {
    auto n = strconv::ParseInt(*v.N, 10);
    if (!n.ok()) return Errorf("non-integer key: %v", *v.N);
    return Arg(*n);
  }
  return Error::New("unsupported primary key type");
}

Result<std::pair<Arg, Arg>> sqlValues(const AttributeValue& a, const AttributeValue& b) {
  TARQO_ASSIGN_OR_RETURN(Arg x, sqlValue(a));
  TARQO_ASSIGN_OR_RETURN(Arg y, sqlValue(b));
  return std::pair<Arg, Arg>(std::move(x), std::move(y));
}

Result<int64_t> integerValue(const AttributeValue& v) {
  TARQO_ASSIGN_OR_RETURN(Arg a, sqlValue(v));
  if (a.kind != Arg::Kind::Int) return Errorf("non-integer key: %v", v.N.value_or(""));
  return a.i;
}

AttributeValue dynamoDBValue(const Arg& v) {
  switch (v.kind) {
    case Arg::Kind::Text: return AttributeValue::OfS(v.s);
    case Arg::Kind::Bytes: return AttributeValue::OfB(v.s);
    case Arg::Kind::Int: return AttributeValue::OfN(std::to_string(v.i));
    default: return AttributeValue{};
  }
}

namespace {

Error EmptySet(const std::string& type) {
  return awssdk::NewError("ValidationException",
                          Sprintf("One or more parameter values were invalid: an empty %s is not allowed", type));
}

void AppendKey(std::string& out, bool& first, const char* key) {
  out += first ? "{\"" : ",\"";
  out += key;
  out += "\":";
  first = false;
}

void AppendStrings(std::string& out, const std::vector<std::string>& items, bool base64) {
  out += '[';
  for (size_t i = 0; i < items.size(); i++) {
    if (i) out += ',';
    json::AppendQuoted(out, base64 ? nethttp::Base64Encode(items[i]) : items[i], json::Escape::HTMLSafe);
  }
  out += ']';
}

Error Mismatch(const json::Json& got, std::string_view member) {
  return Errorf("json: cannot unmarshal %s into the attribute value member %s", json::GoTypeName(got), member);
}

Result<std::vector<std::string>> Strings(const json::Json& j, std::string_view member, bool base64) {
  json::Array a = j.AsArray();
  if (!a) return Mismatch(j, member);
  std::vector<std::string> out;
  Error err;
  a.ForEach([&](int64_t, const json::File& f) {
    json::Json e = f.AsJson();
    if (!e.IsString()) {
      err = Mismatch(e, member);
      return false;
    }
    if (!base64) {
      out.emplace_back(e.Text());
      return true;
    }
    auto b = nethttp::Base64Decode(e.Text());
    if (!b.ok()) {
      err = b.error();
      return false;
    }
    out.push_back(std::move(*b));
    return true;
  });
  if (err) return err;
  return out;
}

Error DecodeValue(const json::Json& j, AttributeValue& out);

// One member of a stored value; null leaves it absent.
Error DecodeMember(std::string_view key, const json::Json& j, AttributeValue& out) {
  if (j.IsNull()) return {};
  auto text = [&](std::optional<std::string>& slot) -> Error {
    if (!j.IsString()) return Mismatch(j, key);
    slot = std::string(j.Text());
    return {};
  };
  auto flag = [&](std::optional<bool>& slot) -> Error {
    if (!j.IsBool()) return Mismatch(j, key);
    slot = j.BoolValue();
    return {};
  };
  auto strings = [&](std::optional<std::vector<std::string>>& slot, bool base64) -> Error {
    auto r = Strings(j, key, base64);
    if (!r.ok()) return r.error();
    slot = std::move(*r);
    return {};
  };
  if (key == "B") {
    if (!j.IsString()) return Mismatch(j, key);
    TARQO_ASSIGN_OR_RETURN(out.B, nethttp::Base64Decode(j.Text()));
    return {};
  }
  if (key == "BOOL") return flag(out.BOOL);
  if (key == "BS") return strings(out.BS, true);
  if (key == "L") {
    json::Array a = j.AsArray();
    if (!a) return Mismatch(j, key);
    out.L.emplace();
    Error err;
    a.ForEach([&](int64_t, const json::File& f) {
      out.L->emplace_back();
      err = DecodeValue(f.AsJson(), out.L->back());
      return !err;
    });
    return err;
  }
  if (key == "M") {
    json::Object o = j.AsObject();
    if (!o) return Mismatch(j, key);
    out.M.emplace();
    Error err;
    o.ForEach([&](std::string_view name, const json::File& f) {
      err = DecodeValue(f.AsJson(), (*out.M)[std::string(name)]);
      return !err;
    });
    return err;
  }
  if (key == "N") return text(out.N);
  if (key == "NS") return strings(out.NS, false);
  if (key == "NULL") return flag(out.NULL_);
  if (key == "S") return text(out.S);
  if (key == "SS") return strings(out.SS, false);
  return {};  // unknown members are ignored
}

Error DecodeValue(const json::Json& j, AttributeValue& out) {
  if (j.IsNull()) return {};
  json::Object o = j.AsObject();
  if (!o) return Mismatch(j, "value");
  Error err;
  o.ForEach([&](std::string_view key, const json::File& f) {
    err = DecodeMember(key, f.AsJson(), out);
    return !err;
  });
  return err;
}

// The first member in the order B, BOOL, BS, L, M, N, NS, S, SS, NULL,
// moved out of s.
std::optional<AttributeValue> ValueOf(AttributeValue s) {
  AttributeValue v;
  if (s.B) {
    v.B = std::move(s.B);
  } else if (s.BOOL) {
    v.BOOL = s.BOOL;
  } else if (s.BS) {
    v.BS = std::move(s.BS);
  } else if (s.L) {
    v.L.emplace();
    v.L->reserve(s.L->size());
    for (auto& e : *s.L)
      if (auto x = ValueOf(std::move(e))) v.L->push_back(std::move(*x));
  } else if (s.M) {
    v.M.emplace();
    for (auto& [k, e] : *s.M)
      if (auto x = ValueOf(std::move(e))) v.M->emplace(k, std::move(*x));
  } else if (s.N) {
    v.N = std::move(s.N);
  } else if (s.NS) {
    v.NS = std::move(s.NS);
  } else if (s.S) {
    v.S = std::move(s.S);
  } else if (s.SS) {
    v.SS = std::move(s.SS);
  } else if (s.NULL_) {
    v.NULL_ = s.NULL_;
  } else {
    return std::nullopt;
  }
  return v;
}

void AppendValueJSON(std::string& out, const AttributeValue& v) {
  bool first = true;
  if (v.B) {
    AppendKey(out, first, "B");
    json::AppendQuoted(out, nethttp::Base64Encode(*v.B), json::Escape::HTMLSafe);
  }
  if (v.BOOL) {
    AppendKey(out, first, "BOOL");
    out += *v.BOOL ? "true" : "false";
  }
  if (v.BS && !v.BS->empty()) {
    AppendKey(out, first, "BS");
    AppendStrings(out, *v.BS, true);
  }
  if (v.L) {
    AppendKey(out, first, "L");
    out += '[';
    for (size_t i = 0; i < v.L->size(); i++) {
      if (i) out += ',';
      AppendValueJSON(out, (*v.L)[i]);
    }
    out += ']';
  }
  if (v.M) {
    AppendKey(out, first, "M");
    out += '{';
    bool firstMember = true;
    for (const auto& [k, e] : *v.M) {
      if (!firstMember) out += ',';
      firstMember = false;
      json::AppendQuoted(out, k, json::Escape::HTMLSafe);
      out += ':';
      AppendValueJSON(out, e);
    }
    out += '}';
  }
  if (v.N) {
    AppendKey(out, first, "N");
    json::AppendQuoted(out, *v.N, json::Escape::HTMLSafe);
  }
  if (v.NS && !v.NS->empty()) {
    AppendKey(out, first, "NS");
    AppendStrings(out, *v.NS, false);
  }
  if (v.NULL_) {
    AppendKey(out, first, "NULL");
    out += *v.NULL_ ? "true" : "false";
  }
  if (v.S) {
    AppendKey(out, first, "S");
    json::AppendQuoted(out, *v.S, json::Escape::HTMLSafe);
  }
  if (v.SS && !v.SS->empty()) {
    AppendKey(out, first, "SS");
    AppendStrings(out, *v.SS, false);
  }
  out += first ? "{}" : "}";
}

}  // namespace

std::optional<AttributeValue> attributeValue::Value() const { return ValueOf(v); }

void attributeValue::AppendJSON(std::string& out) const { AppendValueJSON(out, v); }

namespace {

using common::TextFault;

std::optional<std::string> CanonicalNumber(std::string_view t);

Error NotANumber() { return awssdk::NewError("ValidationException", "A value provided cannot be converted into a number"); }

// Whether every number the value holds (N, NS, nested too) is one.
bool NumbersAreNumbers(const AttributeValue& v) {
  if (v.N && !CanonicalNumber(*v.N)) return false;
  if (v.NS)
    for (const auto& n : *v.NS)
      if (!CanonicalNumber(n)) return false;
  if (v.L)
    for (const auto& e : *v.L)
      if (!NumbersAreNumbers(e)) return false;
  if (v.M)
    for (const auto& [k, e] : *v.M)
      if (!NumbersAreNumbers(e)) return false;
  return true;
}

Error Unstorable(const std::string& what) {
  return awssdk::NewError("ValidationException", "One or more parameter values were invalid: " + what);
}

// Why a value cannot be stored, or "".
std::string ValueFault(const AttributeValue& v) {
  auto texts = [](const std::optional<std::vector<std::string>>& list) {
    if (list)
      for (const auto& t : *list)
        if (std::string f = TextFault(t); !f.empty()) return f;
    return std::string();
  };
  if (v.S) return TextFault(*v.S);
  if (v.N) return TextFault(*v.N);
  if (std::string f = texts(v.SS); !f.empty()) return f;
  if (std::string f = texts(v.NS); !f.empty()) return f;
  if (v.L)
    for (const auto& e : *v.L)
      if (std::string f = ValueFault(e); !f.empty()) return f;
  if (v.M) {
    for (const auto& [k, e] : *v.M) {
      if (std::string f = TextFault(k); !f.empty()) return "a member name holding " + f;
      if (std::string f = ValueFault(e); !f.empty()) return f;
    }
  }
  return "";
}

}  // namespace

Error CheckKeyValue(const std::string& name, const AttributeValue& v, bool sortKey, const std::string* index) {
  if (v.N && !CanonicalNumber(*v.N)) return NotANumber();
  const std::string* bytes = v.S ? &*v.S : v.B ? &*v.B : nullptr;
  if (!bytes) return {};
  if (bytes->empty()) {
    const char* kind = v.S ? "string" : "binary";
    if (index) {
      return awssdk::NewError(
          "ValidationException",
          Sprintf("One or more parameter values are not valid. A value specified for a secondary index key is not "
                  "supported. The AttributeValue for a key attribute cannot contain an empty %s value. IndexName: "
                  "%s, IndexKey: %s",
                  kind, *index, name));
    }
    return awssdk::NewError("ValidationException",
                            Sprintf("One or more parameter values are not valid. The AttributeValue for a key "
                                    "attribute cannot contain an empty %s value. Key: %s",
                                    kind, name));
  }
  if (v.S) {
    if (std::string f = TextFault(*v.S); !f.empty())
      return Unstorable(Sprintf("the key attribute %s holds %s", name, f));
  }
  size_t limit = sortKey ? 1024 : 2048;
  if (bytes->size() > limit)
    return Unstorable(Sprintf("the %s key attribute %s holds %d bytes, more than the limit of %d bytes",
                              sortKey ? "sort" : "partition", name, bytes->size(), limit));
  return {};
}

Error CheckStorable(const std::string& name, const AttributeValue& v) {
  if (std::string f = TextFault(name); !f.empty()) return Unstorable("an attribute name holds " + f);
  if (std::string f = ValueFault(v); !f.empty()) return Unstorable(Sprintf("the attribute %s holds %s", name, f));
  if (!NumbersAreNumbers(v)) return NotANumber();
  return {};
}

namespace {

// A number text as sign, significant digits and the exponent of its first
// digit ("-12.50" and "-1.25e1" both give "-125e1"); none for a text that is
// no decimal number.
std::optional<std::string> CanonicalNumber(std::string_view t) {
  size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  std::string digits;
  int64_t point = 0;  // digits before the decimal point
  bool seenPoint = false, any = false;
  for (; i < t.size(); i++) {
    char c = t[i];
    if (c == '.' && !seenPoint) {
      seenPoint = true;
    } else if (c >= '0' && c <= '9') {
      any = true;
      if (digits.empty() && c == '0') {
        if (seenPoint) point--;  // a zero right after the point moves the first digit down
        continue;
      }
      digits += c;
      if (!seenPoint) point++;
    } else {
      break;
    }
  }
  if (!any) return std::nullopt;
  int64_t exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    i++;
    bool negExp = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negExp = t[i++] == '-';
    size_t start = i;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; i++) {
      if (exponent > 1000000000) return std::nullopt;
      exponent = exponent * 10 + (t[i] - '0');
    }
    if (i == start) return std::nullopt;
    if (negExp) exponent = -exponent;
  }
  if (i != t.size()) return std::nullopt;
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  if (digits.empty()) return std::string("0");
  return (negative ? "-" : "") + digits + "e" + std::to_string(point + exponent);
}

}  // namespace

bool SameNumber(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto x = CanonicalNumber(a);
  auto y = CanonicalNumber(b);
  return x && y && *x == *y;
}

Result<attributeValue> sqlAttributeValue(const AttributeValue& v) {
  attributeValue out;
  if (v.B) {
    out.v.B = v.B;
  } else if (v.BS) {
    if (v.BS->empty()) return EmptySet("BinarySet");
    out.v.BS = v.BS;
  } else if (v.BOOL) {
    out.v.BOOL = v.BOOL;
  } else if (v.L) {
    out.v.L.emplace();
    out.v.L->reserve(v.L->size());
    for (const auto& e : *v.L) {
      TARQO_ASSIGN_OR_RETURN(attributeValue x, sqlAttributeValue(e));
      out.v.L->push_back(std::move(x.v));
    }
  } else if (v.N) {
    out.v.N = v.N;
  } else if (v.NS) {
    if (v.NS->empty()) return EmptySet("NumberSet");
    out.v.NS = v.NS;
  } else if (v.M) {
    out.v.M.emplace();
    for (const auto& [k, e] : *v.M) {
      TARQO_ASSIGN_OR_RETURN(attributeValue x, sqlAttributeValue(e));
      out.v.M->emplace(k, std::move(x.v));
    }
  } else if (v.S) {
    out.v.S = v.S;
  } else if (v.SS) {
    if (v.SS->empty()) return EmptySet("StringSet");
    out.v.SS = v.SS;
  } else if (v.NULL_) {
    out.v.NULL_ = v.NULL_;
  } else {
    return Errorf("Unsupported attribute value type (%s)", attributeTypeName(v));
  }
  return out;
}

Result<std::string> attributesMap::Value() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    json::AppendQuoted(out, k, json::Escape::HTMLSafe);
    out += ':';
    v.AppendJSON(out);
  }
  out += '}';
  return out;
}

namespace {

// Decodes the column and hands each stored value to fn by name, in name order.
Error ForEachStored(std::optional<std::string_view> column,
                    const std::function<void(std::string_view, AttributeValue&&)>& fn) {
  if (!column) return Error::New("invalid src scan type");
  TARQO_ASSIGN_OR_RETURN(json::Json doc, json::DecodeText(*column));
  if (doc.IsNull()) return {};
  json::Object o = doc.AsObject();
  if (!o) return Mismatch(doc, "map");
  Error err;
  o.ForEach([&](std::string_view name, const json::File& f) {
    AttributeValue v;
    err = DecodeValue(f.AsJson(), v);
    if (!err) fn(name, std::move(v));
    return !err;
  });
  return err;
}

}  // namespace

Error attributesMap::Scan(std::optional<std::string_view> column) {
  m.clear();
  return ForEachStored(column, [&](std::string_view name, AttributeValue&& v) {
    m.emplace_hint(m.end(), std::string(name), attributeValue{std::move(v)});
  });
}

namespace {

// Reads the column text straight into attribute values, for the forms the
// column holds: objects of attribute values with one member each, strings,
// true, false and null. Anything else (numbers, unknown or repeated members,
// repeated names, surrogate escapes, invalid UTF-8, malformed text, very deep
// nesting) makes it give up, and the caller decodes the text the general way,
// which yields the same values and every error.
class ColumnReader {
 public:
  explicit ColumnReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // The whole column into item (empty); false to give up.
  bool Read(AttributeMap& item) {
    Space();
    if (Literal("null")) return AtEnd();
    if (!Take('{') || !Entries(item, 0)) return false;
    return AtEnd();
  }

 private:
  static constexpr int kMaxDepth = 64;

  void Space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) p_++;
  }
  bool Take(char c) {
    Space();
    if (p_ == end_ || *p_ != c) return false;
    p_++;
    return true;
  }
  bool Literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }
  bool AtEnd() {
    Space();
    return p_ == end_;
  }

  // A JSON string into out.
  bool String(std::string& out) {
    Space();
    if (p_ == end_ || *p_ != '"') return false;
    p_++;
    out.clear();
    for (;;) {
      const char* start = p_;
      bool high = false;
      while (p_ < end_ && *p_ != '"' && *p_ != '\\') {
        unsigned char c = static_cast<unsigned char>(*p_);
        if (c < 0x20) return false;
        high |= c >= 0x80;
        p_++;
      }
      if (p_ == end_) return false;
      std::string_view run(start, static_cast<size_t>(p_ - start));
      if (high && !utf8::Valid(run)) return false;
      out.append(run);
      if (*p_++ == '"') return true;
      if (p_ == end_) return false;
      switch (*p_++) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          if (end_ - p_ < 4) return false;
          uint32_t r = 0;
          for (int i = 0; i < 4; i++) {
            char h = *p_++;
            int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
            if (d < 0) return false;
            r = r << 4 | static_cast<uint32_t>(d);
          }
          if (r >= 0xD800 && r <= 0xDFFF) return false;
          if (r < 0x80) {
            out += static_cast<char>(r);
          } else if (r < 0x800) {
            out += static_cast<char>(0xC0 | r >> 6);
            out += static_cast<char>(0x80 | (r & 0x3F));
          } else {
            out += static_cast<char>(0xE0 | r >> 12);
            out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (r & 0x3F));
          }
          break;
        }
        default: return false;
      }
    }
  }

  // The members of an object whose '{' is read: fn(name) reads each value.
  template <typename Fn>
  bool Members(Fn&& fn) {
    if (Take('}')) return true;
    for (;;) {
      std::string name;
      if (!String(name) || !Take(':') || !fn(std::move(name))) return false;
      if (Take('}')) return true;
      if (!Take(',')) return false;
    }
  }

  // Named stored values up to the closing '}' into out, those without a
  // member left out. A name given twice is left to the general reader.
  bool Entries(AttributeMap& out, int depth) {
    std::vector<std::string> absent;
    auto repeated = [&](const std::string& name) {
      return std::find(absent.begin(), absent.end(), name) != absent.end();
    };
    return Members([&](std::string&& name) {
      AttributeValue v;
      bool present = false;
      if (!Value(v, present, depth)) return false;
      if (repeated(name)) return false;
      if (!present) {
        if (out.count(name)) return false;
        absent.push_back(std::move(name));
        return true;
      }
      return out.emplace(std::move(name), std::move(v)).second;
    });
  }

  // A list of strings (base64 decoded for BS).
  bool Strings(std::optional<std::vector<std::string>>& slot, bool base64) {
    if (!Take('[')) return false;
    slot.emplace();
    if (Take(']')) return true;
    for (;;) {
      std::string s;
      if (!String(s)) return false;
      if (base64) {
        auto b = nethttp::Base64Decode(s);
        if (!b.ok()) return false;
        s = std::move(*b);
      }
      slot->push_back(std::move(s));
      if (Take(']')) return true;
      if (!Take(',')) return false;
    }
  }

  // One stored value into v; present tells whether it has a member (values
  // without one are left out where they stand).
  bool Value(AttributeValue& v, bool& present, int depth) {
    if (depth > kMaxDepth) return false;
    Space();
    if (Literal("null")) return true;
    if (!Take('{')) return false;
    unsigned seen = 0;
    int members = 0;
    bool ok = Members([&](std::string&& key) {
      enum Member { B, BOOL, BS, L, M, N, NS, NULL_, S, SS, kMembers };
      static constexpr std::string_view kNames[kMembers] = {"B", "BOOL", "BS", "L", "M", "N", "NS", "NULL", "S", "SS"};
      int m = 0;
      while (m < kMembers && key != kNames[m]) m++;
      if (m == kMembers || (seen & 1u << m)) return false;
      seen |= 1u << m;
      Space();
      if (Literal("null")) return true;
      if (++members > 1) return false;
      auto flag = [&](std::optional<bool>& slot) {
        if (Literal("true")) {
          slot = true;
        } else if (Literal("false")) {
          slot = false;
        } else {
          return false;
        }
        return true;
      };
      switch (m) {
        case S: return String(v.S.emplace());
        case N: return String(v.N.emplace());
        case B: {
          std::string text;
          if (!String(text)) return false;
          auto b = nethttp::Base64Decode(text);
          if (!b.ok()) return false;
          v.B = std::move(*b);
          return true;
        }
        case BOOL: return flag(v.BOOL);
        case NULL_: return flag(v.NULL_);
        case SS: return Strings(v.SS, false);
        case NS: return Strings(v.NS, false);
        case BS: return Strings(v.BS, true);
        case L:
          if (!Take('[')) return false;
          v.L.emplace();
          if (Take(']')) return true;
          for (;;) {
            AttributeValue e;
            bool has = false;
            if (!Value(e, has, depth + 1)) return false;
            if (has) v.L->push_back(std::move(e));
            if (Take(']')) return true;
            if (!Take(',')) return false;
          }
        default:  // M
          if (!Take('{')) return false;
          return Entries(v.M.emplace(), depth + 1);
      }
    });
    present = members == 1;
    return ok;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

bool readColumn(std::string_view column, AttributeMap& item) { return ColumnReader(column).Read(item); }

Error scanItem(std::optional<std::string_view> column, AttributeMap& item) {
  if (column) {
    AttributeMap read;
    if (readColumn(*column, read)) {
      // Attributes already in item (the keys) stay as they are.
      if (item.empty()) {
        item = std::move(read);
      } else {
        item.merge(read);
      }
      return {};
    }
  }
  return ForEachStored(column, [&](std::string_view name, AttributeValue&& v) {
    if (auto x = ValueOf(std::move(v))) item.emplace_hint(item.end(), std::string(name), std::move(*x));
  });
}

AttributeMap attributesMap::Item() const {
  AttributeMap item;
  for (const auto& [k, v] : m)
    if (auto x = v.Value()) item.emplace(k, std::move(*x));
  return item;
}


Result<attributesMap> newAttributesMap(const std::string& partitionKey, const std::string& sortKey,
                                       const AttributeMap& item) {
  attributesMap out;
  for (const auto& [name, v] : item) {
    if (name == partitionKey || name == sortKey) continue;
    TARQO_RETURN_IF_ERROR(CheckStorable(name, v));
    TARQO_ASSIGN_OR_RETURN(attributeValue x, sqlAttributeValue(v));
    out.m.emplace(name, std::move(x));
  }
  return out;
}

std::string sqlTable(std::string_view name) {
  std::string out = "T_";
  out.reserve(2 + name.size());
  for (char c : name) {
    if (c == '-') {
      out += '_';
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

bool IsDelimiter(char c) {
  return c == ' ' || c == '(' || c == ')' || c == '+' || c == ',' || c == '-' || c == '.' || c == '<' || c == '=' ||
         c == '>';
}

}  // namespace

std::vector<Token> tokenize(std::string_view text) {
  std::vector<Token> out;
  std::string_view rest = text;
  while (!rest.empty()) {
    rest = utf8::TrimSpace(rest);
    size_t at = 0;
    while (at < rest.size() && !IsDelimiter(rest[at])) at++;
    if (at == rest.size()) {
      out.emplace_back(rest);
      break;
    }
    if (at > 0) out.emplace_back(rest.substr(0, at));
    char c = rest[at];
    char next = at + 1 < rest.size() ? rest[at + 1] : '\0';
    size_t len = 1;
    if (c == '<' && (next == '=' || next == '>')) {
      len = 2;
    } else if (c == '>' && next == '=') {
      len = 2;
    }
    if (c != ' ') out.emplace_back(rest.substr(at, len));
    rest = rest.substr(at + len);
  }
  return out;
}

const Token& Tokens::Peek(size_t ahead) const {
  static const Token* none = new Token();
  return pos_ + ahead < list_.size() ? list_[pos_ + ahead] : *none;
}

Token Tokens::Next() {
  if (Empty()) return {};
  return std::move(list_[pos_++]);
}

Error Tokens::Expect(std::string_view t, const char* message) {
  if (!PeekIs(t)) return Error::New(message);
  pos_++;
  return {};
}

const AttributeValue* Path::Value(const AttributeMap& item) const {
  if (!IsAttributeName()) return value ? &*value : nullptr;
  auto it = item.find(name);
  if (it == item.end()) return nullptr;
  if (fieldName.empty()) return &it->second;
  // "#a.#b": member b of the map a; nothing when a is no map or lacks b.
  if (!it->second.M) return nullptr;
  auto member = it->second.M->find(fieldName);
  return member == it->second.M->end() ? nullptr : &member->second;
}

Result<Path> newPath(const NameMap& names, const AttributeMap& values, Tokens& tokens) {
  if (tokens.Empty()) return Error::New("invalid path");
  const Token& first = tokens.Peek();
  if (first.starts_with("#")) {
    auto it = names.find(first);
    if (it == names.end()) return Errorf("invalid name '%s'", first);
    Path p;
    p.ref = tokens.Next();
    p.name = it->second;
    if (!tokens.PeekIs(".")) return p;
    tokens.Next();
    if (tokens.Empty()) return Error::New("invalid path");
    auto field = names.find(tokens.Peek());
    if (field == names.end()) return Errorf("invalid field '%s'", tokens.Peek());
    p.ref += "." + tokens.Next();
    p.fieldName = field->second;
    return p;
  }
  if (first.starts_with(":")) {
    auto it = values.find(first);
    if (it == values.end()) return Errorf("invalid value '%s'", first);
    Path p;
    p.ref = tokens.Next();
    p.value = it->second;
    return p;
  }
  return Error::New("invalid path (neither name or value substitution)");
}

}  // namespace tarqo::aws::dynamodb
