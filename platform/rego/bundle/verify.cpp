/*
 * Checks the files of a bundle against the digests listed in its signed token, and computes those
 * digests. BundleVerifier verifies the token on construction and collects the listed files. For
 * each file, Expect gives the algorithm, FileDigest or a FileHasher makes the digest, and Digested
 * compares it and strikes the file off the list. Finish comes last and reports the first error, or
 * the files still listed. That first error stays in err_, and Expect and Digested do nothing more
 * once it is set.
 */
#include "rego/bundle/verify.h"

#include <openssl/evp.h>

#include <algorithm>
#include <map>

#include "rego/value/value_json.h"
#include "rego/value/value_yaml.h"
#include "utils/sprintf.h"

namespace rego::bundle {

namespace {

using tarqo::Error;
using tarqo::Errorf;

// Takes both base64 alphabets and stops at the first "=", so padding is optional. "TWE" carries 18
// bits: they give the two bytes "Ma", and the two bits left over are dropped.
tarqo::Result<std::string> Base64URLDecode(std::string_view s) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-' || c == '+') v = 62;
    else if (c == '_' || c == '/') v = 63;
    else if (c == '=') break;
    else return Error::New("illegal base64 data");
    // Old bits need no clearing: they shift out of the unsigned 32-bit value, and at most 12 are
    // pending at a time.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// An empty name means SHA-256. An unknown one gives null, which callers must turn into an error
// before hashing.
const EVP_MD* DigestByName(std::string_view name) {
  if (name.empty() || name == "SHA-256") return EVP_sha256();
  if (name == "SHA-384") return EVP_sha384();
  if (name == "SHA-512") return EVP_sha512();
  if (name == "SHA-224") return EVP_sha224();
  if (name == "SHA-512-224") return EVP_sha512_224();
  if (name == "SHA-512-256") return EVP_sha512_256();
  if (name == "SHA-1") return EVP_sha1();
  if (name == "MD5") return EVP_md5();
  return nullptr;
}

// Excluded files: the name matches a pattern ("*" within a segment).
bool Match(std::string_view pat, std::string_view s) {
  // Pattern and name must run out together.
  if (pat.empty()) return s.empty();
  if (pat[0] == '*') {
    // "**" crosses slashes: every suffix of the name is tried, down to the empty one.
    if (pat.substr(0, 2) == "**") {
      for (size_t i = 0; i <= s.size(); i++)
        if (Match(pat.substr(2), s.substr(i))) return true;
      return false;
    }
    for (size_t i = 0; i <= s.size(); i++) {
      if (Match(pat.substr(1), s.substr(i))) return true;
      if (i < s.size() && s[i] == '/') break;
    }
    return false;
  }
  if (s.empty()) return false;
  if (pat[0] == '?' ? s[0] != '/' : pat[0] == s[0]) return Match(pat.substr(1), s.substr(1));
  return false;
}

// A value that is no object, a missing member and a member that is no string all read as empty;
// callers cannot tell them apart.
std::string Str(const Value& obj, const char* key) {
  if (!obj.Is(Kind::Object)) return "";
  const Term* t = obj.Get(Value::String(key));
  return t && t->value.Is(Kind::String) ? t->value.Str() : "";
}

}  // namespace

// A null or absent list counts as empty, which BundleVerifier later rejects as a missing token.
// After an error in the list, `out` may hold the entries read before it.
Error ParseSignatures(const Value& v, SignaturesConfig* out) {
  if (!v.Is(Kind::Object))
    return Error::New("bundle load failed on signatures decode: json: cannot unmarshal into bundle.SignaturesConfig");
  *out = SignaturesConfig{};
  if (const Term* s = v.Get(Value::String("signatures")); s && !s->value.Is(Kind::Null)) {
    if (!s->value.Is(Kind::Array))
      return Error::New(
          "bundle load failed on signatures decode: json: cannot unmarshal into Go struct field "
          "SignaturesConfig.signatures of type []string");
    for (const auto& t : s->value.Elems()) {
      if (!t.value.Is(Kind::String))
        return Error::New(
            "bundle load failed on signatures decode: json: cannot unmarshal into Go struct field "
            "SignaturesConfig.signatures of type string");
      out->signatures.push_back(t.value.Str());
    }
  }
  out->plugin = Str(v, "plugin");
  return {};
}

// The list is written even when empty, the plugin only when set: one signature "t" gives
// {"signatures":["t"]}.
std::string SignaturesJSON(const SignaturesConfig& s) {
  std::string out = "{\"signatures\":[";
  for (size_t i = 0; i < s.signatures.size(); i++) {
    if (i) out += ",";
    AppendJSONString(&out, s.signatures[i]);
  }
  out += "]";
  if (!s.plugin.empty()) {
    out += ",\"plugin\":";
    AppendJSONString(&out, s.plugin);
  }
  return out + "}";
}

bool DigestsCanonicalForm(std::string_view path) {
  // Without a slash, rfind gives npos, and adding 1 wraps to 0: the base is the whole path. The
  // manifest must match by its full base name, so "a/.manifest" counts and "x.manifest" does not.
  std::string_view base = path.substr(path.rfind('/') + 1);
  return path.ends_with(".json") || base == ".manifest" || path.ends_with(".yaml") || path.ends_with(".yml");
}

void FileHasher::Free::operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }

tarqo::Result<FileHasher> FileHasher::New(std::string_view algorithm) {
  const EVP_MD* md = DigestByName(algorithm);
  if (!md) return Errorf("unsupported hashing algorithm: %s", std::string(algorithm));
  FileHasher h;
  h.ctx_.reset(EVP_MD_CTX_new());
  if (!h.ctx_ || EVP_DigestInit_ex(h.ctx_.get(), md, nullptr) != 1) return Error::New("digest failed");
  return h;
}

// Content may come in pieces; the digest is that of the pieces joined. An empty view may have a
// null data pointer, so it is skipped.
void FileHasher::Update(std::string_view bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
}

// Finalizing ends the digest, so call this once, after the last Update. Each byte gives two
// lowercase digits, high half first: 0xA7 becomes "a7". Digested compares this text exactly, so
// letter case matters.
std::string FileHasher::Hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_.get(), digest, &n);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < n; i++) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

tarqo::Result<std::string> CanonicalDigest(const Value& v, std::string_view algorithm) {
  TARQO_ASSIGN_OR_RETURN(FileHasher h, FileHasher::New(algorithm));
  JSONOptions o;
  // Escaping characters such as "<" would change the hashed bytes, and with them the digest.
  o.escapeHTML = false;
  h.Update(ToJSON(v, o));
  return h.Hex();
}

// JSON and YAML files are parsed and hashed as rewritten JSON, so spacing in the source does not
// matter: {"a": 1} and {"a":1} digest alike. Other files are hashed byte for byte.
tarqo::Result<std::string> FileDigest(std::string_view path, std::string_view bytes, std::string_view algorithm,
                                      ValueBudget* budget) {
  if (!DigestsCanonicalForm(path)) {
    TARQO_ASSIGN_OR_RETURN(FileHasher h, FileHasher::New(algorithm));
    h.Update(bytes);
    return h.Hex();
  }
  // Checked before parsing, so an unknown algorithm is the error reported even when the content
  // would not parse either.
  if (!DigestByName(algorithm)) return Errorf("unsupported hashing algorithm: %s", std::string(algorithm));
  // YAML as the signer reads it, numbers beyond 64 bits rounded too: the
  // digest must be the one it wrote.
  bool yaml = path.ends_with(".yaml") || path.ends_with(".yml");
  auto v = yaml ? ReadYAMLValue(bytes, YAMLRules::Reference, budget) : ParseJSONValue(bytes, budget);
  if (!v.ok()) return v.error();
  return CanonicalDigest(*v, algorithm);
}

