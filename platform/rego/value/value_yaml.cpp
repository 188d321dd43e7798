// The Rego value builder of the YAML reader.
#include "rego/value/value_yaml.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <iterator>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "json/number.h"
#include "rego/value/number.h"
#include "rego/value/value_json.h"
#include "utils/sprintf.h"
#include "utils/time.h"
#include "utils/utf8.h"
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

// Go's strconv.ParseUint(s, 0, 64): decimal and prefixed text, no sign.
bool ParseGoUint(std::string_view s, uint64_t* out) {
  if (s.empty() || s[0] == '+' || s[0] == '-') return false;
  int64_t i;
  bool overflow;
  if (ParseGoInt(s, &i, &overflow)) {
    *out = static_cast<uint64_t>(i);
    return true;
  }
  if (!overflow) return false;
  // Between 2^63 and 2^64: read again without the sign's limit.
  int base = 10;
  size_t at = 0;
  if (s.size() >= 2 && s[0] == '0') {
    const char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    base = p == 'x' ? 16 : p == 'b' ? 2 : 8;
    at = p == 'x' || p == 'b' || p == 'o' ? 2 : 1;
  }
  unsigned __int128 v = 0;
  for (size_t k = at; k < s.size(); k++) {
    const unsigned char c = static_cast<unsigned char>(s[k]);
    const int d = std::isdigit(c) ? c - '0' : std::isalpha(c) ? std::tolower(c) - 'a' + 10 : 99;
    if (d >= base) return false;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    if (v > UINT64_MAX) return false;
  }
  *out = static_cast<uint64_t>(v);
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
std::string JSONFloat(double f) { return tarqo::json::FormatJSONFloat(f); }

}  // namespace yamlnum

