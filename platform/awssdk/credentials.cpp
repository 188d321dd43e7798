/*
 * Supplies keys from fixed values, the environment or a chain of providers, and caches them in a
 * holder until they near expiry. Credentials::Get returns the cached value while it is fresh and
 * otherwise asks its provider under the lock. Expiry is judged by a process-wide clock with a
 * mutex of its own, taken while the holder's lock is held.
 */
#include "awssdk/credentials.h"

#include <cstdlib>

#include "awssdk/awserr.h"

namespace awssdk {

namespace {

// Allocated once and never freed, so the clock stays usable while other static objects are
// destroyed at exit.
std::mutex& ClockMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::function<Time()>& Clock() {
  static auto* clock = new std::function<Time()>(&Time::Now);
  return *clock;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

// The clock function runs under the mutex, so a replacement must not call Now or SetClockForTest
// itself.
Time Now() {
  std::lock_guard l(ClockMu());
  return Clock()();
}

void SetClockForTest(std::function<Time()> now) {
  std::lock_guard l(ClockMu());
  // An empty function restores the real clock.
  Clock() = now ? std::move(now) : std::function<Time()>(&Time::Now);
}

// The caller must hold mu_. Keys without an expiry never go stale. With a 10 second window, keys
// expiring at 12:00:10 count as expired from 12:00:00 on, the exact boundary included.
bool Credentials::ExpiredLocked() const {
  if (!cached_) return true;
  if (!cached_->expires) return false;
  return !(Now().Add(window_).Before(*cached_->expires));
}

bool Credentials::IsExpired() const {
  std::lock_guard l(mu_);
  return ExpiredLocked();
}

void Credentials::Expire() {
  std::lock_guard l(mu_);
  cached_.reset();
}

Result<Value> Credentials::Get(const Context& ctx) {
  std::lock_guard l(mu_);
  if (!ExpiredLocked()) return cached_->value;
  auto r = provider_->Retrieve(ctx);
  // A failed refresh leaves cached_ as it was, still expired or empty, so the next Get asks the
  // provider again.
  if (!r.ok()) return r.error();
  cached_ = std::move(*r);
  return cached_->value;
}

Result<Retrieved> StaticProvider::Retrieve(const Context&) {
  if (!v_.HasKeys()) return NewError("EmptyStaticCreds", "static credentials are empty");
  Retrieved r{v_, std::nullopt};
  if (r.value.ProviderName.empty()) r.value.ProviderName = "StaticProvider";
  return r;
}

std::shared_ptr<Credentials> NewStaticCredentials(std::string id, std::string secret, std::string token) {
  return std::make_shared<Credentials>(
      std::make_shared<StaticProvider>(Value{std::move(id), std::move(secret), std::move(token), "StaticProvider"}));
}

Result<Retrieved> EnvProvider::Retrieve(const Context&) {
  std::string id = Env("AWS_ACCESS_KEY_ID"), secret = Env("AWS_SECRET_ACCESS_KEY");
  // Each half falls back separately, so the id may come from one naming style and the secret from
  // the other.
  if (id.empty()) id = Env("AWS_ACCESS_KEY");
  if (secret.empty()) secret = Env("AWS_SECRET_KEY");
  if (id.empty()) return NewError("EnvAccessKeyNotFound", "AWS_ACCESS_KEY_ID or AWS_ACCESS_KEY not found in environment");
  if (secret.empty())
    return NewError("EnvSecretNotFound", "AWS_SECRET_ACCESS_KEY or AWS_SECRET_KEY not found in environment");
  return Retrieved{Value{id, secret, Env("AWS_SESSION_TOKEN"), "EnvProvider"}, std::nullopt};
}

// Each retrieval starts again from the first provider, and an earlier success is not remembered.
// An empty list fails with no causes attached.
Result<Retrieved> ChainProvider::Retrieve(const Context& ctx) {
  std::vector<Error> failures;
  for (const auto& p : providers_) {
    auto r = p->Retrieve(ctx);
    if (r.ok()) return r;
    failures.push_back(r.error());
  }
  return NewBatchError("NoCredentialProviders", "no valid providers in chain", std::move(failures));
}

}  // namespace awssdk
