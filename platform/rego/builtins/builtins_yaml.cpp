// yaml.marshal, yaml.unmarshal and yaml.is_valid.
//
// Reading resolves plain scalars the way the reference's YAML reader does
// before it turns the document into JSON (YAML 1.1 integers with 0x, 0o, 0b
// and leading-zero octal, underscores; floats; only true/false as booleans;
// merge keys), on yaml-cpp. Writing produces the reference's block style:
// keys in natural order, sequences indented under their key, texts plain
// when that reads back as the same text, else quoted, literal blocks for
// texts with line breaks.
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <sstream>
#include <vector>

#include "rego/builtins/builtin_helpers.h"
#include "rego/builtins/builtins.h"
#include "rego/builtins/crypto_util.h"
#include "rego/value/value_json.h"
#include "utils/sprintf.h"
#include "utils/time.h"

namespace rego {
namespace {

using namespace bi;
using tarqo::Error;

// --- numbers as Go prints them --------------------------------------------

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

// --- reading --------------------------------------------------------------

// The name of the first anchor whose value contains an alias of itself, or
// "" when none does (the events of the text are read again for the names,
// which the loaded nodes no longer carry).
class SelfContainingAnchor final : public YAML::EventHandler {
 public:
  static std::string Find(std::string_view text) {
    SelfContainingAnchor h;
    try {
      std::string copy(text);
      std::istringstream in(copy);
      YAML::Parser parser(in);
      parser.HandleNextDocument(h);
    } catch (const std::exception&) {
    }
    return h.found_;
  }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { Name(anchor); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    if (found_.empty() && std::find(open_.begin(), open_.end(), anchor) != open_.end()) found_ = names_[anchor];
  }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, const std::string&) override {
    Name(anchor);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Name(anchor);
    open_.push_back(anchor);
  }
  void OnSequenceEnd() override { open_.pop_back(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    Name(anchor);
    open_.push_back(anchor);
  }
  void OnMapEnd() override { open_.pop_back(); }
  void OnAnchor(const YAML::Mark&, const std::string& name) override { pending_ = name; }

 private:
  void Name(YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor) names_[anchor] = pending_;
  }
  std::vector<YAML::anchor_t> open_;
  std::map<YAML::anchor_t, std::string> names_;
  std::string pending_;
  std::string found_;
};

struct Reader {
  int64_t budget;
  // The containers being converted: an alias of one of them inside itself
  // would make the conversion endless.
  std::vector<YAML::Node> open;
  bool cycle = false;

  Error Fail(const std::string& msg) { return BuiltinError("yaml: " + msg); }

  Error EnterContainer(const YAML::Node& n) {
    for (const YAML::Node& o : open) {
      if (o.is(n)) {
        cycle = true;
        return Fail("anchor value contains itself");
      }
    }
    open.push_back(n);
    return {};
  }

  // A plain scalar resolved to JSON; *err for texts with no JSON form.
  Error Resolve(const std::string& s, Value* out) {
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
      if (s == x) return BuiltinError("json: unsupported value: +Inf");
    if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return BuiltinError("json: unsupported value: -Inf");
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return BuiltinError("json: unsupported value: NaN");
    char c = s[0];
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
    *out = Value::String(s);
    return {};
  }

