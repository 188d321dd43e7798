#include "git/auth.h"

#include <libssh/libssh.h>

#include <cctype>

#include "features/table.h"
#include "nethttp/curl_transport.h"
#include "nethttp/request.h"
#include "utils/sprintf.h"
#include "utils/utf8.h"

namespace tarqo::git {

std::string HTTPTenantAuth::Name() const { return "http-tenant-basic-auth"; }

std::string HTTPTenantAuth::String() const {
  return Sprintf("%s [%s] - %s:%s", Name(), Tenant, Username, Password.empty() ? "<empty>" : "*******");
}

void HTTPTenantAuth::SetAuth(nethttp::Request& req) const {
  req.header.Set("Authorization", "Basic " + nethttp::Base64Encode(Username + ":" + Password));
  req.header.SetValues("Tarqo-Tenant", {Tenant});
}

std::shared_ptr<HTTPTenantAuth> NewHTTPTenantAuth(std::string username, std::string password, std::string tenant) {
  return std::make_shared<HTTPTenantAuth>(std::move(username), std::move(password), std::move(tenant));
}

std::string FingerprintSHA256(std::string_view digest) {
  std::string b64 = nethttp::Base64Encode(digest);
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

Error fixedHostFingerprints::check(const std::string& hostname, const std::string&, std::string_view key) const {
  if (fingerprints.empty()) return Error::New("ssh: required list of fingerprints was empty");
  std::string fp = FingerprintSHA256(key);
  if (fingerprints.count(fp)) return {};
  return Errorf("ssh: unknown fingerprint (%s) for %s", fp, hostname);
}

std::shared_ptr<fixedHostFingerprints> NewFixedHostFingerprints(const std::vector<std::string>& fingerprints) {
  return std::make_shared<fixedHostFingerprints>(fingerprints);
}

std::string SSHAuth::Name() const { return "ssh-public-keys"; }

std::string SSHAuth::String() const { return Sprintf("user: %s, name: %s", pk.User, Name()); }

Result<SSHClientConfig> SSHAuth::ClientConfig() const { return SSHClientConfig{pk.User, pk.signer, pk.HostKeyCallback}; }

const std::vector<std::string>& defaultKnownFingerprints() {
  static const auto* v = new std::vector<std::string>{
      "SHA256:uNiVztksCsDhcc0u9e8BujQXVUpKZIDTMczCvj3tD2s",
      "SHA256:p2QAMXNIC1TJYWeIOttrVc98/R1BUFWu3/LiyKgUfQM",
      "SHA256:+DiY3wvvV6TuJJhbpZisF/zLDA0zPMSvHdkr4UvCOqU",
      "SHA256:ybgmFkzwOSotHTHLJgHO0QN8L0xErw6vd0VhFA9m3SM",
      "SHA256:46OSHA1Rmj8E8ERTC6xkNcmGOw9oFxYr0WF6zWW8l1E",
  };
  return *v;
}

namespace {

// Whether the key text is encrypted: a PEM block with "Proc-Type: 4,ENCRYPTED",
// an encrypted PKCS #8 block, or an OpenSSH key whose cipher is not "none".
enum class KeyForm { None, PEM, OpenSSH };
struct KeyInfo {
  KeyForm form = KeyForm::None;
  bool encrypted = false;
};

KeyInfo Inspect(const std::string& text) {
  KeyInfo info;
  size_t begin = text.find("-----BEGIN ");
  if (begin == std::string::npos) return info;
  size_t eol = text.find("-----", begin + 11);
  if (eol == std::string::npos) return info;
  std::string type = text.substr(begin + 11, eol - begin - 11);
  if (type == "OPENSSH PRIVATE KEY") {
    info.form = KeyForm::OpenSSH;
    size_t start = text.find('\n', eol);
    size_t end = text.find("-----END", start);
    if (start == std::string::npos || end == std::string::npos) return info;
    std::string b64;
    for (size_t i = start; i < end; i++) {
      if (!std::isspace(static_cast<unsigned char>(text[i]))) b64 += text[i];
    }
    // "openssh-key-v1\0", then the cipher name as a length-prefixed string.
    std::string bytes;
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    uint32_t acc = 0;
    int bits = 0;
    for (char c : b64) {
      if (c == '=') break;
      size_t v = alphabet.find(c);
      if (v == std::string::npos) return info;
      acc = (acc << 6) | static_cast<uint32_t>(v);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        bytes += static_cast<char>((acc >> bits) & 0xff);
      }
      if (bytes.size() > 64) break;
    }
    const std::string magic("openssh-key-v1\0", 15);
    if (bytes.compare(0, magic.size(), magic) != 0 || bytes.size() < magic.size() + 4) return info;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + magic.size());
    uint32_t n = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    std::string cipher = bytes.substr(magic.size() + 4, n);
    info.encrypted = cipher != "none";
    return info;
  }
  if (type.size() < 11 || type.compare(type.size() - 11, 11, "PRIVATE KEY") != 0) return info;
  info.form = KeyForm::PEM;
  info.encrypted = type == "ENCRYPTED PRIVATE KEY" || text.find("Proc-Type: 4,ENCRYPTED", eol) != std::string::npos;
  return info;
}

}  // namespace

