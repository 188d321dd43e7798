/*
 * Reads RSA, EC and Ed25519 keys from DER bytes or a JWK object into an owning PKey, and turns
 * OpenSSL keys back into Rego values. The DER parsers hand the input to OpenSSL and, when it
 * fails, inspect the header themselves to word the error as Go's x509 and asn1 packages do. KindOf
 * decides which parameters apply to a key; the exporters then fetch them as big-endian bytes and
 * write them as decimal numbers or base64. The JWK reader goes the other way, from base64url
 * members through an OpenSSL parameter list to a key.
 */
#include "rego/builtins/crypto_keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <cstring>

#include "rego/builtins/crypto_util.h"

namespace rego::cryptoutil {

void PKeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

// RSA-PSS keys count as RSA. Types such as DSA or X25519 come out as Unknown, which the PKCS#8 and
// PKIX parsers turn into an error.
KeyKind KindOf(const EVP_PKEY* k) {
  switch (EVP_PKEY_get_base_id(k)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS: return KeyKind::RSA;
    case EVP_PKEY_EC: return KeyKind::EC;
    case EVP_PKEY_ED25519: return KeyKind::Ed25519;
    default: return KeyKind::Unknown;
  }
}

// OpenSSL can name a group by its SEC or X9.62 name or by its NIST name, so both spellings map to
// the NIST one. A key that is not EC, or a curve such as secp256k1, gives an empty text.
std::string CurveOf(const EVP_PKEY* k) {
  if (KindOf(k) != KeyKind::EC) return "";
  char name[64];
  size_t n = 0;
  if (!EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &n)) return "";
  std::string_view g(name, n);
  if (g == "prime256v1" || g == "P-256") return "P-256";
  if (g == "secp384r1" || g == "P-384") return "P-384";
  if (g == "secp521r1" || g == "P-521") return "P-521";
  if (g == "secp224r1" || g == "P-224") return "P-224";
  return "";
}

// Bytes needed for one coordinate, rounded up: 521 bits take 66 bytes. An unknown curve gives 0,
// which means no padding in KeyParamBytes.
int CurveBytes(const EVP_PKEY* k) {
  std::string c = CurveOf(k);
  if (c == "P-256") return 32;
  if (c == "P-384") return 48;
  if (c == "P-521") return 66;
  if (c == "P-224") return 28;
  return 0;
}

// Returns the number as big-endian bytes, with leading zeros up to `padTo` but never cut short: a
// 31-byte coordinate with `padTo` 32 gains one zero byte. An empty result means the key lacks the
// parameter, or that the value is zero and no padding was asked for.
std::string KeyParamBytes(const EVP_PKEY* k, const char* name, int padTo) {
  BIGNUM* bn = nullptr;
  // `bn` starts as null so that OpenSSL allocates the number; it then belongs to this function and
  // is freed below.
  if (!EVP_PKEY_get_bn_param(k, name, &bn) || !bn) return "";
  int n = BN_num_bytes(bn);
  int size = padTo > n ? padTo : n;
  std::string out(static_cast<size_t>(size), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), size);
  BN_free(bn);
  return out;
}

bool HasPrivate(const EVP_PKEY* k) {
  switch (KindOf(k)) {
    case KeyKind::RSA: return !KeyParamBytes(k, OSSL_PKEY_PARAM_RSA_D).empty();
    case KeyKind::EC: return !KeyParamBytes(k, OSSL_PKEY_PARAM_PRIV_KEY).empty();
    case KeyKind::Ed25519: {
      size_t n = 0;
      // With a null buffer the call only reports the length, so no key bytes are copied out for
      // this check.
      return EVP_PKEY_get_raw_private_key(k, nullptr, &n) == 1 && n > 0;
    }
    default: return false;
  }
}

