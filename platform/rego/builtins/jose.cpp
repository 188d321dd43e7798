/*
 * Turns JWK text or an OpenSSL public key into a Key, and signs or checks bytes with it under a
 * JWS algorithm. ParseJWKs hands each JWK object to ParseOne, and two wrappers adjust the wording
 * of its errors. Sign and Verify sort the algorithm into a family, check that the key suits it and
 * then take the HMAC or the EVP path, where ECDSA signatures change between DER and r||s.
 * ParseFlattened settles the algorithm and decodes the signature, so it has to run before
 * VerifyFlattened.
 */
#include "rego/builtins/jose.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <map>
#include <set>

#include "rego/builtins/crypto_util.h"
#include "rego/builtins/go_json.h"
#include "rego/value/value_json.h"
#include "utils/sprintf.h"

namespace rego::jose {

namespace {

using cryptoutil::B64;
using cryptoutil::KeyKind;
using cryptoutil::PKey;
using tarqo::Error;

Error Err(std::string s) { return Error::New(std::move(s)); }

// Algorithms that differ only in their digest share a family, so key checks and padding are
// decided per family. ES256 and ES512 are both ES; DigestOf tells them apart.
enum class Family { HS, RS, PS, ES, Ed };

Family FamilyOf(Alg a) {
  switch (a) {
    case Alg::HS256: case Alg::HS384: case Alg::HS512: return Family::HS;
    case Alg::RS256: case Alg::RS384: case Alg::RS512: return Family::RS;
    case Alg::PS256: case Alg::PS384: case Alg::PS512: return Family::PS;
    case Alg::ES256: case Alg::ES384: case Alg::ES512: return Family::ES;
    default: return Family::Ed;
  }
}

const EVP_MD* DigestOf(Alg a) {
  switch (a) {
    case Alg::HS256: case Alg::RS256: case Alg::PS256: case Alg::ES256: return EVP_sha256();
    case Alg::HS384: case Alg::RS384: case Alg::PS384: case Alg::ES384: return EVP_sha384();
    case Alg::HS512: case Alg::RS512: case Alg::PS512: case Alg::ES512: return EVP_sha512();
    // EdDSA ends here. OpenSSL wants a null digest for Ed25519, which does its own hashing, so the
    // null goes straight into the init calls of Sign and Verify.
    default: return nullptr;
  }
}

// Meant for the HMAC branches only, so just the HS names are told apart.
cryptoutil::Hash HashOf(Alg a) {
  switch (a) {
    case Alg::HS384: return cryptoutil::Hash::SHA384;
    case Alg::HS512: return cryptoutil::Hash::SHA512;
    default: return cryptoutil::Hash::SHA256;
  }
}

// Releases the context on each way out of Sign and Verify, early error returns included.
struct MDCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
// Freeing an ECDSA_SIG also frees the r and s it holds, so those need no deleter of their own.
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};

// A JWK member that must be a base64 string (either alphabet, padding optional).
struct FieldError {
  std::string msg;
};

// Drops trailing '=' and tries the URL alphabet before the standard one. "-_8=" is cut to "-_8"
// and taken by the first attempt, "+/8=" by the second; text that mixes '-' with '/' fits neither
// and gives nullopt.
std::optional<std::string> DecodeB64Any(const std::string& in) {
  std::string s = in;
  while (!s.empty() && s.back() == '=') s.pop_back();
  auto d = cryptoutil::Base64Decode(s, B64::RawURL);
  if (d.ok()) return *d;
  d = cryptoutil::Base64Decode(s, B64::RawStd);
  if (d.ok()) return *d;
  return std::nullopt;
}

const char* GoKind(const Value& v) {
  switch (v.kind()) {
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Boolean: return "bool";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
    default: return "null";
  }
}

// Reads the members of one JWK object into a key, with the JWK reader's words.
tarqo::Result<Key> ParseOne(const Value& obj) {
  const Term* ktyT = obj.Get(Value::String("kty"));
  // A null kty passes this test and then counts as a missing one: both leave kty empty and end at
  // the "invalid key type" error below.
  if (ktyT && !ktyT->value.Is(Kind::String) && !ktyT->value.Is(Kind::Null))
    return Err(std::string("jwk.Parse: failed to probe data: probe: failed to unmarshal data: json: cannot unmarshal ") +
               GoKind(ktyT->value) + " into Go struct field .kty of type string");
  std::string kty = ktyT && ktyT->value.Is(Kind::String) ? ktyT->value.Str() : "";
  // Presence alone decides: a "d" of whatever value makes the key private, which changes the type
  // name and the required members.
  bool priv = obj.Get(Value::String("d")) != nullptr;
  Key key;
  key.kty = kty;
  // The loop further down reports the first name that is missing, so the order of these lists
  // shows in the error. A private RSA object without "e" and "n" is told about "e".
  std::vector<const char*> required;
  if (kty == "RSA") {
    key.typeName = priv ? "*jwk.rsaPrivateKey" : "*jwk.rsaPublicKey";
    required = {"e", "n"};
    if (priv) required = {"d", "e", "n"};
  } else if (kty == "EC") {
    key.typeName = priv ? "*jwk.ecdsaPrivateKey" : "*jwk.ecdsaPublicKey";
    required = {"crv", "x", "y"};
    if (priv) required = {"crv", "d", "x", "y"};
  } else if (kty == "OKP") {
    key.typeName = priv ? "*jwk.okpPrivateKey" : "*jwk.okpPublicKey";
    required = {"crv", "x"};
    if (priv) required = {"crv", "d", "x"};
  } else if (kty == "oct") {
    key.typeName = "*jwk.symmetricKey";
    required = {"k"};
  } else {
    return Err("invalid key type from JSON (" + kty + ")");
  }
  std::string into = "failed to unmarshal JSON into key (" + key.typeName + "): failed to unmarshal JSON into key (" +
                     key.typeName + "): ";
  // Field types first, in the object's order.
  std::map<std::string, std::string> bytes;
  // Runs before the search for missing members, so {"kty":"RSA","n":5} fails on the type of n and
  // not on the absent e.
  for (const auto* kv : obj.SortedItems()) {
    if (!kv->first.value.Is(Kind::String)) continue;
    const std::string& name = kv->first.value.Str();
    const Value& v = kv->second.value;
    // The set is the same for every key type, so an EC key with a malformed "qi" is refused
    // although EC has no such member.
    static const std::set<std::string> b64Fields = {"n", "e", "d", "p", "q", "dp", "dq", "qi", "x", "y", "k"};
    if (name == "alg" || name == "kid" || name == "use" || name == "crv") {
      if (!v.Is(Kind::String))
        return Err(into + "failed to decode value for key " + name +
                   ": error reading next value: json: cannot unmarshal " + GoKind(v) + " into Go value of type string");
      if (name == "alg") key.alg = v.Str();
      if (name == "kid") key.kid = v.Str();
      // Tested here for EC only. The curve of an OKP key is looked at after the required members,
      // where X25519 has a message of its own.
      if (name == "crv" && kty == "EC" && v.Str() != "P-256" && v.Str() != "P-384" && v.Str() != "P-521")
        return Err(into + "failed to decode value for key crv: unknown EllipticCurveAlgorithm: " + tarqo::Quote(v.Str()));
      continue;
    }
    if (!b64Fields.count(name)) continue;
    if (!v.Is(Kind::String))
      return Err(into + "failed to decode value for key " + name + ": error reading next value: json: cannot unmarshal " +
                 GoKind(v) + " into Go value of type string");
    auto d = DecodeB64Any(v.Str());
    if (!d) return Err(into + "failed to decode value for key " + name + ": expected base64 encoded []byte (string)");
    // Only x, y and k are read back from this map. The others are decoded just to check their
    // form, as KeyFromJWK is given the object itself.
    bytes[name] = *d;
  }
  for (const char* f : required) {
    const Term* t = obj.Get(Value::String(f));
    if (!t) return Err(into + "required field " + f + " is missing");
  }
  std::string validation = "jwk.Parse: key validation failed: key validation failed: ";
  if (kty == "oct") {
    // A missing k was caught by the loop above, so this is a k that decoded to no bytes.
    if (bytes["k"].empty()) return Err(validation + "jwk.SymmetricKey: missing \"k\" field");
    key.secret = bytes["k"];
    return key;
  }
  if (kty == "EC") {
    // Get cannot return null here, because crv is required for EC, and the member loop has already
    // refused a crv that is not a string.
    std::string crv = obj.Get(Value::String("crv"))->value.Str();
    // Coordinates must have the curve's full width, leading zeros included. The last arm can only
    // be P-521, since other names were refused above; 521 bits need 66 bytes, as 65 hold only 520.
    size_t size = crv == "P-256" ? 32 : crv == "P-384" ? 48 : 66;
    for (const char* f : {"x", "y"}) {
      if (bytes[f].size() != size)
        return Err(validation + "jwk.ECDSAPublicKey: invalid \"" + f + "\" length (" + std::to_string(bytes[f].size()) +
                   ") for curve \"" + crv + "\"");
    }
  }
  if (kty == "OKP") {
    std::string crv = obj.Get(Value::String("crv"))->value.Str();
    if (crv != "Ed25519") {
      // X25519 is refused whatever the length of x: it is a key agreement curve, and no algorithm
      // here signs with it.
      if (crv == "X25519") return Err(validation + "jwk.OKPPublicKey: x25519: wrong public key size");
      return Err(into + "failed to decode value for key crv: unknown EllipticCurveAlgorithm: " + tarqo::Quote(crv));
    }
    if (bytes["x"].size() != 32) return Err(validation + "jwk.OKPPublicKey: ed25519: wrong public key size");
  }
  if (kty == "RSA" && priv) {
    for (const char* f : {"p", "q"})
      if (!obj.Get(Value::String(f)))
        return Err(std::string("jwk.Export: failed to export jwk.Key to raw format: missing \"") + f + "\" value");
  }
  // An oct key has returned by now with pkey unset, which is why Sign and KeyFits test the pointer
  // before they ask OpenSSL about the key.
  auto pk = cryptoutil::KeyFromJWK(obj);
  if (!pk.ok()) return Err(validation + pk.error().Message());
  key.pkey = std::move(*pk);
  return key;
}

}  // namespace

