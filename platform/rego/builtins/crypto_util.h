// Helpers shared by the crypto, JWT and AWS built-ins: Go's base64 and PEM
// rules (their error texts are part of the built-ins' results), a strict DER
// reader, and digests and HMACs on OpenSSL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rego/value/value.h"
#include "utils/ferrors/result.h"

namespace rego::cryptoutil {

// The parsers' errors carry their message as written.
inline tarqo::Error Err(std::string s) { return tarqo::Error::New(std::move(s)); }

// Go's base64 encodings: standard and URL alphabets, padded or raw.
enum class B64 { Std, URL, RawStd, RawURL };

std::string Base64Encode(std::string_view data, B64 enc);
// Decodes as Go's Encoding.DecodeString does (CR and LF skipped, padding
// rules of the encoding); failures read "illegal base64 data at input byte N".
tarqo::Result<std::string> Base64Decode(std::string_view text, B64 enc);

std::string HexEncode(std::string_view data);

// A PEM block as Go's encoding/pem reads it.
struct PemBlock {
  std::string type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string bytes;
};
// The next PEM block of `data` (Go's pem.Decode); `rest` gets what follows
// it, or all of `data` when there is none.
std::optional<PemBlock> PemDecode(std::string_view data, std::string_view* rest);
// The PEM text of a block ("-----BEGIN T-----", 64-column base64).
std::string PemEncode(std::string_view type, std::string_view bytes);

enum class Hash { MD5, SHA1, SHA224, SHA256, SHA384, SHA512 };
// The digest bytes.
std::string Digest(Hash h, std::string_view data);
std::string Hmac(Hash h, std::string_view key, std::string_view data);
// Compares without a timing side channel (lengths may leak).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// DER tags used here (identifier octets).
namespace tag {
inline constexpr uint8_t Boolean = 0x01, Integer = 0x02, BitString = 0x03, OctetString = 0x04, Null = 0x05,
                         OID = 0x06, Enumerated = 0x0a, UTF8String = 0x0c, Sequence = 0x30, Set = 0x31,
                         NumericString = 0x12, PrintableString = 0x13, T61String = 0x14, IA5String = 0x16,
                         UTCTime = 0x17, GeneralizedTime = 0x18, BMPString = 0x1e;
// [n] with constructed content (explicit tagging, constructed implicit types).
constexpr uint8_t Ctx(int n) { return static_cast<uint8_t>(0xa0 | n); }
// [n] with primitive content (implicit tagging of primitive types).
constexpr uint8_t CtxPrim(int n) { return static_cast<uint8_t>(0x80 | n); }
}  // namespace tag

// Reads DER elements one after the other (definite, minimal lengths; single
// byte tags). Every reader returns false and consumes nothing on malformed input.
// The contents it hands out point into data, which must outlive them.
class DerReader {
 public:
  explicit DerReader(std::string_view data) : d_(data) {}
  bool Empty() const { return d_.empty(); }
  std::string_view Remaining() const { return d_; }
  // The next element's tag, if any.
  std::optional<uint8_t> PeekTag() const;
  bool Peek(uint8_t t) const { return PeekTag() == t; }
  // Any element: its tag, content and whole encoding.
  bool ReadAny(uint8_t* t, std::string_view* content, std::string_view* full = nullptr);
  // The next element, which must have tag `t`.
  bool Read(uint8_t t, std::string_view* content, std::string_view* full = nullptr);
  // Reads the element when the next one has tag `t`; `present` says whether it did.
  bool ReadOptional(uint8_t t, std::string_view* content, bool* present);
  bool Skip(uint8_t t) { std::string_view c; return Read(t, &c); }

 private:
  std::string_view d_;
};

// Content decoders.
bool ParseOID(std::string_view content, std::vector<uint64_t>* arcs);
std::string OIDString(const std::vector<uint64_t>& arcs);
// A two's complement INTEGER as decimal text (Go's minimal-encoding rule applies).
bool ParseIntegerDecimal(std::string_view content, std::string* decimal);
bool ParseSmallInt(std::string_view content, int64_t* v);
// A BIT STRING: the bytes and the number of unused bits of the last byte.
bool ParseBitString(std::string_view content, std::string* bytes, int* unusedBits);
bool ParseBoolean(std::string_view content, bool* v);
// UTCTime / GeneralizedTime as Go's time.Time JSON text ("2014-05-29T00:00:00Z")
// and seconds since the epoch.
bool ParseTime(uint8_t t, std::string_view content, std::string* rfc3339, int64_t* unix);

// Big-endian unsigned bytes as decimal text.
std::string UnsignedDecimal(std::string_view bigEndian);

// Helpers to build values.
class ObjBuilder {
 public:
  ObjBuilder& Add(std::string key, Value v) {
    items_.emplace_back(Term(Value::String(std::move(key))), Term(std::move(v)));
    return *this;
  }
  Value Build() { return Value::Object(std::move(items_)); }

 private:
  std::vector<std::pair<Term, Term>> items_;
};
Value StrArray(const std::vector<std::string>& v);  // null when empty (Go's nil slice)
Value OIDValue(const std::vector<uint64_t>& arcs);
Value StrValue(std::string s);

}  // namespace rego::cryptoutil
