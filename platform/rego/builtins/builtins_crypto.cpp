// crypto.*: digests, HMACs, X.509 certificates, requests and chains, and
// private keys, with the reference engine's input rules and results.
#include <algorithm>

#include "rego/builtins/builtin_helpers.h"
#include "rego/builtins/builtins.h"
#include "rego/builtins/crypto_keys.h"
#include "rego/builtins/crypto_util.h"
#include "rego/builtins/crypto_x509.h"

#include <openssl/evp.h>

namespace rego {
namespace {

using namespace cryptoutil;
using Args = std::span<const Value>;
using Out = std::optional<Value>*;
using tarqo::Error;

// The hash is a template argument, so each instantiation has the plain builtin signature and can
// be registered directly as a function.
template <Hash H>
Error DigestHex(BuiltinContext&, Args a, Out out) {
  // Positions given to WantString count from 1, while the argument span counts from 0, so position
  // 1 guards a[0]. The macro returns early on failure, which is why Str() is called only
  // afterwards.
  REGO_BI_TRY(WantString(a, 1));
  *out = Value::String(HexEncode(Digest(H, a[0].Str())));
  // An empty Error means success; the value itself travels through out.
  return {};
}

// Policies pass the message first and the key second, but Hmac is called with the key first, hence
// a[1] before a[0]. Swapping them would still compile and silently give another MAC.
template <Hash H>
Error HmacHex(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  REGO_BI_TRY(WantString(a, 2));
  *out = Value::String(HexEncode(Hmac(H, a[1].Str(), a[0].Str())));
  return {};
}

// Both strings are compared as given, with no hex decoding or case folding here, using the
// constant-time helper rather than ==.
Error HmacEqual(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  REGO_BI_TRY(WantString(a, 2));
  *out = Value::Bool(ConstantTimeEqual(a[0].Str(), a[1].Str()));
  return {};
}

// This prefix alone decides between PEM and base64, and it must stand at the very start: text with
// a leading space or newline before the marker is treated as base64.
constexpr std::string_view kBegin = "-----BEGIN";

// PEM text as is, anything else as base64 (of PEM or DER).
tarqo::Result<std::string> PemOrBase64(const std::string& s) {
  if (s.starts_with(kBegin)) return s;
  return Base64Decode(s, B64::Std);
}

// The certificates of PEM text or base64 PEM/DER, as the reference reads them.
tarqo::Result<std::vector<ParsedCert>> CertsFromString(const std::string& s, bool uriStrings) {
  TARQO_ASSIGN_OR_RETURN(std::string data, PemOrBase64(s));
  // The test is repeated after decoding because base64 input may itself wrap PEM text. Whatever
  // still lacks the marker goes to the parser as DER.
  if (!data.starts_with(kBegin)) return ParseCertificates(data, uriStrings);
  std::string der;
  std::string_view rest = data;
  for (;;) {
    // rest is both input and output: each call moves it past the block just read. It is a view
    // into data, so data must stay alive and unchanged during the loop.
    auto b = PemDecode(rest, &rest);
    if (!b) break;
    // One block of another type rejects the whole input, even when certificates came before it.
    if (b->type != "CERTIFICATE") return Error::New("PEM block type is '" + b->type + "', expected CERTIFICATE");
    der += b->bytes;
  }
  // The DER of all blocks is joined and parsed in one call, so PEM and raw DER input share the
  // same path and keep the input order.
  return ParseCertificates(der, uriStrings);
}

Value CertArray(const std::vector<ParsedCert>& certs) {
  std::vector<Term> t;
  for (const auto& c : certs) t.emplace_back(c.value);
  return Value::Array(std::move(t));
}

// Unreadable input is a builtin error here, whereas the two verifying builtins turn it into a
// [false, []] result.
Error ParseCertificatesB(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  auto certs = CertsFromString(a[0].Str(), true);
  if (!certs.ok()) return BuiltinError(certs.error().Message());
  *out = CertArray(*certs);
  return {};
}

// Builds the pair both verifying builtins return: [true, chain] on success, otherwise [false, []].
// The reason for a failed verification is dropped, so a policy sees only the boolean.
Value VerifyResult(const std::vector<ParsedCert>& certs, const VerifyOptions& opts) {
  Value invalid = Value::Array({Term(Value::Bool(false)), Term(Value::Array({}))});
  // At least two certificates are required, so a lone certificate is reported as not verified
  // without calling VerifyChain.
  if (certs.size() < 2) return invalid;
  std::vector<size_t> chain;
  if (VerifyChain(certs, 1, opts, &chain)) return invalid;
  std::vector<Term> vs;
  // chain holds indexes into certs, so the output follows the order of the verified chain, not
  // that of the input.
  for (size_t i : chain) vs.emplace_back(certs[i].value);
  return Value::Array({Term(Value::Bool(true)), Term(Value::Array(std::move(vs)))});
}

Error ParseAndVerify(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  auto certs = CertsFromString(a[0].Str(), true);
  // A parse failure is an ordinary false result, not an error, so the policy can test for it.
  if (!certs.ok()) {
    *out = Value::Array({Term(Value::Bool(false)), Term(Value::Array({}))});
    return {};
  }
  *out = VerifyResult(*certs, {});
  return {};
}

// Judges the number by its text as well as its value: 1e3 and 5.0 are refused although they are
// whole, and so is an integer outside the int64 range. A true result also guarantees that AsInt64
// holds a value.
bool IsIntegerText(const Value& v) {
  if (!v.Is(Kind::Number)) return false;
  const std::string& t = v.NumberText();
  return t.find_first_of(".eE") == std::string::npos && v.AsInt64().has_value();
}

Error ParseAndVerifyWithOptions(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  if (!a[1].Is(Kind::Object)) return BuiltinError("invalid argument(s)");
  VerifyOptions opts;
  // Going through the items in sorted order makes the reported error predictable when several
  // options are bad.
  for (const auto* kv : a[1].SortedItems()) {
    const Value& k = kv->first.value;
    const Value& v = kv->second.value;
    // A key that is not a string matches no option name and ends at the invalid key error.
    std::string key = k.Is(Kind::String) ? k.Str() : "";
    if (key == "DNSName") {
      if (!v.Is(Kind::String)) return BuiltinError("'DNSName' should be a string");
      opts.dnsName = v.Str();
    } else if (key == "CurrentTime") {
      if (!v.Is(Kind::Number)) return BuiltinError("'CurrentTime' should be a number");
      if (!IsIntegerText(v)) return BuiltinError("'CurrentTime' should be a valid int64 number");
      int64_t ns = *v.AsInt64();
      // Converts nanoseconds to whole seconds, rounding down. C++ division truncates toward zero,
      // so a negative remainder needs one more second off: -1500000000 gives -1, then -2, while
      // 1500000000 gives 1.
      opts.currentTime = ns / 1000000000 - (ns % 1000000000 < 0 ? 1 : 0);
    } else if (key == "MaxConstraintComparisons") {
      if (!v.Is(Kind::Number)) return BuiltinError("'MaxConstraintComparisons' should be a number");
      if (!IsIntegerText(v)) return BuiltinError("'MaxConstraintComparisons' should be a valid number");
    } else if (key == "KeyUsages") {
      if (!v.Is(Kind::Array) && !v.Is(Kind::Set)) return BuiltinError("'KeyUsages' should be an Array or Set");
      std::vector<std::string> invalid;
      auto take = [&](const Value& e) {
        // Entries that are not strings are passed over without an error.
        if (!e.Is(Kind::String)) return;
        int u = ExtKeyUsageByName(e.Str());
        // Unknown names are collected instead of failing at once, so that one message can list
        // them all.
        if (u < 0) invalid.push_back(e.Str());
        else opts.keyUsages.push_back(u);
      };
      if (v.Is(Kind::Array)) {
        for (const Term& e : v.Elems()) take(e.value);
      } else {
        // Sorted order keeps both the usages and the error text independent of how the set was
        // built.
        for (const Term* e : v.SortedElems()) take(e->value);
      }
      if (!invalid.empty()) {
        std::string list;
        // Names are joined by single spaces, so foo and bar are reported as [foo bar].
        for (const auto& s : invalid) list += (list.empty() ? "" : " ") + s;
        return BuiltinError("invalid entries for 'KeyUsages' found: [" + list + "]");
      }
    } else {
      return BuiltinError("invalid key option");
    }
  }
  // Certificates are read only after every option has passed, so a bad option is an error even
  // when the certificates are unreadable.
  auto certs = CertsFromString(a[0].Str(), false);
  if (!certs.ok()) {
    *out = Value::Array({Term(Value::Bool(false)), Term(Value::Array({}))});
    return {};
  }
  *out = VerifyResult(*certs, opts);
  return {};
}

Error ParseCertificateRequestB(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  const std::string& s = a[0].Str();
  std::string data = s;
  // The prefix includes the block type, so PEM of another type is not taken as is but goes through
  // base64 decoding like other input.
  if (!s.starts_with("-----BEGIN CERTIFICATE REQUEST")) {
    auto d = Base64Decode(s, B64::Std);
    if (!d.ok()) return BuiltinError(d.error().Message());
    data = *d;
  }
  std::string_view rest;
  // Decoded data may be PEM or DER. If no PEM block is found, data stays untouched and is parsed
  // as DER; otherwise only the first block counts.
  if (auto b = PemDecode(data, &rest)) {
    if (b->type != "CERTIFICATE REQUEST") return BuiltinError("invalid PEM-encoded certificate signing request");
    data = b->bytes;
  }
  auto v = ParseCertificateRequest(data);
  if (!v.ok()) return BuiltinError(v.error().Message());
  *out = *v;
  return {};
}

// A private key block's key, by the block type (as the reference does).
tarqo::Result<PKey> KeyFromBlock(const PemBlock& b, bool* known) {
  *known = true;
  if (b.type == "RSA PRIVATE KEY") return ParsePKCS1PrivateKey(b.bytes);
  if (b.type == "EC PRIVATE KEY") return ParseECPrivateKey(b.bytes);
  if (b.type == "PRIVATE KEY") return ParsePKCS8PrivateKey(b.bytes);
  *known = false;
  // Callers must look at known before the result: this error only fills the return value and is
  // not meant to reach the policy.
  return Error::New("unknown block");
}

// Has distinct outcomes for bad input: an empty string gives null, undecodable base64 gives an
// empty array, and a recognised key block that fails to parse is an error.
Error ParsePrivateKeys(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  const std::string& s = a[0].Str();
  if (s.empty()) {
    *out = Value::Null();
    return {};
  }
  std::string data = s;
  if (!s.starts_with(kBegin)) {
    auto d = Base64Decode(s, B64::Std);
    if (!d.ok()) {
      *out = Value::Array({});
      return {};
    }
    data = *d;
  }
  std::vector<Term> keys;
  std::string_view rest = data;
  while (auto b = PemDecode(rest, &rest)) {
    bool known;
    auto k = KeyFromBlock(*b, &known);
    // Blocks of other types, such as certificates, are skipped, so a bundle mixing them with keys
    // still works.
    if (!known) continue;
    // A single broken key fails the whole call, and the keys gathered so far are discarded.
    if (!k.ok()) return BuiltinError(k.error().Message());
    keys.emplace_back(GoKeyValue(k->get()));
  }
  *out = Value::Array(std::move(keys));
  return {};
}

Error ParseRSAPrivateKey(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  auto data = PemOrBase64(a[0].Str());
  if (!data.ok()) return BuiltinError(data.error().Message());
  if (data->empty()) return BuiltinError("input PEM data was empty");
  std::string_view rest = *data;
  // The first block that KeyFromBlock recognises settles the result, whether it parses or fails;
  // later blocks are not read. Without such a block the result is null.
  while (auto b = PemDecode(rest, &rest)) {
    bool known;
    auto k = KeyFromBlock(*b, &known);
    if (!known) continue;
    if (!k.ok()) return BuiltinError(k.error().Message());
    *out = JWKValue(k->get());
    return {};
  }
  *out = Value::Null();
  return {};
}

// Go's tls.X509KeyPair, after the reference's base64 and DER handling.
Error ParseKeypair(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  REGO_BI_TRY(WantString(a, 2));
  auto certData = PemOrBase64(a[0].Str());
  if (!certData.ok()) return BuiltinError(certData.error().Message());
  auto keyData = PemOrBase64(a[1].Str());
  if (!keyData.ok()) return BuiltinError(keyData.error().Message());
  std::string certPEM = *certData, keyPEM = *keyData;
  // Wrapping DER in PEM lets the loops below handle a single format.
  if (!certPEM.starts_with(kBegin)) certPEM = PemEncode("CERTIFICATE", certPEM);
  // The label only has to satisfy the block search below. The key's real encoding is found later
  // by trying each parser.
  if (!keyPEM.starts_with(kBegin)) keyPEM = PemEncode("PRIVATE KEY", keyPEM);

  // skipped keeps the types of passed-over blocks, which serve only to choose and fill the error
  // messages.
  std::vector<std::string> ders, skipped;
  std::string_view rest = certPEM;
  while (auto b = PemDecode(rest, &rest)) {
    if (b->type == "CERTIFICATE") ders.push_back(b->bytes);
    else skipped.push_back(b->type);
  }
  auto list = [](const std::vector<std::string>& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); i++) s += (i ? " " : "") + v[i];
    return s + "]";
  };
  if (ders.empty()) {
    if (skipped.empty()) return BuiltinError("tls: failed to find any PEM data in certificate input");
    if (skipped.size() == 1 && skipped[0].ends_with("PRIVATE KEY"))
      return BuiltinError(
          "tls: failed to find certificate PEM data in certificate input, but did find a private key; PEM inputs may "
          "have been switched");
    return BuiltinError(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of the following "
        "types: " +
        list(skipped));
  }
  // Cleared so that messages about the key input do not name blocks from the certificate input.
  skipped.clear();
  std::optional<PemBlock> keyBlock;
  rest = keyPEM;
  for (;;) {
    auto b = PemDecode(rest, &rest);
    if (!b) {
      if (skipped.empty()) return BuiltinError("tls: failed to find any PEM data in key input");
      if (skipped.size() == 1 && skipped[0] == "CERTIFICATE")
        return BuiltinError("tls: found a certificate rather than a key in the PEM for the private key");
      return BuiltinError(
          "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after skipping PEM blocks of "
          "the following types: " +
          list(skipped));
    }
    // The space before the suffix matters: RSA PRIVATE KEY matches, XPRIVATE KEY does not.
    if (b->type == "PRIVATE KEY" || b->type.ends_with(" PRIVATE KEY")) {
      // The loop is left only here or by returning an error, so keyBlock is always set when it is
      // dereferenced below.
      keyBlock = std::move(b);
      break;
    }
    skipped.push_back(b->type);
  }
  // Only the first certificate is parsed and matched against the key. Later ones are passed
  // through as encoded bytes.
  auto leaf = ParseCertificates(ders[0], false);
  if (!leaf.ok()) return BuiltinError(leaf.error().Message());
  // The parser accepts several certificates back to back, so one PEM block could hold more than
  // one; a leaf block must hold exactly one.
  if (leaf->size() != 1) return BuiltinError("x509: trailing data");
  // The block label is ignored and the encodings are tried in turn: PKCS#1, PKCS#8, then the EC
  // form. Only when all three fail is an error raised, and their own messages are replaced by a
  // general one.
  tarqo::Result<PKey> key = ParsePKCS1PrivateKey(keyBlock->bytes);
  if (!key.ok()) key = ParsePKCS8PrivateKey(keyBlock->bytes);
  if (!key.ok()) key = ParseECPrivateKey(keyBlock->bytes);
  if (!key.ok()) return BuiltinError("tls: failed to parse private key");
  // The leaf's public key is recovered from the base64 field of its parsed value, so this relies
  // on ParseCertificates always setting RawSubjectPublicKeyInfo.
  auto pub = ParsePKIXPublicKey(
      Base64Decode((*leaf)[0].value.Get(Value::String("RawSubjectPublicKeyInfo"))->value.Str(), B64::Std).value_or(""));
  if (!pub.ok()) return BuiltinError("tls: unknown public key algorithm");
  // Checked before the comparison so that a type mismatch gets its own message.
  if (KindOf(pub->get()) != KindOf(key->get()))
    return BuiltinError("tls: private key type does not match public key type");
  // EVP_PKEY_eq returns 1 for a match, 0 for a mismatch and negative values for errors, so testing
  // for nonzero would accept failures.
  if (EVP_PKEY_eq(pub->get(), key->get()) != 1) return BuiltinError("tls: private key does not match public key");

