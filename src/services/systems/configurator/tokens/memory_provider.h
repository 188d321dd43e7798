// An access-token store in memory for tests: tokens by tenant and id, each
// with a secret made from its id. Failures can be queued per operation.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "security/providers.h"
#include "security/token.h"

namespace tarqo::tokens::testing {

// Keeps secrets in one map under "tenant/id", so the same id in two tenants stays apart. Get, New
// and Revoke work on it under the mutex; the other operations give a fixed error or an empty
// result and touch no state.
class MemoryTokenProvider final : public security::TokenProvider {
 public:
  Result<security::Token> CheckToken(const Context&, const std::string&, const std::string&, const std::string&,
                                     bool) override {
    return Error::New("not supported");
  }
  Result<std::string> DecodeTokenID(const Context&, const std::string&) override { return Error::New("not supported"); }
  // Counts the call before a queued error is taken, so failed lookups show in the count too. An
  // unknown key is a success with an empty secret, which the caller must read as "not stored".
  Result<std::pair<security::Token, std::string>> Get(const Context&, const std::string& tenant,
                                                      const std::string& id) override {
    std::lock_guard l(mu);
    gets++;
    if (!getErrors.empty()) {
      Error e = getErrors.front();
      getErrors.pop_front();
      return e;
    }
    auto it = secrets.find(tenant + "/" + id);
    if (it == secrets.end()) return std::pair<security::Token, std::string>{};
    return std::pair<security::Token, std::string>{security::Token(), it->second};
  }
  Result<std::map<std::string, security::Token>> List(const Context&, const std::string&, const std::string&) override {
    return std::map<std::string, security::Token>();
  }
  Result<std::map<std::string, security::Token>> ListAll(const Context&, bool) override {
    return std::map<std::string, security::Token>();
  }
  // A queued error returns before anything is recorded, so the id is neither in the made list nor
  // in the map.
  Result<std::string> New(const Context&, const std::string& tenant, const security::Token& token) override {
    std::lock_guard l(mu);
    if (!newErrors.empty()) {
      Error e = newErrors.front();
      newErrors.pop_front();
      return e;
    }
    made.push_back(token.Id());
    // Stores and returns the secret in one step, replacing one already held: id "access/x" gives
    // "secret:access/x".
    return secrets[tenant + "/" + token.Id()] = "secret:" + token.Id();
  }
  // The id is recorded even when nothing was stored; the result tells whether an entry went away.
  Result<bool> Revoke(const Context&, const std::string& tenant, const std::string& id) override {
    std::lock_guard l(mu);
    revoked.push_back(id);
    return secrets.erase(tenant + "/" + id) > 0;
  }
  Result<std::vector<std::string>> RevokeAll(const Context&, const std::string&, const std::string&) override {
    return std::vector<std::string>();
  }
  Result<std::string> Update(const Context&, const std::string&, const std::string&,
                             const security::TokenUpdate&) override {
    return Error::New("not supported");
  }

  std::mutex mu;
  std::map<std::string, std::string> secrets;  // "tenant/id" to secret
  std::vector<std::string> made, revoked;
  // Taken from the front, one per call; an empty queue lets the operation run normally.
  std::deque<Error> getErrors, newErrors;
  int gets = 0;
};

}  // namespace tarqo::tokens::testing