// The match is exact and case-sensitive: "rs256" and "none" both give nullopt.
std::optional<Alg> AlgByName(std::string_view n) {
  static const std::pair<std::string_view, Alg> names[] = {
      {"HS256", Alg::HS256}, {"HS384", Alg::HS384}, {"HS512", Alg::HS512}, {"RS256", Alg::RS256},
      {"RS384", Alg::RS384}, {"RS512", Alg::RS512}, {"PS256", Alg::PS256}, {"PS384", Alg::PS384},
      {"PS512", Alg::PS512}, {"ES256", Alg::ES256}, {"ES384", Alg::ES384}, {"ES512", Alg::ES512},
      {"EdDSA", Alg::EdDSA},
  };
  for (const auto& [name, a] : names)
    if (name == n) return a;
  return std::nullopt;
}

std::string_view AlgName(Alg a) {
  // Indexed by the enum's value, so the order must follow the declaration of Alg. A new algorithm
  // has to go into the same place in both.
  static const char* names[] = {"HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "PS256",
                                "PS384", "PS512", "ES256", "ES384", "ES512", "EdDSA"};
  return names[static_cast<int>(a)];
}

tarqo::Result<std::vector<Key>> ParseJWKs(std::string_view json) {
  // This check supplies the wording for malformed text. The message of ParseJSONValue is used only
  // for input that gets past it.
  std::string jerr = gojson::DecodeError(json);
  if (!jerr.empty()) return Err("failed to parse sole key: jwk.ParseKey: jwk.Parse: failed to probe data: probe: failed to unmarshal data: " + jerr);
  auto v = ParseJSONValue(json);
  if (!v.ok()) return Err("failed to parse sole key: jwk.ParseKey: jwk.Parse: failed to probe data: probe: failed to unmarshal data: " + v.error().Message());
  if (!v->Is(Kind::Object)) {
    std::string kind = v->Is(Kind::Array) ? "array" : v->Is(Kind::String) ? "string" : v->Is(Kind::Number) ? "number"
                       : v->Is(Kind::Boolean) ? "bool" : "null";
    // Null is treated as an object without a kty and not as a type mismatch, hence the empty
    // parentheses.
    if (v->Is(Kind::Null)) return Err("failed to parse sole key: jwk.ParseKey: invalid key type from JSON ()");
    return Err("failed to parse sole key: jwk.ParseKey: jwk.Parse: failed to probe data: probe: failed to unmarshal data: "
               "json: cannot unmarshal " + kind +
               " into Go value of type struct { Kty string \"json:\\\"kty\\\"\"; D json.RawMessage "
               "\"json:\\\"d,omitempty\\\"\" }");
  }
  std::vector<Key> keys;
  // The mere presence of "keys" makes the object a set; a kty beside it is not looked at.
  if (const Term* set = v->Get(Value::String("keys"))) {
    if (!set->value.Is(Kind::Array))
      return Err("failed to unmarshal JWK set: failed to decode \"keys\": expected '[' but got " + set->value.String());
    // Counts from zero and serves the error texts only, so a bad second key is "key #1". One bad
    // key fails the whole set, while an empty array gives an empty vector and no error.
    size_t i = 0;
    for (const Term& k : set->value.Elems()) {
      if (!k.value.Is(Kind::Object))
        return Err("failed to unmarshal JWK set: failed to decode key #" + std::to_string(i) +
                   " in \"keys\": jwk.ParseKey: invalid key type from JSON ()");
      auto key = ParseOne(k.value);
      if (!key.ok())
        return Err("failed to unmarshal JWK set: failed to decode key #" + std::to_string(i) +
                   " in \"keys\": jwk.ParseKey: " + key.error().Message());
      keys.push_back(std::move(*key));
      i++;
    }
    return keys;
  }
  auto key = ParseOne(*v);
  if (!key.ok()) return Err("failed to parse sole key: jwk.ParseKey: " + key.error().Message());
  keys.push_back(std::move(*key));
  return keys;
}

