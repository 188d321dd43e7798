// A registry for tests that stage writers against each other: it forwards to
// a MockRegistry, lets a test fail appends, and holds the appends (and, where
// asked, the snapshot reads) of writers named in their contexts where the
// test asks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "storage/commitlog/commitlog.h"
#include "storage/commitlog/mocks/mock_registry.h"
#include "utils/context.h"

namespace tarqo::namespace2::testing {

// The context of a writer that a test names, so that its appends can be held.
Context Writer(const Context& ctx, const std::string& name);

// Appends of named writers, held where a test asks: a writer stops before
// the first append Hold matched, until Release (which also drops a hold not
// reached yet).
class Holds {
 public:
  // which sees the log of every append the writer makes, in order.
  void Hold(const std::string& writer, std::function<bool(const std::string& log)> which);
  // The same with the writer's snapshot reads too (read true), in order
  // with its appends.
  void HoldEvents(const std::string& writer, std::function<bool(const std::string& log, bool read)> which);
  // Waits until writer stopped at the append; false when it did not in 30 s.
  bool AwaitHeld(const std::string& writer);
  // Waits until writer stopped at the append or done() holds (30 s at the
  // most); true when held.
  bool AwaitHeldOr(const std::string& writer, const std::function<bool()>& done);
  void Release(const std::string& writer);
  // Called before every append, and every snapshot read (read).
  void Before(const Context& ctx, const std::string& log, bool read = false);
  // Wakes the waiters of AwaitHeldOr, whose done() may hold now.
  void Notify();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::function<bool(const std::string&, bool)>> wanted_;
  std::set<std::string> held_;
};

class HeldRegistry : public commitlog::Registry {
 public:
  std::shared_ptr<commitlog::mocks::MockRegistry> inner = commitlog::mocks::NewMockRegistry();
  // Fails an append when it gives an error.
  std::function<Error(const std::string& log)> beforeAppend;
  Holds held;
  std::atomic<int> snapshots{0};  // transactions begun

  commitlog::AppendResult Append(const Context& ctx, const std::string& tenant, const std::string& log,
                                 int64_t expected, const std::optional<commitlog::CommitId>& commit,
                                 commitlog::CollectionsPtr data, Time ts,
                                 const commitlog::ResolutionAttributes& attrs) override;
  commitlog::AppendResult AppendMultiple(const Context& ctx, const std::string& tenant,
                                         const std::function<void(const commitlog::Appender&)>& fn,
                                         int64_t seq) override;
  Result<std::shared_ptr<commitlog::Transaction>> Begin(const std::string& tenant,
                                                        const commitlog::RevisionHolder& at) override;
  Result<std::vector<commitlog::RevisionMeta>> Log(const Context& ctx, const std::string& tenant,
                                                   const std::vector<std::string>& logs, Time from, Time to,
                                                   int limit) override;
  Result<std::string> Open(const Context& ctx, const std::string& tenant, const std::optional<std::string>& log,
                           int64_t seq) override;
};

// A task in a thread of its own whose context names it as a writer, held
// before its n-th event (never for 0): its appends, and with reads its
// snapshot reads too.
class HeldTask {
 public:
  HeldTask(HeldRegistry& reg, const Context& ctx, std::string name, int n, bool reads,
           std::function<void(const Context&)> run);
  ~HeldTask();
  // Whether it stopped at that event (else it ended with fewer).
  bool Stopped();
  // Releases it and waits for its end.
  void Finish();

 private:
  HeldRegistry& reg_;
  std::string name_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace tarqo::namespace2::testing
