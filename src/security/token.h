// The access-token and secret records of the security stores.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apis/meta/v1/meta.h"
#include "apis/tokens/v1/tokens.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"
#include "utils/time.h"

namespace re2 {
class RE2;
}

namespace tarqo::security {

using Regexes = std::vector<std::shared_ptr<const re2::RE2>>;

// Compiles the allowed path patterns (RE2 syntax): "regexes must be non-empty",
// "Empty path regex: '%s'" or "Invalid path regex: '%s'" (the compiler's
// message is dropped).
Result<Regexes> compileRegexes(const std::vector<std::string>& patterns);

class Token {
 public:
  const std::string& Id() const { return id_; }
  const std::string& Description() const { return description_; }
  const Regexes& PathRegex() const { return regexes_; }
  int64_t Uses() const { return uses_; }
  const std::string& TTL() const { return ttl_; }
  // The zero time when none is set.
  const Time& Expires() const { return expires_; }
  const std::string& Tenant() const { return tenant_; }
  bool Internal() const { return internal_; }
  apis::meta::v1::ObjectMeta Metadata() const { return metadata_; }
  bool ExpiryAlertSent() const { return expiryAlertSent_; }

  void SetTTL(std::string ttl) { ttl_ = std::move(ttl); }
  void SetExpires(Time t) { expires_ = t; }
  void SetExpiryAlertStatus(bool sent) { expiryAlertSent_ = sent; }
  // Only the token store marks a token internal.
  void SetInternal(bool internal) { internal_ = internal; }

  // "Token{id=%s, description=%s, ttl=%s, internal=%t}".
  std::string String() const;
  // Same tenant, id, description, uses, internal flag, pattern texts (as
  // multisets) and metadata; for two internal tokens the creation and
  // modification times are left out. Compares copies: neither token changes.
  bool Equal(const Context& ctx, const Token& other) const;
  // The API form: the id without "access/", never the secret text.
  apis::tokens::v1::Token ToApiToken() const;

 private:
  friend Result<Token> NewToken(std::string id, std::string description, std::string ttl, int64_t uses,
                                const std::vector<std::string>& regexes, std::string tenant,
                                apis::meta::v1::ObjectMeta metadata);
  std::string tenant_;
  std::string id_;
  std::string description_;
  std::string ttl_;
  Time expires_;
  int64_t uses_ = 0;
  Regexes regexes_;
  bool internal_ = false;
  apis::meta::v1::ObjectMeta metadata_;
  bool expiryAlertSent_ = false;
};

// A new token; the checks fail with "Invalid token id", "Invalid token TTL",
// "Invalid token uses", the pattern errors, then "Invalid tenant".
Result<Token> NewToken(std::string id, std::string description, std::string ttl, int64_t uses,
                       const std::vector<std::string>& regexes, std::string tenant,
                       apis::meta::v1::ObjectMeta metadata);

// A partial update of a token; absent fields stay as they are.
struct TokenUpdate {
  std::optional<std::string> Description;
  std::optional<security::Regexes> Regexes;
  std::optional<apis::meta::v1::ObjectMeta> Metadata;
  std::optional<std::string> Regenerate;
  std::optional<bool> ExpiryAlertSent;

  // Compiles the patterns into Regexes; on failure Regexes stays as it was.
  Error SetRegexes(const std::vector<std::string>& patterns);
};

class Secret {
 public:
  Secret() = default;
  Secret(std::string id, std::string name, std::optional<std::string> secret, std::string description,
         apis::meta::v1::ObjectMeta metadata)
      : id_(std::move(id)),
        name_(std::move(name)),
        secret_(std::move(secret)),
        description_(std::move(description)),
        metadata_(std::move(metadata)) {}

  const std::string& Id() const { return id_; }
  const std::string& Name() const { return name_; }
  const std::optional<std::string>& SecretPtr() const { return secret_; }
  // The secret text; empty when absent.
  std::string SecretText() const { return secret_.value_or(""); }
  const std::string& Description() const { return description_; }
  apis::meta::v1::ObjectMeta Metadata() const { return metadata_; }
  // The id alone: the secret is never shown.
  std::string String() const { return id_; }
  // An absent secret differs from an empty one.
  bool Equal(const Secret& other) const;

 private:
  std::string id_;
  std::string name_;
  std::optional<std::string> secret_;
  std::string description_;
  apis::meta::v1::ObjectMeta metadata_;
};

}  // namespace tarqo::security
