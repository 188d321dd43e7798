// The interfaces of the five security stores. No store is part of the tool;
// the interfaces are how the backend components reach them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "apis/passwords/v1/passwords.h"
#include "security/token.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"

namespace tarqo::security {

class SecretProvider {
 public:
  virtual ~SecretProvider() = default;
  virtual Error Create(const Context& ctx, const std::string& tenant, const Secret& secret) = 0;
  // Whether a secret was deleted.
  virtual Result<bool> Delete(const Context& ctx, const std::string& tenant, const std::string& id) = 0;
  virtual Result<Secret> Get(const Context& ctx, const std::string& tenant, const std::string& id) = 0;
  virtual Result<std::map<std::string, Secret>> List(const Context& ctx, const std::string& tenant, bool flag) = 0;
  virtual Error Upsert(const Context& ctx, const std::string& tenant, const Secret& secret) = 0;
};

class KeyProvider {
 public:
  virtual ~KeyProvider() = default;
  // The current key's id and bytes.
  virtual Result<std::pair<std::string, std::string>> CurrentKey(const Context& ctx, const std::string& tenant) = 0;
  virtual Result<std::string> GetKey(const Context& ctx, const std::string& tenant, const std::string& id) = 0;
  virtual Error RotateCurrentKey(const Context& ctx, const std::string& tenant) = 0;
};

// A certificate with its private key, PEM.
struct TLSCertificate {
  std::string certificatePEM;
  std::string privateKeyPEM;
};

class CertificateProvider {
 public:
  virtual ~CertificateProvider() = default;
  // The trusted CA certificates, PEM.
  virtual Result<std::vector<std::string>> GetCACertificatePool(const Context& ctx, const std::string& name) = 0;
  virtual Result<TLSCertificate> GetCertificate(const Context& ctx, const std::string& a, const std::string& b,
                                                const std::string& c) = 0;
};

class TokenProvider {
 public:
  virtual ~TokenProvider() = default;
  virtual Result<Token> CheckToken(const Context& ctx, const std::string& a, const std::string& b,
                                   const std::string& c, bool flag) = 0;
  virtual Result<std::string> DecodeTokenID(const Context& ctx, const std::string& text) = 0;
  // The token and its secret text (an empty text is no usable token).
  virtual Result<std::pair<Token, std::string>> Get(const Context& ctx, const std::string& tenant,
                                                    const std::string& id) = 0;
  virtual Result<std::map<std::string, Token>> List(const Context& ctx, const std::string& tenant,
                                                    const std::string& text) = 0;
  virtual Result<std::map<std::string, Token>> ListAll(const Context& ctx, bool flag) = 0;
  // The new token's secret text.
  virtual Result<std::string> New(const Context& ctx, const std::string& tenant, const Token& token) = 0;
  // Whether a token was revoked.
  virtual Result<bool> Revoke(const Context& ctx, const std::string& tenant, const std::string& id) = 0;
  // The ids of the revoked tokens.
  virtual Result<std::vector<std::string>> RevokeAll(const Context& ctx, const std::string& tenant,
                                                     const std::string& text) = 0;
  virtual Result<std::string> Update(const Context& ctx, const std::string& tenant, const std::string& id,
                                     const TokenUpdate& update) = 0;
};

class PasswordStrengthProvider {
 public:
  virtual ~PasswordStrengthProvider() = default;
  virtual apis::passwords::v1::PasswordStrength Calculate(const std::string& password) = 0;
};

// The five stores; any of them may be absent.
struct Providers {
  std::shared_ptr<security::SecretProvider> SecretProvider;
  std::shared_ptr<security::KeyProvider> KeyProvider;
  std::shared_ptr<security::CertificateProvider> CertificateProvider;
  std::shared_ptr<security::TokenProvider> TokenProvider;
  std::shared_ptr<security::PasswordStrengthProvider> PasswordStrengthProvider;
};

}  // namespace tarqo::security