namespace {

using namespace yamlnum;

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

Error Fail(std::string_view msg) { return Error::New("yaml: " + std::string(msg)); }

// Go's base64.StdEncoding: padded, no stray '='; line breaks are skipped,
// any other blank is invalid.
std::optional<std::string> DecodeBase64(std::string_view in) {
  std::string clean;
  for (char c : in) {
    if (c != '\n' && c != '\r') clean.push_back(c);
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

// What a scalar resolves to, by the names of YAML's tags.
enum class Resolved : uint8_t { Null, Bool, Int, Float, Str };

std::string_view TagName(Resolved r) {
  switch (r) {
    case Resolved::Null: return "!!null";
    case Resolved::Bool: return "!!bool";
    case Resolved::Int: return "!!int";
    case Resolved::Float: return "!!float";
    case Resolved::Str: break;
  }
  return "!!str";
}

// A decimal integer as JSON writes it (sign, no leading zero), which the
// file rules keep exact at any length.
bool IsDecimalInteger(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.empty() || (s[0] == '0' && s.size() > 1)) return false;
  return s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The explicit timestamp forms YAML readers take, written as JSON writes a
// time (RFC 3339 with the fraction's trailing zeros dropped).
std::optional<std::string> Timestamp(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
  if (i != 4 || i == s.size() || s[i] != '-') return std::nullopt;
  static constexpr std::string_view kForms[] = {
      "2006-1-2T15:4:5.999999999Z07:00",
      "2006-1-2t15:4:5.999999999Z07:00",
      "2006-1-2 15:4:5.999999999",
      "2006-1-2",
  };
  for (std::string_view form : kForms) {
    if (auto t = tarqo::Time::Parse(form, s); t.ok()) return t->Format(tarqo::Time::RFC3339Nano);
  }
  return std::nullopt;
}

// Go's share of alias expansions in a document of `decodes` nodes: nearly
// all in a small one, falling to a tenth as it grows to four million.
double AllowedAliasRatio(int64_t decodes) {
  constexpr int64_t kLow = 400000, kHigh = 4000000;
  if (decodes <= kLow) return 0.99;
  if (decodes >= kHigh) return 0.10;
  return 0.99 - 0.89 * (static_cast<double>(decodes - kLow) / static_cast<double>(kHigh - kLow));
}

// The keys of a mapping with the decodes of each value: what merging it into
// another mapping takes, whose keys are not decoded again.
using KeySizes = std::vector<std::pair<std::string, int64_t>>;

// Key texts as written, by the JSON key they convert to.
using RawKeys = std::unordered_map<std::string, std::string>;

// A scalar as a mapping's key: its JSON key, its text as written when that
// differs, whether it reads as a text, and whether it is null (refused).
struct ScalarKey {
  std::string text;
  std::string raw;
  bool isText = false;
  bool isNull = false;
};

// A value with the number of nodes decoding it takes, every alias in it
// expanded.
struct Built {
  Value value;
  int64_t size = 1;
  bool isMergeKey = false;
  bool viaAlias = false;
  bool isMergeSeq = false;  // a sequence of mappings merged in, each taken already
  std::shared_ptr<const KeySizes> keys;  // a mapping without merge keys
  // What few values have, kept apart so that the others stay small.
  struct Extra {
    // A value with no JSON form (infinities, NaN): the error it gives where
    // it is a value rather than a key.
    Error unsupported;
    // Scalars read as keys (or kept under an anchor): what they give as a key.
    std::optional<ScalarKey> key;
    // Mappings: the keys as written of members whose JSON key differs (the
    // first occurrence's), which they keep when merged into a mapping whose
    // own keys are all texts.
    RawKeys rawOf;
  };
  std::shared_ptr<Extra> extra;

  Extra& More() {
    if (!extra) extra = std::make_shared<Extra>();
    return *extra;
  }
  Error Unsupported() const { return extra ? extra->unsupported : Error(); }
  const ScalarKey* Key() const { return extra && extra->key ? &*extra->key : nullptr; }
  const RawKeys* RawOf() const { return extra && !extra->rawOf.empty() ? &extra->rawOf : nullptr; }
};

// The JSON key of a float key: Go's shortest form at 32 bits, with YAML's
// names for the values JSON has none for.
std::string FloatKey(double f) {
  std::string s = tarqo::FormatFloat(f, 'g', -1, 32);
  if (s == "+Inf") return ".inf";
  if (s == "-Inf") return "-.inf";
  if (s == "NaN") return ".nan";
  return s;
}

// Go's %#v of a decoded value, as the reference puts it into its error on a
// null key: texts quoted, numbers beyond 64-bit signed integers as unsigned
// hex or floats, floats in Go's shortest form. Bounded, as it goes into a
// message, and walked without recursion.
std::string GoSyntax(const Value& root) {
  constexpr size_t kMaxText = size_t(1) << 20;
  std::string out;
  std::vector<std::pair<const Value*, size_t>> open;
  auto put = [&](const Value& v, bool top) {
    switch (v.kind()) {
      case Kind::Null: out += top ? "<nil>" : "interface {}(nil)"; return;
      case Kind::Boolean: out += v.AsBool() ? "true" : "false"; return;
      case Kind::Number: {
        const std::string& text = v.NumberText();
        uint64_t u;
        if (auto i = v.AsInt64()) {
          out += std::to_string(*i);
        } else if (IsDecimalInteger(text) && ParseGoUint(text, &u)) {
          char hex[24];
          std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(u));
          out += hex;
        } else {
          out += tarqo::FormatFloat(std::strtod(text.c_str(), nullptr), 'g', -1, 64);
        }
        return;
      }
      case Kind::String: out += tarqo::Quote(v.Str()); return;
      case Kind::Array: out += "[]interface {}{"; break;
      case Kind::Object: out += "map[string]interface {}{"; break;
      default: out += v.String(); return;
    }
    open.emplace_back(&v, 0);
  };
  put(root, true);
  while (!open.empty()) {
    if (out.size() > kMaxText) {
      out += "...";
      break;
    }
    const Value* v = open.back().first;
    const size_t i = open.back().second++;
    if (i == (v->Is(Kind::Array) ? v->Elems().size() : v->Items().size())) {
      out += '}';
      open.pop_back();
      continue;
    }
    if (i) out += ", ";
    if (v->Is(Kind::Array)) {
      put(v->Elems()[i].value, false);
    } else {
      const auto* item = v->SortedItems()[i];
      out += tarqo::Quote(item->first.value.Str());
      out += ':';
      put(item->second.value, false);
    }
  }
  return out;
}

class ValueBuilder final : public yaml::Builder {
 public:
  ValueBuilder(YAMLRules rules, ValueBudget* budget, bool everyDocument = false)
      : rules_(rules), budget_(budget), every_(everyDocument) {}

  std::optional<Value> first;
  // Every document, when asked for.
  std::vector<Value> all;

  // What the reference finds only when it turns the decoded document into
  // JSON, after the whole stream was read: a null key, then a value JSON
  // cannot hold.
  Error Pending() const { return pendingKey_ ? pendingKey_ : pendingValue_; }

  Error StartDocument(yaml::Mark) override {
    stack_.clear();
    items_.clear();
    members_.clear();
    sizes_.clear();
    anchors_.clear();
    root_.reset();
    return Count(1, 0);
  }
  Error EndDocument() override {
    if (every_) {
      all.push_back(root_ ? std::move(root_->value) : Value::Null());
      return {};
    }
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
    // The alias itself, then everything below its anchor once more; a
    // mapping merged in counts when its mapping ends.
    if (!MergingInto()) {
      if (Error err = Count(1 + b.size, b.size)) return err;
    }
    b.size += 1;
    b.isMergeKey = false;
    b.viaAlias = true;
    b.isMergeSeq = false;
    return Finish(std::move(b), {});
  }

  Error Scalar(const yaml::ScalarEvent& e) override {
    // Most scalars in a key's place are texts: the key is taken straight
    // from the event, with no value made for it.
    if (!stack_.empty() && e.anchor.empty() && e.tag.empty()) {
      Frame& p = stack_.back();
      if (p.isMap && !p.haveKey && (e.style != yaml::ScalarStyle::Plain || PlainWord(e.value))) {
        if (Error err = Count(1, 0)) return err;
        p.size++;
        p.ownKeys++;
        p.key.assign(e.value);
        p.keyRaw.clear();
        p.keyIsNull = false;
        p.keyIsMerge = false;
        p.haveKey = true;
        return {};
      }
    }
    Built b;
    const bool asKey = !stack_.empty() && stack_.back().isMap && !stack_.back().haveKey;
    if (Error err = ScalarValue(e, asKey || !e.anchor.empty(), &b)) return err;
    // A merge key is no node of the value.
    const bool mergeKey = b.isMergeKey && !stack_.empty() && stack_.back().isMap && !stack_.back().haveKey;
    if (mergeKey) {
      b.size = 0;
    } else if (Error err = Count(1, 0)) {
      return err;
    }
    return Finish(std::move(b), e.anchor);
  }

  Error StartSequence(const yaml::CollectionEvent& e) override { return Open(e, false); }
  Error StartMapping(const yaml::CollectionEvent& e) override { return Open(e, true); }

  Error EndCollection() override {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    Built b;
    b.size = f.size;
    b.isMergeSeq = f.mergeSeq;
    if (f.hasMerge) {
      if (Error err = CountMerges(f)) return err;
    }
    if (!f.isMap) {
      std::vector<Term> items(std::make_move_iterator(items_.begin() + static_cast<ptrdiff_t>(f.base)),
                              std::make_move_iterator(items_.end()));
      items_.resize(f.base);
      b.value = Value::Array(std::move(items));
    } else {
      std::vector<std::pair<Term, Term>> members;
      // The mapping's own keys win over merged ones, and an earlier merged
      // mapping over a later one: the last of equal keys is kept. Into a
      // mapping whose own keys are all texts, merged keys come as written.
      for (auto it = f.sources.rbegin(); it != f.sources.rend(); ++it) {
        const RawKeys* raws = f.strKeys ? it->RawOf() : nullptr;
        for (const auto& item : it->value.Items()) {
          auto raw = raws ? raws->find(item.first.value.Str()) : RawKeys::const_iterator();
          if (raws && raw != raws->end()) members.emplace_back(Term(Value::String(raw->second)), item.second);
          else members.push_back(item);
        }
      }
      if (!f.raws.empty() || !f.sources.empty()) KeepRawKeys(f, &b);
      if (!f.hasMerge && !f.anchor.empty()) {
        auto keys = std::make_shared<KeySizes>();
        for (size_t i = f.base; i < members_.size(); i++) keys->emplace_back(members_[i].first.value.Str(), sizes_[i]);
        b.keys = std::move(keys);
      }
      members.insert(members.end(), std::make_move_iterator(members_.begin() + static_cast<ptrdiff_t>(f.base)),
                     std::make_move_iterator(members_.end()));
      members_.resize(f.base);
      sizes_.resize(f.base);
      b.value = Value::Object(std::move(members));
    }
    return Finish(std::move(b), f.anchor);
  }

 private:
  struct Frame {
    bool isMap = false;
    std::string anchor;
    // Where its items (or members) start on items_ (members_).
    size_t base = 0;
    // The mappings merged in, in the order they appear.
    std::vector<Built> sources;
    bool hasMerge = false;
    // A sequence of mappings merged in.
    bool mergeSeq = false;
    int64_t ownKeys = 0;
    int64_t size = 1;
    bool haveKey = false;
    bool keyIsMerge = false;
    // The key read last: its JSON text, its text as written when that
    // differs, and whether it is null.
    std::string key;
    std::string keyRaw;
    bool keyIsNull = false;
    // Every own key reads as a text.
    bool strKeys = true;
    // Members (by place on members_) whose key as written differs.
    std::vector<std::pair<size_t, std::string>> raws;
  };

  // A plain scalar that reads as a text for certain: it starts with a
  // letter that no null, boolean or number starts with.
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

  // The mapping that the value now read is merged into, if it is.
  Frame* MergingInto() {
    if (stack_.empty()) return nullptr;
    Frame& p = stack_.back();
    if (p.isMap) return p.haveKey && p.keyIsMerge ? &p : nullptr;
    return p.mergeSeq ? &stack_[stack_.size() - 2] : nullptr;
  }

  // Go decodes a mapping's keys once more to merge others into it, then
  // each mapping merged in through an alias, but not the values of keys
  // already there. (A mapping written in place counted as it was read; one
  // that merges others itself counts whole.)
  Error CountMerges(const Frame& f) {
    std::unordered_set<std::string> there;
    for (size_t i = f.base; i < members_.size(); i++) there.insert(members_[i].first.value.Str());
    int64_t decodes = f.ownKeys + 1, aliased = 0;
    for (const Built& m : f.sources) {
      if (m.viaAlias && m.keys) {
        int64_t n = 1;  // the mapping
        for (const auto& [k, size] : *m.keys) n += there.insert(k).second ? 1 + size : 1;
        decodes += 1 + n;
        aliased += n;
        continue;
      }
      if (m.viaAlias) {
        decodes += m.size;
        aliased += m.size - 1;
      }
      for (const auto& [k, v] : m.value.Items()) there.insert(k.value.Str());
    }
    return Count(decodes, aliased);
  }

  // Go's count of the nodes decoded and of those decoded again through an
  // alias, refused when aliases make too much of the document.
  Error Count(int64_t decodes, int64_t aliased) {
    if (budget_ && !budget_->Take(decodes)) return ValueBudgetError(*budget_);
    decodes_ += decodes;
    aliased_ += aliased;
    if (aliased_ > 100 && decodes_ > 1000 &&
        static_cast<double>(aliased_) / static_cast<double>(decodes_) > AllowedAliasRatio(decodes_)) {
      return Fail("document contains excessive aliasing");
    }
    return {};
  }

  // Go's resolution of a plain scalar. Infinities and NaN resolve as floats
  // with no JSON form (`unsupported`).
  Resolved Resolve(std::string_view s, Value* out, Error* unsupported) const {
    if (PlainWord(s)) {
      *out = Value::String(std::string(s));
      return Resolved::Str;
    }
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
      *out = Value::Null();
      return Resolved::Null;
    }
    if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
      *out = Value::Bool(s[0] == 't' || s[0] == 'T');
      return Resolved::Bool;
    }
    static const char* infs[] = {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"};
    for (const char* x : infs) {
      if (s == x) {
        *unsupported = Error::New("json: unsupported value: +Inf");
        return Resolved::Float;
      }
    }
    if (s == "-.inf" || s == "-.Inf" || s == "-.INF") {
      *unsupported = Error::New("json: unsupported value: -Inf");
      return Resolved::Float;
    }
    if (s == ".nan" || s == ".NaN" || s == ".NAN") {
      *unsupported = Error::New("json: unsupported value: NaN");
      return Resolved::Float;
    }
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
        return Resolved::Int;
      }
      if (c != '.' && ParseGoUint(plain, &u)) {
        *out = Value::Number(std::to_string(u));
        return Resolved::Int;
      }
      if (rules_ == YAMLRules::Files && IsDecimalInteger(plain)) {
        *out = Value::Number(plain[0] == '+' ? plain.substr(1) : plain);
        return Resolved::Int;
      }
      if (YAMLStyleFloat(plain) && ParseGoFloat(plain, &f)) {
        *out = Value::Number(JSONFloat(f));
        return Resolved::Float;
      }
    }
    *out = Value::String(std::string(s));
    return Resolved::Str;
  }

  // The value of a scalar; with `asKey`, also what it gives as a key.
  Error ScalarValue(const yaml::ScalarEvent& e, bool asKey, Built* b) const {
    const std::string_view s = e.value;
    std::string t(e.tag);
    if (t.starts_with(kTagPrefix)) t = "!!" + t.substr(kTagPrefix.size());
    const bool plain = e.style == yaml::ScalarStyle::Plain;
    b->isMergeKey = s == "<<" && (t == "!!merge" || (plain && (t.empty() || t == "!")));
    // Quoted texts, and texts by their tag.
    if ((!plain && (t.empty() || t == "!")) || t == "!!str") {
      b->value = Value::String(std::string(s));
      if (asKey) SetKey(b, std::string(s), s, true);
      return {};
    }
    if (t == "!!binary") {
      auto bin = DecodeBase64(s);
      if (!bin) return Fail("!!binary value contains invalid base64 data");
      // Bytes that are no UTF-8 become U+FFFD, as they do in the JSON the
      // reference makes of the document.
      b->value = Value::String(tarqo::utf8::Valid(*bin) ? std::move(*bin) : tarqo::utf8::ReplaceInvalid(*bin));
      if (asKey) SetKey(b, b->value.Str(), b->value.Str(), false);
      return {};
    }
    const bool untagged = t.empty() || t == "!";
    if (!untagged && t != "!!null" && t != "!!bool" && t != "!!int" && t != "!!float" && t != "!!timestamp") {
      // A tag YAML does not resolve (a custom one, !!merge, !!map...): the text.
      b->value = Value::String(std::string(s));
      if (asKey) SetKey(b, std::string(s), s, false);
      return {};
    }
    if (t == "!!timestamp") {
      if (auto ts = Timestamp(s)) {
        b->value = Value::String(std::move(*ts));
        if (asKey) SetKey(b, b->value.Str(), s, false);
        return {};
      }
    }
    Error unsupported;
    const Resolved r = Resolve(s, &b->value, &unsupported);
    auto mismatch = [&]() { return Fail("cannot decode " + std::string(TagName(r)) + " `" + std::string(s) + "` as a " + t); };
    bool isFloat = r == Resolved::Float;
    if (untagged) {
      // Most scalars: resolved by their text alone.
    } else if (t == "!!int" && r != Resolved::Int) {
      return mismatch();
    } else if (t == "!!bool" && r != Resolved::Bool) {
      return mismatch();
    } else if (t == "!!null" && r != Resolved::Null) {
      return mismatch();
    } else if (t == "!!timestamp") {
      return mismatch();
    } else if (t == "!!float") {
      if (r == Resolved::Int) {
        // An integer becomes a float, unless only an unsigned one holds it.
        double f;
        if (auto i = b->value.AsInt64()) {
          b->value = Value::Number(JSONFloat(static_cast<double>(*i)));
        } else if (uint64_t u; ParseGoUint(b->value.NumberText(), &u)) {
          return mismatch();
        } else if (ParseGoFloat(b->value.NumberText(), &f)) {
          b->value = Value::Number(JSONFloat(f));
        }
        isFloat = true;
      } else if (r != Resolved::Float) {
        return mismatch();
      }
    }
    // A value JSON cannot hold fails only where it is a value.
    if (unsupported) b->More().unsupported = unsupported;
    if (asKey) ResolvedKey(b, r, s, isFloat, static_cast<bool>(unsupported));
    return {};
  }

  // What a resolved scalar gives as a key.
  static void ResolvedKey(Built* b, Resolved r, std::string_view s, bool isFloat, bool unsupported) {
    switch (r) {
      case Resolved::Null: b->More().key.emplace().isNull = true; break;
      case Resolved::Bool: SetKey(b, b->value.AsBool() ? "true" : "false", s, false); break;
      case Resolved::Str: SetKey(b, b->value.Str(), s, true); break;
      case Resolved::Int:
      case Resolved::Float: {
        std::string key;
        const std::string_view name = s.substr(s.find_first_not_of("+-"));
        if (unsupported) key = name[1] == 'n' || name[1] == 'N' ? ".nan" : s[0] == '-' ? "-.inf" : ".inf";
        else if (auto i = b->value.AsInt64(); i && !isFloat) key = std::to_string(*i);
        else if (uint64_t u; !isFloat && ParseGoUint(b->value.NumberText(), &u)) key = std::to_string(u);
        // Beyond 64 bits an integer is a float to the reference.
        else key = FloatKey(std::strtod(b->value.NumberText().c_str(), nullptr));
        SetKey(b, std::move(key), s, false);
        break;
      }
    }
  }

  static void SetKey(Built* b, std::string key, std::string_view written, bool isText) {
    ScalarKey& k = b->More().key.emplace();
    if (written != key) k.raw.assign(written);
    k.text = std::move(key);
    k.isText = isText;
  }

  Error Open(const yaml::CollectionEvent& e, bool isMap) {
    int64_t size = 1;
    if (!stack_.empty() && stack_.back().isMap) {
      const Frame& p = stack_.back();
      if (!p.haveKey) return Fail("invalid map key: []interface {}");
      // The sequence of mappings merged in is no node of the value.
      if (p.keyIsMerge && !isMap) size = 0;
    }
    if (Error err = Count(size, 0)) return err;
    const bool mergeSeq = size == 0;
    Frame& f = stack_.emplace_back();
    f.mergeSeq = mergeSeq;
    f.isMap = isMap;
    f.anchor = std::string(e.anchor);
    f.base = isMap ? members_.size() : items_.size();
    f.size = size;
    return {};
  }

  Error Finish(Built b, std::string_view anchor) {
    if (!anchor.empty()) {
      Built kept = b;
      kept.isMergeKey = false;
      anchors_[std::string(anchor)] = std::move(kept);
    }
    const bool asKey = !stack_.empty() && stack_.back().isMap && !stack_.back().haveKey;
    if (b.extra && b.extra->unsupported && !asKey) Keep(&pendingValue_, [&] { return b.Unsupported(); });
    if (stack_.empty()) {
      root_ = std::move(b);
      return {};
    }
    Frame& p = stack_.back();
    p.size += b.size;
    if (!p.isMap) {
      if (p.mergeSeq) {
        if (Error err = AddSource(stack_[stack_.size() - 2], b)) return err;
      }
      items_.emplace_back(std::move(b.value));
      return {};
    }
    if (!p.haveKey) {
      p.keyIsMerge = b.isMergeKey;
      p.hasMerge = p.hasMerge || p.keyIsMerge;
      p.ownKeys += p.keyIsMerge ? 0 : 1;
      if (!p.keyIsMerge) {
        if (Error err = TakeKey(b, &p)) return err;
      }
      p.haveKey = true;
      return {};
    }
    p.haveKey = false;
    if (p.keyIsMerge) {
      // A sequence written in place brought its mappings in one by one.
      return b.isMergeSeq ? Error() : AddSource(p, std::move(b));
    }
    if (p.keyIsNull) {
      Keep(&pendingKey_, [&] {
        std::string value;
        if (Error u = b.Unsupported()) {
          // "+Inf", "-Inf" or "NaN", the end of its message.
          const std::string m = u.Message();
          value = m.substr(m.rfind(' ') + 1);
        } else {
          value = GoSyntax(b.value);
        }
        return Error::New("unsupported map key of type: %!s(<nil>), key: <nil>, value: " + value);
      });
      return {};
    }
    if (!p.keyRaw.empty()) {
      p.raws.emplace_back(members_.size(), std::move(p.keyRaw));
      p.keyRaw.clear();
    }
    members_.emplace_back(Term(Value::String(std::move(p.key))), Term(std::move(b.value)));
    sizes_.push_back(b.size);
    return {};
  }

  // Keeps the first error of a kind that the first document gives.
  template <class F>
  void Keep(Error* slot, F make) {
    if ((every_ || !first) && !*slot) *slot = make();
  }

  // The keys as written of the mapping of `f` that differ from their JSON
  // keys: its own, then those merged into it (the first of each wins).
  void KeepRawKeys(Frame& f, Built* b) const {
    RawKeys rawOf;
    for (auto& [i, raw] : f.raws) rawOf.try_emplace(members_[i].first.value.Str(), std::move(raw));
    if (!f.strKeys && !f.sources.empty()) {
      std::unordered_set<std::string> own;
      for (size_t i = f.base; i < members_.size(); i++) own.insert(members_[i].first.value.Str());
      for (const Built& m : f.sources) {
        if (!m.RawOf()) continue;
        for (const auto& [k, raw] : *m.RawOf())
          if (!own.contains(k)) rawOf.try_emplace(k, raw);
      }
    }
    if (!rawOf.empty()) b->More().rawOf = std::move(rawOf);
  }

  static Error AddSource(Frame& into, Built b) {
    if (!b.value.Is(Kind::Object)) return Fail("map merge requires map or sequence of maps as the value");
    into.sources.push_back(std::move(b));
    return {};
  }

  static Error TakeKey(const Built& b, Frame* p) {
    if (b.value.Is(Kind::Array) || b.value.Is(Kind::Object)) return Fail("invalid map key: []interface {}");
    // Every scalar read in a key's place, or kept under an anchor, has one.
    static const ScalarKey kNone;
    const ScalarKey& k = b.Key() ? *b.Key() : kNone;
    p->key = k.text;
    p->keyRaw = k.raw;
    p->keyIsNull = k.isNull;
    if (!k.isText) p->strKeys = false;
    return {};
  }

  const YAMLRules rules_;
  ValueBudget* const budget_;
  const bool every_;
  int64_t decodes_ = 0;
  int64_t aliased_ = 0;
  std::vector<Frame> stack_;
  // The items and members of the open collections, innermost last.
  std::vector<Term> items_;
  std::vector<std::pair<Term, Term>> members_;
  std::vector<int64_t> sizes_;  // the decodes of each member's value
  std::unordered_map<std::string, Built> anchors_;
  std::optional<Built> root_;
  Error pendingKey_;
  Error pendingValue_;
};

}  // namespace

tarqo::Result<Value> ReadYAMLValue(std::string_view text, YAMLRules rules, ValueBudget* budget) {
  ValueBuilder b(rules, budget);
  yaml::StreamOptions o;
  o.maxDocuments = 1;
  o.checkWholeStream = true;
  if (Error err = yaml::Stream(text, b, o)) return err;
  if (Error err = b.Pending()) return err;
  return b.first ? std::move(*b.first) : Value::Null();
}

tarqo::Result<std::vector<Value>> ReadYAMLValues(std::string_view text, YAMLRules rules, ValueBudget* budget) {
  ValueBuilder b(rules, budget, true);
  if (Error err = yaml::Stream(text, b)) return err;
  if (Error err = b.Pending()) return err;
  return std::move(b.all);
}

}  // namespace rego