  // Every certificate block is returned in input order, leaf first, as base64 DER.
  std::vector<Term> certs;
  for (const auto& d : ders) certs.emplace_back(Value::String(Base64Encode(d, B64::Std)));
  *out = ObjBuilder()
             .Add("Certificate", Value::Array(std::move(certs)))
             .Add("Leaf", (*leaf)[0].value)
             .Add("OCSPStaple", Value::Null())
             .Add("PrivateKey", GoKeyValue(key->get()))
             .Add("SignedCertificateTimestamps", Value::Null())
             .Add("SupportedSignatureAlgorithms", Value::Null())
             .Build();
  return {};
}

}  // namespace

void RegisterCryptoBuiltins(BuiltinRegistry& r) {
  using namespace types;
  // Fills in one registry entry and puts it in the crypto category, so each line below gives only
  // the name, type and function.
  auto add = [&](std::string name, TypeRef decl, BuiltinFunc fn) {
    Builtin b;
    b.name = std::move(name);
    b.decl = std::move(decl);
    b.fn = std::move(fn);
    b.categories = {"crypto"};
    r.Register(std::move(b));
  };
  auto str1 = [](const char* a, const char* res) { return Fn({Named(S(), a)}, Named(S(), res)); };
  auto anyObj = Obj(S(), Any());
  add("crypto.md5", str1("x", "y"), DigestHex<Hash::MD5>);
  add("crypto.sha1", str1("x", "y"), DigestHex<Hash::SHA1>);
  add("crypto.sha256", str1("x", "y"), DigestHex<Hash::SHA256>);
  // One declaration serves the four HMAC builtins; its argument order, x then key, is what HmacHex
  // relies on.
  auto hmac = Fn({Named(S(), "x"), Named(S(), "key")}, Named(S(), "y"));
  add("crypto.hmac.md5", hmac, HmacHex<Hash::MD5>);
  add("crypto.hmac.sha1", hmac, HmacHex<Hash::SHA1>);
  add("crypto.hmac.sha256", hmac, HmacHex<Hash::SHA256>);
  add("crypto.hmac.sha512", hmac, HmacHex<Hash::SHA512>);
  add("crypto.hmac.equal", Fn({Named(S(), "mac1"), Named(S(), "mac2")}, Named(B(), "result")), HmacEqual);
  add("crypto.x509.parse_certificates", Fn({Named(S(), "certs")}, Named(Arr(anyObj), "output")), ParseCertificatesB);
  // A fixed pair of boolean and array of objects, which must stay in step with what VerifyResult
  // builds.
  auto verified = ArrOf({B(), Arr(anyObj)});
  add("crypto.x509.parse_and_verify_certificates", Fn({Named(S(), "certs")}, Named(verified, "output")),
      ParseAndVerify);
  add("crypto.x509.parse_and_verify_certificates_with_options",
      Fn({Named(S(), "certs"), Named(anyObj, "options")}, Named(verified, "output")), ParseAndVerifyWithOptions);
  add("crypto.x509.parse_certificate_request", Fn({Named(S(), "csr")}, Named(anyObj, "output")),
      ParseCertificateRequestB);
  add("crypto.x509.parse_keypair", Fn({Named(S(), "cert"), Named(S(), "pem")}, Named(anyObj, "output")),
      ParseKeypair);
  add("crypto.x509.parse_rsa_private_key", Fn({Named(S(), "pem")}, Named(anyObj, "output")), ParseRSAPrivateKey);
  add("crypto.parse_private_keys", Fn({Named(S(), "keys")}, Named(Arr(anyObj), "output")), ParsePrivateKeys);
}

}  // namespace rego