namespace {

// The header of a DER element as Go's asn1 package prints it.
struct TagLen {
  // `length` is the content size the header claims, and `offset` is where that content begins.
  int cls = 0, tag = 0;
  size_t length = 0, offset = 0;
  bool compound = false;
};

// Returns false when the input ends inside the header. The bytes 30 82 01 0A give class 0,
// compound, tag 16, length 266 and offset 4.
bool ReadTagLen(std::string_view d, TagLen* t) {
  if (d.empty()) return false;
  uint8_t b = static_cast<uint8_t>(d[0]);
  t->cls = b >> 6;
  t->compound = (b & 0x20) != 0;
  t->tag = b & 0x1f;
  size_t off = 1;
  // All five tag bits set means the tag number follows in 7-bit groups, and a clear top bit ends
  // it: 1F 81 01 gives 1 * 128 + 1 = 129.
  if (t->tag == 0x1f) {
    int v = 0;
    for (;;) {
      if (off >= d.size()) return false;
      uint8_t c = static_cast<uint8_t>(d[off++]);
      v = (v << 7) | (c & 0x7f);
      if (!(c & 0x80)) break;
    }
    t->tag = v;
  }
  if (off >= d.size()) return false;
  uint8_t l = static_cast<uint8_t>(d[off++]);
  if (l < 0x80) {
    t->length = l;
  } else {
    // In the long form the low seven bits count the length bytes that follow, highest byte first.
    int n = l & 0x7f;
    size_t v = 0;
    for (int i = 0; i < n; i++) {
      if (off >= d.size()) return false;
      v = (v << 8) | static_cast<uint8_t>(d[off++]);
    }
    t->length = v;
  }
  t->offset = off;
  return true;
}

// Whole-input decode with OpenSSL; nullptr when it does not read or leaves bytes.
template <class F>
EVP_PKEY* DecodeAll(std::string_view der, F f) {
  // The decoder moves `p` past what it consumed, so `p` short of `end` means trailing bytes. The
  // key is freed then, because the caller only sees nullptr.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  EVP_PKEY* k = f(&p, static_cast<long>(der.size()));
  if (k && p != end) {
    EVP_PKEY_free(k);
    return nullptr;
  }
  return k;
}

}  // namespace

// Call this only after a parse has failed: it returns an error on every path. For an integer 02 01
// 05 it reports tag:2 length:1 isCompound:false and @2, the offset of the content.
tarqo::Error Asn1SequenceError(std::string_view der, std::string_view structName) {
  if (der.empty()) return Err("asn1: syntax error: sequence truncated");
  TagLen t;
  if (!ReadTagLen(der, &t)) return Err("asn1: syntax error: truncated tag or length");
  if (t.cls != 0 || t.tag != 16 || !t.compound) {
    return Err("asn1: structure error: tags don't match (16 vs {class:" + std::to_string(t.cls) +
               " tag:" + std::to_string(t.tag) + " length:" + std::to_string(t.length) +
               " isCompound:" + (t.compound ? "true" : "false") +
               "}) {optional:false explicit:false application:false private:false defaultValue:<nil> tag:<nil> "
               "stringType:0 timeType:0 set:false omitEmpty:false} " +
               std::string(structName) + " @" + std::to_string(t.offset));
  }
  // Compares the claimed size with the real one: a header 30 05 followed by three bytes needs 7
  // but has 5, so the data is truncated. If the sizes agree, the fault lies deeper and the general
  // message below is used.
  if (t.offset + t.length > der.size()) return Err("asn1: syntax error: data truncated");
  if (t.offset + t.length < der.size()) return Err("asn1: syntax error: trailing data");
  return Err("asn1: syntax error: sequence truncated");
}

tarqo::Result<PKey> ParsePKCS1PrivateKey(std::string_view der) {
  EVP_PKEY* k = DecodeAll(der, [](const unsigned char** p, long n) { return d2i_PrivateKey(EVP_PKEY_RSA, nullptr, p, n); });
  if (!k) {
    // These attempts only choose a more helpful message; a key they produce is dropped. Neither
    // parser calls back into this one, so the retries cannot loop.
    if (ParsePKCS8PrivateKey(der).ok())
      return Err("x509: failed to parse private key (use ParsePKCS8PrivateKey instead for this key format)");
    if (ParseECPrivateKey(der).ok())
      return Err("x509: failed to parse private key (use ParseECPrivateKey instead for this key format)");
    return Asn1SequenceError(der, "pkcs1PrivateKey");
  }
  return PKey(k);
}

tarqo::Result<PKey> ParseECPrivateKey(std::string_view der) {
  EVP_PKEY* k = DecodeAll(der, [](const unsigned char** p, long n) { return d2i_PrivateKey(EVP_PKEY_EC, nullptr, p, n); });
  if (!k) return Err("x509: failed to parse EC private key: " + Asn1SequenceError(der, "ecPrivateKey").Message());
  return PKey(k);
}

tarqo::Result<PKey> ParsePKCS8PrivateKey(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // Decoding the wrapper apart from the key inside lets a malformed structure and an unknown
  // algorithm give different errors.
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (!info || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    PKCS8_PRIV_KEY_INFO_free(info);
    return Asn1SequenceError(der, "pkcs8");
  }
  EVP_PKEY* k = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!k) return Err("x509: PKCS#8 wrapping contained private key with unknown algorithm");
  // OpenSSL reads more algorithms than KindOf knows, so those are refused here as well.
  if (KindOf(k) == KeyKind::Unknown) {
    EVP_PKEY_free(k);
    return Err("x509: PKCS#8 wrapping contained private key with unknown algorithm");
  }
  return PKey(k);
}