  Error Tagged(const YAML::Node& n, Value* out) {
    const std::string& tag = n.Tag();
    const std::string& s = n.Scalar();
    static const std::string p = "tag:yaml.org,2002:";
    std::string t = tag.rfind(p, 0) == 0 ? "!!" + tag.substr(p.size()) : tag;
    if (t == "!" || t == "!!str") {
      *out = Value::String(s);
      return {};
    }
    if (t == "!!binary") {
      std::string clean;
      for (char ch : s)
        if (!std::isspace(static_cast<unsigned char>(ch))) clean += ch;
      // Our own decoder: the library's reads out of bounds on bytes above 0x7f.
      auto bin = cryptoutil::Base64Decode(clean, cryptoutil::B64::Std);
      if (!bin.ok()) return Fail("!!binary value contains invalid base64 data");
      *out = Value::String(std::move(*bin));
      return {};
    }
    Value v;
    REGO_BI_TRY(Resolve(s, &v));
    auto mismatch = [&]() { return Fail("cannot decode !!str `" + s + "` as a " + t); };
    if (t == "!!int") {
      if (!v.Is(Kind::Number) || v.NumberText().find_first_of(".eE") != std::string::npos) return mismatch();
    } else if (t == "!!float") {
      if (!v.Is(Kind::Number)) return mismatch();
    } else if (t == "!!bool") {
      if (!v.Is(Kind::Boolean)) return mismatch();
    } else if (t == "!!null") {
      if (!v.Is(Kind::Null)) return mismatch();
    }
    *out = v;
    return {};
  }

  // The text of a mapping key (JSON keys are texts).
  Error KeyText(const YAML::Node& k, std::string* out) {
    if (!k.IsScalar()) {
      if (k.IsNull()) return Fail("invalid map key: <nil>");
      return Fail("invalid map key: []interface {}");
    }
    Value v;
    REGO_BI_TRY(Tagged(k, &v));
    if (k.Tag() == "?" || k.Tag() == "!") {
      if (k.Tag() == "?" && (v.Is(Kind::Null))) return BuiltinError("unsupported map key of type: %!s(<nil>), key: <nil>");
    }
    *out = v.Is(Kind::String) ? v.Str() : v.String();
    return {};
  }

