/*
 * Lets a test stop a named writer just before a chosen log access and go on when it likes. The
 * name travels in the context; Holds keeps a predicate for each name and blocks the thread whose
 * event matches. HeldRegistry and its transactions pass single appends and snapshot reads through
 * Holds::Before and then forward to the inner registry. HeldTask ties this together by running a
 * function on its own thread under a name.
 */
#include "storage/namespace2/testing/held_registry.h"

#include <chrono>

namespace tarqo::namespace2::testing {

namespace {
const ContextKey kWriterKey{"writer"};
}  // namespace

Context Writer(const Context& ctx, const std::string& name) { return WithValue(ctx, kWriterKey, name); }

void Holds::Hold(const std::string& writer, std::function<bool(const std::string& log)> which) {
  HoldEvents(writer, [which = std::move(which)](const std::string& log, bool read) { return !read && which(log); });
}

// Replaces an earlier predicate of the same writer. It is called with mu_ held, so it must not
// call back into Holds.
void Holds::HoldEvents(const std::string& writer, std::function<bool(const std::string& log, bool read)> which) {
  std::lock_guard lock(mu_);
  wanted_[writer] = std::move(which);
}

bool Holds::AwaitHeld(const std::string& writer) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return held_.count(writer) > 0; });
}

// done is evaluated under mu_, and a change in it is noticed only after a Notify. The result is
// false when the writer finished or when 30 seconds passed.
bool Holds::AwaitHeldOr(const std::string& writer, const std::function<bool()>& done) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, std::chrono::seconds(30), [&] { return held_.count(writer) > 0 || done(); });
  return held_.count(writer) > 0;
}

void Holds::Release(const std::string& writer) {
  std::lock_guard lock(mu_);
  wanted_.erase(writer);
  held_.erase(writer);
  cv_.notify_all();
}

void Holds::Notify() {
  // Taking the lock keeps the wake-up from falling between a waiter's check of done and its going
  // to sleep.
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

void Holds::Before(const Context& ctx, const std::string& log, bool read) {
  const std::string* writer = ctx.ValueAs<std::string>(kWriterKey);
  if (!writer) return;
  std::unique_lock lock(mu_);
  auto it = wanted_.find(*writer);
  if (it == wanted_.end() || !it->second(log, read)) return;
  // A hold works once: it is dropped here, so after its release the writer runs on through later
  // events. Only Release ends the wait below.
  wanted_.erase(it);
  held_.insert(*writer);
  cv_.notify_all();
  cv_.wait(lock, [&] { return held_.count(*writer) == 0; });
}

commitlog::AppendResult HeldRegistry::Append(const Context& ctx, const std::string& tenant, const std::string& log,
                                             int64_t expected, const std::optional<commitlog::CommitId>& commit,
                                             commitlog::CollectionsPtr data, Time ts,
                                             const commitlog::ResolutionAttributes& attrs) {
  // beforeAppend runs after the hold is released, and its error keeps the append from the inner
  // registry.
  held.Before(ctx, log);
  if (beforeAppend) {
    if (Error err = beforeAppend(log)) return commitlog::AppendResult{{}, err};
  }
  return inner->Append(ctx, tenant, log, expected, commit, std::move(data), ts, attrs);
}

commitlog::AppendResult HeldRegistry::AppendMultiple(const Context& ctx, const std::string& tenant,
                                                     const std::function<void(const commitlog::Appender&)>& fn,
                                                     int64_t seq) {
  return inner->AppendMultiple(ctx, tenant, fn, seq);
}

namespace {

// A transaction whose snapshot reads pass the holds first.
class heldTransaction : public commitlog::Transaction {
 public:
  heldTransaction(std::shared_ptr<commitlog::Transaction> inner, Holds& held) : inner_(std::move(inner)), held_(held) {}
  void Extend(const commitlog::RevisionHolder& position) override { inner_->Extend(position); }
  Result<std::vector<commitlog::Resolution>> Resolve(const Context& ctx, const std::string& log) override {
    return inner_->Resolve(ctx, log);
  }
  commitlog::Revision Revision() override { return inner_->Revision(); }
  Result<commitlog::LogSnapshot> Snapshot(const Context& ctx, const std::string& log, Time ts) override {
    held_.Before(ctx, log, true);
    return inner_->Snapshot(ctx, log, ts);
  }
  bool Wait(const Context& ctx) override { return inner_->Wait(ctx); }

 private:
  std::shared_ptr<commitlog::Transaction> inner_;
  // Belongs to the registry, which must outlive its transactions.
  Holds& held_;
};

}  // namespace

Result<std::shared_ptr<commitlog::Transaction>> HeldRegistry::Begin(const std::string& tenant,
                                                                    const commitlog::RevisionHolder& at) {
  snapshots++;
  TARQO_ASSIGN_OR_RETURN(auto tx, inner->Begin(tenant, at));
  return std::shared_ptr<commitlog::Transaction>(std::make_shared<heldTransaction>(std::move(tx), held));
}

Result<std::vector<commitlog::RevisionMeta>> HeldRegistry::Log(const Context& ctx, const std::string& tenant,
                                                               const std::vector<std::string>& logs, Time from,
                                                               Time to, int limit) {
  return inner->Log(ctx, tenant, logs, from, to, limit);
}

Result<std::string> HeldRegistry::Open(const Context& ctx, const std::string& tenant,
                                       const std::optional<std::string>& log, int64_t seq) {
  return inner->Open(ctx, tenant, log, seq);
}

HeldTask::HeldTask(HeldRegistry& reg, const Context& ctx, std::string name, int n, bool reads,
                   std::function<void(const Context&)> run)
    : reg_(reg), name_(std::move(name)) {
  if (n > 0) {
    // Registered before the thread starts, or early events could go uncounted. With n = 2 and
    // reads false, the sequence append, read, append stops before the second append: the read is
    // not counted. The count is shared because std::function may copy the lambda. With n at 0 the
    // task never stops.
    reg_.held.HoldEvents(name_, [count = std::make_shared<int>(0), n, reads](const std::string&, bool read) {
      return (reads || !read) && ++*count == n;
    });
  }
  thread_ = std::thread([this, ctx = Writer(ctx, name_), run = std::move(run)] {
    run(ctx);
    done_ = true;
    reg_.held.Notify();
  });
}

HeldTask::~HeldTask() { Finish(); }

bool HeldTask::Stopped() { return reg_.held.AwaitHeldOr(name_, [this] { return done_.load(); }); }

void HeldTask::Finish() {
  // The release must come before the join, which would otherwise wait for a held thread. A second
  // call finds nothing to join.
  reg_.held.Release(name_);
  if (thread_.joinable()) thread_.join();
}

}  // namespace tarqo::namespace2::testing
