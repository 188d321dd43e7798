/*
 * Talks to the coordinator service over HTTP to announce changes and to learn of them. One client
 * class serves as notifier, waiter and watcher, and its exchanges all pass through Send. Open
 * retries until it has a transaction id and returns a transaction, whose Close finishes on a
 * detached thread with a commit or, after Cancel, a delete. Watch runs Wait in a loop on its own
 * thread, carrying the versions seen from one check to the next. Both kinds of thread hold shared
 * ownership of what they use, so callers may drop their handles.
 */
#include "storage/updates/backends/coordinator.h"

#include <atomic>
#include <thread>

#include "http/requests.h"
#include "json/record.h"
#include "log/log.h"
#include "nethttp/client.h"
#include "utils/ferrors/ferrors.h"
#include "utils/sprintf.h"
#include "utils/time/backoff.h"
#include "utils/time/clock.h"

namespace tarqo::updates::backends {

namespace v1 = apis::updates::v1;

namespace {

// Counts the first attempt too. After the last one the failure is logged and the transaction is
// left as it is.
constexpr int kCloseTries = 3;

// Go's %v of a change map: map[name:{version timestamp} ...].
std::string ChangesText(const Changes& m) {
  // Used for log lines only. One change at version 3 with timestamp 5 reads "map[namespace/a:{3
  // 5}]", and no changes read "map[]".
  std::string s = "map[";
  bool first = true;
  for (const auto& [name, info] : m) {
    if (!first) s += ' ';
    first = false;
    s += Sprintf("%s:{%d %d}", name, info.Version, info.ChangeDetectedAt);
  }
  return s + "]";
}

class coordinatorUpdatesClient;

// An announcement the coordinator has accepted. It keeps the client alive through c_, because its
// close may still be sending after the caller has let go of both. It must be owned by a
// shared_ptr, as Close takes one to itself.
class coordinatorUpdatesTransaction final : public Transaction,
                                            public std::enable_shared_from_this<coordinatorUpdatesTransaction> {
 public:
  coordinatorUpdatesTransaction(std::string tenant, std::shared_ptr<const coordinatorUpdatesClient> c,
                                Duration effective)
      : tenant_(std::move(tenant)), c_(std::move(c)), effective_(effective) {}

  // Sends nothing, but only decides which method the close will use, so it belongs before Close.
  // The closing thread reads the flag anew at each try.
  void Cancel() override { canceled_ = true; }
  void Close(const Context& ctx) override;

  // Filled in by Open before the transaction is handed out, and not changed afterwards, so the
  // closing thread can read it without a lock.
  std::string id;

 private:
  void closeTask(const Context& ctx) const;

  std::string tenant_;
  std::shared_ptr<const coordinatorUpdatesClient> c_;
  // The time the coordinator was given: no try of the close waits longer.
  const Duration effective_;
  // Atomic because the caller may set it while the closing thread reads it.
  std::atomic<bool> canceled_{false};
};

class coordinatorUpdatesClient final : public Notifier,
                                       public Waiter,
                                       public Watcher,
                                       public std::enable_shared_from_this<coordinatorUpdatesClient> {
 public:
  coordinatorUpdatesClient(nethttp::URL service, std::string tenant, CoordinatorOptions options)
      : service_(std::move(service)), tenant_(std::move(tenant)), options_(options) {}

  const std::string& tenant() const { return tenant_; }

  Result<std::shared_ptr<Transaction>> Open(const Context& ctx, Duration timeout, const Update& update) override {
    // Computed once, before the first attempt, so that retries ask for the same limit and the
    // transaction later bounds its close by the value that was sent.
    Duration effective = EffectiveTimeout(ctx, timeout, time::Now());
    auto tx = std::make_shared<coordinatorUpdatesTransaction>(tenant_, shared_from_this(), effective);
    log::Debug(ctx).Tenant(tenant_).Msgf("Opening: {%v %v} (timeout %s)", update.Changed, update.Deleted,
                                         effective);
    // Without an earlier deadline, give up after the asked timeout.
    auto [bounded, cancel] = WithTimeout(ctx, timeout);
    v1::TransactionsOpenRequest req{update, effective};
    Error last;
    // Any failure is tried again, whatever its kind, and only the end of the bounded context leads
    // out of the loop without a transaction. The first attempt goes out without a pause.
    for (int64_t attempt = 0;; attempt++) {
      if (attempt > 0 && WaitBackoff(bounded.Done(), attempt)) break;
      if (bounded.Err()) break;
      v1::TransactionsOpenResponse resp;
      Error err = Send(bounded, "POST", {"v1", "updates", "transactions"}, req, &resp);
      // Without an id no close could name the transaction.
      if (!err && resp.Id.empty()) err = Error::New("the coordinator sent no transaction id");
      if (!err) {
        cancel();
        tx->id = resp.Id;
        log::Debug(ctx).Tenant(tenant_).Msgf("Opened id %s", tx->id);
        return std::shared_ptr<Transaction>(tx);
      }
      // A request cut short by the deadline says less than the service's last answer.
      if (!last || !bounded.Err()) last = err;
    }
    Error ended = bounded.Err();
    cancel();
    // The caller is told only that time ran out or the context was cancelled, so the service's own
    // last answer goes to the log. If the context had ended before the first attempt, there is no
    // such answer and nothing is logged.
    if (last) log::Error(ctx).Tenant(tenant_).Err(last).Msg("opening failed");
    return Errorf("opening: %w", ended);
  }

  // Reports a failure to the caller instead of retrying, except for what Send repeats itself.
  // Watch adds the retries on top of this.
  Result<Changes> Wait(const Context& ctx, const Versions& known) override {
    if (Error err = ctx.Err()) return err;
    log::Debug(ctx).Tenant(tenant_).Msgf("Waiting for: %v", known);
    v1::CheckUpdatesRequest req{known};
    v1::CheckUpdatesResponse resp;
    // A check is a long poll: the coordinator answers once something changes.
    if (Error err = Send(ctx, "POST", {"v1", "updates", "check"}, req, &resp, nethttp::Deadlines::None)) {
      return Errorf("waiting: %w", err);
    }
    log::Debug(ctx).Tenant(tenant_).Msgf("Changed: %s", ChangesText(resp.Changed));
    return std::move(resp.Changed);
  }

  ChangeChannel Watch(const Context& ctx, const std::vector<std::string>& names) override {
    auto ch = std::make_shared<Chan<std::vector<std::string>>>();
    Versions versions;
    // Starting from version 0 asks for anything the coordinator already has on a name, so the
    // first message may tell of changes older than the watch.
    for (const auto& n : names) versions[n] = 0;
    // The thread owns copies of all it needs and ends with ctx. Closing the channel afterwards is
    // how a receiver learns that no more will come.
    std::thread([self = shared_from_this(), ctx, ch, versions, names]() mutable {
      self->watchTask(ctx, *ch, versions, names);
      ch->Close();
    }).detach();
    return ch;
  }

  // One exchange: req as JSON to the path, a 200 reply decoded into resp,
  // ended once nothing moves for `idle` (zero: the client's idle deadline;
  // Deadlines::None for none). A deadline-exceeded failure while ctx lives
  // is sent again after the normal backoff, never at once.
  template <class Req, class Resp>
  Error Send(const Context& ctx, const std::string& method, const std::vector<std::string>& path, const Req& req,
             Resp* resp, Duration idle = {}) const {
    for (int64_t attempt = 0;; attempt++) {
      Error err = sendOnce(ctx, method, path, req, resp, idle == Duration() ? options_.idle : idle);
      // Only a deadline that was not the caller's own is worth repeating here. Other failures,
      // such as a wrong status, go back at once to callers with retry rules of their own.
      if (!err || !ferrors::Is(err, DeadlineExceeded()) || ctx.Err()) return err;
      if (WaitBackoff(ctx.Done(), attempt + 1)) return err;
    }
  }

 private:
  template <class Req, class Resp>
  Error sendOnce(const Context& ctx, const std::string& method, const std::vector<std::string>& path,
                 const Req& req, Resp* resp, Duration idle) const {
    // Encoded anew for each attempt, since the bytes are moved into the request's body.
    auto body = json::Encode(req);
    if (!body.ok()) return Errorf("marshaling body: %w", body.error());
    nethttp::URL url = service_.JoinPath(path);
    auto made = http::NewRequest(ctx, method, url, nethttp::NewBytesReader(std::move(*body)),
                                 {http::WithJSONContentType(), tenant_.empty() ? nullptr : http::WithTenant(tenant_)});
    if (!made.ok()) return Errorf("creating request: %w", made.error());
    made->deadlines.idle = idle;
    auto sent = nethttp::DefaultClient()->Do(*made);
    if (!sent.ok()) return Errorf("executing request: %w", sent.error());
    std::unique_ptr<nethttp::Response> r = std::move(*sent);
    // The body is read and closed before the outcome is judged, so none of the returns below
    // leaves it open. The read has an upper bound, past which it fails.
    auto all = nethttp::ReadAllLimited(*r->body);
    (void)r->body->Close();
    // Nothing but 200 counts, not even 201 with a well-formed body. The status is checked before
    // the read error, so a broken error page is still reported by its status.
    if (r->statusCode != 200) return Errorf("unexpected updates HTTP status code: %d", r->statusCode);
    if (all.err) return Errorf("unmarshaling response: %w", all.err);
    if (Error err = json::Unmarshal(all.data, resp)) return Errorf("unmarshaling response: %w", err);
    return {};
  }

  void watchTask(const Context& ctx, Chan<std::vector<std::string>>& ch, Versions& versions,
                 const std::vector<std::string>& names) {
    for (;;) {
      // The count starts again after each good answer, so the delays grow only over failures in a
      // row.
      int64_t retries = 0;
      Result<Changes> changes = Wait(ctx, versions);
      while (!changes.ok()) {
        if (ctx.Err()) return;
        log::Warning(ctx).Err(changes.error()).Strs("resources", names).Tenant(tenant_).Msg(
            "error watching for updates");
        if (WaitBackoff(ctx.Done(), ++retries)) return;
        changes = Wait(ctx, versions);
      }
      log::Debug(ctx).Str("updates", ChangesText(*changes)).Tenant(tenant_).Msg("Changes detected");
      if (changes->empty()) continue;
      // Only the watched names are kept and told: others in an answer
      // would grow every later check without end.
      std::vector<std::string> changed;
      for (const auto& [name, info] : *changes) {
        auto watched = versions.find(name);
        if (watched == versions.end()) continue;
        // The next check asks from here on. Knowing a and b at 0, an answer with a at 3 and x at 7
        // tells the receiver of a alone and leaves a at 3 and b at 0.
        watched->second = info.Version;
        changed.push_back(name);
      }
      if (changed.empty()) continue;
      // Giving up with ctx keeps a receiver that has stopped listening from holding this thread
      // for ever.
      if (!ch.Send(std::move(changed), ctx.Done())) return;
    }
  }

  nethttp::URL service_;
  std::string tenant_;
  CoordinatorOptions options_;
};

// Returns at once, and the outcome shows only in the log. The wrapped context lets the close go on
// when the request that asked for it is cancelled.
void coordinatorUpdatesTransaction::Close(const Context& ctx) {
  std::thread([self = shared_from_this(), bg = WrapBackgroundContext(ctx)] { self->closeTask(bg); }).detach();
}

void coordinatorUpdatesTransaction::closeTask(const Context& ctx) const {
  Error last;
  for (int64_t try_ = 0; try_ < kCloseTries; try_++) {
    // The pause is not cut short: the close outlives its request.
    time::Wait(Signal(), Backoff(try_));
    bool canceled = canceled_;
    log::Debug(ctx).Tenant(tenant_).Msgf("Closing id %s (canceled = %v)", id, canceled);
    v1::TransactionCommitRequest req{id};
    v1::TransactionsCommitResponse resp;
    // Bounded, so that a coordinator that takes the request and never
    // answers holds no thread and connection for the life of the process.
    auto [bounded, cancel] = WithTimeout(ctx, effective_);
    // The id is escaped to stay one path segment: "a/b" is sent as "a%2Fb". The body carries it
    // unescaped.
    last = c_->Send(bounded, canceled ? "DELETE" : "PUT", {"v1", "updates", "transactions", nethttp::PathEscape(id)},
                    req, &resp);
    cancel();
    if (!last) return;
  }
  log::Error(ctx).Tenant(tenant_).Err(last).Msgf("closing id %s failed", id);
}

}  // namespace

std::shared_ptr<Notifier> NewCoordinatorNotifier(const nethttp::URL& service, const std::string& tenant,
                                                 CoordinatorOptions options) {
  return std::make_shared<coordinatorUpdatesClient>(service, tenant, options);
}

std::shared_ptr<Waiter> NewCoordinatorWaiter(const nethttp::URL& service, const std::string& tenant,
                                             CoordinatorOptions options) {
  return std::make_shared<coordinatorUpdatesClient>(service, tenant, options);
}

std::shared_ptr<Watcher> NewCoordinatorWatcher(const nethttp::URL& service, const std::string& tenant,
                                               CoordinatorOptions options) {
  return std::make_shared<coordinatorUpdatesClient>(service, tenant, options);
}

// With 300 s asked and 10 s left the result is 70 s, and without a deadline 360 s. A deadline 1 s
// in the past gives -1 s, which is raised to 0 before the minute is added, so the result is 60 s.
Duration EffectiveTimeout(const Context& ctx, Duration timeout, Time now) {
  if (auto deadline = ctx.Deadline(); deadline && deadline->Before(now.Add(timeout))) {
    timeout = deadline->Sub(now);
  }
  if (timeout < Duration()) timeout = Duration();
  return timeout + 60 * Second;
}

}  // namespace tarqo::updates::backends