  Error Convert(const YAML::Node& n, Value* out, int depth) {
    if (--budget < 0) return Fail("document contains excessive aliasing");
    if (depth > 10000) return Fail("exceeded max depth of 10000");
    switch (n.Type()) {
      case YAML::NodeType::Null:
      case YAML::NodeType::Undefined:
        if (n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str") *out = Value::String("");
        else *out = Value::Null();
        return {};
      case YAML::NodeType::Scalar:
        if (n.Tag() == "?") return Resolve(n.Scalar(), out);
        return Tagged(n, out);
      case YAML::NodeType::Sequence: {
        REGO_BI_TRY(EnterContainer(n));
        std::vector<Term> elems;
        for (const auto& c : n) {
          Value v;
          REGO_BI_TRY(Convert(c, &v, depth + 1));
          elems.emplace_back(std::move(v));
        }
        open.pop_back();
        *out = Value::Array(std::move(elems));
        return {};
      }
      case YAML::NodeType::Map: {
        REGO_BI_TRY(EnterContainer(n));
        std::vector<std::pair<Term, Term>> items;
        std::vector<std::pair<Term, Term>> merged;
        for (const auto& kv : n) {
          if (kv.first.IsScalar() && kv.first.Tag() == "?" && kv.first.Scalar() == "<<") {
            // Merge keys: members of the merged mappings the mapping does not set.
            auto mergeOne = [&](const YAML::Node& m) -> Error {
              Value v;
              REGO_BI_TRY(Convert(m, &v, depth + 1));
              if (!v.Is(Kind::Object)) return Fail("map merge requires map or sequence of maps as the value");
              for (const auto& item : v.Items()) merged.push_back(item);
              return {};
            };
            if (kv.second.IsSequence()) {
              for (const auto& m : kv.second) REGO_BI_TRY(mergeOne(m));
            } else {
              REGO_BI_TRY(mergeOne(kv.second));
            }
            continue;
          }
          std::string key;
          REGO_BI_TRY(KeyText(kv.first, &key));
          Value v;
          REGO_BI_TRY(Convert(kv.second, &v, depth + 1));
          items.emplace_back(Term(Value::String(std::move(key))), Term(std::move(v)));
        }
        if (!merged.empty()) {
          Value own = Value::Object(items);
          for (const auto& kv : merged)
            if (!own.Get(kv.first.value)) items.push_back(kv);
        }
        open.pop_back();
        *out = Value::Object(std::move(items));
        return {};
      }
    }
    *out = Value::Null();
    return {};
  }
};

// yaml-cpp's messages in the words of the reference's YAML reader.
Error ParseFailure(const YAML::ParserException& e, std::string_view text) {
  std::string msg = e.msg;
  bool parserError = true;
  struct M {
    const char* from;
    const char* to;
    bool parser;
  };
  static const M map[] = {
      {YAML::ErrorMsg::END_OF_SEQ_FLOW, "did not find expected ',' or ']'", true},
      {YAML::ErrorMsg::END_OF_MAP_FLOW, "did not find expected ',' or '}'", true},
      {YAML::ErrorMsg::END_OF_SEQ, "did not find expected '-' indicator", true},
      {YAML::ErrorMsg::END_OF_MAP, "did not find expected key", true},
      {YAML::ErrorMsg::MAP_VALUE, "mapping values are not allowed in this context", false},
      {YAML::ErrorMsg::UNKNOWN_TOKEN, "found character that cannot start any token", false},
      {YAML::ErrorMsg::EOF_IN_SCALAR, "found unexpected end of stream", false},
      {YAML::ErrorMsg::BLOCK_ENTRY, "block sequence entries are not allowed in this context", false},
      {YAML::ErrorMsg::UNKNOWN_ANCHOR, "unknown anchor referenced", false},
  };
  for (const auto& m : map) {
    if (msg.rfind(m.from, 0) == 0) {
      msg = m.to;
      parserError = m.parser;
      break;
    }
  }
  int line = e.mark.line;
  if (parserError && e.mark.pos >= 0 && static_cast<size_t>(e.mark.pos) >= text.size()) {
    // At the end of the stream the reader has moved past the last line.
    line = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    if (!text.empty() && text.back() != '\n') line++;
  } else if (!parserError && line > 0) {
    line++;
  }
  if (line > 0) msg = "line " + std::to_string(line) + ": " + msg;
  return BuiltinError("yaml: " + msg);
}

Error Unmarshal(std::string_view text, Value* out) {
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(text));
  } catch (const YAML::ParserException& e) {
    return ParseFailure(e, text);
  } catch (const std::exception& e) {
    return BuiltinError(std::string("yaml: ") + e.what());
  }
  Reader r;
  r.budget = 1000000 + 20 * static_cast<int64_t>(text.size());
  try {
    Error err = r.Convert(doc, out, 0);
    if (err && r.cycle) {
      std::string name = SelfContainingAnchor::Find(text);
      if (!name.empty()) return BuiltinError("yaml: anchor '" + name + "' value contains itself");
    }
    return err;
  } catch (const std::exception& e) {
    return BuiltinError(std::string("yaml: ") + e.what());
  }
}

Error YAMLUnmarshal(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  Value v;
  REGO_BI_TRY(Unmarshal(a[0].Str(), &v));
  *out = v;
  return {};
}

Error YAMLIsValid(BuiltinContext&, Args a, Out out) {
  if (!a[0].Is(Kind::String)) {
    *out = Value::Bool(false);
    return {};
  }
  Value v;
  *out = Value::Bool(!Unmarshal(a[0].Str(), &v));
  return {};
}

// --- writing --------------------------------------------------------------

bool IsOldBool(std::string_view s) {
  static const char* xs[] = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON",
                             "n", "N", "no", "No", "NO", "off", "Off", "OFF"};
  for (const char* x : xs)
    if (s == x) return true;
  return false;
}

// ^[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\.[0-9_]*)?$
bool IsBase60Float(std::string_view s) {
  if (s.empty() || s.find(':') == std::string_view::npos) return false;
  size_t i = 0;
  if (s[i] == '+' || s[i] == '-') i++;
  if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '_')) i++;
  int groups = 0;
  while (i < s.size() && s[i] == ':') {
    i++;
    size_t st = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) && i - st < 2) i++;
    size_t n = i - st;
    if (n == 0 || (n == 2 && s[st] > '5')) return false;
    groups++;
  }
  if (groups == 0) return false;
  if (i < s.size() && s[i] == '.') {
    i++;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '_')) i++;
  }
  return i == s.size();
}

