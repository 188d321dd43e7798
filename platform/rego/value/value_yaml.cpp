// The Rego value builder of the YAML reader.
#include "rego/value/value_yaml.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "rego/value/number.h"
#include "yaml/stream.h"

namespace rego {

using tarqo::Error;

namespace yamlnum {

// Go's strconv.ParseInt(s, 0, 64) (after YAML removed underscores).
bool ParseGoInt(std::string_view s, int64_t* out, bool* overflow) {
  *overflow = false;
  bool neg = false;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int base = 10;
  if (s.size() - i >= 2 && s[i] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i + 1])));
    if (p == 'x') base = 16, i += 2;
    else if (p == 'b') base = 2, i += 2;
    else if (p == 'o') base = 8, i += 2;
    else base = 8, i += 1;
  }
  if (i >= s.size()) return false;
  unsigned __int128 v = 0;
  for (; i < s.size(); i++) {
    int d = std::isdigit(static_cast<unsigned char>(s[i])) ? s[i] - '0'
            : std::isalpha(static_cast<unsigned char>(s[i])) ? std::tolower(static_cast<unsigned char>(s[i])) - 'a' + 10
                                                             : 99;
    if (d >= base) return false;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    if (v > (static_cast<unsigned __int128>(1) << 64)) *overflow = true;
  }
  if (*overflow) return false;
  if (neg) {
    if (v > static_cast<unsigned __int128>(INT64_MAX) + 1) {
      *overflow = true;
      return false;
    }
    *out = static_cast<int64_t>(-static_cast<__int128>(v));
    return true;
  }
  if (v > static_cast<unsigned __int128>(INT64_MAX)) {
    *overflow = true;
    return false;
  }
  *out = static_cast<int64_t>(v);
  return true;
}

// Go's strconv.ParseUint(s, 0, 64) for decimal and prefixed text.
bool ParseGoUint(std::string_view s, uint64_t* out) {
  if (s.empty() || s[0] == '+' || s[0] == '-') return false;
  int64_t dummy;
  bool overflow;
  if (ParseGoInt(s, &dummy, &overflow)) {
    *out = static_cast<uint64_t>(dummy);
    return true;
  }
  if (!overflow) return false;
  // Only decimal values up to 2^64-1 are of interest here.
  uint64_t v = 0;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    unsigned __int128 n = static_cast<unsigned __int128>(v) * 10 + static_cast<unsigned>(c - '0');
    if (n > UINT64_MAX) return false;
    v = static_cast<uint64_t>(n);
  }
  *out = v;
  return true;
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool YAMLStyleFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  auto digits = [&]() {
    size_t st = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) i++;
    return i - st;
  };
  if (i < s.size() && s[i] == '.') {
    i++;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      i++;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// Go's strconv.ParseFloat for the texts YAML hands it; false on overflow.
bool ParseGoFloat(std::string_view s, double* out) {
  std::string t(s);
  if (!t.empty() && t[0] == '+') t.erase(0, 1);
  const char* b = t.data();
  const char* e = b + t.size();
  auto r = std::from_chars(b, e, *out);
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero in Go; overflow is an error.
    bool tiny = false;
    size_t ep = t.find_first_of("eE");
    if (ep != std::string::npos && t.find('-', ep) != std::string::npos) tiny = true;
    if (!tiny) return false;
    *out = (!t.empty() && t[0] == '-') ? -0.0 : 0.0;
    return true;
  }
  return r.ec == std::errc() && r.ptr == e;
}

