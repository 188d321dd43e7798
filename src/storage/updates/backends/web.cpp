/*
 * Announces changed and deleted resources through counters in the key-value store and reads them
 * back, as versions or as a stream of changed keys. An announcement has two steps: opening
 * schedules a store task per name and queues the ids, and closing hands the queues to a background
 * thread that publishes or withdraws step by step. On the reading side, the waiter merges what it
 * fetches into a cached path map and compares sums with the caller's versions, while the watcher
 * forwards the keys themselves over a channel. Both sides meet in the store under the bucket name
 * built here.
 */
#include "storage/updates/backends/web.h"

#include <atomic>
#include <deque>
#include <optional>
#include <thread>

#include "log/log.h"
#include "storage/namespace2/fs/pathmap/pathmap.h"
#include "utils/time/backoff.h"
#include "utils/time/clock.h"

namespace tarqo::updates::backends {

namespace {

// Bounds withdrawals as well as publishing. Against a silent store a close lasts about three
// timeouts plus the pauses: with 100 ms, some 300 ms.
constexpr int kPublishTries = 3;

// Writers and readers must build the name here, or they would use different buckets; tenant t1
// gives updates/t1.
std::string Bucket(const std::string& tenant) { return "updates/" + tenant; }

class webNotifier;

// Must be owned by a shared_ptr: the thread started by Close holds its own reference, so the
// caller may drop the transaction at once. The queues have no lock, so tasks must be filled before
// Close, and one close at a time may work on them.
class webNotifierTransaction final : public Transaction,
                                     public std::enable_shared_from_this<webNotifierTransaction> {
 public:
  webNotifierTransaction(std::shared_ptr<const webNotifier> notifier, const Update& update, Duration timeout)
      : notifier_(std::move(notifier)),
        timeout_(timeout),
        changed_(update.Changed.begin(), update.Changed.end()),
        deleted_(update.Deleted.begin(), update.Deleted.end()) {}

  void Cancel() override { canceled_ = true; }

  void Close(const Context& ctx) override {
    std::thread([self = shared_from_this(), bg = WrapBackgroundContext(ctx)] { self->closeTask(bg); }).detach();
  }

  // One id per changed name, then one per deleted name, in order.
  std::deque<std::string> tasks;

 private:
  void closeTask(const Context& ctx);
  Error withdraw(const Context& ctx);
  Error publish(const Context& ctx);

  std::shared_ptr<const webNotifier> notifier_;
  // The transaction's timeout: its tasks run then in any case, so that no
  // try of the close waits longer on a store that does not answer.
  const Duration timeout_;
  // What is left to publish or withdraw: every success is dropped at once,
  // so that the next try resumes with the first step not done yet.
  std::deque<std::string> changed_;
  std::deque<std::string> deleted_;
  // Atomic because Cancel may run on the caller's thread while a close is under way. It is read
  // anew at each try, so a late Cancel takes effect with the next one.
  std::atomic<bool> canceled_{false};
};

class webNotifier final : public Notifier, public std::enable_shared_from_this<webNotifier> {
 public:
  // Here tenant means the parameter, not the member. The bucket is declared first and so is built
  // before the parameter is moved from; swapping the two fields would build it from a moved-from
  // string.
  webNotifier(std::shared_ptr<dstore::Client> client, std::string tenant)
      : bucket(Bucket(tenant)), tenant(std::move(tenant)), client(std::move(client)) {}

  Result<std::shared_ptr<Transaction>> Open(const Context& ctx, Duration timeout, const Update& update) override {
    auto tx = std::make_shared<webNotifierTransaction>(shared_from_this(), update, timeout);
    // Taken once before the loops, so that all tasks of the announcement share the same due time
    // however long the scheduling takes.
    Time at = time::Now().Add(timeout);
    // Tasks scheduled before a failure stay scheduled and run at their time.
    for (const auto& name : update.Changed) {
      // The single 1 is added to the first vector element, which is the one the waiter reads as
      // the counter.
      auto id = client->ScheduleIncrement(ctx, at, bucket, fs::NewPath(name), {1}, false);
      if (!id.ok()) return id.error();
      tx->tasks.push_back(std::move(*id));
    }
    for (const auto& name : update.Deleted) {
      auto id = client->ScheduleDelete(ctx, at, bucket, fs::NewPath(name), true, false);
      if (!id.ok()) return id.error();
      tx->tasks.push_back(std::move(*id));
    }
    return std::shared_ptr<Transaction>(tx);
  }