bool IsTimestamp(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) i++;
  if (i != 4 || i == s.size() || s[i] != '-') return false;
  static const char* layouts[] = {"2006-1-2T15:4:5.999999999Z07:00", "2006-1-2t15:4:5.999999999Z07:00",
                                  "2006-1-2 15:4:5.999999999", "2006-1-2"};
  for (const char* l : layouts)
    if (tarqo::Time::Parse(l, s).ok()) return true;
  return false;
}

// True when a plain scalar of this text reads back as something other than
// the text itself.
bool ResolvesToNonString(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return true;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") return true;
  static const char* specials[] = {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf",
                                   "-.Inf", "-.INF", ".nan", ".NaN", ".NAN"};
  for (const char* x : specials)
    if (s == x) return true;
  char c = s[0];
  double f;
  if (c == '.') return ParseGoFloat(s, &f) && s.find_first_not_of("0123456789.eE+-") == std::string_view::npos;
  if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-')) return false;
  if (IsTimestamp(s)) return true;
  std::string plain;
  for (char ch : s)
    if (ch != '_') plain += ch;
  int64_t i;
  bool overflow;
  uint64_t u;
  if (ParseGoInt(plain, &i, &overflow) || ParseGoUint(plain, &u)) return true;
  return YAMLStyleFloat(plain) && ParseGoFloat(plain, &f);
}

bool IsBreakAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == '\r' || c == '\n') return true;
  if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return true;
  if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9))
    return true;
  return false;
}
bool IsBlankZ(std::string_view s, size_t i) {
  if (i >= s.size()) return true;
  return s[i] == ' ' || s[i] == '\t' || s[i] == '\0' || IsBreakAt(s, i);
}
bool IsPrintable(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
  unsigned char c = b(i);
  return c == 0x0A || (c >= 0x20 && c <= 0x7E) || (c == 0xC2 && b(i + 1) >= 0xA0) || (c > 0xC2 && c < 0xED) ||
         (c == 0xED && b(i + 1) < 0xA0) || c == 0xEE ||
         (c == 0xEF && !(b(i + 1) == 0xBB && b(i + 2) == 0xBF) &&
          !(b(i + 1) == 0xBF && (b(i + 2) == 0xBE || b(i + 2) == 0xBF)));
}
size_t Width(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  return (c & 0x80) == 0 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
}

struct ScalarAnalysis {
  bool multiline = false, flowPlain = false, blockPlain = true, single = true, block = false;
};

