#include "storage/namespace2/testing/held_registry.h"

#include <chrono>

namespace tarqo::namespace2::testing {

namespace {
const ContextKey kWriterKey{"writer"};
}  // namespace

Context Writer(const Context& ctx, const std::string& name) { return WithValue(ctx, kWriterKey, name); }

void Holds::Hold(const std::string& writer, std::function<bool(const std::string& log)> which) {
  std::lock_guard lock(mu_);
  wanted_[writer] = std::move(which);
}

bool Holds::AwaitHeld(const std::string& writer) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return held_.count(writer) > 0; });
}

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
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

void Holds::Before(const Context& ctx, const std::string& log) {
  const std::string* writer = ctx.ValueAs<std::string>(kWriterKey);
  if (!writer) return;
  std::unique_lock lock(mu_);
  auto it = wanted_.find(*writer);
  if (it == wanted_.end() || !it->second(log)) return;
  wanted_.erase(it);
  held_.insert(*writer);
  cv_.notify_all();
  cv_.wait(lock, [&] { return held_.count(*writer) == 0; });
}

commitlog::AppendResult HeldRegistry::Append(const Context& ctx, const std::string& tenant, const std::string& log,
                                             int64_t expected, const std::optional<commitlog::CommitId>& commit,
                                             commitlog::CollectionsPtr data, Time ts,
                                             const commitlog::ResolutionAttributes& attrs) {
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

Result<std::shared_ptr<commitlog::Transaction>> HeldRegistry::Begin(const std::string& tenant,
                                                                    const commitlog::RevisionHolder& at) {
  snapshots++;
  return inner->Begin(tenant, at);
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

}  // namespace tarqo::namespace2::testing