Error ParsePrivateKey(const std::string& privateKey, const std::string& passphrase) {
  KeyInfo info = Inspect(privateKey);
  if (info.form == KeyForm::None) return Error::New("ssh: no key found");
  if (passphrase.empty() && info.encrypted) return Error::New("ssh: this private key is passphrase protected");
  if (!passphrase.empty() && !info.encrypted) {
    return Error::New(info.form == KeyForm::OpenSSH ? "ssh: key is not password protected"
                                                    : "ssh: not an encrypted key");
  }
  ssh_key key = nullptr;
  int rc = ssh_pki_import_privkey_base64(privateKey.c_str(), passphrase.empty() ? nullptr : passphrase.c_str(),
                                         nullptr, nullptr, &key);
  if (key) ssh_key_free(key);
  if (rc == SSH_OK) return {};
  if (info.encrypted) return Error::New("x509: decryption password incorrect");
  return Error::New("ssh: unable to parse the private key");
}

Result<std::shared_ptr<SSHAuthMethod>> NewSSHAuthForUser(const Context& ctx, const std::string& user,
                                                         const std::string& privateKey, const std::string& passphrase) {
  if (Error err = ParsePrivateKey(privateKey, passphrase)) return err;
  std::vector<std::string> fps;
  const std::string flagValue = features::GIT_SSH_KNOWN_FINGERPRINTS().V(ctx);
  std::string_view flag = flagValue;
  while (true) {
    size_t comma = flag.find(',');
    std::string_view piece = utf8::TrimSpace(flag.substr(0, comma));
    if (!piece.empty()) fps.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    flag.remove_prefix(comma + 1);
  }
  for (const std::string& fp : defaultKnownFingerprints()) fps.push_back(fp);
  auto checker = NewFixedHostFingerprints(fps);
  SSHAuth::PublicKeys pk;
  pk.User = user;
  pk.signer = std::make_shared<const git::Signer>(git::Signer{privateKey, passphrase});
  pk.HostKeyCallback = [checker](const std::string& host, const std::string& remote, std::string_view key) {
    return checker->check(host, remote, key);
  };
  return std::shared_ptr<SSHAuthMethod>(std::make_shared<SSHAuth>(std::move(pk), std::move(fps)));
}

Result<std::shared_ptr<SSHAuthMethod>> NewSSHAuth(const Context& ctx, const std::string& privateKey,
                                                  const std::string& passphrase) {
  return NewSSHAuthForUser(ctx, "git", privateKey, passphrase);
}

}  // namespace tarqo::git