  const std::string bucket;
  const std::string tenant;
  const std::shared_ptr<dstore::Client> client;
};

void webNotifierTransaction::closeTask(const Context& ctx) {
  Error last;
  for (int64_t try_ = 0; try_ < kPublishTries; try_++) {
    time::Wait(Signal(), Backoff(try_));
    // Each try gets a fresh deadline; one shared by the whole loop would leave nothing for the
    // next try after a timeout.
    auto [bounded, cancel] = WithTimeout(ctx, timeout_);
    last = canceled_ ? withdraw(bounded) : publish(bounded);
    cancel();
    if (!last) return;
  }
  log::Error(ctx).Err(last).Tenant(notifier_->tenant).Msg("closing failed");
}

// Cancels the tasks still queued. An id is dropped after its cancellation succeeds, so a failure
// on task2 of three leaves task2 and task3 for the next try.
Error webNotifierTransaction::withdraw(const Context& ctx) {
  while (!tasks.empty()) {
    if (Error err = notifier_->client->CancelScheduledTask(ctx, notifier_->bucket, tasks.front())) return err;
    tasks.pop_front();
  }
  return {};
}

// Relies on tasks being in the order of changed_ followed by deleted_: with a and b changed and c
// deleted, the ids pair up as a-1, b-2, c-3. A name and its id must be popped together, or later
// steps would name the wrong task.
Error webNotifierTransaction::publish(const Context& ctx) {
  while (!changed_.empty()) {
    auto r = notifier_->client->Increment(ctx, notifier_->bucket, fs::NewPath(changed_.front()), {1},
                                          {dstore::IncrementScheduled(tasks.front())});
    if (!r.ok()) return r.error();
    changed_.pop_front();
    tasks.pop_front();
  }
  while (!deleted_.empty()) {
    auto r = notifier_->client->Delete(ctx, notifier_->bucket, fs::NewPath(deleted_.front()), true,
                                       {dstore::DeleteScheduled(tasks.front())});
    if (!r.ok()) return r.error();
    deleted_.pop_front();
    tasks.pop_front();
  }
  return {};
}

class webWaiter final : public Waiter {
 public:
  webWaiter(std::shared_ptr<dstore::Client> client, std::string tenant)
      : tenant_(std::move(tenant)), client_(std::move(client)), waiter_(client_->WaitChanges(Bucket(tenant_))) {}

  Result<Changes> Wait(const Context& ctx, const Versions& known) override {
    if (Error err = ctx.Err()) return err;
    bool differs = false;
    for (const auto& [name, version] : known) {
      // Compares with the cached state before anything is fetched. Without a cache each name
      // counts as version 1.
      if (aggregated(name).Version != version) differs = true;
    }
    // The watched set is replaced on each call, since the caller may ask for other names than last
    // time.
    waiter_->Remove(fs::Path(), true, false);
    for (const auto& [name, version] : known) waiter_->Add(fs::NewPath(name), true, true, true);
    // Nothing new to tell: wait for the next change; else answer at once.
    auto got = state_ && !differs ? waiter_->Wait(ctx) : waiter_->GetChanges(ctx);
    if (!got.ok()) return got.error();
    // Set only after a successful fetch, so that a first call that fails is followed by another
    // immediate fetch instead of a wait.
    if (!state_) state_.emplace();
    for (const auto& kv : *got) {
      // Version 0 marks a key that is gone; dropping it takes its counter out of the sums.
      if (kv.Value.Version == 0) {
        state_->Delete(kv.Key);
        continue;
      }
      // An entry without a counter or a time counts 0 for them.
      ResourceVersionInfo info;
      info.Version = kv.Value.VectorValue.empty() ? 0 : ResourceVersion(kv.Value.VectorValue[0]);
      info.ChangeDetectedAt = kv.Value.Timestamp ? kv.Value.Timestamp->Unix() : 0;
      state_->Insert(kv.Key, info);
    }
    // Only what differs from the caller's versions now is reported.
    Changes out;
    for (const auto& [name, version] : known) {
      ResourceVersionInfo agg = aggregated(name);
      if (agg.Version != version) out[name] = agg;
    }
    for (const auto& [name, version] : known) {
      if (version == 0 && !out.count(name)) out[name] = ResourceVersionInfo{1, 0};
    }
    return out;
  }

