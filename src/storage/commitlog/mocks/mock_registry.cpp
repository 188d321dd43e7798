/*
 * Keeps commit logs in memory: each pair of tenant and log maps to a vector of entries whose index
 * is the sequence, so entries are added at the end and never renumbered. A transaction holds a
 * position and the sequences it has fixed, and goes back to the registry for the data. Every
 * append, including those of Populate, passes through appendLocked, which raises a registry-wide
 * count and wakes the waiters that Wait relies on. Methods ending in Locked expect the caller to
 * hold mu_.
 */
#include "storage/commitlog/mocks/mock_registry.h"

#include <algorithm>
#include <mutex>
#include <tuple>

#include "json/collections.h"
#include "storage/namespace2/fs/file.h"
#include "utils/mapstruct/mapstruct.h"
#include "utils/time/clock.h"
#include "utils/uuid.h"

namespace tarqo::commitlog::mocks {

namespace {

// All keys of a tenant start with the tenant and an @, which lets Logs find them with one range
// scan of the sorted map.
std::string LogKey(const std::string& tenant, const std::string& log) { return tenant + "@" + log; }

CollectionsPtr EmptySnapshot(Time ts) { return json::NewCollections()->Prepare(ts); }

class mockTransaction : public Transaction {
 public:
  mockTransaction(std::shared_ptr<MockRegistry> registry, std::string tenant, RevisionHolder spec)
      : registry_(std::move(registry)), tenant_(std::move(tenant)), revisionSpec_(std::move(spec)) {}

  // Replaces the position as a whole but leaves revision_ alone, which is what keeps logs already
  // read at their sequence.
  void Extend(const RevisionHolder& position) override {
    std::unique_lock lock(mu_);
    revisionSpec_ = position;
  }

  Result<std::vector<Resolution>> Resolve(const Context&, const std::string&) override {
    return Error::New("not implemented");
  }

  commitlog::Revision Revision() override {
    std::shared_lock lock(mu_);
    commitlog::Revision out;
    for (const auto& [log, seq] : revision_) out.push_back(registry_->Resolve(tenant_, log, revisionSpec_));
    return out;
  }

  Result<LogSnapshot> Snapshot(const Context&, const std::string& log, Time ts) override {
    int64_t seq;
    {
      // Exclusive even for a lookup: finding no entry and recording one must be a single step, or
      // two first reads around an append could return different sequences.
      std::unique_lock lock(mu_);
      auto it = revision_.find(log);
      if (it != revision_.end()) {
        seq = it->second;
      } else {
        seq = registry_->Resolve(tenant_, log, revisionSpec_).Seq;
        // Nothing is recorded, so a later read may find an entry added meanwhile, and Wait does
        // not watch this log.
        if (seq == -1) return LogSnapshot{EmptySnapshot(ts), -1};
        revision_[log] = seq;
      }
    }
    // Reading after the lock is released is fine, since an entry keeps its index and its data once
    // appended.
    return LogSnapshot{registry_->readData(tenant_, log, seq), seq};
  }

  bool Wait(const Context& ctx) override {
    std::map<std::string, int64_t> fixed;
    {
      std::shared_lock lock(mu_);
      fixed = revision_;
    }
    // No count is ever -1, so the first waitNewData returns at once and entries appended before
    // this call are noticed.
    int64_t known = -1;
    for (;;) {
      auto [n, err] = registry_->waitNewData(ctx, known);
      if (err) return true;
      // The count covers all tenants and logs, so each wake-up checks whether a log read here has
      // moved. With no log read yet, only the end of ctx leaves the loop.
      for (const auto& [log, seq] : fixed) {
        if (registry_->Resolve(tenant_, log, HeadRevision()).Seq != seq) return false;
      }
      // The count from before the check, not a fresh one: an append that lands during the check
      // makes the next wait return at once.
      known = n;
    }
  }