BundleVerifier::BundleVerifier(const SignaturesConfig& sigs, const VerificationConfig& cfg) : cfg_(cfg) {
  // The lambda lets each check return early; its result becomes err_, which Finish reports.
  err_ = [&]() -> Error {
    if (sigs.signatures.empty()) return Error::New(".signatures.json: missing JWT (expected exactly one)");
    if (sigs.signatures.size() > 1)
      return Error::New(".signatures.json: multiple JWTs not supported (expected exactly one)");
    const std::string& token = sigs.signatures[0];
    size_t d1 = token.find('.');
    // Exactly two dots are required: "h.p.s" passes, "h.p" and "h.p.s.t" do not. With no first dot
    // d2 is npos as well, so one test covers both.
    size_t d2 = d1 == std::string::npos ? d1 : token.find('.', d1 + 1);
    if (d2 == std::string::npos || token.find('.', d2 + 1) != std::string::npos)
      return Error::New("failed to parse JWT: invalid compact serialization format");
    std::string_view tv(token);
    auto headerText = Base64URLDecode(tv.substr(0, d1));
    auto payloadText = Base64URLDecode(tv.substr(d1 + 1, d2 - d1 - 1));
    auto sig = Base64URLDecode(tv.substr(d2 + 1));
    if (!headerText.ok() || !payloadText.ok() || !sig.ok())
      return Error::New("failed to parse JWT: illegal base64 data");
    auto header = ParseJSONValue(*headerText);
    if (!header.ok()) return Errorf("failed to parse JWT headers: %w", header.error());
    auto payload = ParseJSONValue(*payloadText);
    if (!payload.ok()) return Errorf("failed to parse JWT payload: %w", payload.error());

    // The configured key ID wins, then the payload's, then the header's.
    std::string keyID = cfg.keyID;
    if (keyID.empty()) keyID = Str(*payload, "keyid");
    if (keyID.empty()) keyID = Str(*header, "kid");
    auto it = cfg.publicKeys.find(keyID);
    if (it == cfg.publicKeys.end()) return Errorf("verification key corresponding to ID %s not found", keyID);
    const KeyConfig& key = it->second;
    // The signature covers the encoded text before the second dot: "h.p" of "h.p.s". The algorithm
    // comes from the key's configuration, not from the token. This must stay ahead of the file
    // list, so that only a verified payload fills it.
    TARQO_RETURN_IF_ERROR(VerifyJWSSignature(key.algorithm, key.key, tv.substr(0, d2), *sig));

    // The configured scope overrides the key's. A payload without a scope reads as empty, which
    // matches only when neither sets one.
    std::string scope = cfg.scope.empty() ? key.scope : cfg.scope;
    if (Str(*payload, "scope") != scope) return Error::New("scope mismatch");

    if (const Term* fs = payload->Is(Kind::Object) ? payload->Get(Value::String("files")) : nullptr;
        fs && fs->value.Is(Kind::Array)) {
      for (const auto& f : fs->value.Elems()) {
        FileInfo fi{Str(f.value, "name"), Str(f.value, "hash"), Str(f.value, "algorithm")};
        // A name listed twice keeps its last entry.
        listed_[fi.name] = fi;
      }
    }
    return {};
  }();
}

bool BundleVerifier::Excluded(std::string_view name) const {
  return std::any_of(cfg_.exclude.begin(), cfg_.exclude.end(), [&](const std::string& p) {
    std::string_view pat = p;
    while (!pat.empty() && pat.front() == '/') pat.remove_prefix(1);
    return Match(pat, name);
  });
}

namespace {

std::string ListedName(std::string_view path) {
  size_t i = path.find_first_not_of('/');
  return std::string(i == std::string_view::npos ? std::string_view() : path.substr(i));
}

}  // namespace

// No value means there is nothing to digest: an error is already set, the file is excluded, or it
// is not listed, which becomes the error. A returned empty string is different: it selects the
// default algorithm.
std::optional<std::string> BundleVerifier::Expect(std::string_view path) {
  if (err_) return std::nullopt;
  std::string name = ListedName(path);
  if (Excluded(name)) return std::nullopt;
  auto li = listed_.find(name);
  if (li == listed_.end()) {
    err_ = Errorf("file %s not included in bundle signature", name);
    return std::nullopt;
  }
  return li->second.algorithm;
}

void BundleVerifier::Digested(std::string_view path, const tarqo::Result<std::string>& digest) {
  if (err_) return;
  if (!digest.ok()) {
    err_ = digest.error();
    return;
  }
  std::string name = ListedName(path);
  auto li = listed_.find(name);
  if (li == listed_.end()) return;
  if (*digest != li->second.hash) {
    err_ = Errorf("%s: digest mismatch (want: %s, got: %s)", name, li->second.hash, *digest);
    return;
  }
  // What stays listed is what Finish reports as missing. A second file of the same name finds no
  // entry, so Expect rejects it.
  listed_.erase(li);
}

// Call this after the last file, since each name still listed counts as not found, unless it is
// excluded.
Error BundleVerifier::Finish() const {
  if (err_) return err_;
  std::vector<std::string> missing;
  for (const auto& [name, _] : listed_)
    if (!Excluded(name)) missing.push_back(name);
  if (!missing.empty()) {
    std::string list;
    // Names are separated by single spaces, as in "[a.json b.json]".
    for (const auto& m : missing) list += (list.empty() ? "" : " ") + m;
    return Errorf("file(s) [%s] specified in bundle signatures but not found in the target bundle", list);
  }
  return {};
}

}  // namespace rego::bundle
