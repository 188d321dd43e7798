// Encodings: base64 and base64url, hex, URL query strings and URIs, with
// Go's decoders' acceptance rules and error texts.
#include <algorithm>
#include <cstring>

#include "rego/builtins/builtin_helpers.h"
#include "rego/builtins/builtins.h"
#include "utils/sprintf.h"

namespace rego {
namespace {

using namespace bi;
using tarqo::Error;

// --- base64 ---------------------------------------------------------------

const char* kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Differs from the standard alphabet in the last two characters alone, the values 62 and 63. Both
// tables are indexed by a 6-bit value, so the order of the characters is the encoding.
const char* kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Turns three bytes into four characters, then handles a rest of one or two bytes. "M" is 77,
// whose bits split into 19 and 16, so it gives "TQ==", or "TQ" without pad; "Ma" gives "TWE=".
std::string B64Encode(std::string_view in, const char* alpha, bool pad) {
  std::string o;
  // Rounds up to whole groups of four: 4 input bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  // Without padding this is a slight overestimate.
  o.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // The step through unsigned char matters: a byte of 0x80 or more in a signed char would extend
  // its sign into the upper bits and spoil the neighbouring bytes.
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    o += alpha[v >> 18];
    o += alpha[(v >> 12) & 63];
    o += alpha[(v >> 6) & 63];
    o += alpha[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest == 0) return o;
  uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
  o += alpha[v >> 18];
  o += alpha[(v >> 12) & 63];
  if (rest == 2) o += alpha[(v >> 6) & 63];
  if (pad) o.append(rest == 1 ? "==" : "=");
  return o;
}

// Go's base64 decoding with padding (not strict): line breaks are skipped;
// errors give the offset of the offending byte.
bool B64Decode(std::string_view src, const char* alpha, std::string* out, size_t* errAt) {
  // Reverse table from byte to 6-bit value, with -1 for bytes outside the alphabet. The padding
  // sign and line breaks also map to -1 and are sorted out further down.
  int8_t map[256];
  std::memset(map, -1, sizeof map);
  for (int k = 0; k < 64; k++) map[static_cast<unsigned char>(alpha[k])] = static_cast<int8_t>(k);
  size_t si = 0;
  auto isNL = [](char c) { return c == '\n' || c == '\r'; };
  for (;;) {
    uint32_t dbuf[4] = {0, 0, 0, 0};
    int dlen = 4;
    bool end = false;
    // Collects four characters into dbuf. The index is signed because a line break at j == 0 takes
    // it to -1 before the loop raises it again.
    for (int j = 0; j < 4; j++) {
      // The input may end only between groups. Inside one, the error points back by the characters
      // already collected: "QUJDRA" stops with si = 6 and j = 2 and reports 4, the start of the
      // unfinished group.
      if (si == src.size()) {
        if (j == 0) return true;
        *errAt = si - static_cast<size_t>(j);
        return false;
      }
      char in = src[si++];
      int8_t v = map[static_cast<unsigned char>(in)];
      if (v >= 0) {
        dbuf[j] = static_cast<uint32_t>(v);
        continue;
      }
      if (isNL(in)) {
        // Cancels the loop's increment, so a line break does not use up a place in the group.
        j--;
        continue;
      }
      if (in != '=') {
        *errAt = si - 1;
        return false;
      }
      // Padding: the end of the data.
      if (j == 0 || j == 1) {
        *errAt = si - 1;
        return false;
      }
      // Two characters carry one byte and need a second padding sign, possibly after line breaks;
      // three characters carry two bytes and need just the one already read.
      if (j == 2) {
        while (si < src.size() && isNL(src[si])) si++;
        if (si == src.size()) {
          *errAt = src.size();
          return false;
        }
        if (src[si] != '=') {
          *errAt = si - 1;
          return false;
        }
        si++;
      }
      while (si < src.size() && isNL(src[si])) si++;
      // Padding closes the data: after it, anything but line breaks is an error at its own offset.
      if (si < src.size()) {
        *errAt = si;
        return false;
      }
      // Here j is the number of data characters, and the append below writes dlen - 1 bytes:
      // "TQ==" has j = 2 and yields one byte, a full group has 4 and yields three.
      dlen = j;
      end = true;
      break;
    }
    // Places not filled are still zero. Spare low bits of the last character are dropped without a
    // check, so "TR==" decodes to "M" just as "TQ==" does.
    uint32_t val = dbuf[0] << 18 | dbuf[1] << 12 | dbuf[2] << 6 | dbuf[3];
    char b[3] = {static_cast<char>(val >> 16), static_cast<char>(val >> 8), static_cast<char>(val)};
    out->append(b, static_cast<size_t>(dlen - 1));
    if (end) return true;
  }
}

Error B64Error(size_t at) { return BuiltinError("illegal base64 data at input byte " + std::to_string(at)); }

Error EncodeBase64(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  *out = Value::String(B64Encode(a[0].Str(), kStdAlphabet, true));
  return {};
}

// On failure r may hold the groups decoded so far; it is dropped and the offset goes into the
// error.
Error DecodeBase64(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  std::string r;
  size_t at = 0;
  if (!B64Decode(a[0].Str(), kStdAlphabet, &r, &at)) return B64Error(at);
  *out = Value::String(std::move(r));
  return {};
}

Error Base64IsValid(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  std::string r;
  size_t at = 0;
  *out = Value::Bool(B64Decode(a[0].Str(), kStdAlphabet, &r, &at));
  return {};
}

Error Base64URLEncode(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  *out = Value::String(B64Encode(a[0].Str(), kURLAlphabet, true));
  return {};
}

Error Base64URLEncodeNoPad(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  *out = Value::String(B64Encode(a[0].Str(), kURLAlphabet, false));
  return {};
}

// Accepts padded and unpadded input by restoring the padding before the shared decoder, which
// insists on it. Input that already ends in a padding sign goes in as it is.
Error Base64URLDecode(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  std::string s = a[0].Str();
  // Unpadded input (RFC 7515, appendix C) gets its padding back.
  if (s.empty() || s.back() != '=') {
    // A remainder of 2 stands for one byte and 3 for two bytes, so "TQ" becomes "TQ==" and "TWE"
    // becomes "TWE=". A remainder of 1 holds just 6 bits, less than a byte, and cannot be
    // completed.
    switch (s.size() % 4) {
      case 0: break;
      case 2: s += "=="; break;
      case 3: s += "="; break;
      default: return BuiltinError("illegal base64url string: " + s);
    }
  }
  std::string r;
  size_t at = 0;
  if (!B64Decode(s, kURLAlphabet, &r, &at)) return B64Error(at);
  *out = Value::String(std::move(r));
  return {};
}

// --- hex ------------------------------------------------------------------

Error EncodeHex(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  static const char* digits = "0123456789abcdef";
  std::string r;
  for (unsigned char c : a[0].Str()) {
    r += digits[c >> 4];
    r += digits[c & 15];
  }
  *out = Value::String(std::move(r));
  return {};
}

// Returns -1 for anything that is not a hex digit. Callers test for this before they shift and
// combine the values.
int HexVal(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error InvalidHexByte(unsigned char c) {
  return BuiltinError(tarqo::Sprintf("encoding/hex: invalid byte: %#U", static_cast<int32_t>(c)));
}

// Walks the string in pairs, with j on the second digit of each. The first bad byte from the left
// is the one reported, and a bad byte takes precedence over an odd length.
Error HexDecode(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  const std::string& s = a[0].Str();
  std::string r;
  size_t j = 1;
  for (; j < s.size(); j += 2) {
    int hi = HexVal(static_cast<unsigned char>(s[j - 1]));
    int lo = HexVal(static_cast<unsigned char>(s[j]));
    if (hi < 0) return InvalidHexByte(static_cast<unsigned char>(s[j - 1]));
    if (lo < 0) return InvalidHexByte(static_cast<unsigned char>(s[j]));
    r += static_cast<char>(hi << 4 | lo);
  }
  // With an odd length the loop ends with j equal to the size, so s[j - 1] is the unpaired last
  // digit. It is checked first: "abz" complains about z, "abc" about the length.
  if (s.size() % 2 == 1) {
    if (HexVal(static_cast<unsigned char>(s[j - 1])) < 0) return InvalidHexByte(static_cast<unsigned char>(s[j - 1]));
    return BuiltinError("encoding/hex: odd length hex string");
  }
  *out = Value::String(std::move(r));
  return {};
}

// --- URL query strings ----------------------------------------------------

// Go's url.QueryEscape.
std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string r;
  // Works byte by byte, so a character of several UTF-8 bytes becomes several escapes: "é" turns
  // into "%C3%A9". The unsigned type keeps both isalnum and the index c >> 4 in range.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      r += static_cast<char>(c);
    } else if (c == ' ') {
      r += '+';
    } else {
      r += '%';
      r += hex[c >> 4];
      r += hex[c & 15];
    }
  }
  return r;
}