tarqo::Result<PKey> ParsePKIXPublicKey(std::string_view der) {
  EVP_PKEY* k = DecodeAll(der, [](const unsigned char** p, long n) { return d2i_PUBKEY(nullptr, p, n); });
  if (!k) {
    // As with private keys, the second parse only serves to name the right function in the
    // message.
    if (ParsePKCS1PublicKey(der).ok())
      return Err("x509: failed to parse public key (use ParsePKCS1PublicKey instead for this key format)");
    return Asn1SequenceError(der, "publicKeyInfo");
  }
  if (KindOf(k) == KeyKind::Unknown) {
    EVP_PKEY_free(k);
    return Err("x509: unknown public key algorithm");
  }
  return PKey(k);
}

tarqo::Result<PKey> ParsePKCS1PublicKey(std::string_view der) {
  EVP_PKEY* k = DecodeAll(der, [](const unsigned char** p, long n) { return d2i_PublicKey(EVP_PKEY_RSA, nullptr, p, n); });
  if (!k) return Asn1SequenceError(der, "pkcs1PublicKey");
  return PKey(k);
}

namespace {

// Goes through decimal text so that numbers of any size stay exact: the exponent bytes 01 00 01
// become 65537. Empty bytes become 0.
Value BigValue(const EVP_PKEY* k, const char* name) {
  std::string b = KeyParamBytes(k, name);
  if (b.empty()) return Value::Int(0);
  return Value::Number(UnsignedDecimal(b));
}

// Asks for the length first and then fills a buffer of that size. A key without the requested half
// gives an empty text.
std::string Raw(const EVP_PKEY* k, bool priv) {
  size_t n = 0;
  if (priv) {
    if (EVP_PKEY_get_raw_private_key(k, nullptr, &n) != 1) return "";
  } else if (EVP_PKEY_get_raw_public_key(k, nullptr, &n) != 1) {
    return "";
  }
  std::string out(n, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  if (priv) EVP_PKEY_get_raw_private_key(k, p, &n);
  else EVP_PKEY_get_raw_public_key(k, p, &n);
  out.resize(n);
  return out;
}

std::string B64URL(std::string_view s) { return Base64Encode(s, B64::RawURL); }

}  // namespace

Value GoKeyValue(const EVP_PKEY* k) {
  bool priv = HasPrivate(k);
  switch (KindOf(k)) {
    case KeyKind::RSA: {
      ObjBuilder o;
      if (priv) o.Add("D", BigValue(k, OSSL_PKEY_PARAM_RSA_D));
      o.Add("E", BigValue(k, OSSL_PKEY_PARAM_RSA_E));
      o.Add("N", BigValue(k, OSSL_PKEY_PARAM_RSA_N));
      if (priv) {
        ObjBuilder pre;
        // Only two primes are exported below, so the list of values for further primes is empty.
        pre.Add("CRTValues", Value::Array({}));
        pre.Add("Dp", BigValue(k, OSSL_PKEY_PARAM_RSA_EXPONENT1));
        pre.Add("Dq", BigValue(k, OSSL_PKEY_PARAM_RSA_EXPONENT2));
        pre.Add("Qinv", BigValue(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
        o.Add("Precomputed", pre.Build());
        o.Add("Primes", Value::Array({Term(BigValue(k, OSSL_PKEY_PARAM_RSA_FACTOR1)),
                                      Term(BigValue(k, OSSL_PKEY_PARAM_RSA_FACTOR2))}));
      }
      return o.Build();
    }
    case KeyKind::EC: {
      ObjBuilder o;
      o.Add("Curve", Value::Object({}));
      if (priv) o.Add("D", BigValue(k, OSSL_PKEY_PARAM_PRIV_KEY));
      o.Add("X", BigValue(k, OSSL_PKEY_PARAM_EC_PUB_X));
      o.Add("Y", BigValue(k, OSSL_PKEY_PARAM_EC_PUB_Y));
      return o.Build();
    }
    case KeyKind::Ed25519:
      // Go's ed25519.PrivateKey is the seed followed by the public key.
      if (priv) return Value::String(Base64Encode(Raw(k, true) + Raw(k, false), B64::Std));
      // A public key encodes 32 bytes, while the private form above encodes 64, the seed and the
      // public key together.
      return Value::String(Base64Encode(Raw(k, false), B64::Std));
    default: return Value::Null();
  }
}

Value JWKValue(const EVP_PKEY* k) {
  bool priv = HasPrivate(k);
  ObjBuilder o;
  switch (KindOf(k)) {
    case KeyKind::RSA:
      if (priv) {
        o.Add("d", Value::String(B64URL(KeyParamBytes(k, OSSL_PKEY_PARAM_RSA_D))));
        o.Add("dp", Value::String(B64URL(KeyParamBytes(k, OSSL_PKEY_PARAM_RSA_EXPONENT1))));
        o.Add("dq", Value::String(B64URL(KeyParamBytes(k, OSSL_PKEY_PARAM_RSA_EXPONENT2))));
      }
      o.Add("e", Value::String(B64URL(KeyParamBytes(k, OSSL_PKEY_PARAM_RSA_E))));
      o.Add("kty", Value::String("RSA"));
      o.Add("n", Value::String(B64URL(KeyParamBytes(k, OSSL_PKEY_PARAM_RSA_N))));
      if (priv) {
        o.Add("p", Value::String(B64URL(KeyParamBytes(k, OSSL_PKEY_PARAM_RSA_FACTOR1))));
        o.Add("q", Value::String(B64URL(KeyParamBytes(k, OSSL_PKEY_PARAM_RSA_FACTOR2))));
        o.Add("qi", Value::String(B64URL(KeyParamBytes(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1))));
      }
      break;
    case KeyKind::EC: {
      // JWK coordinates have a fixed width, so leading zeros must be kept: on P-521 each is 66
      // bytes, or 88 characters. The RSA members are passed without a width and carry no leading
      // zeros.
      int sz = CurveBytes(k);
      o.Add("crv", Value::String(CurveOf(k)));
      if (priv) o.Add("d", Value::String(B64URL(KeyParamBytes(k, OSSL_PKEY_PARAM_PRIV_KEY, sz))));
      o.Add("kty", Value::String("EC"));
      o.Add("x", Value::String(B64URL(KeyParamBytes(k, OSSL_PKEY_PARAM_EC_PUB_X, sz))));
      o.Add("y", Value::String(B64URL(KeyParamBytes(k, OSSL_PKEY_PARAM_EC_PUB_Y, sz))));
      break;
    }
    case KeyKind::Ed25519:
      o.Add("crv", Value::String("Ed25519"));
      if (priv) o.Add("d", Value::String(B64URL(Raw(k, true))));
      o.Add("kty", Value::String("OKP"));
      o.Add("x", Value::String(B64URL(Raw(k, false))));
      break;
    default: return Value::Null();
  }
  return o.Build();
}

namespace {

// A base64url member of a JWK (padding tolerated), or an error naming it.
tarqo::Result<std::string> Member(const Value& jwk, const char* name, bool required, bool* present = nullptr) {
  const Term* t = jwk.Get(Value::String(name));
  // Lets the caller tell an absent member from one that decodes to nothing, since both return an
  // empty text.
  if (present) *present = t != nullptr;
  if (!t) {
    if (required) return Err(std::string("required field ") + name + " is missing");
    return std::string();
  }
  if (!t->value.Is(Kind::String)) return Err(std::string("invalid ") + name + " value");
  std::string s = t->value.Str();
  while (!s.empty() && s.back() == '=') s.pop_back();
  // Tries the URL alphabet first and then the standard one with + and /. If both fail, the error
  // reported comes from the second attempt.
  auto d = Base64Decode(s, B64::RawURL);
  if (!d.ok()) {
    d = Base64Decode(s, B64::RawStd);
    if (!d.ok()) return Err(std::string("failed to decode ") + name + ": " + d.error().Message());
  }
  return *d;
}

// These deleters let the early returns below release OpenSSL handles.
struct BldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamsFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BNFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};

// The builder stays with the caller, and the numbers pushed into it must still be alive, because
// they are read when the parameter list is built here. `priv` selects whether OpenSSL imports a
// key pair or just the public part.
tarqo::Result<PKey> FromData(const char* type, OSSL_PARAM_BLD* bld, bool priv) {
  std::unique_ptr<OSSL_PARAM, ParamsFree> params(OSSL_PARAM_BLD_to_param(bld));
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* k = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &k, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) <= 0 || !k)
    return Err("failed to build key");
  return PKey(k);
}

}  // namespace

