// Watchers of the Kubernetes resources data source: one per discovered
// resource type, which lists the resource once and then follows a watch
// stream from the listed version, feeding every change into the dataset's
// queue; and the set that keeps them in line with discovery and runs a
// synchronisation sweep over them at every poll.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "k8s/dynamic.h"
#include "k8s/watch.h"
#include "plugin/kubernetes/resources/discovery.h"
#include "plugin/kubernetes/resources/filters.h"
#include "utils/chan.h"
#include "utils/signal.h"

namespace tarqo::resources {

class Watcher;

struct WatcherEvent {
  kube::WatchEvent Event;
  // The sending watcher; null for the dataset's own marker.
  std::shared_ptr<Watcher> watcher;
  // Closed once the dataset has applied the event ("SYNCED_ALL" only).
  Signal Processed;
};

using Queue = BufferedChan<WatcherEvent>;

enum WatcherSatusErrorType { WatcherFailed = 0, WatcherExcluded = 1, WatcherRediscovered = 2 };

class StatusReporter {
 public:
  virtual ~StatusReporter() = default;
  virtual void DiscoveryStatus(const Context& ctx, const Error& err) = 0;
  virtual void ForgetWatcher(const Context& ctx, const kube::GroupVersionResource& gvr) = 0;
  virtual void WatcherStatus(const Context& ctx, const kube::GroupVersionResource& gvr, const Error& err,
                             WatcherSatusErrorType type) = 0;
};

// Writes every outcome as a log record with the field `target` ("G/V/R").
class loggingStatusReporter final : public StatusReporter {
 public:
  void DiscoveryStatus(const Context& ctx, const Error& err) override;
  void ForgetWatcher(const Context& ctx, const kube::GroupVersionResource& gvr) override;
  void WatcherStatus(const Context& ctx, const kube::GroupVersionResource& gvr, const Error& err,
                     WatcherSatusErrorType type) override;
};

// The inactivity limit of a watch stream (180 s); tests shorten it.
Duration WatchIdleTimeout();
void SetWatchIdleTimeout(Duration d);

class Watcher : public std::enable_shared_from_this<Watcher> {
 public:
  static std::shared_ptr<Watcher> newWatcher(const Context& ctx, ResourceInfo target, kube::FieldSelector selector,
                                             std::shared_ptr<kube::DynamicClient> client,
                                             std::shared_ptr<Queue> output);

  // Returns the recorded error while a watch runs; otherwise lists first
  // when there is no version, then starts a watch.
  Error Sync(const Context& ctx);
  // Ends the running watch; with clearVersion the next Sync lists again.
  void Stop(bool clearVersion);

  const ResourceInfo& Target() const { return target_; }
  bool Namespaced() const { return target_.Namespaced; }
  std::string lastSyncVersion() const;
  // Whether a watch stream is followed.
  bool Watching() const;

 private:
  Watcher() = default;
  Error list(const Context& ctx);
  Error watch(const Context& ctx);
  void eventLoop(std::shared_ptr<kube::WatchStream> stream, Signal stop);
  // Stop, but only while the watch of that stop signal is still the current one.
  void stopWatch(const Signal& stop, bool clearVersion);

  mutable std::mutex mu_;
  ResourceInfo target_;
  std::string lastSyncVersion_;
  std::shared_ptr<kube::DynamicClient> client_;
  kube::FieldSelector fieldSelector_;
  Error error_;
  std::shared_ptr<Queue> output_;
  // Present only while a watch stream is followed.
  std::optional<Signal> stopChannel_;
};

class Watchers {
 public:
  static Result<std::unique_ptr<Watchers>> NewWatchers(std::shared_ptr<FieldSelectors> selectors,
                                                       std::shared_ptr<Queue> output,
                                                       std::shared_ptr<StatusReporter> statusReporter,
                                                       bool suppressWarnings);

  // Discovery when due (or forced), then a sweep over every watcher; a 410
  // answer makes the same call discover again and sweep once more.
  Error Sync(const Context& ctx, bool force);
  // Ends every running watch; versions stay.
  void Stop();

  // For tests: the keys ("G/V, Resource=R") of the watchers.
  std::vector<std::string> Keys() const;
  std::shared_ptr<Watcher> Get(const std::string& key) const;

 private:
  Watchers() = default;
  std::pair<bool, Error> converge(const Context& ctx, bool force);
  std::pair<bool, Error> sweep(const Context& ctx);

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Watcher>> watchers_;
  std::unique_ptr<resourcesDiscovery> discovery_;
  std::shared_ptr<FieldSelectors> selectors_;
  std::shared_ptr<kube::DynamicClient> client_;
  std::shared_ptr<Queue> output_;
  Time lastDiscoveryTime_;
  std::shared_ptr<StatusReporter> statusReporter_;
};

}  // namespace tarqo::resources
