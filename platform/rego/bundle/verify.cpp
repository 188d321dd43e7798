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
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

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
  if (pat.empty()) return s.empty();
  if (pat[0] == '*') {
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

std::string Str(const Value& obj, const char* key) {
  if (!obj.Is(Kind::Object)) return "";
  const Term* t = obj.Get(Value::String(key));
  return t && t->value.Is(Kind::String) ? t->value.Str() : "";
}

}  // namespace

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

tarqo::Result<std::string> FileDigest(std::string_view path, std::string_view bytes, std::string_view algorithm) {
  const EVP_MD* md = DigestByName(algorithm);
  if (!md) return Errorf("unsupported hashing algorithm: %s", std::string(algorithm));
  std::string canonical;
  std::string_view input = bytes;
  std::string_view base = path.substr(path.rfind('/') + 1);
  bool json = path.ends_with(".json") || base == ".manifest";
  bool yaml = path.ends_with(".yaml") || path.ends_with(".yml");
  if (json || yaml) {
    // YAML as the signer reads it, numbers beyond 64 bits rounded too: the
    // digest must be the one it wrote.
    auto v = json ? ParseJSONValue(bytes) : ReadYAMLValue(bytes, YAMLRules::Reference);
    if (!v.ok()) return v.error();
    JSONOptions o;
    o.escapeHTML = false;
    canonical = ToJSON(*v, o);
    input = canonical;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &n, md, nullptr) != 1) return Error::New("digest failed");
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < n; i++) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

Error VerifyBundle(const SignaturesConfig& sigs, const VerificationConfig& cfg, const std::vector<VerifiedFile>& files) {
  if (sigs.signatures.empty()) return Error::New(".signatures.json: missing JWT (expected exactly one)");
  if (sigs.signatures.size() > 1)
    return Error::New(".signatures.json: multiple JWTs not supported (expected exactly one)");
  const std::string& token = sigs.signatures[0];
  size_t d1 = token.find('.');
  size_t d2 = d1 == std::string::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string::npos || token.find('.', d2 + 1) != std::string::npos)
    return Error::New("failed to parse JWT: invalid compact serialization format");
  std::string_view tv(token);
  auto headerText = Base64URLDecode(tv.substr(0, d1));
  auto payloadText = Base64URLDecode(tv.substr(d1 + 1, d2 - d1 - 1));
  auto sig = Base64URLDecode(tv.substr(d2 + 1));
  if (!headerText.ok() || !payloadText.ok() || !sig.ok()) return Error::New("failed to parse JWT: illegal base64 data");
  auto header = ParseJSONValue(*headerText);
  if (!header.ok()) return Errorf("failed to parse JWT headers: %w", header.error());
  auto payload = ParseJSONValue(*payloadText);
  if (!payload.ok()) return Errorf("failed to parse JWT payload: %w", payload.error());

  std::string keyID = cfg.keyID;
  if (keyID.empty()) keyID = Str(*payload, "keyid");
  if (keyID.empty()) keyID = Str(*header, "kid");
  auto it = cfg.publicKeys.find(keyID);
  if (it == cfg.publicKeys.end()) return Errorf("verification key corresponding to ID %s not found", keyID);
  const KeyConfig& key = it->second;
  TARQO_RETURN_IF_ERROR(VerifyJWSSignature(key.algorithm, key.key, tv.substr(0, d2), *sig));

  std::string scope = cfg.scope.empty() ? key.scope : cfg.scope;
  if (Str(*payload, "scope") != scope) return Error::New("scope mismatch");

  std::map<std::string, FileInfo> listed;
  if (const Term* fs = payload->Is(Kind::Object) ? payload->Get(Value::String("files")) : nullptr;
      fs && fs->value.Is(Kind::Array)) {
    for (const auto& f : fs->value.Elems()) {
      FileInfo fi{Str(f.value, "name"), Str(f.value, "hash"), Str(f.value, "algorithm")};
      listed[fi.name] = fi;
    }
  }
  auto excluded = [&](std::string_view name) {
    return std::any_of(cfg.exclude.begin(), cfg.exclude.end(), [&](const std::string& p) {
      std::string_view pat = p;
      while (!pat.empty() && pat.front() == '/') pat.remove_prefix(1);
      return Match(pat, name);
    });
  };
  for (const auto& f : files) {
    std::string name = f.path.substr(f.path.find_first_not_of('/'));
    if (excluded(name)) continue;
    auto li = listed.find(name);
    if (li == listed.end()) return Errorf("file %s not included in bundle signature", name);
    TARQO_ASSIGN_OR_RETURN(std::string got, FileDigest(f.path, f.bytes, li->second.algorithm));
    if (got != li->second.hash)
      return Errorf("%s: digest mismatch (want: %s, got: %s)", name, li->second.hash, got);
    listed.erase(li);
  }
  std::vector<std::string> missing;
  for (const auto& [name, _] : listed)
    if (!excluded(name)) missing.push_back(name);
  if (!missing.empty()) {
    std::string list;
    for (const auto& m : missing) list += (list.empty() ? "" : " ") + m;
    return Errorf("file(s) [%s] specified in bundle signatures but not found in the target bundle", list);
  }
  return {};
}

}  // namespace rego::bundle