// Go's url.QueryUnescape; false with the bad escape in *bad.
bool QueryUnescape(std::string_view s, std::string* out, std::string* bad) {
  std::string r;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the string. The bad escape is cut to what is there, so "a%4"
      // reports "%4". On failure *out is left as it was.
      if (i + 2 >= s.size() || HexVal(static_cast<unsigned char>(s[i + 1])) < 0 ||
          HexVal(static_cast<unsigned char>(s[i + 2])) < 0) {
        *bad = std::string(s.substr(i, 3));
        return false;
      }
      r += static_cast<char>(HexVal(static_cast<unsigned char>(s[i + 1])) << 4 |
                             HexVal(static_cast<unsigned char>(s[i + 2])));
      i += 2;
    } else if (c == '+') {
      r += ' ';
    } else {
      r += c;
    }
  }
  *out = std::move(r);
  return true;
}

Error EscapeError(const std::string& bad) { return BuiltinError("invalid URL escape " + tarqo::Quote(bad)); }

Error URLQueryEncode(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  *out = Value::String(QueryEscape(a[0].Str()));
  return {};
}

Error URLQueryDecode(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  std::string r, bad;
  if (!QueryUnescape(a[0].Str(), &r, &bad)) return EscapeError(bad);
  *out = Value::String(std::move(r));
  return {};
}

