// io.jwt.*: decoding, signature checks for every JWS algorithm, verification
// with claim constraints, and signing, with the reference's rules and texts.
// A token is only accepted with a key of the kind its algorithm needs:
// "none", unknown algorithms and mismatched keys never verify.
#include <cmath>
#include <cstdlib>
#include <set>

#include "rego/builtins/builtin_helpers.h"
#include "rego/builtins/builtins.h"
#include "rego/builtins/crypto_keys.h"
#include "rego/builtins/crypto_util.h"
#include "rego/builtins/crypto_x509.h"
#include "rego/builtins/go_json.h"
#include "rego/builtins/jose.h"
#include "rego/value/value_json.h"

namespace rego {
namespace {

using namespace cryptoutil;
using Args = std::span<const Value>;
using Out = std::optional<Value>*;
using tarqo::Error;

// Helpers in this namespace report failure with a plain Error::New, and the builtins pass that
// message through here so that it leaves as a builtin error. A default-constructed Error, as in
// "return {}", means success.
Error Err(std::string s) { return BuiltinError(std::move(s)); }

// The reference's base64url.decode: padding optional.
tarqo::Result<std::string> B64URL(std::string s) {
  // Padding is restored from the length: two leftover characters carry one byte and need "==",
  // three carry two bytes and need "=". A remainder of 1 cannot encode a whole byte, so it is
  // refused. Input already ending in "=" goes to the decoder as it is.
  if (!s.ends_with("=")) {
    switch (s.size() % 4) {
      case 0: break;
      case 2: s += "=="; break;
      case 3: s += "="; break;
      default: return Error::New("illegal base64url string: " + s);
    }
  }
  return Base64Decode(s, B64::URL);
}

// The parts stay encoded because a signature covers the text header + "." + payload as received;
// decoding and re-encoding could change those bytes.
struct Token {
  std::string header, payload, signature;  // the encoded parts
};

// Cuts at every dot and keeps empty parts, so "a.b." gives "a", "b" and "" and passes with an
// empty signature, while "a.b" fails with "found 2". Text without a dot is caught first, since it
// has its own message.
tarqo::Result<Token> Split(const std::string& s) {
  if (s.find('.') == std::string::npos) return Error::New("encoded JWT had no period separators");
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return Error::New("encoded JWT must have 3 sections, found " + std::to_string(parts.size()));
  return Token{parts[0], parts[1], parts[2]};
}

// A JSON document that must be an object; errors as the reference words them.
tarqo::Result<Value> JSONObject(const std::string& text) {
  // Two parsers run in turn: gojson::DecodeError supplies the error wording, and ParseJSONValue
  // builds the value. The second check covers text that the first accepts and the second does not.
  std::string e = gojson::DecodeError(text);
  if (!e.empty()) return Error::New("invalid JSON: " + e);
  auto v = ParseJSONValue(text);
  if (!v.ok()) return Error::New("invalid JSON: " + v.error().Message());
  if (!v->Is(Kind::Object)) return Error::New("decoded JSON type was not an Object");
  return *v;
}

// Adds a prefix that tells a base64 failure from a JSON failure. Decode and DecodeVerify call it
// again for each nested token.
tarqo::Result<Value> DecodeHeader(const Token& t) {
  auto h = B64URL(t.header);
  if (!h.ok()) return Error::New("JWT header had invalid encoding: " + h.error().Message());
  auto v = JSONObject(*h);
  if (!v.ok()) return Error::New("bad JWT header: " + v.error().Message());
  return v;
}

// Only the encoding error gets a payload prefix; JSON errors are returned exactly as JSONObject
// words them.
tarqo::Result<Value> DecodePayload(const std::string& encoded) {
  auto p = B64URL(encoded);
  if (!p.ok()) return Error::New("JWT payload had invalid encoding: " + p.error().Message());
  return JSONObject(*p);
}

// A missing member and one that is not a string both give nullopt, so callers that must tell them
// apart have to look at the member themselves. Comparing the result with a string is false for
// nullopt.
std::optional<std::string> StrMember(const Value& obj, const char* name) {
  const Term* t = obj.Get(Value::String(name));
  if (!t || !t->value.Is(Kind::String)) return std::nullopt;
  return t->value.Str();
}

// --- io.jwt.decode --------------------------------------------------------------

Error Decode(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  auto tok = Split(a[0].Str());
  if (!tok.ok()) return Err(tok.error().Message());
  // Each turn peels one layer of a nested token. An inner token is decoded from its outer payload
  // and is therefore shorter, so the loop ends.
  for (;;) {
    auto header = DecodeHeader(*tok);
    if (!header.ok()) return Err(header.error().Message());
    // Checked before the payload is touched, so a token with an "enc" member gets this message
    // rather than a decoding error.
    if (header->Get(Value::String("enc"))) return Err("JWT is a JWE object, which is not supported");
    // The match is exact here, so "jwt" in lower case is treated as an ordinary token;
    // DecodeVerify ignores case instead.
    if (StrMember(*header, "cty") == "JWT") {
      auto p = B64URL(tok->payload);
      if (!p.ok()) return Err("JWT payload had invalid encoding: " + p.error().Message());
      std::string inner = *p;
      // The nested token may be written as a JSON string, quotes included. It is then parsed to
      // strip the quotes and resolve escapes before being split.
      if (inner.starts_with("\"")) {
        auto v = ParseJSONValue(inner);
        if (!v.ok() || !v->Is(Kind::String)) return Err("invalid JSON: " + gojson::DecodeError(inner));
        inner = v->Str();
      }
      auto next = Split(inner);
      if (!next.ok()) return Err(next.error().Message());
      *tok = *next;
      continue;
    }
    auto payload = DecodePayload(tok->payload);
    if (!payload.ok()) return Err(payload.error().Message());
    // The signature is only decoded and returned as hex; nothing is verified in this builtin.
    auto sig = B64URL(tok->signature);
    if (!sig.ok()) return Err("JWT signature had invalid encoding: " + sig.error().Message());
    *out = Value::Array({Term(*header), Term(*payload), Term(Value::String(HexEncode(*sig)))});
    return {};
  }
}

// --- keys of verification ---------------------------------------------------------

// Keys from a PEM certificate, a PEM public key, or a JWK (set).
tarqo::Result<std::vector<jose::Key>> KeysFromCertOrJWK(const std::string& text) {
  std::string_view rest;
  // PEM is tried first, and text without a PEM block falls through to the JWK parser. Once a block
  // is found there is no fallback, so an unsupported block type is an error.
  if (auto b = PemDecode(text, &rest)) {
    // Exactly one block is accepted, so a PEM chain of two certificates fails here.
    if (!rest.empty()) return Error::New("extra data after a PEM certificate block");
    if (b->type == "CERTIFICATE") {
      auto certs = ParseCertificates(b->bytes, false);
      if (!certs.ok()) return Error::New("failed to parse a PEM certificate: " + certs.error().Message());
      // One block can still hold several certificates in its bytes, hence this second count.
      if (certs->size() != 1) return Error::New("failed to parse a PEM certificate: x509: trailing data");
      // The parsed certificate is a Rego value that carries its public key info as base64 text,
      // which is turned back into DER for the key parser.
      const Term* spki = (*certs)[0].value.Get(Value::String("RawSubjectPublicKeyInfo"));
      auto der = Base64Decode(spki->value.Str(), B64::Std);
      auto key = ParsePKIXPublicKey(der.value_or(""));
      std::vector<jose::Key> keys;
      // A certificate whose key cannot be parsed gives an empty list, not an error, so
      // verification later returns false. A bare "PUBLIC KEY" block with the same problem is
      // reported as an error.
      if (key.ok()) keys.push_back(jose::FromPublicKey(std::move(*key)));
      return keys;
    }
    if (b->type == "PUBLIC KEY") {
      auto key = ParsePKIXPublicKey(b->bytes);
      if (!key.ok()) return Error::New("failed to parse a PEM public key: " + key.error().Message());
      std::vector<jose::Key> keys;
      keys.push_back(jose::FromPublicKey(std::move(*key)));
      return keys;
    }
    return Error::New("failed to extract a Key from the PEM certificate");
  }
  auto keys = jose::ParseJWKsForVerifying(text);
  if (!keys.ok()) {
    // Messages starting with "jwk.Export" are passed on unchanged; other JWK errors get the prefix
    // below.
    if (keys.error().Message().starts_with("jwk.Export")) return keys.error();
    return Error::New("failed to parse a JWK key (set): " + keys.error().Message());
  }
  return keys;
}

// True as soon as one key verifies. A key that names its own algorithm is tried only for that one,
// a key without a name is tried for whichever is asked, and an empty list gives false. The token's
// "kid" plays no part in the choice.
bool VerifyWithKeys(jose::Alg alg, const std::vector<jose::Key>& keys, std::string_view input, std::string_view sig) {
  for (const auto& k : keys) {
    if (!k.alg.empty() && k.alg != jose::AlgName(alg)) continue;
    if (jose::Verify(alg, k, input, sig)) return true;
  }
  return false;
}

// --- io.jwt.verify_* --------------------------------------------------------------

template <jose::Alg A>
Error VerifyHMAC(BuiltinContext&, Args a, Out out) {
  // The algorithm is fixed by the template argument, so the token's own "alg" header is not
  // consulted. Malformed tokens are errors, while a signature that does not match is a plain
  // false.
  REGO_BI_TRY(WantString(a, 1));
  REGO_BI_TRY(WantString(a, 2));
  auto tok = Split(a[0].Str());
  if (!tok.ok()) return Err(tok.error().Message());
  auto sig = B64URL(tok->signature);
  if (!sig.ok()) return Err(sig.error().Message());
  jose::Key key;
  // "oct" is the JWK key type for symmetric keys; the secret's bytes are used directly, without
  // base64 decoding.
  key.kty = "oct";
  key.secret = a[1].Str();
  *out = Value::Bool(jose::Verify(A, key, tok->header + "." + tok->payload, *sig));
  return {};
}

// As with VerifyHMAC, the algorithm comes from the template argument. The order of steps decides
// which error is seen when several things are wrong: token shape, then key, header encoding and
// signature encoding.
template <jose::Alg A>
Error VerifyAsym(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  REGO_BI_TRY(WantString(a, 2));
  auto tok = Split(a[0].Str());
  if (!tok.ok()) return Err(tok.error().Message());
  auto keys = KeysFromCertOrJWK(a[1].Str());
  if (!keys.ok()) return Err(keys.error().Message());
  // The header is decoded only so that bad encoding is reported; its content does not affect the
  // result.
  auto h = B64URL(tok->header);
  if (!h.ok()) return Err("JWT header had invalid encoding: " + h.error().Message());
  auto sig = B64URL(tok->signature);
  if (!sig.ok()) return Err(sig.error().Message());
  *out = Value::Bool(VerifyWithKeys(A, *keys, tok->header + "." + tok->payload, *sig));
  return {};
}

// --- io.jwt.decode_verify ---------------------------------------------------------

struct Constraints {
  // An engaged but empty list still counts as a key constraint, which happens for a certificate
  // with an unparsable key. Such a constraint verifies nothing, but does not lead to "no key
  // constraint".
  std::optional<std::vector<jose::Key>> keys;
  // Empty means unset for these strings. For aud that has an effect of its own: a token carrying
  // an "aud" claim is then turned down.
  std::string secret, alg, iss, aud;
  bool hasSecret = false;
  // Nanoseconds, the same unit as bctx.timeNs, which takes its place when this is unset.
  std::optional<double> time;
};

tarqo::Result<Constraints> ParseConstraints(const Value& obj) {
  Constraints c;
  // Sorted order makes the reported error predictable when several constraints are bad: with a
  // wrong "alg" and a wrong "iss", "alg" is reported.
  for (const auto* kv : obj.SortedItems()) {
    std::string name = kv->first.value.Is(Kind::String) ? kv->first.value.Str() : kv->first.value.String();
    const Value& v = kv->second.value;
    auto str = [&](std::string* dst, const char* label) -> Error {
      if (!v.Is(Kind::String)) return Error::New(std::string(label) + " constraint: must be a string");
      *dst = v.Str();
      return {};
    };
    if (name == "cert") {
      if (!v.Is(Kind::String)) return Error::New("cert constraint: must be a string");
      auto keys = KeysFromCertOrJWK(v.Str());
      if (!keys.ok()) return keys.error();
      c.keys = std::move(*keys);
    } else if (name == "secret") {
      if (Error e = str(&c.secret, "secret")) return e;
      // An empty secret is no key: it must not verify HS tokens signed with "".
      c.hasSecret = !c.secret.empty();
    } else if (name == "alg") {
      if (Error e = str(&c.alg, "alg")) return e;
    } else if (name == "iss") {
      if (Error e = str(&c.iss, "iss")) return e;
    } else if (name == "aud") {
      if (Error e = str(&c.aud, "aud")) return e;
    } else if (name == "time") {
      if (!v.Is(Kind::Number)) return Error::New("token time constraint: must be a number");
      double t = std::strtod(v.NumberText().c_str(), nullptr);
      if (t < 0) return Error::New("token time constraint: must not be negative");
      c.time = t;
    } else {
      return Error::New("unknown token validation constraint: " + name);
    }
  }
  // Exactly one source of keys must remain. An empty secret counts as absent, so on its own it
  // ends here, and next to a "cert" it is ignored.
  if (!c.keys && !c.hasSecret) return Error::New("no key constraint");
  if (c.keys && c.hasSecret) return Error::New("duplicate key constraints");
  return c;
}

// Checks the header members the reference checks before verifying. A
// critical member that is present but not understood makes the token
// invalid (`rejected`).
Error ValidateHeader(const Value& h, bool* rejected) {
  *rejected = false;
  // Absent members are fine; only a wrong type is an error.
  for (const char* f : {"alg", "kid", "typ", "cty"}) {
    const Term* t = h.Get(Value::String(f));
    if (t && !t->value.Is(Kind::String)) return Error::New(std::string(f) + ": must be a string");
  }
  if (const Term* crit = h.Get(Value::String("crit"))) {
    if (!crit->value.Is(Kind::Array)) return Error::New("crit: must be a list");
    // Only string elements count, so [1, 2] is refused just like an empty list.
    size_t n = 0;
    for (const Term& e : crit->value.Elems())
      if (e.value.Is(Kind::String)) n++;
    if (n == 0) return Error::New("crit: must be a nonempty list");
    static const std::set<std::string> understood = {"alg", "kid", "typ", "cty", "crit", "enc"};
    // A name leads to rejection only if the header really has that member: crit ["x"] rejects a
    // header containing "x" but passes one without it.
    for (const Term& e : crit->value.Elems())
      if (e.value.Is(Kind::String) && h.Get(e.value) && !understood.count(e.value.Str())) *rejected = true;
  }
  if (h.Get(Value::String("enc"))) return Error::New("JWT is a JWE object, which is not supported");
  return {};
}

// Compares byte by byte. The casts matter because std::tolower is undefined for negative char
// values.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// There are two ways to fail: malformed input or constraints return an error, while a well-formed
// token that does not meet them yields [false, {}, {}], with no header or claims exposed. Claims
// are examined only after every layer's signature has verified.
Error DecodeVerify(BuiltinContext& bctx, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  REGO_BI_TRY(WantKind(a, 2, Kind::Object));
  Value unverified = Value::Array({Term(Value::Bool(false)), Term(Value::Object({})), Term(Value::Object({}))});
  auto cons = ParseConstraints(a[1]);
  if (!cons.ok()) return Err(cons.error().Message());
  // Held as a double of nanoseconds. Near 1.7e18, a present-day clock value, neighbouring doubles
  // are 256 ns apart, so comparisons are no finer than that.
  double now = cons->time ? *cons->time : static_cast<double>(bctx.timeNs);
  auto tok = Split(a[0].Str());
  if (!tok.ok()) return Err(tok.error().Message());
  Value header;
  for (;;) {
    auto h = DecodeHeader(*tok);
    if (!h.ok()) return Err(h.error().Message());
    bool rejected = false;
    // The error is tested before the rejected flag, so a header with both an unknown critical
    // member and "enc" gives the JWE error.
    if (Error e = ValidateHeader(*h, &rejected)) return Err(e.Message());
    if (rejected) {
      *out = unverified;
      return {};
    }
    header = *h;
    auto algName = StrMember(header, "alg");
    // The algorithm comes from the token's header, so a missing, non-string or unknown name must
    // stop here, before any key is used.
    std::optional<jose::Alg> alg = algName ? jose::AlgByName(*algName) : std::nullopt;
    if (!alg) {
      *out = unverified;
      return {};
    }
    // Applied to each layer of a nested token, so outer and inner tokens must both use the
    // constrained algorithm.
    if (!cons->alg.empty() && cons->alg != *algName) {
      *out = unverified;
      return {};
    }
    auto sig = B64URL(tok->signature);
    if (!sig.ok()) return Err(sig.error().Message());
    std::string input = tok->header + "." + tok->payload;
    bool ok;
    // ParseConstraints guarantees that one of the two sources is set, so without a key list the
    // secret is known to be non-empty.
    if (cons->keys) {
      ok = VerifyWithKeys(*alg, *cons->keys, input, *sig);
    } else {
      jose::Key key;
      key.kty = "oct";
      key.secret = cons->secret;
      ok = jose::Verify(*alg, key, input, *sig);
    }
    if (!ok) {
      *out = unverified;
      return {};
    }
    // The outer signature has already verified at this point. The inner token then goes through
    // the same checks with the same keys, and the header finally returned is that of the innermost
    // token. Unlike Decode, the payload is split directly, without unquoting a JSON string.
    auto cty = StrMember(header, "cty");
    if (cty && EqualFold(*cty, "JWT")) {
      auto p = B64URL(tok->payload);
      if (!p.ok()) return Err("JWT payload had invalid encoding: " + p.error().Message());
      auto next = Split(*p);
      if (!next.ok()) return Err(next.error().Message());
      *tok = *next;
      continue;
    }
    break;
  }
  auto payload = DecodePayload(tok->payload);
  if (!payload.ok()) return Err(payload.error().Message());
  const Value& p = *payload;
  // A missing or non-string "iss" compares as nullopt and therefore fails the constraint.
  if (!cons->iss.empty() && StrMember(p, "iss") != cons->iss) {
    *out = unverified;
    return {};
  }
  const Term* aud = p.Get(Value::String("aud"));
  // The check works in both directions: a token that names an audience is turned down unless the
  // caller states which audience it expects.
  if (cons->aud.empty()) {
    if (aud) {
      *out = unverified;
      return {};
    }
  } else {
    bool match = false;
    // "aud" may be one string or an array; in an array one equal string is enough, and elements of
    // other types are skipped.
    if (aud && aud->value.Is(Kind::String)) match = aud->value.Str() == cons->aud;
    if (aud && aud->value.Is(Kind::Array))
      for (const Term& e : aud->value.Elems())
        if (e.value.Is(Kind::String) && e.value.Str() == cons->aud) match = true;
    if (!match) {
      *out = unverified;
      return {};
    }
  }
  if (const Term* exp = p.Get(Value::String("exp"))) {
    if (!exp->value.Is(Kind::Number)) return Err("exp value must be a number");
    // Claims are in seconds and now is in nanoseconds, hence the factor. An exp of 100 becomes
    // 1e11, and the token is already expired when now equals 1e11. A token without "exp" does not
    // expire.
    double e = std::strtod(exp->value.NumberText().c_str(), nullptr) * 1e9;
    if (now >= e) {
      *out = unverified;
      return {};
    }
  }
  if (const Term* nbf = p.Get(Value::String("nbf"))) {
    if (!nbf->value.Is(Kind::Number)) return Err("nbf value must be a number");
    double n = std::strtod(nbf->value.NumberText().c_str(), nullptr) * 1e9;
    // The start bound is inclusive, the opposite of exp: with nbf 100 the token is accepted from
    // exactly 1e11 onward.
    if (now < n) {
      *out = unverified;
      return {};
    }
  }
  *out = Value::Array({Term(Value::Bool(true)), Term(header), Term(p)});
  return {};
}

// --- signing ---------------------------------------------------------------------

tarqo::Result<std::string> SignRaw(const std::string& header, const std::string& payload, const std::string& key) {
  auto keys = jose::ParseJWKsForSigning(key);
  if (!keys.ok()) return keys.error();
  std::string algName;
  std::string e = gojson::LookupHeaderString(header, "alg", &algName);
  if (!e.empty()) return Error::New("missing or invalid 'alg' header: " + e);
  auto alg = jose::AlgByName(algName);
  if (!alg) return Error::New("unknown JWS algorithm: " + algName);
  // The payload must be JSON unless the header has a string "typ" other than "JWT". A missing
  // "typ", or a header that ParseJSONValue does not accept, keeps the requirement.
  bool needJSON = true;
  if (auto h = ParseJSONValue(header); h.ok() && h->Is(Kind::Object)) {
    auto typ = StrMember(*h, "typ");
    if (typ && *typ != "JWT") needJSON = false;
  }
  if (needJSON && !gojson::Valid(payload)) return Error::New("type is JWT but payload is not JSON");
  if (keys->empty()) return Error::New("no keys in the JWK set");
  // The signature is made over this unpadded text, and the same string is put into the result, so
  // the signed and emitted bytes cannot differ.
  std::string input = Base64Encode(header, B64::RawURL) + "." + Base64Encode(payload, B64::RawURL);
  // Only the first key of a set signs; any further keys are ignored.
  auto sig = jose::Sign(*alg, (*keys)[0], input);
  if (!sig.ok()) return sig.error();
  return input + "." + Base64Encode(*sig, B64::RawURL);
}

// Takes JSON texts rather than objects, so the caller controls the exact bytes that are signed.
Error EncodeSignRaw(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  REGO_BI_TRY(WantString(a, 2));
  REGO_BI_TRY(WantString(a, 3));
  auto t = SignRaw(a[0].Str(), a[1].Str(), a[2].Str());
  if (!t.ok()) return Err(t.error().Message());
  *out = Value::String(*t);
  return {};
}

Error EncodeSign(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantKind(a, 1, Kind::Object));
  REGO_BI_TRY(WantKind(a, 2, Kind::Object));
  REGO_BI_TRY(WantKind(a, 3, Kind::Object));
  std::string headers, payload, key;
  // The objects are serialised first, so the signed bytes are those JSONOf produces. All three
  // texts must be ready before SignRaw parses the key and looks up "alg".
  REGO_BI_TRY(bi::JSONOf(a[0], &headers));
  REGO_BI_TRY(bi::JSONOf(a[1], &payload));
  REGO_BI_TRY(bi::JSONOf(a[2], &key));
  auto t = SignRaw(headers, payload, key);
  if (!t.ok()) return Err(t.error().Message());
  *out = Value::String(*t);
  return {};
}

}  // namespace

