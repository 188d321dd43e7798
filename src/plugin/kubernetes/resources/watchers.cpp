/*
 * Keeps one watcher for each discovered resource type and feeds their events into one shared
 * queue. Watchers::Sync alternates two steps: converge matches the set of watchers to what
 * discovery finds, and sweep calls Sync on each of them, up to eight at a time. A watcher lists
 * its resource once, then watches from the version it reached on a thread of its own. Errors seen
 * on that thread are stored and come out at the next Sync, where sweep decides whether to keep,
 * exclude or rediscover the watcher.
 */
#include "plugin/kubernetes/resources/watchers.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "k8s/status.h"
#include "log/log.h"
#include "utils/ferrors/ferrors.h"
#include "utils/pmap.h"
#include "utils/sprintf.h"
#include "utils/thread.h"
#include "utils/time/backoff.h"
#include "utils/time/clock.h"

namespace tarqo::resources {

namespace {

// The core group is empty, so pods give "/v1/pods", the same form as the selector keys.
std::string targetOf(const kube::GroupVersionResource& gvr) {
  return gvr.group + "/" + gvr.version + "/" + gvr.resource;
}

std::atomic<int64_t>& idleNanos() {
  static std::atomic<int64_t> ns{(180 * Second).Nanoseconds()};
  return ns;
}

// A forced rediscovery runs again only this often within one Sync, so that a
// server answering 410 to every fresh watch cannot keep a poll going forever.
constexpr int kMaxRediscoveries = 10;

}  // namespace

// Read again at every turn of each event loop, so a new value counts from the next wait on, not
// for one already running.
Duration WatchIdleTimeout() { return Duration(idleNanos().load()); }
void SetWatchIdleTimeout(Duration d) { idleNanos().store(d.Nanoseconds()); }

// ---- The status reporter -------------------------------------------------------

void loggingStatusReporter::DiscoveryStatus(const Context& ctx, const Error& err) {
  if (err) {
    log::Error(ctx).Err(err).Msg("resource discovery failed");
  } else {
    log::Debug(ctx).Msg("resource discovery status OK");
  }
}

void loggingStatusReporter::ForgetWatcher(const Context& ctx, const kube::GroupVersionResource& gvr) {
  log::Warning(ctx).Str("target", targetOf(gvr)).Msg("watcher was removed");
}

void loggingStatusReporter::WatcherStatus(const Context& ctx, const kube::GroupVersionResource& gvr, const Error& err,
                                          WatcherSatusErrorType type) {
  if (!err) {
    log::Debug(ctx).Str("target", targetOf(gvr)).Msg("watcher's status OK");
    return;
  }
  // A rediscovered watcher is replaced in the next round, so it is only a warning; the other
  // failures are logged as errors.
  log::Log l = type == WatcherRediscovered ? log::Warning(ctx) : log::Error(ctx);
  l.Str("target", targetOf(gvr)).Err(err);
  if (const kube::StatusError* s = kube::AsStatusError(err)) l.Interface("status", s->status);
  switch (type) {
    case WatcherExcluded:
      l.Msg("watcher for the resource failed and will be excluded from the datasource");
      break;
    case WatcherRediscovered:
      l.Msg("watcher for the resource failed and will be rediscovered");
      break;
    default:
      l.Msg("watcher for the resource failed");
  }
}

// ---- Watcher -------------------------------------------------------------------------

std::shared_ptr<Watcher> Watcher::newWatcher(const Context& ctx, ResourceInfo target, kube::FieldSelector selector,
                                             std::shared_ptr<kube::DynamicClient> client,
                                             std::shared_ptr<Queue> output) {
  // Must be owned by a shared_ptr from the start, because list, watch and the event loop call
  // shared_from_this.
  std::shared_ptr<Watcher> w(new Watcher());
  w->target_ = std::move(target);
  w->fieldSelector_ = std::move(selector);
  w->client_ = std::move(client);
  w->output_ = std::move(output);
  log::Trace(ctx).Str("target", w->target_.Key()).Msg("creating new watcher");
  return w;
}

std::string Watcher::lastSyncVersion() const {
  std::lock_guard lock(mu_);
  return lastSyncVersion_;
}

// Takes one of three ways: a running watch only reports its stored error, without a request; a
// watcher with no version lists first and then watches; one whose watch has ended but kept its
// version resumes from there without a new list. The lock is held throughout, so Stop and Watching
// wait for a list in progress.
Error Watcher::Sync(const Context& parent) {
  std::lock_guard lock(mu_);
  Context ctx = log::WithLogInfo(parent, log::Fields{{"target", json::String(target_.Key())}});
  if (stopChannel_) return error_;
  if (lastSyncVersion_.empty()) {
    if (Error err = list(ctx)) return err;
  }
  return watch(ctx);
}

// Called with mu_ held: lists the resource and sends RESET, ADDED per item and SYNCED.
Error Watcher::list(const Context& ctx) {
  kube::RestRequest r;
  r.path = kube::ResourcePath(target_.GVR(), "");
  if (!fieldSelector_.Empty()) r.query.emplace_back("fieldSelector", fieldSelector_.String());
  auto resp = client_->rest()->Do(ctx, r);
  if (!resp.ok()) return Errorf("cannot list resources %v: %w", target_.String(), resp.error());
  auto items = kube::DecodeList(resp->body);
  if (!items.ok()) return Errorf("got unexpected result for list of %v: %w", target_.String(), items.error());
  lastSyncVersion_ = items->resourceVersion;
  auto self = shared_from_this();
  Signal done = ctx.Done();
  // The queue is shared by all watchers, so each event carries its sender. RESET and SYNCED
  // bracket the items, which marks where a full listing begins and ends.
  if (!output_->Send(WatcherEvent{{"RESET", json::Json()}, self, Signal()}, done)) return ctx.Err();
  for (auto& item : items->items) {
    if (!output_->Send(WatcherEvent{{"ADDED", item}, self, Signal()}, done)) return ctx.Err();
  }
  if (!output_->Send(WatcherEvent{{"SYNCED", json::Json()}, self, Signal()}, done)) return ctx.Err();
  return {};
}

// Called with mu_ held.
Error Watcher::watch(const Context& ctx) {
  kube::ListOptions opts;
  opts.fieldSelector = fieldSelector_.String();
  opts.resourceVersion = lastSyncVersion_;
  // Asks the server to end the watch after 180 seconds. The loop then clears stopChannel_, and the
  // next Sync opens a new watch from the last version.
  opts.timeoutSeconds = 180;
  // The stream outlives the poll that starts it: it ends by Stop, the
  // inactivity timer or the server.
  auto stream = client_->Watch(WrapBackgroundContext(ctx), target_.GVR(), "", opts);
  if (!stream.ok()) {
    // stopChannel_ is still unset here, so the next Sync tries again instead of reporting a
    // running watch.
    error_ = stream.error();
    return error_;
  }
  Signal stop = Signal::Make();
  // One event loop per watch, as many as the cluster has resource types:
  // each on a small stack.
  std::shared_ptr<kube::WatchStream> s(std::move(*stream));
  // The captured self keeps the watcher alive while the loop runs, even after Watchers has dropped
  // it.
  auto loop = Thread::Start([self = shared_from_this(), s, stop]() mutable { self->eventLoop(s, stop); });
  if (!loop.ok()) {
    error_ = loop.error();
    return error_;
  }
  // Set before the caller releases mu_. A stream that ends at once makes the loop wait for mu_ in
  // stopWatch; if it could get there earlier it would find no channel and return, and a dead watch
  // would then count as running.
  stopChannel_ = stop;
  loop->Detach();
  return {};
}

bool Watcher::Watching() const {
  std::lock_guard lock(mu_);
  return stopChannel_.has_value();
}

// Ends only the watch that the signal belongs to. Say Stop closed watch A and Sync has since
// started B: when A's loop gets here late, SameAs fails and B keeps its channel and version.
void Watcher::stopWatch(const Signal& stop, bool clearVersion) {
  std::lock_guard lock(mu_);
  if (!stopChannel_ || !stopChannel_->SameAs(stop)) return;
  stopChannel_->Close();
  stopChannel_.reset();
  if (clearVersion) lastSyncVersion_.clear();
}

// With clearVersion the next Sync lists everything again; without it, the next Sync resumes from
// the last version.
void Watcher::Stop(bool clearVersion) {
  std::lock_guard lock(mu_);
  if (stopChannel_) {
    stopChannel_->Close();
    stopChannel_.reset();
  }
  if (clearVersion) lastSyncVersion_.clear();
}

void Watcher::eventLoop(std::shared_ptr<kube::WatchStream> stream, Signal stop) {
  bool repeat = false;
  for (;;) {
    // A fresh timer at every turn makes the limit measure silence between events, not the age of
    // the stream.
    auto [timer, cancel] = TimerWithCancel(WatchIdleTimeout());
    // The order matters: index 0 is the timer, which the check of next.signal below relies on.
    std::vector<Signal> signals{timer, stop};
    kube::WatchStream::Next next = stream->Wait(signals);
    if (next.kind == kube::WatchStream::Next::Signalled) {
      cancel();
      stream->Stop();
      // A silent stream is given up with its version; a stopped one just ends.
      if (next.signal == 0) stopWatch(stop, false);
      return;
    }
    cancel();
    if (next.kind == kube::WatchStream::Next::Ended) {
      // After a repeated error the version is cleared, so that the next Sync lists anew rather
      // than resuming from a point that keeps failing.
      stopWatch(stop, repeat);
      return;
    }
    if (next.event.type == "ERROR") {
      Error err = kube::ErrorFromObject(next.event.object);
      std::lock_guard lock(mu_);
      // True only if an error was already stored before this one. A first ERROR leaves repeat
      // false, and the next watch resumes from the same version; if that watch gets an ERROR too,
      // with no good event between, repeat turns true.
      repeat = static_cast<bool>(error_);
      error_ = err;
      continue;
    }
    json::Object obj = next.event.object.AsObject();
    json::Object meta = obj ? obj.Value("metadata").AsObject() : json::Object();
    // An object without metadata has no version to resume from, so it is neither recorded nor
    // sent.
    if (!meta) continue;
    {
      // The lock covers just these two fields and is released before Send, which may wait on the
      // queue; Sync and Stop are not held up by it.
      std::lock_guard lock(mu_);
      lastSyncVersion_ = std::string(meta.Value("resourceVersion").Text());
      error_ = Error();
    }
    // Send gives up when the watch is stopped. Whoever closed the signal has already reset
    // stopChannel_, so stopWatch is not needed.
    if (!output_->Send(WatcherEvent{std::move(next.event), shared_from_this(), Signal()}, stop)) {
      stream->Stop();
      return;
    }
  }
}

// ---- Watchers -------------------------------------------------------------------------

Result<std::unique_ptr<Watchers>> Watchers::NewWatchers(std::shared_ptr<FieldSelectors> selectors,
                                                        std::shared_ptr<Queue> output,
                                                        std::shared_ptr<StatusReporter> statusReporter,
                                                        bool suppressWarnings) {
  auto config = getKubeConfig(suppressWarnings);
  if (!config.ok()) return Errorf("cannot obtain kube config for resource watchers: %w", config.error());
  auto client = kube::DynamicClient::New(*config);
  if (!client.ok()) return Errorf("cannot construct kubernetes REST client for resource watchers: %w", client.error());
  // Discovery and this object share one FieldSelectors, so a resource that sweep switches off is
  // off for both.
  auto discovery = resourcesDiscovery::NewResourcesDiscovery(selectors);
  if (!discovery.ok()) return discovery.error();
  std::unique_ptr<Watchers> w(new Watchers());
  w->discovery_ = std::move(*discovery);
  w->selectors_ = std::move(selectors);
  w->client_ = std::move(*client);
  w->output_ = std::move(output);
  w->statusReporter_ = std::move(statusReporter);
  return w;
}

Error Watchers::Sync(const Context& ctx, bool force) {
  log::Log event = log::TimedDebugEvent(ctx, "datasources", "kubernetes", "resources", "sync");
  for (int round = 0;; round++) {
    auto [goOn, err] = converge(ctx, force);
    statusReporter_->DiscoveryStatus(ctx, err);
    // Only a discovery that found nothing ends the Sync. After a partial failure, or when
    // discovery was not due yet, the watchers are still swept.
    if (err && !goOn) {
      event.Err(err).Send();
      return err;
    }
    auto [rediscover, sweepErr] = sweep(ctx);
    // Rounds count from 0, so there are at most the first one and 10 repeats, 11 in all.
    if (rediscover && !sweepErr && round < kMaxRediscoveries) {
      // Without force, converge would see the discovery time it has just recorded and skip the new
      // round.
      force = true;
      continue;
    }
    event.Err(sweepErr).Send();
    return sweepErr;
  }
}

std::pair<bool, Error> Watchers::converge(const Context& ctx, bool force) {
  log::Log event = log::TimedDebugEvent(ctx, "datasources", "kubernetes", "resources", "converge-watchers");
  std::unique_lock lock(mu_);
  Time now = time::Now();
  // Unforced, discovery runs at most every five minutes: after one at 12:00, a call at 12:04
  // returns here and one at 12:06 goes on.
  if (!force && lastDiscoveryTime_.Add(5 * Minute).After(now)) {
    event.Send();
    return {false, Error()};
  }
  // Recorded before the lock is released, so that a second unforced call arriving during discovery
  // returns early instead of starting its own.
  lastDiscoveryTime_ = now;
  // Discovery talks to the server; Stop, Keys and Get must not wait for it.
  lock.unlock();
  auto [found, derr] = discovery_->Discover(ctx);
  lock.lock();

  log::Log rec = log::Debug(ctx);
  rec.Err(derr);
  if (!found.empty()) {
    std::vector<std::string> types;
    for (const auto& r : found) types.push_back(r.String());
    std::sort(types.begin(), types.end());
    std::string joined;
    for (const auto& t : types) joined += (joined.empty() ? "" : ", ") + t;
    rec.Str("types", joined);
  }
  rec.Msg("discovered resource types");

  std::set<std::string> seen;
  for (const ResourceInfo& r : found) {
    std::string key = r.String();
    seen.insert(key);
    // A known type keeps its watcher, and with it the version and the running watch.
    if (watchers_.count(key)) continue;
    Selector sel = selectors_->GetSelector(r.group, r.version, r.resource);
    if (!sel) continue;
    watchers_[key] = Watcher::newWatcher(ctx, r, *sel, client_, output_);
  }
  for (auto it = watchers_.begin(); it != watchers_.end();) {
    if (seen.count(it->first)) {
      ++it;
      continue;
    }
    statusReporter_->ForgetWatcher(ctx, it->second->Target().GVR());
    it->second->Stop(false);
    it = watchers_.erase(it);
  }

  std::pair<bool, Error> result{true, Error()};
  if (derr && found.empty()) {
    // Resets the clock, so that the next poll tries discovery again at once rather than after five
    // minutes.
    lastDiscoveryTime_ = Time();
    result = {false, Errorf("resource discovery error: %w", derr)};
  } else if (derr) {
    result = {true, Errorf("resource discovery completed with errors: %w", derr)};
  }
  event.Err(result.second).Send();
  return result;
}

std::pair<bool, Error> Watchers::sweep(const Context& ctx) {
  log::Log event = log::TimedDebugEvent(ctx, "datasources", "kubernetes", "resources", "sync-watchers");
  std::vector<std::shared_ptr<Watcher>> snapshot;
  {
    // Copied so that mu_ is free during the syncs: the steps below take it themselves, and the
    // shared pointers keep a watcher alive once it is erased.
    std::lock_guard lock(mu_);
    for (const auto& [k, w] : watchers_) snapshot.push_back(w);
  }
  // Not a structured binding: the steps' lambda captures the context (clang).
  auto timed = WithTimeout(ctx, 10 * Minute);
  const Context& sctx = timed.first;
  auto& cancel = timed.second;
  // Guards collected and rediscover, which the parallel steps write.
  std::mutex collectMu;
  Error collected;
  bool rediscover = false;
  (void)PMapIndexes(static_cast<int>(snapshot.size()), 8, [&](int i) -> Error {
    if (Error err = sctx.Err()) return err;
    const std::shared_ptr<Watcher>& w = snapshot[static_cast<size_t>(i)];
    Error err = w->Sync(sctx);
    // When the time limit or the caller ended the sync, the watcher is not blamed for it.
    if (Error done = sctx.Err()) return done;
    kube::GroupVersionResource gvr = w->Target().GVR();
    const kube::StatusError* status = kube::AsStatusError(err);
    // The server refuses the request itself, so the watcher is dropped. Other failures, such as a
    // 500, leave it in place to be tried at the next Sync.
    if (status && status->code >= 400 && status->code <= 499) {
      w->Stop(true);
      {
        std::lock_guard lock(mu_);
        // Another Sync may have put a new watcher under the same name meanwhile; only this one may
        // be erased.
        auto it = watchers_.find(w->Target().String());
        if (it != watchers_.end() && it->second == w) watchers_.erase(it);
      }
      // 410 means that the version is too old for the server. The forced round creates a new
      // watcher, which has no version and therefore lists from scratch.
      if (status->code == 410) {
        {
          std::lock_guard lock(collectMu);
          rediscover = true;
        }
        statusReporter_->WatcherStatus(sctx, gvr, err, WatcherRediscovered);
        w->Stop(false);
      } else {
        // With an empty selector stored, converge creates no watcher for a type refused with, say,
        // 403, even though discovery still finds it.
        selectors_->AddSelector(w->Target().Key(), std::nullopt);
        statusReporter_->WatcherStatus(sctx, gvr, err, WatcherExcluded);
      }
      return {};
    }
    if (err && !status) err = Errorf("watcher at resource %q failed: %w", w->Target().String(), err);
    statusReporter_->WatcherStatus(sctx, gvr, err, WatcherFailed);
    std::lock_guard lock(collectMu);
    collected = Append(collected, err);
    return {};
  });
  cancel();
  // Errors collected so far are dropped here, because the next round syncs the remaining watchers
  // again.
  if (rediscover) {
    log::Trace(ctx).Msg("forced rediscovery");
    event.Send();
    return {true, Error()};
  }
  event.Err(collected).Send();
  return {false, collected};
}

// Locks mu_ first and each watcher's own lock inside it, as converge does. Watchers do not call
// back into this class, so the reverse order does not occur and must not be introduced.
void Watchers::Stop() {
  std::lock_guard lock(mu_);
  for (auto& [k, w] : watchers_) w->Stop(false);
}

std::vector<std::string> Watchers::Keys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> keys;
  for (const auto& [k, w] : watchers_) keys.push_back(k);
  return keys;
}

// Null when no watcher has the key. The pointer stays valid after the watcher is removed from the
// map, though it may be stopped by then.
std::shared_ptr<Watcher> Watchers::Get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = watchers_.find(key);
  return it == watchers_.end() ? nullptr : it->second;
}

}  // namespace tarqo::resources