// Repeats the key for each of its values: {"b": "x y", "a": ["1", "2"]} becomes "a=1&a=2&b=x+y". A
// key with an empty array or set adds nothing to the result.
Error URLQueryEncodeObject(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantKind(a, 1, Kind::Object));
  // Go's url.Values.Encode: keys sorted, values in order.
  std::vector<std::pair<std::string, std::vector<std::string>>> kvs;
  for (const auto& [k, v] : a[0].Items()) {
    // Keys that are not strings are written in their printed form, so the number 1 and the string
    // "1" can yield the same key text.
    std::string key = k.value.Is(Kind::String) ? k.value.Str() : k.value.String();
    std::vector<std::string> vals;
    const Value& x = v.value;
    if (x.Is(Kind::String)) {
      vals.push_back(x.Str());
    } else if (x.Is(Kind::Array) || x.Is(Kind::Set)) {
      auto add = [&](const Term& t) -> Error {
        if (!t.value.Is(Kind::String))
          return TypeError("operand 1 values must be string, array[string], or set[string]");
        vals.push_back(t.value.Str());
        return {};
      };
      if (x.Is(Kind::Set)) {
        // Sets have no order of their own, so they are sorted to make the output repeatable;
        // arrays keep theirs.
        for (const Term* t : x.SortedElems()) REGO_BI_TRY(add(*t));
      } else {
        for (const auto& t : x.Elems()) REGO_BI_TRY(add(t));
      }
    } else {
      return TypeError("operand 1 values must be string, array[string], or set[string]");
    }
    kvs.emplace_back(std::move(key), std::move(vals));
  }
  // Sorts by the key before escaping. Being stable, it leaves keys with the same text in the order
  // in which the object gave them.
  std::stable_sort(kvs.begin(), kvs.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::string r;
  for (const auto& [k, vals] : kvs) {
    std::string ek = QueryEscape(k);
    for (const auto& v : vals) {
      if (!r.empty()) r += '&';
      r += ek + "=" + QueryEscape(v);
    }
  }
  *out = Value::String(std::move(r));
  return {};
}

// Go's url.ParseQuery; the first error wins but parsing goes on.
Error URLQueryDecodeObject(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  std::string_view q = a[0].Str();
  std::vector<std::pair<std::string, std::vector<std::string>>> kvs;
  Error first;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    // The test for npos is needed for the loop to end: npos + 1 wraps to 0, and q would never
    // shrink.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // Tested on the raw text, so an escaped semicolon, %3B, is still allowed in keys and values.
    if (part.find(';') != std::string_view::npos) {
      if (!first) first = BuiltinError("invalid semicolon separator in query");
      continue;
    }
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view rk = part.substr(0, eq);
    // A part without an equals sign is a key with an empty value.
    std::string_view rv = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    std::string k, v, bad;
    // The key is decoded first, so its bad escape is the one reported when both sides are
    // malformed.
    if (!QueryUnescape(rk, &k, &bad) || !QueryUnescape(rv, &v, &bad)) {
      if (!first) first = EscapeError(bad);
      continue;
    }
    auto it = std::find_if(kvs.begin(), kvs.end(), [&](const auto& e) { return e.first == k; });
    if (it == kvs.end()) kvs.emplace_back(std::move(k), std::vector<std::string>{std::move(v)});
    else it->second.push_back(std::move(v));
  }
  if (first) return first;
  std::vector<std::pair<Term, Term>> items;
  for (auto& [k, vals] : kvs) {
    std::vector<Term> ts;
    for (auto& v : vals) ts.emplace_back(Value::String(std::move(v)));
    items.emplace_back(Term(Value::String(k)), Term(Value::Array(std::move(ts))));
  }
  *out = Value::Object(std::move(items));
  return {};
}