tarqo::Result<std::vector<Key>> ParseJWKsForSigning(std::string_view json) {
  auto k = ParseJWKs(json);
  if (!k.ok()) {
    const std::string& m = k.error().Message();
    if (m.starts_with("jwk.Export")) return k.error();
    return Err("jwk.Parse: " + m);
  }
  return k;
}

tarqo::Result<std::vector<Key>> ParseJWKsForVerifying(std::string_view json) {
  auto k = ParseJWKs(json);
  if (!k.ok()) {
    const std::string& m = k.error().Message();
    if (m.starts_with("jwk.Export")) return k.error();
    return Err("jwk.ParseString: failed to parse string: jwk.Parse: " + m);
  }
  return k;
}

Key FromPublicKey(PKey k) {
  Key key;
  // The kind has to be read before k is moved into the result. An unlisted kind leaves kty empty,
  // and KeyFits then refuses the key for every algorithm.
  switch (cryptoutil::KindOf(k.get())) {
    case KeyKind::RSA: key.kty = "RSA"; break;
    case KeyKind::EC: key.kty = "EC"; break;
    case KeyKind::Ed25519: key.kty = "OKP"; break;
    default: break;
  }
  key.pkey = std::move(k);
  return key;
}

// Key kind and private half are checked before any signing call, so a mismatch is reported by
// wrongKey and later failures by one plain text. HS, RS, PS and Ed signatures are returned as
// produced; ES needs one more conversion.
tarqo::Result<std::string> Sign(Alg alg, const Key& key, std::string_view input) {
  Family fam = FamilyOf(alg);
  auto wrongKey = [&](const char* required, const char* produce, bool keyconv) {
    return Err("jwsbb.Sign: invalid key type " + key.typeName + ". " + required + " is required: " +
               (keyconv ? "keyconv: " : "") + "failed to produce " + produce + " from " + key.typeName +
               ": jwk.Export: no suitable exporter found for key type '" + key.typeName + "'");
  };
  if (fam == Family::HS) {
    if (key.kty != "oct") return wrongKey("[]byte", "[]byte", true);
    return cryptoutil::Hmac(HashOf(alg), key.secret, input);
  }
  // A symmetric key has no pkey. Both lines allow for that, and kind Unknown then fails whichever
  // family check applies.
  bool priv = key.pkey && cryptoutil::HasPrivate(key.pkey.get());
  KeyKind kind = key.pkey ? cryptoutil::KindOf(key.pkey.get()) : KeyKind::Unknown;
  if ((fam == Family::RS || fam == Family::PS) && (kind != KeyKind::RSA || !priv))
    return wrongKey("*rsa.PrivateKey", "rsa.PrivateKey", false);
  if (fam == Family::ES && (kind != KeyKind::EC || !priv))
    return wrongKey("*ecdsa.PrivateKey", "ecdsa.PrivateKey", true);
  if (fam == Family::Ed && (kind != KeyKind::Ed25519 || !priv))
    return wrongKey("ed25519.PrivateKey", "ed25519.PrivateKey", false);

  std::unique_ptr<EVP_MD_CTX, MDCtxFree> ctx(EVP_MD_CTX_new());
  // Borrowed from ctx, which owns it: it must not be freed here and is valid only while ctx lives.
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestSignInit(ctx.get(), &pctx, DigestOf(alg), nullptr, key.pkey.get()) != 1)
    return Err("failed to sign payload");
  if (fam == Family::PS) {
    // Must come after the init and before signing, since RSA keys default to PKCS #1 v1.5, which
    // is what RS uses. The salt is as long as the digest: 32 bytes for PS256, 64 for PS512.
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
  }
  size_t n = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  // With a null buffer this only asks for the largest possible length. The one-shot call is used
  // because Ed25519 cannot sign a message in pieces.
  if (EVP_DigestSign(ctx.get(), nullptr, &n, in, input.size()) != 1) return Err("failed to sign payload");
  std::string sig(n, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, in, input.size()) != 1)
    return Err("failed to sign payload");
  // The second call puts the true length into n. A DER signature is often shorter than the
  // maximum, and the spare zero bytes must go.
  sig.resize(n);
  if (fam != Family::ES) return sig;
  // DER to r||s, each padded to the curve's size.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
  std::unique_ptr<ECDSA_SIG, SigFree> es(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())));
  if (!es) return Err("failed to sign payload");
  int size = cryptoutil::CurveBytes(key.pkey.get());
  // DER drops leading zeros of r and s, while JWS wants a fixed width. P-256 gives 2 * 32 = 64
  // bytes, P-521 gives 2 * 66 = 132.
  std::string out(static_cast<size_t>(size) * 2, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  BN_bn2binpad(ECDSA_SIG_get0_r(es.get()), o, size);
  BN_bn2binpad(ECDSA_SIG_get0_s(es.get()), o + size, size);
  return out;
}

