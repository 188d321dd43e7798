// A principal for tests: fixed name, user and claims.
#pragma once

#include <memory>
#include <string>

#include "json/value.h"
#include "security/security.h"

namespace tarqo::security {

// Implements Principal from values fixed at construction, so a test can hand over an identity
// without any login. It has no setters for them, and every instance counts as authenticated.
class StaticPrincipal final : public Principal {
 public:
  StaticPrincipal(std::string name, std::string user, json::Object claims = json::NewObject())
      : name_(std::move(name)), user_(std::move(user)), claims_(std::move(claims)) {}

  json::Object Claims() const override { return claims_; }
  bool IsAuthenticated() const override { return true; }
  std::string Name() const override { return name_; }
  // Ignored: IsAuthenticated stays true even after SetAuthenticated(false).
  void SetAuthenticated(bool) override {}
  std::string String() const override { return name_; }
  // The tenant is empty for every instance; code under test that needs one must get it elsewhere.
  std::string Tenant() const override { return ""; }
  apis::meta::v1::ObjectMeta UpdateMetadata(apis::meta::v1::ObjectMeta m) const override { return m; }
  std::string User() const override { return user_; }

 private:
  std::string name_;
  std::string user_;
  json::Object claims_;
};

// Returns the base type, so callers depend on the Principal interface alone.
inline std::shared_ptr<Principal> NewPrincipal(std::string name, std::string user,
                                               json::Object claims = json::NewObject()) {
  return std::make_shared<StaticPrincipal>(std::move(name), std::move(user), std::move(claims));
}

}  // namespace tarqo::security