// --- URIs (Go's url.Parse) --------------------------------------------------

struct URL {
  std::string scheme, opaque, user, host, path, rawQuery, fragment;
  bool hasUser = false;
};

enum class Mode { Path, Host, Zone, QueryComponent, Fragment };

bool ShouldEscapeForHost(unsigned char c) {
  // Characters a host may hold besides letters and digits.
  return !(std::isalnum(c) || std::strchr("-_.~!$&'()*+,;=:[]<>\"", c));
}

// Go's unescape for paths, hosts and fragments.
Error Unescape(std::string_view s, Mode mode, std::string* out) {
  // Decodes into a local, so *out changes only on success. A plus sign stays a plus sign here,
  // unlike in QueryUnescape.
  std::string r;
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || HexVal(static_cast<unsigned char>(s[i + 1])) < 0 ||
          HexVal(static_cast<unsigned char>(s[i + 2])) < 0)
        return EscapeError(std::string(s.substr(i, 3)));
      // In Host mode "%C3" passes because 0xC3 is not ASCII, while "%41" is refused although it
      // stands for a plain letter.
      int v = HexVal(static_cast<unsigned char>(s[i + 1])) << 4 | HexVal(static_cast<unsigned char>(s[i + 2]));
      // Hosts may only escape non-ASCII bytes (and zones anything but %25 sequences).
      if (mode == Mode::Host && v < 0x80 && !(s.substr(i, 3) == "%25"))
        return EscapeError(std::string(s.substr(i, 3)));
      r += static_cast<char>(v);
      i += 2;
    } else {
      if (mode == Mode::Host && c < 0x80 && ShouldEscapeForHost(c))
        return BuiltinError("invalid character " + tarqo::Quote(std::string(1, static_cast<char>(c))) + " in host name");
      r += static_cast<char>(c);
    }
  }
  *out = std::move(r);
  return {};
}

// Separates two forms: a bracketed literal such as "[::1]:80", whose inner colons are not port
// separators, and a plain name, where the last colon starts the port. A port may be empty but must
// consist of digits; its range is not checked.
Error ParseHost(std::string_view host, std::string* out) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return BuiltinError("missing ']' in host");
    std::string_view colonPort = host.substr(i + 1);
    if (!colonPort.empty()) {
      if (colonPort[0] != ':') return BuiltinError("invalid port " + tarqo::Quote(std::string(colonPort)) + " after host");
      for (char c : colonPort.substr(1))
        if (!std::isdigit(static_cast<unsigned char>(c)))
          return BuiltinError("invalid port " + tarqo::Quote(std::string(colonPort)) + " after host");
    }
    std::string h;
    REGO_BI_TRY(Unescape(host.substr(0, i + 1), Mode::Zone, &h));
    *out = h + std::string(colonPort);
    return {};
  }
  size_t i = host.rfind(':');
  if (i != std::string_view::npos) {
    std::string_view colonPort = host.substr(i);
    for (char c : colonPort.substr(1))
      if (!std::isdigit(static_cast<unsigned char>(c)))
        return BuiltinError("invalid port " + tarqo::Quote(std::string(colonPort)) + " after host");
  }
  return Unescape(host, Mode::Host, out);
}