// Go's encoding/json text of a float64.
std::string JSONFloat(double f) {
  char buf[64];
  double a = std::fabs(f);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace yamlnum

namespace {

using namespace yamlnum;

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

Error Fail(std::string_view msg) { return Error::New("yaml: " + std::string(msg)); }

// Go's base64.StdEncoding after blanks are removed: padded, no stray '='.
std::optional<std::string> DecodeBase64(std::string_view in) {
  std::string clean;
  for (char c : in) {
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t' && c != '\v' && c != '\f') clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      const char c = clean[i + k];
      if (c == '=') {
        if (i + 4 != clean.size() || k < 2) return std::nullopt;
        pad++;
        v[k] = 0;
        continue;
      }
      if (pad) return std::nullopt;
      v[k] = val(c);
      if (v[k] < 0) return std::nullopt;
    }
    const uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

bool IsPlainDecimal(std::string_view s) {
  Decimal d;
  return !s.empty() && Decimal::Parse(s, &d);
}

// A value with its size once every alias in it is expanded.
struct Built {
  Value value;
  int64_t size = 1;
  bool isText = false;
  bool isMergeKey = false;
  bool isNullKey = false;  // a plain null, refused as a key
  std::string raw;         // with the plain rules: a scalar's text, its key text
};

class ValueBuilder final : public yaml::Builder {
 public:
  ValueBuilder(YAMLRules rules, int64_t budget) : rules_(rules), budget_(budget) {}

  std::optional<Value> first;

  Error StartDocument(yaml::Mark) override {
    stack_.clear();
    items_.clear();
    members_.clear();
    anchors_.clear();
    root_.reset();
    return {};
  }
  Error EndDocument() override {
    if (!first) first = root_ ? std::move(root_->value) : Value::Null();
    return {};
  }

  Error Alias(std::string_view anchor, yaml::Mark) override {
    auto it = anchors_.find(std::string(anchor));
    if (it == anchors_.end()) {
      for (const Frame& f : stack_) {
        if (f.anchor == anchor) return Fail("anchor '" + std::string(anchor) + "' value contains itself");
      }
      return Fail("unknown anchor '" + std::string(anchor) + "' referenced");
    }
    Built b = it->second;
    if (Error err = Spend(b.size)) return err;
    b.isMergeKey = false;
    b.isNullKey = false;
    return Finish(std::move(b), {}, true);
  }

  Error Scalar(const yaml::ScalarEvent& e) override {
    // Most scalars in a key's place are texts: the key is taken straight
    // from the event, with no value made for it.
    if (!stack_.empty() && e.anchor.empty() && e.tag.empty()) {
      Frame& p = stack_.back();
      if (p.isMap && !p.haveKey && (e.style != yaml::ScalarStyle::Plain || PlainWord(e.value))) {
        if (Error err = Spend(1)) return err;
        p.size++;
        p.key.assign(e.value);
        p.keyIsMerge = false;
        p.haveKey = true;
        return {};
      }
    }
    Built b;
    if (Error err = rules_ == YAMLRules::Reference ? ReferenceScalar(e, &b) : PlainRulesScalar(e, &b)) return err;
    return Finish(std::move(b), e.anchor, false);
  }

  Error StartSequence(const yaml::CollectionEvent& e) override { return Open(e, false); }
  Error StartMapping(const yaml::CollectionEvent& e) override { return Open(e, true); }

  Error EndCollection() override {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    Built b;
    b.size = f.size;
    if (!f.isMap) {
      std::vector<Term> items(std::make_move_iterator(items_.begin() + static_cast<ptrdiff_t>(f.base)),
                              std::make_move_iterator(items_.end()));
      items_.resize(f.base);
      b.value = Value::Array(std::move(items));
    } else {
      std::vector<std::pair<Term, Term>> members(
          std::make_move_iterator(members_.begin() + static_cast<ptrdiff_t>(f.base)),
          std::make_move_iterator(members_.end()));
      members_.resize(f.base);
      if (!f.merged.empty()) {
        // Members of the merged mappings that the mapping does not set.
        Value own = Value::Object(members);
        for (auto& kv : f.merged) {
          if (!own.Get(kv.first.value)) members.push_back(std::move(kv));
        }
      }
      b.value = Value::Object(std::move(members));
    }
    return Finish(std::move(b), f.anchor, true);
  }

 private:
  struct Frame {
    bool isMap = false;
    std::string anchor;
    // Where its items (or members) start on items_ (members_).
    size_t base = 0;
    std::vector<std::pair<Term, Term>> merged;
    int64_t size = 1;
    bool haveKey = false;
    bool keyIsMerge = false;
    std::string key;
  };

  // A plain scalar that both rules read as a text for certain: it starts
  // with a letter that no null, boolean or number starts with.
  static bool PlainWord(std::string_view v) {
    if (v.empty()) return false;
    const char c = v[0];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    if (std::string_view("tTfFnN").find(c) == std::string_view::npos) return true;
    // Of the words that start so, only these are not texts.
    if (v.size() < 4 || v.size() > 5) return true;
    return !(v == "null" || v == "Null" || v == "NULL" || v == "true" || v == "True" || v == "TRUE" ||
             v == "false" || v == "False" || v == "FALSE");
  }

  Error Spend(int64_t n) {
    used_ += n;
    if (used_ > budget_) return Fail("document contains excessive aliasing");
    return {};
  }

  // Go's resolution of a plain scalar; texts with no JSON form fail.
  static Error Resolve(std::string_view s, Value* out) {
    if (PlainWord(s)) {
      *out = Value::String(std::string(s));
      return {};
    }
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
      *out = Value::Null();
      return {};
    }
    if (s == "true" || s == "True" || s == "TRUE") {
      *out = Value::Bool(true);
      return {};
    }
    if (s == "false" || s == "False" || s == "FALSE") {
      *out = Value::Bool(false);
      return {};
    }
    static const char* infs[] = {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"};
    for (const char* x : infs)
      if (s == x) return Error::New("json: unsupported value: +Inf");
    if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return Error::New("json: unsupported value: -Inf");
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return Error::New("json: unsupported value: NaN");
    const char c = s[0];
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      std::string plain;
      for (char ch : s)
        if (ch != '_') plain += ch;
      int64_t i;
      bool overflow;
      uint64_t u;
      double f;
      if (c != '.' && ParseGoInt(plain, &i, &overflow)) {
        *out = Value::Int(i);
        return {};
      }
      if (c != '.' && ParseGoUint(plain, &u)) {
        *out = Value::Number(std::to_string(u));
        return {};
      }
      if (YAMLStyleFloat(plain) && ParseGoFloat(plain, &f)) {
        *out = Value::Number(JSONFloat(f));
        return {};
      }
    }
    *out = Value::String(std::string(s));
    return {};
  }

  Error ReferenceScalar(const yaml::ScalarEvent& e, Built* b) {
    const std::string_view s = e.value;
    std::string_view tag = e.tag;
    if (tag.empty() && e.style == yaml::ScalarStyle::Plain) {
      b->isMergeKey = s == "<<";
      if (Error err = Resolve(s, &b->value)) return err;
      b->isText = b->value.Is(Kind::String);
      b->isNullKey = b->value.Is(Kind::Null);
      return {};
    }
    std::string t;
    if (tag.substr(0, kTagPrefix.size()) == kTagPrefix) {
      t = "!!" + std::string(tag.substr(kTagPrefix.size()));
    } else {
      t = std::string(tag);
    }
    if (t.empty() || t == "!" || t == "!!str") {
      b->value = Value::String(std::string(s));
      b->isText = true;
      return {};
    }
    if (t == "!!binary") {
      auto bin = DecodeBase64(s);
      if (!bin) return Fail("!!binary value contains invalid base64 data");
      b->value = Value::String(std::move(*bin));
      b->isText = true;
      return {};
    }
    Value v;
    if (Error err = Resolve(s, &v)) return err;
    auto mismatch = [&]() { return Fail("cannot decode !!str `" + std::string(s) + "` as a " + t); };
    if (t == "!!int") {
      if (!v.Is(Kind::Number) || v.NumberText().find_first_of(".eE") != std::string::npos) return mismatch();
    } else if (t == "!!float") {
      if (!v.Is(Kind::Number)) return mismatch();
    } else if (t == "!!bool") {
      if (!v.Is(Kind::Boolean)) return mismatch();
    } else if (t == "!!null") {
      if (!v.Is(Kind::Null)) return mismatch();
    }
    b->value = std::move(v);
    b->isText = b->value.Is(Kind::String);
    return {};
  }

  Error PlainRulesScalar(const yaml::ScalarEvent& e, Built* b) {
    const std::string_view s = e.value;
    const bool plain = e.style == yaml::ScalarStyle::Plain &&
                       (e.tag.empty() || (e.tag != "!" && e.tag != "tag:yaml.org,2002:str"));
    b->isText = true;
    b->raw = std::string(s);
    if (!plain) {
      b->value = Value::String(std::string(s));
      return {};
    }
    b->isMergeKey = false;
    if (s.empty() || s == "null" || s == "~" || s == "Null" || s == "NULL") {
      b->value = Value::Null();
    } else if (s == "true" || s == "True" || s == "TRUE") {
      b->value = Value::Bool(true);
    } else if (s == "false" || s == "False" || s == "FALSE") {
      b->value = Value::Bool(false);
    } else if (IsPlainDecimal(s) && num::ReadRefusal(s).empty()) {
      // A number the reference refuses stays text, as YAML keeps a scalar
      // that is no number it can hold.
      b->value = Value::Number(s[0] == '+' ? s.substr(1) : s);
    } else {
      b->value = Value::String(std::string(s));
    }
    return {};
  }

  Error Open(const yaml::CollectionEvent& e, bool isMap) {
    if (!stack_.empty() && stack_.back().isMap && !stack_.back().haveKey && rules_ == YAMLRules::Reference) {
      return Fail("invalid map key: []interface {}");
    }
    if (Error err = Spend(1)) return err;
    Frame& f = stack_.emplace_back();
    f.isMap = isMap;
    f.anchor = std::string(e.anchor);
    f.base = isMap ? members_.size() : items_.size();
    return {};
  }

  Error Finish(Built b, std::string_view anchor, bool counted) {
    if (!counted) {
      if (Error err = Spend(1)) return err;
    }
    if (!anchor.empty()) {
      Built kept = b;
      kept.isMergeKey = false;
      anchors_[std::string(anchor)] = std::move(kept);
    }
    if (stack_.empty()) {
      root_ = std::move(b);
      return {};
    }
    Frame& p = stack_.back();
    p.size += b.size;
    if (!p.isMap) {
      items_.emplace_back(std::move(b.value));
      return {};
    }
    if (!p.haveKey) {
      p.keyIsMerge = rules_ == YAMLRules::Reference && b.isMergeKey;
      if (!p.keyIsMerge) {
        if (Error err = KeyText(b, &p.key)) return err;
      }
      p.haveKey = true;
      return {};
    }
    p.haveKey = false;
    if (p.keyIsMerge) return Merge(p, b.value);
    members_.emplace_back(Term(Value::String(std::move(p.key))), Term(std::move(b.value)));
    return {};
  }

  Error Merge(Frame& p, const Value& v) {
    auto one = [&](const Value& m) -> Error {
      if (!m.Is(Kind::Object)) return Fail("map merge requires map or sequence of maps as the value");
      for (const auto& item : m.Items()) p.merged.push_back(item);
      return {};
    };
    if (v.Is(Kind::Array)) {
      for (const Term& t : v.Elems()) {
        if (Error err = one(t.value)) return err;
      }
      return {};
    }
    return one(v);
  }

  Error KeyText(const Built& b, std::string* out) {
    const Value& v = b.value;
    if (rules_ == YAMLRules::Reference) {
      if (v.Is(Kind::Array) || v.Is(Kind::Object)) return Fail("invalid map key: []interface {}");
      if (b.isNullKey) return Error::New("unsupported map key of type: %!s(<nil>), key: <nil>");
    } else {
      *out = b.raw;  // collections have none
      return {};
    }
    if (v.Is(Kind::String)) *out = v.Str();
    else if (v.Is(Kind::Null)) *out = "null";
    else *out = v.String();
    return {};
  }

  const YAMLRules rules_;
  const int64_t budget_;
  int64_t used_ = 0;
  std::vector<Frame> stack_;
  // The items and members of the open collections, innermost last.
  std::vector<Term> items_;
  std::vector<std::pair<Term, Term>> members_;
  std::unordered_map<std::string, Built> anchors_;
  std::optional<Built> root_;
};

}  // namespace

tarqo::Result<Value> ReadYAMLValue(std::string_view text, YAMLRules rules) {
  ValueBuilder b(rules, 1000000 + 20 * static_cast<int64_t>(text.size()));
  yaml::StreamOptions o;
  o.maxDocuments = 1;
  o.checkWholeStream = rules == YAMLRules::Reference;
  if (Error err = yaml::Stream(text, b, o)) return err;
  return b.first ? std::move(*b.first) : Value::Null();
}

}  // namespace rego