// HS goes by kty, as a secret has no pkey. The other families go by what the OpenSSL key is,
// whatever kty says.
bool KeyFits(Alg alg, const Key& key) {
  Family fam = FamilyOf(alg);
  if (fam == Family::HS) return key.kty == "oct";
  if (!key.pkey) return false;
  KeyKind kind = cryptoutil::KindOf(key.pkey.get());
  switch (fam) {
    case Family::RS: case Family::PS: return kind == KeyKind::RSA;
    case Family::ES: return kind == KeyKind::EC;
    default: return kind == KeyKind::Ed25519;
  }
}

// A wrong kind of key, a malformed signature and a plain mismatch all give false. KeyFits comes
// first because the code below uses pkey without testing it.
bool Verify(Alg alg, const Key& key, std::string_view input, std::string_view sig) {
  if (!KeyFits(alg, key)) return false;
  Family fam = FamilyOf(alg);
  // An ordinary comparison may stop at the first differing byte and so show by its timing how much
  // of a guess was right.
  if (fam == Family::HS) return cryptoutil::ConstantTimeEqual(cryptoutil::Hmac(HashOf(alg), key.secret, input), sig);
  // Declared out here because sig, a view, is pointed at it below and must stay valid until the
  // final call.
  std::string der;
  if (fam == Family::ES) {
    size_t size = static_cast<size_t>(cryptoutil::CurveBytes(key.pkey.get()));
    // Checked before the two halves are read. For P-256 exactly 64 bytes will do, so a DER
    // signature of about 70 is refused.
    if (size == 0 || sig.size() != 2 * size) return false;
    std::unique_ptr<ECDSA_SIG, SigFree> es(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), static_cast<int>(size), nullptr);
    BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + size, static_cast<int>(size), nullptr);
    // set0 takes over r and s, which is why neither is freed here.
    ECDSA_SIG_set0(es.get(), r, s);
    unsigned char* buf = nullptr;
    // Given a null buf, OpenSSL allocates the buffer itself, so it is released with OPENSSL_free
    // after the copy.
    int len = i2d_ECDSA_SIG(es.get(), &buf);
    if (len <= 0) return false;
    der.assign(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
    OPENSSL_free(buf);
    sig = der;
  }
  std::unique_ptr<EVP_MD_CTX, MDCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestVerifyInit(ctx.get(), &pctx, DigestOf(alg), nullptr, key.pkey.get()) != 1) return false;
  if (fam == Family::PS) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    // The salt length is taken from the signature, so other lengths than the one Sign uses verify
    // too.
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO);
  } else if (fam == Family::RS) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING);
  }
  // Only 1 means valid. Errors can be negative, so a plain truth test would accept them.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
}