 private:
  // 1 plus the counters of every key at or below the name, with the latest time.
  ResourceVersionInfo aggregated(const std::string& name) const {
    // Starting at 1 keeps a name without any keys apart from a caller's 0. Counters 2 and 3 below
    // a name give 1 + 2 + 3 = 6.
    ResourceVersionInfo agg{1, 0};
    if (!state_) return agg;
    state_->WalkPrefix(fs::NewPath(name), [&](const fs::Path&, const ResourceVersionInfo& v) {
      agg.Version += v.Version;
      if (v.ChangeDetectedAt > agg.ChangeDetectedAt) agg.ChangeDetectedAt = v.ChangeDetectedAt;
      return true;
    });
    return agg;
  }

  std::string tenant_;
  std::shared_ptr<dstore::Client> client_;
  std::optional<pathmap::PathMap<ResourceVersionInfo>> state_;
  std::shared_ptr<dstore::Waiter> waiter_;
};

class webWatcher final : public Watcher {
 public:
  webWatcher(std::shared_ptr<dstore::Client> client, std::string tenant)
      : tenant_(std::move(tenant)), client_(std::move(client)) {}

  ChangeChannel Watch(const Context& ctx, const std::vector<std::string>& names) override {
    auto waiter = client_->WaitChanges(Bucket(tenant_));
    for (const auto& n : names) waiter->Add(fs::NewPath(n), true, false, false);
    auto ch = std::make_shared<Chan<std::vector<std::string>>>();
    // Captures copies and shared pointers, not this, because the detached thread may outlive the
    // watcher. Closing the channel tells the reader that nothing more will come.
    std::thread([tenant = tenant_, ctx, ch, waiter, names] {
      watchTask(ctx, tenant, *waiter, *ch, names);
      ch->Close();
    }).detach();
    return ch;
  }

 private:
  // Calls fetch until it succeeds, with growing pauses; none when ctx ends.
  static std::optional<dstore::KeyValuePairs> retry(
      const Context& ctx, const std::string& tenant,
      const std::function<Result<dstore::KeyValuePairs>()>& fetch) {
    for (int64_t attempt = 0;; attempt++) {
      if (WaitBackoff(ctx.Done(), attempt)) return std::nullopt;
      auto got = fetch();
      if (got.ok()) return std::move(*got);
      // A failure caused by the end of the context is not worth a warning and ends the loop.
      if (ctx.Err()) return std::nullopt;
      log::Warning(ctx).Tenant(tenant).Err(got.error()).Msg("error waiting for updates");
    }
  }

  static void watchTask(const Context& ctx, const std::string& tenant, dstore::Waiter& waiter,
                        Chan<std::vector<std::string>>& ch, const std::vector<std::string>& names) {
    // The first message names everything watched, whatever the store holds.
    if (!retry(ctx, tenant, [&] { return waiter.GetChanges(ctx); })) return;
    if (!ch.Send(names, ctx.Done())) return;
    for (;;) {
      auto got = retry(ctx, tenant, [&] { return waiter.Wait(ctx); });
      if (!got) return;
      // A wait may succeed without entries; receivers are not woken for it.
      if (got->empty()) continue;
      std::vector<std::string> keys;
      for (const auto& kv : *got) keys.push_back(kv.Key.String());
      if (!ch.Send(std::move(keys), ctx.Done())) return;
    }
  }

  std::string tenant_;
  std::shared_ptr<dstore::Client> client_;
};

}  // namespace

// make_shared is needed here: Open calls shared_from_this to give each transaction a reference to
// its notifier.
std::shared_ptr<Notifier> NewWebNotifier(std::shared_ptr<dstore::Client> client, const std::string& tenant) {
  return std::make_shared<webNotifier>(std::move(client), tenant);
}

std::shared_ptr<Waiter> NewWebWaiter(std::shared_ptr<dstore::Client> client, const std::string& tenant) {
  return std::make_shared<webWaiter>(std::move(client), tenant);
}

std::shared_ptr<Watcher> NewWebWatcher(std::shared_ptr<dstore::Client> client, const std::string& tenant) {
  return std::make_shared<webWatcher>(std::move(client), tenant);
}

}  // namespace tarqo::updates::backends
