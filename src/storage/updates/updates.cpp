/*
 * Picks a tenant's notifier by looking the UPDATES_BACKEND value up in a process-wide registry of
 * factories, and falls back to a shared notifier that does nothing. What a backend supplies is
 * wrapped so that each Open first rechecks the flag: a changed value gives an error in place of a
 * transaction, an unchanged one passes the call on. Factories have to be registered before
 * GetNotifier runs, because the registries have no lock.
 */
#include "storage/updates/updates.h"

#include <mutex>
#include <string_view>

#include "features/table.h"
#include "types/types.h"

namespace tarqo::updates {

namespace {

class dummyTransaction final : public Transaction {
 public:
  void Cancel() override {}
  void Close(const Context&) override {}
};

class dummyNotifier final : public Notifier {
 public:
  Result<std::shared_ptr<Transaction>> Open(const Context&, Duration, const Update&) override {
    return DummyTransaction();
  }
};

// Answers whether UPDATES_BACKEND still has the value it had when last
// asked; a change is reported once, to one caller, even when several ask at
// the same time.
class validityChecker {
 public:
  explicit validityChecker(Context ctx) : ctx_(std::move(ctx)), last_(features::UPDATES_BACKEND().V(ctx_)) {}

  bool Valid() {
    std::string now = features::UPDATES_BACKEND().V(ctx_);
    std::lock_guard lock(mu_);
    if (now == last_) return true;
    // Adopting the new value limits a change to one refusal: going from "a" to "b", this call
    // returns false and the next one, still reading "b", returns true.
    last_ = std::move(now);
    return false;
  }

 private:
  Context ctx_;
  std::mutex mu_;
  std::string last_;
};

class notifierWithValidity final : public Notifier {
 public:
  notifierWithValidity(std::shared_ptr<validityChecker> validity, std::shared_ptr<Notifier> n)
      : validity_(std::move(validity)), n_(std::move(n)) {}

  Result<std::shared_ptr<Transaction>> Open(const Context& ctx, Duration timeout, const Update& update) override {
    if (!validity_->Valid()) return ErrNotifierNoLongerValid();
    return n_->Open(ctx, timeout, update);
  }

 private:
  std::shared_ptr<validityChecker> validity_;
  std::shared_ptr<Notifier> n_;
};

}  // namespace

std::map<std::string, NotifierFactory>& NotifierFactories() {
  // Allocated once and never deleted, so the map stays usable while static objects are destroyed
  // at exit.
  static auto* m = new std::map<std::string, NotifierFactory>();
  return *m;
}

std::map<std::string, WaiterFactory>& WaiterFactories() {
  static auto* m = new std::map<std::string, WaiterFactory>();
  return *m;
}

std::map<std::string, WatcherFactory>& WatcherFactories() {
  static auto* m = new std::map<std::string, WatcherFactory>();
  return *m;
}

const std::shared_ptr<Notifier>& DummyNotifier() {
  static const auto* n = new std::shared_ptr<Notifier>(std::make_shared<dummyNotifier>());
  return *n;
}

const std::shared_ptr<Transaction>& DummyTransaction() {
  static const auto* t = new std::shared_ptr<Transaction>(std::make_shared<dummyTransaction>());
  return *t;
}

const Error& ErrNotifierNoLongerValid() {
  static const auto* err = new Error(Error::New("notifier is no longer valid"));
  return *err;
}

std::shared_ptr<Notifier> GetNotifier(const Context& ctx, const std::string& tenant) {
  std::string name = features::UPDATES_BACKEND().V(ctx);
  const auto& factories = NotifierFactories();
  auto it = factories.find(name);
  std::shared_ptr<Notifier> n;
  // Calling an empty std::function would throw, so it counts as unregistered; a factory may also
  // return null, which ends in the dummy as well.
  if (it != factories.end() && it->second) n = it->second(ctx, tenant);
  if (!n) return DummyNotifier();
  auto validity = std::make_shared<validityChecker>(types::WithTenant(ctx, tenant));
  return std::make_shared<notifierWithValidity>(std::move(validity), std::move(n));
}

bool RegistersBackends(std::string_view programName) {
  constexpr std::string_view kSuffix = ".test";
  // The size test has to come first: for "test", 4 - 5 would wrap round and substr would throw.
  // "updates.test" is compared from position 7 on.
  return !(programName.size() >= kSuffix.size() &&
           programName.substr(programName.size() - kSuffix.size()) == kSuffix);
}

}  // namespace tarqo::updates
