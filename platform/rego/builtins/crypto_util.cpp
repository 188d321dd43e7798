/*
 * Turns bytes into the text and record forms that the built-ins return, and back: base64, hex, PEM
 * blocks, digests, DER elements and rego values. Callers walk DER with DerReader, which hands out
 * views of the input, then pass the content to a Parse function that checks it and writes the
 * result through a pointer. PemDecode builds on Base64Decode and PemEncode on Base64Encode. The
 * functions keep no state between calls; a reader's position is the one thing that moves. Parsing
 * failures come back as false, as an empty optional or, for base64, as an error whose text holds
 * the byte position.
 */
#include "rego/builtins/crypto_util.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

namespace rego::cryptoutil {

namespace {

const char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool IsURL(B64 e) { return e == B64::URL || e == B64::RawURL; }
bool IsPadded(B64 e) { return e == B64::Std || e == B64::URL; }

// Returns the 6-bit value of a character, or -1 outside the alphabet. Line breaks and '=' give -1
// too, and Base64Decode sorts those out afterwards. The two alphabets differ at 62 and 63, so '-'
// fails in the standard one and '+' in the URL one.
int DecodeChar(unsigned char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (url) {
    if (c == '-') return 62;
    if (c == '_') return 63;
  } else {
    if (c == '+') return 62;
    if (c == '/') return 63;
  }
  return -1;
}

tarqo::Error Corrupt(size_t at) {
  return tarqo::Error::New("illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace

std::string Base64Encode(std::string_view data, B64 enc) {
  const char* alpha = IsURL(enc) ? kURL : kStd;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The casts keep a byte such as 0xff from being sign-extended over its neighbours where char
    // is signed. "Man" becomes 0x4d616e, which splits into 19, 22, 5 and 46, or "TWFu".
    uint32_t v = (static_cast<uint8_t>(data[i]) << 16) | (static_cast<uint8_t>(data[i + 1]) << 8) |
                 static_cast<uint8_t>(data[i + 2]);
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    out += alpha[v & 63];
  }
  size_t rem = data.size() - i;
  if (rem > 0) {
    // One or two bytes are left, and the missing ones count as zero. One byte gives two characters
    // and two bytes give three, so "M" becomes "TQ", followed by "==" in the padded encodings.
    uint32_t v = static_cast<uint8_t>(data[i]) << 16;
    if (rem == 2) v |= static_cast<uint8_t>(data[i + 1]) << 8;
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    if (rem == 2) out += alpha[(v >> 6) & 63];
    if (IsPadded(enc)) out.append(rem == 2 ? 1 : 2, '=');
  }
  return out;
}

// One quantum at a time, exactly as Go's decodeQuantum, so that the reported
// byte positions agree.
tarqo::Result<std::string> Base64Decode(std::string_view src, B64 enc) {
  const bool url = IsURL(enc);
  const bool padded = IsPadded(enc);
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  while (si < src.size()) {
    // Missing characters stay zero, so a short last quantum still forms a 24-bit value. dlen then
    // decides how many of its bytes are real: 2 characters give 1 byte, 3 give 2 and 4 give 3.
    int dbuf[4] = {0, 0, 0, 0};
    int dlen = 4;
    bool trailingGarbage = false;
    size_t garbageAt = 0;
    bool done = false;
    for (int j = 0; j < 4; j++) {
      if (src.size() == si) {
        if (j == 0) return out;
        // A lone character carries 6 bits, too few for a byte, so it fails even in a raw encoding;
        // a padded one refuses 2 or 3 as well. The position is counted back to the start of the
        // quantum: "TWFuTQ" in Std stops at 6 with j = 2 and reports byte 4.
        if (j == 1 || padded) return Corrupt(si - static_cast<size_t>(j));
        dlen = j;
        break;
      }
      unsigned char in = static_cast<unsigned char>(src[si]);
      si++;
      int o = DecodeChar(in, url);
      if (o >= 0) {
        dbuf[j] = o;
        continue;
      }
      // A line break fills no slot, so j steps back to cancel the loop's increment. si still
      // advances, which keeps the reported positions relative to the original text.
      if (in == '\n' || in == '\r') {
        j--;
        continue;
      }
      if (!padded || in != '=') return Corrupt(si - 1);
      // Padding: the end of the data.
      switch (j) {
        case 0:
        case 1:
          return Corrupt(si - 1);
        // Two characters need a second '=', perhaps after line breaks. "TQ=" ends too soon and
        // reports its length, 3; "TQ=x" reports 2, the place of the first '='.
        case 2:
          while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) si++;
          if (si == src.size()) return Corrupt(src.size());
          if (src[si] != '=') return Corrupt(si - 1);
          si++;
          break;
        default:
          break;
      }
      while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) si++;
      // Data after the padding is an error, raised below once the quantum is finished, at the
      // first extra character that is not a line break.
      if (si < src.size()) {
        trailingGarbage = true;
        garbageAt = si;
      }
      dlen = j;
      done = true;
      break;
    }
    uint32_t val = (static_cast<uint32_t>(dbuf[0]) << 18) | (static_cast<uint32_t>(dbuf[1]) << 12) |
                   (static_cast<uint32_t>(dbuf[2]) << 6) | static_cast<uint32_t>(dbuf[3]);
    char b0 = static_cast<char>(val >> 16), b1 = static_cast<char>(val >> 8), b2 = static_cast<char>(val);
    if (dlen >= 2) out += b0;
    if (dlen >= 3) out += b1;
    if (dlen >= 4) out += b2;
    if (trailingGarbage) return Corrupt(garbageAt);
    if (done) break;
  }
  return out;
}

std::string HexEncode(std::string_view data) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

namespace {

// Go's pem getLine: the line without its end and trailing blanks, and the rest.
std::pair<std::string_view, std::string_view> GetLine(std::string_view data) {
  // The line loses its newline and one '\r' before it. The start of the rest is saved in j first,
  // because i moves back for the '\r'.
  size_t i = data.find('\n');
  std::string_view line, rest;
  if (i == std::string_view::npos) {
    line = data;
    rest = {};
  } else {
    size_t j = i + 1;
    if (i > 0 && data[i - 1] == '\r') i--;
    line = data.substr(0, i);
    rest = data.substr(j);
  }
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return {line, rest};
}

std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<PemBlock> PemDecode(std::string_view data, std::string_view* restOut) {
  static constexpr std::string_view pemStart = "\n-----BEGIN ";
  static constexpr std::string_view pemEnd = "\n-----END ";
  static constexpr std::string_view pemEndOfLine = "-----";
  std::string_view rest = data;
  // Each pass tries one BEGIN marker. A malformed block comes back here with `rest` already past
  // that marker, so the search moves forward and must end. When no block fits, the caller gets
  // `data` back whole.
  for (;;) {
    if (rest.starts_with(pemStart.substr(1))) {
      rest.remove_prefix(pemStart.size() - 1);
    } else if (size_t p = rest.find(pemStart); p != std::string_view::npos) {
      rest.remove_prefix(p + pemStart.size());
    } else {
      *restOut = data;
      return std::nullopt;
    }
    auto [typeLine, afterType] = GetLine(rest);
    rest = afterType;
    if (!typeLine.ends_with(pemEndOfLine)) continue;
    typeLine.remove_suffix(pemEndOfLine.size());
    PemBlock b;
    b.type = std::string(typeLine);
    for (;;) {
      if (rest.empty()) {
        *restOut = data;
        return std::nullopt;
      }
      auto [line, next] = GetLine(rest);
      size_t colon = line.find(':');
      // The base64 alphabet has no colon, so the first line without one is taken as the start of
      // the body.
      if (colon == std::string_view::npos) break;
      std::string key(TrimSpace(line.substr(0, colon))), val(TrimSpace(line.substr(colon + 1)));
      bool replaced = false;
      for (auto& [k, v] : b.headers)
        if (k == key) {
          v = val;
          replaced = true;
        }
      if (!replaced) b.headers.emplace_back(std::move(key), std::move(val));
      rest = next;
    }
    size_t endIndex, endTrailerIndex;
    // With an empty body the END line stands right here and its newline is already consumed, so
    // the marker is compared without it.
    if (b.headers.empty() && rest.starts_with(pemEnd.substr(1))) {
      endIndex = 0;
      endTrailerIndex = pemEnd.size() - 1;
    } else {
      endIndex = rest.find(pemEnd);
      if (endIndex == std::string_view::npos) continue;
      endTrailerIndex = endIndex + pemEnd.size();
    }
    std::string_view endTrailer = rest.substr(endTrailerIndex);
    // Cutting the trailer to the type plus five dashes turns the prefix and suffix tests into an
    // exact comparison: "RSA KEY" does not close a "KEY" block. After the dashes, nothing but
    // blanks may stand on the line.
    size_t endTrailerLen = typeLine.size() + pemEndOfLine.size();
    if (endTrailer.size() < endTrailerLen) continue;
    std::string_view restOfEndLine = endTrailer.substr(endTrailerLen);
    endTrailer = endTrailer.substr(0, endTrailerLen);
    if (!endTrailer.starts_with(typeLine) || !endTrailer.ends_with(pemEndOfLine)) continue;
    if (!GetLine(restOfEndLine).first.empty()) continue;
    std::string b64;
    // Base64Decode skips line breaks but not blanks, so blanks are dropped here.
    for (char c : rest.substr(0, endIndex))
      if (c != ' ' && c != '\t') b64 += c;
    auto decoded = Base64Decode(b64, B64::Std);
    if (!decoded.ok()) continue;
    b.bytes = std::move(*decoded);
    *restOut = GetLine(rest.substr(endIndex + pemEnd.size() - 1)).second;
    return b;
  }
}

std::string PemEncode(std::string_view type, std::string_view bytes) {
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  std::string b64 = Base64Encode(bytes, B64::Std);
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += "-----END " + std::string(type) + "-----\n";
  return out;
}

namespace {
const EVP_MD* MD(Hash h) {
  switch (h) {
    case Hash::MD5: return EVP_md5();
    case Hash::SHA1: return EVP_sha1();
    case Hash::SHA224: return EVP_sha224();
    case Hash::SHA256: return EVP_sha256();
    case Hash::SHA384: return EVP_sha384();
    case Hash::SHA512: return EVP_sha512();
  }
  return EVP_sha256();
}
}  // namespace

std::string Digest(Hash h, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, MD(h), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string Hmac(Hash h, std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // An empty view may have a null data pointer, so a valid address is passed with length 0
  // instead.
  static const unsigned char empty = 0;
  HMAC(MD(h), key.empty() ? &empty : reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// --- DER ---------------------------------------------------------------------

namespace {
// Parses the header of the element at the start of d.
bool ParseHeader(std::string_view d, uint8_t* t, size_t* hdr, size_t* len) {
  if (d.size() < 2) return false;
  uint8_t tg = static_cast<uint8_t>(d[0]);
  if ((tg & 0x1f) == 0x1f) return false;  // high tag numbers are not used here
  uint8_t l0 = static_cast<uint8_t>(d[1]);
  size_t h = 2, n = 0;
  if (l0 < 0x80) {
    n = l0;
  } else {
    // Long form: the low 7 bits count the length octets, here 1 to 4, so 82 01 00 means 256. DER
    // wants the shortest form, hence 82 00 ff (leading zero) and 81 7f (below 128) are refused.
    int k = l0 & 0x7f;
    if (k == 0 || k > 4) return false;  // indefinite or too long
    if (d.size() < 2 + static_cast<size_t>(k)) return false;
    for (int i = 0; i < k; i++) n = (n << 8) | static_cast<uint8_t>(d[2 + static_cast<size_t>(i)]);
    if (static_cast<uint8_t>(d[2]) == 0) return false;  // not minimal
    if (n < 0x80) return false;                          // should have used the short form
    h = 2 + static_cast<size_t>(k);
  }
  if (d.size() - h < n) return false;
  *t = tg;
  *hdr = h;
  *len = n;
  return true;
}
}  // namespace

std::optional<uint8_t> DerReader::PeekTag() const {
  if (d_.empty()) return std::nullopt;
  return static_cast<uint8_t>(d_[0]);
}

bool DerReader::ReadAny(uint8_t* t, std::string_view* content, std::string_view* full) {
  size_t h, n;
  if (!ParseHeader(d_, t, &h, &n)) return false;
  *content = d_.substr(h, n);
  if (full) *full = d_.substr(0, h + n);
  d_.remove_prefix(h + n);
  return true;
}

bool DerReader::Read(uint8_t t, std::string_view* content, std::string_view* full) {
  if (!Peek(t)) return false;
  uint8_t got;
  return ReadAny(&got, content, full);
}

bool DerReader::ReadOptional(uint8_t t, std::string_view* content, bool* present) {
  *present = false;
  // An absent element counts as success, with `present` false and `content` as the caller left it.
  // False means that the tag matched but the element is malformed.
  if (!Peek(t)) return true;
  if (!Read(t, content)) return false;
  *present = true;
  return true;
}

bool ParseOID(std::string_view c, std::vector<uint64_t>* arcs) {
  arcs->clear();
  if (c.empty()) return false;
  std::vector<uint64_t> raw;
  uint64_t v = 0;
  bool inArc = false;
  for (size_t i = 0; i < c.size(); i++) {
    // An arc is a run of 7-bit groups whose last octet has the top bit clear: 86 48 gives 6 * 128
    // + 72 = 840. The bound is tested before the shift, so no high bits are lost.
    uint8_t b = static_cast<uint8_t>(c[i]);
    if (!inArc && b == 0x80) return false;  // non-minimal
    if (v > (UINT64_MAX >> 7)) return false;
    v = (v << 7) | (b & 0x7f);
    inArc = true;
    if (!(b & 0x80)) {
      raw.push_back(v);
      v = 0;
      inArc = false;
    }
  }
  if (inArc) return false;
  uint64_t first = raw[0];
  // The first two arcs share one number, 40 * first + second. 2a is 42 and gives 1.2; 55 is 85 and
  // gives 2.5. From 80 on the first arc is 2, and the second may exceed 39.
  if (first < 80) {
    arcs->push_back(first / 40);
    arcs->push_back(first % 40);
  } else {
    arcs->push_back(2);
    arcs->push_back(first - 80);
  }
  for (size_t i = 1; i < raw.size(); i++) arcs->push_back(raw[i]);
  return true;
}

std::string OIDString(const std::vector<uint64_t>& arcs) {
  std::string s;
  for (size_t i = 0; i < arcs.size(); i++) {
    if (i) s += '.';
    s += std::to_string(arcs[i]);
  }
  return s;
}

std::string UnsignedDecimal(std::string_view be) {
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(be.data()), static_cast<int>(be.size()), nullptr);
  char* s = BN_bn2dec(bn);
  std::string out(s);
  OPENSSL_free(s);
  BN_free(bn);
  return out;
}

bool ParseIntegerDecimal(std::string_view c, std::string* decimal) {
  if (c.empty()) return false;
  if (c.size() > 1) {
    uint8_t a = static_cast<uint8_t>(c[0]), b = static_cast<uint8_t>(c[1]);
    if ((a == 0 && !(b & 0x80)) || (a == 0xff && (b & 0x80))) return false;  // not minimal
  }
  if (!(static_cast<uint8_t>(c[0]) & 0x80)) {
    *decimal = UnsignedDecimal(c);
    return true;
  }
  // Negative: the magnitude is the two's complement.
  std::string mag(c);
  // Inverts, then adds one from the last octet with carry: ff 00 becomes 00 ff, then 01 00, so the
  // result is -256.
  for (auto& ch : mag) ch = static_cast<char>(~static_cast<uint8_t>(ch));
  for (size_t i = mag.size(); i-- > 0;) {
    uint8_t x = static_cast<uint8_t>(mag[i]) + 1;
    mag[i] = static_cast<char>(x);
    if (x != 0) break;
  }
  *decimal = "-" + UnsignedDecimal(mag);
  return true;
}

bool ParseSmallInt(std::string_view c, int64_t* v) {
  if (c.empty() || c.size() > 8) return false;
  if (c.size() > 1) {
    uint8_t a = static_cast<uint8_t>(c[0]), b = static_cast<uint8_t>(c[1]);
    if ((a == 0 && !(b & 0x80)) || (a == 0xff && (b & 0x80))) return false;
  }
  // Starting from -1 fills the upper bits with the sign: 80 gives -128, while 00 80 gives 128.
  int64_t r = (static_cast<uint8_t>(c[0]) & 0x80) ? -1 : 0;
  for (char ch : c) r = static_cast<int64_t>((static_cast<uint64_t>(r) << 8) | static_cast<uint8_t>(ch));
  *v = r;
  return true;
}

bool ParseBitString(std::string_view c, std::string* bytes, int* unused) {
  if (c.empty()) return false;
  int u = static_cast<uint8_t>(c[0]);
  // The first octet counts the unused bits at the end, and DER wants them to be zero: 05 a0 passes
  // because the low five bits of a0 are clear, and 05 a1 fails.
  if (u > 7 || (c.size() == 1 && u != 0)) return false;
  if (u != 0 && (static_cast<uint8_t>(c.back()) & ((1 << u) - 1)) != 0) return false;
  *bytes = std::string(c.substr(1));
  *unused = u;
  return true;
}

bool ParseBoolean(std::string_view c, bool* v) {
  if (c.size() != 1) return false;
  uint8_t b = static_cast<uint8_t>(c[0]);
  if (b == 0) *v = false;
  else if (b == 0xff) *v = true;
  else return false;
  return true;
}

namespace {
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so that a leap day comes last in its year, in eras of 400 years or
  // 146097 days. 1970-01-01 becomes year 1969, era 4, day 135080 of the era, and 4 * 146097 +
  // 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
bool Digits(std::string_view s, size_t at, size_t n, int* out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}
}  // namespace

bool ParseTime(uint8_t t, std::string_view c, std::string* rfc3339, int64_t* unix) {
  int year, mon, day, hh, mm, ss;
  size_t p = 0;
  if (t == tag::UTCTime) {
    // YYMMDDHHMMSSZ
    if (c.size() != 13 || c[12] != 'Z') return false;
    if (!Digits(c, 0, 2, &year)) return false;
    // The two-digit year covers 1950 to 2049: "49" is 2049 and "50" is 1950.
    year += year >= 50 ? 1900 : 2000;
    p = 2;
  } else if (t == tag::GeneralizedTime) {
    // YYYYMMDDHHMMSSZ
    if (c.size() != 15 || c[14] != 'Z') return false;
    if (!Digits(c, 0, 4, &year)) return false;
    p = 4;
  } else {
    return false;
  }
  if (!Digits(c, p, 2, &mon) || !Digits(c, p + 2, 2, &day) || !Digits(c, p + 4, 2, &hh) ||
      !Digits(c, p + 6, 2, &mm) || !Digits(c, p + 8, 2, &ss))
    return false;
  // February is given 29 days here, and the leap-year test below takes the 29th back in other
  // years.
  static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mon < 1 || mon > 12 || day < 1 || day > mdays[mon - 1] || hh > 23 || mm > 59 || ss > 59) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (mon == 2 && day == 29 && !leap) return false;
  char buf[64];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", year % 10000, mon % 100, day % 100, hh % 100, mm % 100,
           ss % 100);
  *rfc3339 = buf;
  *unix = DaysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day)) * 86400 + hh * 3600 + mm * 60 + ss;
  return true;
}

Value StrArray(const std::vector<std::string>& v) {
  if (v.empty()) return Value::Null();
  std::vector<Term> t;
  t.reserve(v.size());
  for (const auto& s : v) t.emplace_back(Value::String(s));
  return Value::Array(std::move(t));
}

Value OIDValue(const std::vector<uint64_t>& arcs) {
  std::vector<Term> t;
  for (uint64_t a : arcs) t.emplace_back(Value::Number(std::to_string(a)));
  return Value::Array(std::move(t));
}

Value StrValue(std::string s) { return Value::String(std::move(s)); }

}  // namespace rego::cryptoutil
