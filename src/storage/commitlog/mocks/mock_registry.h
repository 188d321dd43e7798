// MockRegistry: a complete commit-log Registry kept in memory for as long as
// the object lives. The diff command runs the namespace storage over one;
// tests fill it with Populate and inspect it with Logs and Counters.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "storage/commitlog/commitlog.h"
#include "utils/cond.h"

namespace tarqo::commitlog::mocks {

class MockRegistry : public Registry, public std::enable_shared_from_this<MockRegistry> {
 public:
  MockRegistry();

  AppendResult Append(const Context& ctx, const std::string& tenant, const std::string& log, int64_t expected,
                      const std::optional<CommitId>& commit, CollectionsPtr data, ::tarqo::Time ts,
                      const ResolutionAttributes& attrs) override;
  // fn must not call the registry: the lock is held for the whole call.
  AppendResult AppendMultiple(const Context& ctx, const std::string& tenant,
                              const std::function<void(const Appender&)>& fn, int64_t seq) override;
  // Never fails.
  Result<std::shared_ptr<Transaction>> Begin(const std::string& tenant, const RevisionHolder& position) override;
  Result<std::vector<RevisionMeta>> Log(const Context& ctx, const std::string& tenant,
                                        const std::vector<std::string>& logs, ::tarqo::Time from, ::tarqo::Time to,
                                        int limit) override;
  // The given name, or a new random UUID text; creates nothing.
  Result<std::string> Open(const Context& ctx, const std::string& tenant, const std::optional<std::string>& log,
                           int64_t seq) override;

  // The sequence position selects in the log (-1 for none) with that entry's
  // attributes (an empty map when there is none).
  LogSeqAttributes Resolve(const std::string& tenant, const std::string& log, const RevisionHolder& position);
  // The tenant's log names in byte order.
  std::vector<std::string> Logs(const std::string& tenant);

  struct Counters {
    int64_t revisionNum = 0;  // entries appended to all logs together
    ::tarqo::Time minTimeStamp;
    ::tarqo::Time maxTimeStamp;
  };
  Counters Revision();

  // data maps "log:resource" (or "log" for the log's root resource) to a
  // value: a text or byte list becomes a blob, a JSON value stays, other
  // values are converted to JSON (or dropped when they cannot be). Every log
  // named gets one new unchecked entry stamped with the current time / ts.
  void Populate(const Context& ctx, const std::string& tenant, const std::map<std::string, std::any>& data);
  void PopulateWithTimestamp(const Context& ctx, const std::string& tenant, const std::map<std::string, std::any>& data,
                             ::tarqo::Time ts);

  // Waits while the entry count equals known; gives the count and the
  // context's error when it ended first.
  std::pair<int64_t, Error> waitNewData(const Context& ctx, int64_t known);
  // The log's entry at seq, or null for a negative or missing one.
  CollectionsPtr readData(const std::string& tenant, const std::string& log, int64_t seq);

 private:
  struct snapshot {
    CollectionsPtr data;
    ::tarqo::Time timestamp;
    ResolutionAttributes attributes;
  };

  // The caller holds mu_ exclusively.
  std::pair<int64_t, Error> appendLocked(const std::string& tenant, const std::string& log, int64_t expected,
                                         CollectionsPtr data, ::tarqo::Time ts, const ResolutionAttributes& attrs);
  // The caller holds mu_ (shared is enough).
  LogSeqAttributes resolveLocked(const std::string& tenant, const std::string& log, const RevisionHolder& position);

  std::shared_mutex mu_;
  Cond commitAddedEvent_;
  std::map<std::string, std::vector<snapshot>> snapshots_;
  int64_t revisionNum_ = 0;
  ::tarqo::Time minTimeStamp_;
  ::tarqo::Time maxTimeStamp_;
};

std::shared_ptr<MockRegistry> NewMockRegistry();

}  // namespace tarqo::commitlog::mocks