void RegisterJWTBuiltins(BuiltinRegistry& r) {
  using namespace types;
  // Builds one registry entry and puts it in the "tokens" category. The nondet flag defaults to
  // false and has to be passed for builtins whose result is not fixed by their operands.
  auto add = [&](std::string name, TypeRef decl, BuiltinFunc fn, bool nondet = false) {
    Builtin b;
    b.name = std::move(name);
    b.decl = std::move(decl);
    b.fn = std::move(fn);
    b.nondeterministic = nondet;
    b.categories = {"tokens"};
    r.Register(std::move(b));
  };
  auto anyObj = Obj(Any(), Any());
  auto strObj = Obj(S(), Any());
  add("io.jwt.decode", Fn({Named(S(), "jwt")}, Named(ArrOf({anyObj, anyObj, S()}), "output")), Decode);
  // Builds the declaration shared by the verify_* builtins; only the name of the second operand
  // differs, "secret" for HMAC and "certificate" for the rest.
  auto hs = [](const char* second) { return Fn({Named(S(), "jwt"), Named(S(), second)}, Named(B(), "result")); };
  add("io.jwt.verify_hs256", hs("secret"), VerifyHMAC<jose::Alg::HS256>);
  add("io.jwt.verify_hs384", hs("secret"), VerifyHMAC<jose::Alg::HS384>);
  add("io.jwt.verify_hs512", hs("secret"), VerifyHMAC<jose::Alg::HS512>);
  add("io.jwt.verify_rs256", hs("certificate"), VerifyAsym<jose::Alg::RS256>);
  add("io.jwt.verify_rs384", hs("certificate"), VerifyAsym<jose::Alg::RS384>);
  add("io.jwt.verify_rs512", hs("certificate"), VerifyAsym<jose::Alg::RS512>);
  add("io.jwt.verify_ps256", hs("certificate"), VerifyAsym<jose::Alg::PS256>);
  add("io.jwt.verify_ps384", hs("certificate"), VerifyAsym<jose::Alg::PS384>);
  add("io.jwt.verify_ps512", hs("certificate"), VerifyAsym<jose::Alg::PS512>);
  add("io.jwt.verify_es256", hs("certificate"), VerifyAsym<jose::Alg::ES256>);
  add("io.jwt.verify_es384", hs("certificate"), VerifyAsym<jose::Alg::ES384>);
  add("io.jwt.verify_es512", hs("certificate"), VerifyAsym<jose::Alg::ES512>);
  add("io.jwt.verify_eddsa", hs("certificate"), VerifyAsym<jose::Alg::EdDSA>);
  // Marked nondeterministic because, without a "time" constraint, the result depends on
  // bctx.timeNs.
  add("io.jwt.decode_verify",
      Fn({Named(S(), "jwt"), Named(strObj, "constraints")}, Named(ArrOf({B(), anyObj, anyObj}), "output")),
      DecodeVerify, true);
  add("io.jwt.encode_sign",
      Fn({Named(strObj, "headers"), Named(strObj, "payload"), Named(strObj, "key")}, Named(S(), "output")),
      EncodeSign, true);
  add("io.jwt.encode_sign_raw",
      Fn({Named(S(), "headers"), Named(S(), "payload"), Named(S(), "key")}, Named(S(), "output")), EncodeSignRaw,
      true);
}

}  // namespace rego