ScalarAnalysis Analyze(std::string_view v) {
  ScalarAnalysis r;
  if (v.empty()) return r;
  bool blockInd = false, flowInd = false, lineBreaks = false, special = false, tabs = false;
  bool leadingSpace = false, leadingBreak = false, trailingSpace = false, trailingBreak = false;
  bool breakSpace = false, spaceBreak = false, prevSpace = false, prevBreak = false;
  if (v.substr(0, 3) == "---" || v.substr(0, 3) == "...") blockInd = flowInd = true;
  bool precededByWS = true;
  bool followedByWS = IsBlankZ(v, Width(v, 0));
  for (size_t i = 0; i < v.size();) {
    char c = v[i];
    if (i == 0) {
      if (std::strchr("#,[]{}&*!|>'\"%@`", c) && c) {
        flowInd = blockInd = true;
      } else if (c == '?' || c == ':') {
        flowInd = true;
        if (followedByWS) blockInd = true;
      } else if (c == '-' && followedByWS) {
        flowInd = blockInd = true;
      }
    } else {
      if (c && std::strchr(",?[]{}", c)) {
        flowInd = true;
      } else if (c == ':') {
        flowInd = true;
        if (followedByWS) blockInd = true;
      } else if (c == '#' && precededByWS) {
        flowInd = blockInd = true;
      }
    }
    if (c == '\t') tabs = true;
    else if (!IsPrintable(v, i)) special = true;
    size_t w = Width(v, i);
    if (c == ' ') {
      if (i == 0) leadingSpace = true;
      if (i + w == v.size()) trailingSpace = true;
      if (prevBreak) breakSpace = true;
      prevSpace = true;
      prevBreak = false;
    } else if (IsBreakAt(v, i)) {
      lineBreaks = true;
      if (i == 0) leadingBreak = true;
      if (i + w == v.size()) trailingBreak = true;
      if (prevSpace) spaceBreak = true;
      prevSpace = false;
      prevBreak = true;
    } else {
      prevSpace = prevBreak = false;
    }
    precededByWS = IsBlankZ(v, i);
    i += w;
    if (i < v.size()) followedByWS = IsBlankZ(v, i + Width(v, i));
  }
  r.multiline = lineBreaks;
  r.flowPlain = r.blockPlain = r.single = r.block = true;
  if (leadingSpace || leadingBreak || trailingSpace || trailingBreak) r.flowPlain = r.blockPlain = false;
  if (trailingSpace) r.block = false;
  if (breakSpace) r.flowPlain = r.blockPlain = r.single = false;
  if (spaceBreak || tabs || special) r.flowPlain = r.blockPlain = r.single = false;
  if (spaceBreak || special) r.block = false;
  if (lineBreaks) r.flowPlain = r.blockPlain = false;
  if (flowInd) r.flowPlain = false;
  if (blockInd) r.blockPlain = false;
  return r;
}

std::string DoubleQuoted(std::string_view s) {
  std::string o = "\"";
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    size_t w = r.len;
    uint32_t cp = r.cp;
    bool bom = cp == 0xFEFF;
    if (!IsPrintable(s, i) || bom || IsBreakAt(s, i) || cp == '"' || cp == '\\') {
      switch (cp) {
        case 0: o += "\\0"; break;
        case 7: o += "\\a"; break;
        case 8: o += "\\b"; break;
        case 9: o += "\\t"; break;
        case 10: o += "\\n"; break;
        case 11: o += "\\v"; break;
        case 12: o += "\\f"; break;
        case 13: o += "\\r"; break;
        case 27: o += "\\e"; break;
        case '"': o += "\\\""; break;
        case '\\': o += "\\\\"; break;
        case 0x85: o += "\\N"; break;
        case 0xA0: o += "\\_"; break;
        case 0x2028: o += "\\L"; break;
        case 0x2029: o += "\\P"; break;
        default:
          if (cp <= 0xFF) o += tarqo::Sprintf("\\x%02X", cp);
          else if (cp <= 0xFFFF) o += tarqo::Sprintf("\\u%04X", cp);
          else o += tarqo::Sprintf("\\U%08X", cp);
      }
    } else {
      o.append(s.substr(i, w));
    }
    i += w;
  }
  return o + "\"";
}

std::string SingleQuoted(std::string_view s) {
  std::string o = "'";
  for (char c : s) {
    if (c == '\'') o += "''";
    else o += c;
  }
  return o + "'";
}

// A literal block: the header, then the lines at `indent`.
std::string Literal(std::string_view s, int indent) {
  std::string o = "|";
  if (s[0] == ' ' || IsBreakAt(s, 0)) o += "2";
  size_t n = s.size();
  if (!IsBreakAt(s, n - 1)) {
    o += "-";
  } else if (n == 1 || IsBreakAt(s, n - 2)) {
    o += "+";
  }
  o += "\n";
  bool lineStart = true;
  for (size_t i = 0; i < s.size();) {
    size_t w = Width(s, i);
    if (IsBreakAt(s, i)) {
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') w = 2;
      o += "\n";
      lineStart = true;
    } else {
      if (lineStart) o.append(static_cast<size_t>(indent), ' ');
      lineStart = false;
      o.append(s.substr(i, w));
    }
    i += w;
  }
  if (!lineStart) o += "\n";
  return o;
}