// Cuts the text in a fixed order: fragment, scheme, query, authority, path. Each cut shortens
// rest, so a later step cannot mistake a delimiter in a part already removed. On error *u may be
// partly filled.
Error ParseURL(std::string_view raw, URL* u) {
  std::string_view rest = raw;
  // The fragment goes first because it may itself contain "?", "/", ":" or "@".
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    REGO_BI_TRY(Unescape(rest.substr(hash + 1), Mode::Fragment, &u->fragment));
    rest = rest.substr(0, hash);
  }
  // Runs after the fragment is cut off, so it covers everything in front of the "#".
  for (unsigned char c : rest)
    if (c < 0x20 || c == 0x7f) return BuiltinError("net/url: invalid control character in URL");
  // An empty text, or one with just a fragment, is a success here.
  if (rest.empty()) return {};
  // Scheme.
  for (size_t i = 0; i < rest.size(); i++) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return BuiltinError("missing protocol scheme");
      u->scheme = std::string(rest.substr(0, i));
      for (auto& ch : u->scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      rest = rest.substr(i + 1);
    }
    break;
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u->rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // With a scheme, a rest that lacks a leading slash is opaque: "mailto:joe" has no host or path.
  if (rest.empty() || rest[0] != '/') {
    if (!u->scheme.empty()) {
      u->opaque = std::string(rest);
      return {};
    }
    // Without a scheme, a colon ahead of the first slash would be ambiguous with one, so "1a:b" is
    // refused while "x/a:b" passes.
    size_t colon = rest.find(':'), slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash))
      return BuiltinError("first path segment in URL cannot contain colon");
  }
  if ((!u->scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    // The last "@" ends the user part, so "a@b@h" has user "a@b" and host "h".
    size_t at = authority.rfind('@');
    std::string_view host = authority;
    if (at != std::string_view::npos) {
      u->hasUser = true;
      u->user = std::string(authority.substr(0, at));
      host = authority.substr(at + 1);
    }
    REGO_BI_TRY(ParseHost(host, &u->host));
  }
  return Unescape(rest, Mode::Path, &u->path);
}

// The host without its port and brackets, and the port.
void SplitHostPort(const std::string& host, std::string* hostname, std::string* port) {
  size_t colon = host.rfind(':');
  size_t bracket = host.rfind(']');
  std::string h = host;
  // A colon before the closing bracket belongs to the address: "[::1]" has no port, whereas
  // "[::1]:80" gives "::1" and "80".
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    *port = host.substr(colon + 1);
    h = host.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  *hostname = h;
}

// Leaves empty components out of the object instead of giving them as empty strings, so
// "mailto:joe" yields just the scheme. Parse errors are prefixed with the quoted input.
Error URIParse(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  URL u;
  if (Error e = ParseURL(a[0].Str(), &u)) return BuiltinError("parse " + tarqo::Quote(a[0].Str()) + ": " + e.Message());
  std::vector<std::pair<Term, Term>> items;
  auto add = [&](const char* k, const std::string& v) {
    if (!v.empty()) items.emplace_back(Term(Value::String(k)), Term(Value::String(v)));
  };
  std::string hostname, port;
  SplitHostPort(u.host, &hostname, &port);
  add("scheme", u.scheme);
  add("hostname", hostname);
  add("port", port);
  add("path", u.path);
  add("raw_path", u.path);
  add("raw_query", u.rawQuery);
  add("fragment", u.fragment);
  *out = Value::Object(std::move(items));
  return {};
}

Error URIIsValid(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  URL u;
  *out = Value::Bool(!a[0].Str().empty() && !ParseURL(a[0].Str(), &u));
  return {};
}

}  // namespace

void RegisterEncodingBuiltins(BuiltinRegistry& r) {
  using namespace types;
  Add(r, "base64.encode", Fn({S()}, S()), EncodeBase64);
  Add(r, "base64.decode", Fn({S()}, S()), DecodeBase64);
  Add(r, "base64.is_valid", Fn({S()}, B()), Base64IsValid);
  Add(r, "base64url.encode", Fn({S()}, S()), Base64URLEncode);
  Add(r, "base64url.encode_no_pad", Fn({S()}, S()), Base64URLEncodeNoPad);
  Add(r, "base64url.decode", Fn({S()}, S()), Base64URLDecode);
  Add(r, "hex.encode", Fn({S()}, S()), EncodeHex);
  Add(r, "hex.decode", Fn({S()}, S()), HexDecode);
  Add(r, "urlquery.encode", Fn({S()}, S()), URLQueryEncode);
  Add(r, "urlquery.decode", Fn({S()}, S()), URLQueryDecode);
  // The declared value types match the three cases URLQueryEncodeObject handles; a change to one
  // needs a change to the other.
  Add(r, "urlquery.encode_object", Fn({Obj(S(), AnyOf({S(), Arr(S()), SetOf(S())}))}, S()), URLQueryEncodeObject);
  Add(r, "urlquery.decode_object", Fn({S()}, Obj(S(), Arr(S()))), URLQueryDecodeObject);
  Add(r, "uri.parse", Fn({S()}, Obj(S(), S())), URIParse);
  Add(r, "uri.is_valid", Fn({S()}, B()), URIIsValid);
}

}  // namespace rego
