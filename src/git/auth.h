// Authentication methods of the git transports: HTTP basic authentication
// that also names the tenant, and SSH public keys with a fixed list of
// accepted host-key fingerprints.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "utils/context.h"
#include "utils/ferrors/result.h"

namespace nethttp {
struct Request;
}

namespace tarqo::git {

class AuthMethod {
 public:
  virtual ~AuthMethod() = default;
  // The kind of method.
  virtual std::string Name() const = 0;
  // A description that never shows a secret.
  virtual std::string String() const = 0;
};

// A method that the HTTP transport can use.
class HTTPAuthMethod : public AuthMethod {
 public:
  virtual void SetAuth(nethttp::Request& req) const = 0;
};

// Accepts or refuses a server's host key: host name, remote address and the
// SHA-256 digest of the key's wire encoding.
using HostKeyCallback = std::function<Error(const std::string& hostname, const std::string& remote,
                                            std::string_view keySHA256)>;

// A private key that parsed: its text and passphrase, which the SSH client
// reads again when it logs in.
struct Signer {
  std::string privateKey;
  std::string passphrase;
};

struct SSHClientConfig {
  std::string User;
  std::shared_ptr<const Signer> Auth;
  git::HostKeyCallback HostKey;
};

class SSHAuthMethod : public AuthMethod {
 public:
  virtual Result<SSHClientConfig> ClientConfig() const = 0;
  virtual std::vector<std::string> KnownFingerprints() const = 0;
};

class HTTPTenantAuth final : public HTTPAuthMethod {
 public:
  HTTPTenantAuth(std::string username, std::string password, std::string tenant)
      : Username(std::move(username)), Password(std::move(password)), Tenant(std::move(tenant)) {}
  std::string Name() const override;
  std::string String() const override;
  // Basic authentication and "Tarqo-Tenant" (also when the tenant is empty).
  void SetAuth(nethttp::Request& req) const override;

  std::string Username;
  std::string Password;
  std::string Tenant;
};

std::shared_ptr<HTTPTenantAuth> NewHTTPTenantAuth(std::string username, std::string password, std::string tenant);

// The host-key callback over a fixed set of "SHA256:..." fingerprints.
class fixedHostFingerprints {
 public:
  explicit fixedHostFingerprints(const std::vector<std::string>& fingerprints)
      : fingerprints(fingerprints.begin(), fingerprints.end()) {}
  Error check(const std::string& hostname, const std::string& remote, std::string_view keySHA256) const;

  std::set<std::string> fingerprints;
};

std::shared_ptr<fixedHostFingerprints> NewFixedHostFingerprints(const std::vector<std::string>& fingerprints);

// "SHA256:" and the unpadded standard base64 of a SHA-256 digest.
std::string FingerprintSHA256(std::string_view digest);

class SSHAuth final : public SSHAuthMethod {
 public:
  struct PublicKeys {
    std::string User;
    std::shared_ptr<const Signer> signer;
    git::HostKeyCallback HostKeyCallback;
  };

  SSHAuth(PublicKeys pk, std::vector<std::string> fingerprints)
      : pk(std::move(pk)), fingerprints(std::move(fingerprints)) {}
  std::string Name() const override;
  std::string String() const override;
  Result<SSHClientConfig> ClientConfig() const override;
  std::vector<std::string> KnownFingerprints() const override { return fingerprints; }
  std::shared_ptr<const git::Signer> Signer() const { return pk.signer; }
  std::string User() const { return pk.User; }

  PublicKeys pk;
  std::vector<std::string> fingerprints;
};

// Host-key fingerprints of public hosted git services, accepted besides those
// of GIT_SSH_KNOWN_FINGERPRINTS.
const std::vector<std::string>& defaultKnownFingerprints();

// Parses the private key (with the passphrase when it is not empty) and
// collects the accepted fingerprints; the user is "git".
Result<std::shared_ptr<SSHAuthMethod>> NewSSHAuth(const Context& ctx, const std::string& privateKey,
                                                  const std::string& passphrase);

// The same with another user name, for tests that log in as a local user.
Result<std::shared_ptr<SSHAuthMethod>> NewSSHAuthForUser(const Context& ctx, const std::string& user,
                                                         const std::string& privateKey, const std::string& passphrase);

// Parses a private key as the SSH client does; errors are its own.
Error ParsePrivateKey(const std::string& privateKey, const std::string& passphrase);

}  // namespace tarqo::git