// How a text is written: inline text, or a block (ends with a line break).
struct Scalar {
  std::string text;
  bool block = false;
};

Scalar StringScalar(std::string_view s, int blockIndent, bool key) {
  ScalarAnalysis an = Analyze(s);
  bool wantPlain = !ResolvesToNonString(s) && !IsBase60Float(s) && !IsOldBool(s);
  bool hasNewline = s.find('\n') != std::string_view::npos;
  if (hasNewline) {
    if (an.block && !key) return {Literal(s, blockIndent), true};
    return {DoubleQuoted(s), false};
  }
  if (wantPlain) {
    if (an.blockPlain && !(s.empty() && key)) return {std::string(s), false};
    if (an.single) return {SingleQuoted(s), false};
    return {DoubleQuoted(s), false};
  }
  return {DoubleQuoted(s), false};
}

// Natural order of mapping keys, as the reference's YAML writer sorts them.
bool KeyLess(const std::string& as, const std::string& bs) {
  std::vector<uint32_t> a, b;
  for (size_t i = 0; i < as.size();) {
    Rune r = DecodeRune(as, i);
    a.push_back(r.cp);
    i += r.len;
  }
  for (size_t i = 0; i < bs.size();) {
    Rune r = DecodeRune(bs, i);
    b.push_back(r.cp);
    i += r.len;
  }
  auto isDigit = [](uint32_t c) { return c >= '0' && c <= '9'; };
  auto isLetter = [](uint32_t c) { return IsLetterRune(c); };
  bool digits = false;
  for (size_t i = 0; i < a.size() && i < b.size(); i++) {
    if (a[i] == b[i]) {
      digits = isDigit(a[i]);
      continue;
    }
    bool al = isLetter(a[i]), bl = isLetter(b[i]);
    if (al && bl) return a[i] < b[i];
    if (al || bl) return digits ? al : bl;
    int64_t an = 0, bn = 0;
    if (a[i] == '0' || b[i] == '0') {
      for (size_t j = i; j-- > 0 && isDigit(a[j]);) {
        if (a[j] != '0') {
          an = 1;
          bn = 1;
          break;
        }
      }
    }
    size_t ai = i, bi = i;
    // Long digit runs wrap around as Go's integers do.
    auto next = [](int64_t n, char c) {
      return static_cast<int64_t>(static_cast<uint64_t>(n) * 10 + static_cast<uint64_t>(c - '0'));
    };
    for (; ai < a.size() && isDigit(a[ai]); ai++) an = next(an, a[ai]);
    for (; bi < b.size() && isDigit(b[bi]); bi++) bn = next(bn, b[bi]);
    if (an != bn) return an < bn;
    if (ai != bi) return ai < bi;
    return a[i] < b[i];
  }
  return a.size() < b.size();
}

std::string NumberScalar(const Value& v) {
  const std::string& t = v.NumberText();
  int64_t i;
  bool overflow;
  uint64_t u;
  if (t.find_first_of(".eE") == std::string::npos) {
    if (ParseGoInt(t, &i, &overflow)) return std::to_string(i);
    if (ParseGoUint(t, &u)) return std::to_string(u);
  }
  double f;
  if (ParseGoFloat(t, &f)) {
    if (f == 0 && std::signbit(f)) return "-0";
    return tarqo::Sprintf("%v", f);
  }
  return StringScalar(t, 0, false).text;
}

struct Writer {
  std::string out;

  static bool IsEmptyCollection(const Value& v) {
    return (v.Is(Kind::Array) || v.Is(Kind::Set) || v.Is(Kind::Object)) && v.Len() == 0;
  }
  static bool IsCollection(const Value& v) {
    return (v.Is(Kind::Array) || v.Is(Kind::Set) || v.Is(Kind::Object)) && v.Len() > 0;
  }