tarqo::Result<PKey> KeyFromJWK(const Value& jwk) {
  if (!jwk.Is(Kind::Object)) return Err("invalid JWK");
  const Term* kty = jwk.Get(Value::String("kty"));
  if (!kty || !kty->value.Is(Kind::String)) return Err("required field kty is missing");
  const std::string& t = kty->value.Str();
  // Owns the numbers until the function returns. The builder keeps only pointers to them, so
  // freeing one before FromData has run would leave it reading freed memory.
  std::vector<std::unique_ptr<BIGNUM, BNFree>> keep;
  auto bn = [&](const std::string& bytes) {
    BIGNUM* b = BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr);
    keep.emplace_back(b);
    return b;
  };
  if (t == "RSA") {
    TARQO_ASSIGN_OR_RETURN(std::string n, Member(jwk, "n", true));
    TARQO_ASSIGN_OR_RETURN(std::string e, Member(jwk, "e", true));
    bool hasD = false;
    TARQO_ASSIGN_OR_RETURN(std::string d, Member(jwk, "d", false, &hasD));
    std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn(n));
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn(e));
    if (hasD) {
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, bn(d));
      // The five extra RSA members are used all together or not at all; if one is absent, the key
      // is built from n, e and d. A member that is present but does not decode still fails the
      // call.
      bool hp = false, hq = false, hdp = false, hdq = false, hqi = false;
      TARQO_ASSIGN_OR_RETURN(std::string p, Member(jwk, "p", false, &hp));
      TARQO_ASSIGN_OR_RETURN(std::string q, Member(jwk, "q", false, &hq));
      TARQO_ASSIGN_OR_RETURN(std::string dp, Member(jwk, "dp", false, &hdp));
      TARQO_ASSIGN_OR_RETURN(std::string dq, Member(jwk, "dq", false, &hdq));
      TARQO_ASSIGN_OR_RETURN(std::string qi, Member(jwk, "qi", false, &hqi));
      if (hp && hq && hdp && hdq && hqi) {
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, bn(p));
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, bn(q));
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, bn(dp));
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, bn(dq));
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, bn(qi));
      }
    }
    return FromData("RSA", bld.get(), hasD);
  }
  if (t == "EC") {
    const Term* crv = jwk.Get(Value::String("crv"));
    if (!crv || !crv->value.Is(Kind::String)) return Err("required field crv is missing");
    std::string group;
    size_t size = 0;
    const std::string& c = crv->value.Str();
    // Pairs the curve with the OpenSSL group name and the byte width of a coordinate.
    if (c == "P-256") group = "prime256v1", size = 32;
    else if (c == "P-384") group = "secp384r1", size = 48;
    else if (c == "P-521") group = "secp521r1", size = 66;
    else return Err("invalid curve algorithm " + c);
    TARQO_ASSIGN_OR_RETURN(std::string x, Member(jwk, "x", true));
    TARQO_ASSIGN_OR_RETURN(std::string y, Member(jwk, "y", true));
    bool hasD = false;
    TARQO_ASSIGN_OR_RETURN(std::string d, Member(jwk, "d", false, &hasD));
    // Must come before the padding below, where a longer coordinate would make the unsigned
    // subtraction wrap around.
    if (x.size() > size || y.size() > size) return Err("invalid EC point");
    // Builds the uncompressed point: the byte 04, then both coordinates padded to full width. On
    // P-256 that is 1 + 32 + 32 = 65 bytes.
    std::string pt = "\x04" + std::string(size - x.size(), '\0') + x + std::string(size - y.size(), '\0') + y;
    std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
    OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group.c_str(), 0);
    OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pt.data(), pt.size());
    if (hasD) OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, bn(d));
    return FromData("EC", bld.get(), hasD);
  }
  if (t == "OKP") {
    const Term* crv = jwk.Get(Value::String("crv"));
    if (!crv || !crv->value.Is(Kind::String)) return Err("required field crv is missing");
    if (crv->value.Str() != "Ed25519") return Err("unsupported curve " + crv->value.Str());
    // x is required even for a private key, although with d present the key is made from d and
    // OpenSSL derives the public half.
    TARQO_ASSIGN_OR_RETURN(std::string x, Member(jwk, "x", true));
    bool hasD = false;
    TARQO_ASSIGN_OR_RETURN(std::string d, Member(jwk, "d", false, &hasD));
    EVP_PKEY* k = nullptr;
    if (hasD)
      k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(d.data()),
                                       d.size());
    else
      k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(x.data()),
                                      x.size());
    // A wrong length ends up here too, since OpenSSL accepts only 32 bytes for either half.
    if (!k) return Err("invalid Ed25519 key");
    return PKey(k);
  }
  return Err("invalid key type " + t);
}

}  // namespace rego::cryptoutil