 private:
  // Taken before the registry's lock, never after it.
  std::shared_mutex mu_;
  std::shared_ptr<MockRegistry> registry_;
  std::string tenant_;
  RevisionHolder revisionSpec_;
  // Log name to fixed sequence, 0 or higher; an element is not changed once set.
  std::map<std::string, int64_t> revision_;
};

}  // namespace

MockRegistry::MockRegistry() : commitAddedEvent_(mu_) {}

// Begin calls shared_from_this, so a registry has to be owned by a shared_ptr, as it is here.
std::shared_ptr<MockRegistry> NewMockRegistry() { return std::make_shared<MockRegistry>(); }

// The caller holds mu_ exclusively. The new sequence is the number of entries before the append:
// with two entries, expected 2 or any negative value stores the entry as 2, while expected 1
// stores nothing and returns 1, the last sequence, with the error.
std::pair<int64_t, Error> MockRegistry::appendLocked(const std::string& tenant, const std::string& log,
                                                     int64_t expected, CollectionsPtr data, Time ts,
                                                     const ResolutionAttributes& attrs) {
  std::vector<snapshot>& entries = snapshots_[LogKey(tenant, log)];
  const auto n = static_cast<int64_t>(entries.size());
  if (expected >= 0 && expected != n) {
    // The lookup above created an empty vector for an unknown log; removing it keeps Logs from
    // listing a log without entries. The reference is dead after this, so the return uses n.
    if (entries.empty()) snapshots_.erase(LogKey(tenant, log));
    return {n - 1, ErrConcurrentAppend()};
  }
  entries.push_back(snapshot{std::move(data), ts, attrs});
  // The first entry sets both bounds whatever they held before, so these tests must run before the
  // count is raised.
  if (revisionNum_ == 0 || ts.Before(minTimeStamp_)) minTimeStamp_ = ts;
  if (revisionNum_ == 0 || ts.After(maxTimeStamp_)) maxTimeStamp_ = ts;
  revisionNum_++;
  commitAddedEvent_.Broadcast();
  return {n, Error()};
}

AppendResult MockRegistry::Append(const Context&, const std::string& tenant, const std::string& log, int64_t expected,
                                  const std::optional<CommitId>&, CollectionsPtr data, Time ts,
                                  const ResolutionAttributes& attrs) {
  std::unique_lock lock(mu_);
  auto [seq, err] = appendLocked(tenant, log, expected, std::move(data), ts, attrs);
  return AppendResult{{LogSeqAttributes{log, seq, std::nullopt}}, err};
}

AppendResult MockRegistry::AppendMultiple(const Context&, const std::string& tenant,
                                          const std::function<void(const Appender&)>& fn, int64_t) {
  // Held until fn returns, so no other append gets in between. fn must use the Appender it is
  // given, because a call to the registry's own locking methods would wait for this same lock.
  std::unique_lock lock(mu_);
  AppendResult out;
  fn([&](const std::string& log, int64_t expected, const std::optional<CommitId>&, CollectionsPtr data, Time ts,
         const ResolutionAttributes& attrs) {
    auto [seq, err] = appendLocked(tenant, log, expected, std::move(data), ts, attrs);
    out.revision.push_back(LogSeqAttributes{log, seq, std::nullopt});
    // Only the first error is kept. Later appends still run, and those already made stay.
    if (err && !out.error) out.error = err;
  });
  return out;
}

Result<std::shared_ptr<Transaction>> MockRegistry::Begin(const std::string& tenant, const RevisionHolder& position) {
  return std::shared_ptr<Transaction>(std::make_shared<mockTransaction>(shared_from_this(), tenant, position));
}

// The caller holds mu_, shared or exclusive. An unknown log, or a position that matches no entry,
// gives sequence -1 with fresh attributes instead of an error.
LogSeqAttributes MockRegistry::resolveLocked(const std::string& tenant, const std::string& log,
                                             const RevisionHolder& position) {
  LogSeqAttributes out{log, -1, NewResolutionAttributes()};
  auto it = snapshots_.find(LogKey(tenant, log));
  if (it == snapshots_.end() || it->second.empty()) return out;
  const std::vector<snapshot>& entries = it->second;
  const auto last = static_cast<int64_t>(entries.size()) - 1;
  int64_t seq = last;
  if (position.Ref != "HEAD") {
    if (position.Revisions.empty() && position.Ref.empty() && position.Time) {
      seq = -1;
      // Callers choose the timestamps, so they need not rise with the sequence and the whole log
      // is scanned. The latest stamp not after the position wins, and a tie goes to the higher
      // sequence: for stamps 10, 30, 20 and position 25 the result is sequence 2.
      for (int64_t i = 0; i <= last; i++) {
        const Time& ts = entries[static_cast<size_t>(i)].timestamp;
        if (ts.After(*position.Time)) continue;
        if (seq == -1 || !ts.Before(entries[static_cast<size_t>(seq)].timestamp)) seq = i;
      }
    } else if (auto [named, found] = position.Sequence(log); found) {
      // A named sequence the log does not have gives -1, not the newest entry: with three entries,
      // 3 is already out of range.
      seq = named >= 0 && named <= last ? named : -1;
    }
  }
  out.Seq = seq;
  if (seq >= 0) out.Attributes = entries[static_cast<size_t>(seq)].attributes;
  return out;
}

LogSeqAttributes MockRegistry::Resolve(const std::string& tenant, const std::string& log,
                                       const RevisionHolder& position) {
  std::shared_lock lock(mu_);
  return resolveLocked(tenant, log, position);
}

// The returned pointer shares ownership, so the snapshot can be used after the lock is gone. A
// sequence outside the log gives null.
CollectionsPtr MockRegistry::readData(const std::string& tenant, const std::string& log, int64_t seq) {
  std::shared_lock lock(mu_);
  auto it = snapshots_.find(LogKey(tenant, log));
  if (seq < 0 || it == snapshots_.end() || seq >= static_cast<int64_t>(it->second.size())) return nullptr;
  return it->second[static_cast<size_t>(seq)].data;
}

Result<std::vector<RevisionMeta>> MockRegistry::Log(const Context&, const std::string& tenant,
                                                    const std::vector<std::string>& logs, Time from, Time to,
                                                    int limit) {
  std::unique_lock lock(mu_);
  const bool reversed = to.Before(from);
  const Time lo = reversed ? to : from, hi = reversed ? from : to;
  struct snapshotInfo {
    // Points into the stored vectors, which an append may reallocate, so mu_ has to stay held
    // until the result is built.
    const snapshot* s;
    std::string log;
    int64_t seq;
  };
  std::vector<snapshotInfo> infos;
  for (const std::string& log : logs) {
    auto it = snapshots_.find(LogKey(tenant, log));
    if (it == snapshots_.end()) continue;
    for (size_t i = 0; i < it->second.size(); i++) {
      const snapshot& s = it->second[i];
      if (s.timestamp.Before(lo) || s.timestamp.After(hi)) continue;
      infos.push_back(snapshotInfo{&s, log, static_cast<int64_t>(i)});
    }
  }
  // Sequence and then name break ties between equal stamps, so the order does not depend on the
  // order of the logs argument.
  std::sort(infos.begin(), infos.end(), [](const snapshotInfo& a, const snapshotInfo& b) {
    if (a.s->timestamp != b.s->timestamp) return a.s->timestamp < b.s->timestamp;
    if (a.seq != b.seq) return a.seq < b.seq;
    return a.log < b.log;
  });
  std::vector<RevisionMeta> out;
  std::map<std::string, const snapshotInfo*> latest;
  // Each item lists the latest entry of every log met so far, not just its own. Entries a0, b0, a1
  // in time order give [a0], [a0 b0], [a1 b0].
  for (const snapshotInfo& info : infos) {
    latest[info.log] = &info;
    RevisionMeta m;
    for (const auto& [log, e] : latest) m.revision.push_back(LogSeqAttributes{log, e->seq, e->s->attributes});
    m.Timestamp = info.s->timestamp.UnixNano();
    out.push_back(std::move(m));
  }
  // Cut only after all items are built, so a kept item still names logs whose own items were
  // dropped. With five items and limit 2, a reversed range keeps the last two, still oldest first.
  if (limit > 0 && static_cast<size_t>(limit) < out.size()) {
    if (reversed) {
      out.erase(out.begin(), out.end() - limit);
    } else {
      out.resize(static_cast<size_t>(limit));
    }
  }
  return out;
}

// Stores nothing: a log shows up in Logs only after its first successful append.
Result<std::string> MockRegistry::Open(const Context&, const std::string&, const std::optional<std::string>& log,
                                       int64_t) {
  if (log) return *log;
  return MustNewUUID().String();
}

std::vector<std::string> MockRegistry::Logs(const std::string& tenant) {
  std::shared_lock lock(mu_);
  const std::string prefix = tenant + "@";
  std::vector<std::string> out;
  for (auto it = snapshots_.lower_bound(prefix); it != snapshots_.end() && it->first.starts_with(prefix); ++it) {
    out.push_back(it->first.substr(prefix.size()));
  }
  return out;
}

// Reads the three values under one lock so that they belong to the same state.
MockRegistry::Counters MockRegistry::Revision() {
  std::shared_lock lock(mu_);
  return Counters{revisionNum_, minTimeStamp_, maxTimeStamp_};
}

void MockRegistry::Populate(const Context& ctx, const std::string& tenant, const std::map<std::string, std::any>& data) {
  PopulateWithTimestamp(ctx, tenant, data, time::Now());
}

void MockRegistry::PopulateWithTimestamp(const Context&, const std::string& tenant,
                                         const std::map<std::string, std::any>& data, Time ts) {
  std::map<std::string, std::vector<std::pair<std::string, const std::any*>>> byLog;
  for (const auto& [key, value] : data) {
    // Splits at the first colon only: "a:b:c" is resource "b:c" of log "a", and a key without a
    // colon is a log with an empty resource name.
    auto colon = key.find(':');
    std::string log = key.substr(0, colon);
    std::string resource = colon == std::string::npos ? std::string() : key.substr(colon + 1);
    byLog[log].emplace_back(std::move(resource), &value);
  }
  std::unique_lock lock(mu_);
  for (const auto& [log, resources] : byLog) {
    // Starts from an empty tree, so the new entry replaces the log's earlier content instead of
    // adding to it.
    auto tree = json::NewCollections();
    for (const auto& [name, value] : resources) {
      // An empty value adds no resource, but its log still gets an entry, so a key can be used
      // just to create a log.
      if (!value->has_value()) continue;
      if (const auto* s = std::any_cast<std::string>(value)) {
        tree->WriteBlob(name, json::NewBlob(*s));
      } else if (const auto* c = std::any_cast<const char*>(value)) {
        tree->WriteBlob(name, json::NewBlob(*c));
      } else if (const auto* b = std::any_cast<fs::Bytes>(value)) {
        tree->WriteBlob(name, json::NewBlob(std::string(b->begin(), b->end())));
      } else if (auto j = fs::AsJsonValue(*value)) {
        tree->WriteJSON(name, *j);
      } else if (auto doc = mapstruct::ToDocument(*value); doc.ok()) {
        tree->WriteJSON(name, *doc);
      }
    }
    (void)appendLocked(tenant, log, -1, tree->Prepare(ts), ts, NewResolutionAttributes());
  }
}

// Returns at once when the count already differs from known, else blocks until an append or the
// end of ctx, which gives the error. The count is rechecked after each wake-up.
std::pair<int64_t, Error> MockRegistry::waitNewData(const Context& ctx, int64_t known) {
  std::unique_lock lock(mu_);
  while (revisionNum_ == known) {
    if (Error err = commitAddedEvent_.Wait(ctx)) return {revisionNum_, err};
  }
  return {revisionNum_, Error()};
}

}  // namespace tarqo::commitlog::mocks