  // A value in scalar position; `blockIndent` is where a literal block's
  // lines go.
  Scalar ScalarOf(const Value& v, int blockIndent) {
    switch (v.kind()) {
      case Kind::Null: return {"null"};
      case Kind::Boolean: return {v.AsBool() ? "true" : "false"};
      case Kind::Number: return {NumberScalar(v)};
      case Kind::String: return StringScalar(v.Str(), blockIndent, false);
      case Kind::Array:
      case Kind::Set: return {"[]"};
      case Kind::Object: return {"{}"};
      default: return StringScalar(v.String(), blockIndent, false);
    }
  }

  std::vector<const Term*> Items(const Value& v) {
    std::vector<const Term*> r;
    if (v.Is(Kind::Set)) {
      for (const Term* t : v.SortedElems()) r.push_back(t);
    } else {
      for (const auto& t : v.Elems()) r.push_back(&t);
    }
    return r;
  }

  // A non-empty collection whose first line continues the current line (at
  // column `col`); later lines start at `col`.
  void Collection(const Value& v, int col, bool firstInline) {
    auto pad = [&](bool first) {
      if (first && firstInline) return;
      out.append(static_cast<size_t>(col), ' ');
    };
    if (v.Is(Kind::Object)) {
      std::vector<std::pair<std::string, const Value*>> kvs;
      for (const auto& [k, x] : v.Items()) {
        std::string key = k.value.Is(Kind::String) ? k.value.Str() : ToJSON(k.value);
        kvs.emplace_back(std::move(key), &x.value);
      }
      std::stable_sort(kvs.begin(), kvs.end(), [](const auto& x, const auto& y) { return KeyLess(x.first, y.first); });
      bool first = true;
      for (const auto& [k, x] : kvs) {
        pad(first);
        first = false;
        Scalar ks = StringScalar(k, col + 2, true);
        bool complexKey = ks.text.size() > 128 || k.find('\n') != std::string::npos;
        if (complexKey) {
          Scalar blockKey = StringScalar(k, col + 2, false);
          out += "? " + blockKey.text;
          if (!blockKey.block) out += "\n";
          out.append(static_cast<size_t>(col), ' ');
          out += ":";
        } else {
          out += ks.text + ":";
        }
        MappingValue(*x, col);
      }
      return;
    }
    bool first = true;
    for (const Term* t : Items(v)) {
      pad(first);
      first = false;
      out += "-";
      const Value& x = t->value;
      if (IsCollection(x)) {
        out += " ";
        Collection(x, col + 2, true);
      } else {
        Scalar s = ScalarOf(x, col + 2);
        out += " " + s.text;
        if (!s.block) out += "\n";
      }
    }
  }

  void MappingValue(const Value& x, int col) {
    if (IsCollection(x)) {
      out += "\n";
      Collection(x, col + 2, false);
      return;
    }
    Scalar s = ScalarOf(x, col + 2);
    out += " " + s.text;
    if (!s.block) out += "\n";
  }

  void Document(const Value& v) {
    if (IsCollection(v)) {
      Collection(v, 0, false);
      return;
    }
    Scalar s = ScalarOf(v, 2);
    out += s.text;
    if (!s.block) out += "\n";
  }
};

Error YAMLMarshal(BuiltinContext&, Args a, Out out) {
  Writer w;
  w.Document(a[0]);
  *out = Value::String(std::move(w.out));
  return {};
}

}  // namespace

tarqo::Result<Value> UnmarshalYAML(std::string_view text) {
  Value v;
  if (Error err = Unmarshal(text, &v)) return err;
  return v;
}

void RegisterYAMLBuiltins(BuiltinRegistry& r) {
  using namespace types;
  Add(r, "yaml.marshal", Fn({Any()}, S()), YAMLMarshal);
  Add(r, "yaml.unmarshal", Fn({S()}, Any()), YAMLUnmarshal);
  Add(r, "yaml.is_valid", Fn({S()}, B()), YAMLIsValid);
}

}  // namespace rego
