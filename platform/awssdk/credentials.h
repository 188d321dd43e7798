// Credentials and their providers: static keys, the standard environment
// variables, a chain that takes the first provider that yields, and a
// caching holder that refreshes expired credentials one refresh at a time.
// The providers that call services (STS, the container endpoint, instance
// metadata) are in stscreds.h and remote.h.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "utils/context.h"
#include "utils/ferrors/result.h"
#include "utils/time.h"

namespace awssdk {

using ::tarqo::Context;
using ::tarqo::Duration;
using ::tarqo::Error;
using ::tarqo::Result;
using ::tarqo::Time;

struct Value {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;
  std::string ProviderName;
  bool HasKeys() const { return !AccessKeyID.empty() && !SecretAccessKey.empty(); }
};

// What a provider yields: the keys and, for temporary keys, when they expire.
struct Retrieved {
  Value value;
  std::optional<Time> expires;
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<Retrieved> Retrieve(const Context& ctx) = 0;
};

// The process clock of credential expiry (tests replace it).
Time Now();
void SetClockForTest(std::function<Time()> now);

// Holds the credentials of a provider and asks it again once they expire
// (a little before, by the expiry window). Safe for concurrent use: one
// caller refreshes while the others wait for its result.
class Credentials {
 public:
  explicit Credentials(std::shared_ptr<Provider> provider, Duration expiryWindow = 10 * tarqo::Second)
      : provider_(std::move(provider)), window_(expiryWindow) {}
  Result<Value> Get(const Context& ctx);
  // Forces the next Get to ask the provider.
  void Expire();
  bool IsExpired() const;

 private:
  bool ExpiredLocked() const;
  std::shared_ptr<Provider> provider_;
  Duration window_;
  mutable std::mutex mu_;
  std::optional<Retrieved> cached_;
};

class StaticProvider final : public Provider {
 public:
  explicit StaticProvider(Value v) : v_(std::move(v)) {}
  // "EmptyStaticCreds: static credentials are empty" without both keys.
  Result<Retrieved> Retrieve(const Context& ctx) override;

 private:
  Value v_;
};
std::shared_ptr<Credentials> NewStaticCredentials(std::string id, std::string secret, std::string token);

// AWS_ACCESS_KEY_ID (or AWS_ACCESS_KEY), AWS_SECRET_ACCESS_KEY (or
// AWS_SECRET_KEY) and AWS_SESSION_TOKEN.
class EnvProvider final : public Provider {
 public:
  Result<Retrieved> Retrieve(const Context& ctx) override;
};

// The first provider that yields; when none does, "NoCredentialProviders:
// no valid providers in chain" with every provider's failure as a cause.
class ChainProvider final : public Provider {
 public:
  explicit ChainProvider(std::vector<std::shared_ptr<Provider>> providers) : providers_(std::move(providers)) {}
  Result<Retrieved> Retrieve(const Context& ctx) override;

 private:
  std::vector<std::shared_ptr<Provider>> providers_;
};

}  // namespace awssdk