// Shape and encodings are checked first, then the headers are merged, then the algorithm is
// settled. The signature itself is not verified here. An empty `accepted` refuses every input.
tarqo::Result<FlattenedJWS> ParseFlattened(std::string_view json, const std::vector<std::string>& accepted) {
  auto v = ParseJSONValue(json);
  if (!v.ok()) return Err("jws: " + v.error().Message());
  if (!v->Is(Kind::Object)) return Err("jws: not a JSON object");
  if (v->Get(Value::String("signatures"))) return Err("jws: not in the flattened serialization");
  // An optional text member.
  auto text = [&](const char* name, bool required, std::string* out) -> Error {
    const Term* t = v->Get(Value::String(name));
    if (!t) return required ? Err(tarqo::Sprintf("jws: missing member %q", name)) : Error();
    if (!t->value.Is(Kind::String)) return Err(tarqo::Sprintf("jws: member %q is not a text", name));
    *out = t->value.Str();
    return {};
  };
  FlattenedJWS jws;
  std::string sig;
  // Kept on its own because protectedHeader is empty both when the member is absent and when it is
  // given as an empty text; only a present one is decoded below.
  bool hasProtected = v->Get(Value::String("protected")) != nullptr;
  TARQO_RETURN_IF_ERROR(text("payload", true, &jws.payload));
  TARQO_RETURN_IF_ERROR(text("protected", false, &jws.protectedHeader));
  TARQO_RETURN_IF_ERROR(text("signature", true, &sig));
  // Decoded only to prove that it can be. The text is what is kept, since the signature covers the
  // base64url form and not the bytes behind it.
  if (auto p = cryptoutil::Base64Decode(jws.payload, B64::RawURL); !p.ok()) return Err("jws: payload: " + p.error().Message());
  auto raw = cryptoutil::Base64Decode(sig, B64::RawURL);
  if (!raw.ok()) return Err("jws: signature: " + raw.error().Message());
  jws.signature = std::move(*raw);

  // The protected and the unprotected header are one header with no name in both.
  std::map<std::string, Value> header;
  if (hasProtected) {
    auto bytes = cryptoutil::Base64Decode(jws.protectedHeader, B64::RawURL);
    if (!bytes.ok()) return Err("jws: protected header: " + bytes.error().Message());
    auto h = ParseJSONValue(*bytes);
    if (!h.ok()) return Err("jws: protected header: " + h.error().Message());
    if (!h->Is(Kind::Object)) return Err("jws: protected header is not a JSON object");
    for (const auto& [k, val] : h->Items())
      if (k.value.Is(Kind::String)) header.emplace(k.value.Str(), val.value);
  }
  if (const Term* u = v->Get(Value::String("header"))) {
    if (!u->value.Is(Kind::Object)) return Err("jws: header is not a JSON object");
    for (const auto& [k, val] : u->value.Items()) {
      if (!k.value.Is(Kind::String)) continue;
      // emplace does not overwrite, so `second` is false when the protected header has the name
      // already. An "alg" in both is refused even if the values agree.
      if (!header.emplace(k.value.Str(), val.value).second)
        return Err(tarqo::Sprintf("jws: header member %q is both protected and unprotected", k.value.Str()));
    }
  }
  if (header.count("crit")) return Err("jws: unsupported critical header");
  auto alg = header.find("alg");
  if (alg == header.end() || !alg->second.Is(Kind::String)) return Err("jws: missing algorithm");
  const std::string& name = alg->second.Str();
  bool ok = false;
  std::string expected;
  for (const std::string& a : accepted) {
    ok = ok || a == name;
    expected += (expected.empty() ? "" : ", ") + a;
  }
  if (!ok) return Err(tarqo::Sprintf("jws: unexpected signature algorithm %q; expected %s", name, expected));
  // A caller may accept a name that is not implemented here, so being in `accepted` is not enough.
  auto known = AlgByName(name);
  if (!known) return Err(tarqo::Sprintf("jws: unsupported signature algorithm %q", name));
  jws.alg = *known;
  return jws;
}

bool VerifyFlattened(const FlattenedJWS& jws, const Key& key) {
  // Uses the texts as they were received, because encoding them anew could give other bytes.
  // Without a protected header the input begins with the dot.
  return Verify(jws.alg, key, jws.protectedHeader + "." + jws.payload, jws.signature);
}

}  // namespace rego::jose
