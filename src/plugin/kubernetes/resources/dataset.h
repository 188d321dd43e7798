// The dataset: the data source's copy of the cluster, one document of every
// stored object (resource name, then namespace for namespaced resources,
// then object name), built by applying the watchers' events one at a time.
// It is the data source's poll: a sweep, a wait until every event queued
// before the sweep's end is applied, and a deep copy of the document.
#pragma once

#include <memory>
#include <mutex>
#include <thread>

#include "json/value.h"
#include "plugin/kubernetes/resources/filters.h"
#include "plugin/kubernetes/resources/watchers.h"
#include "plugin/plugin.h"

namespace tarqo::resources {

class dataset final : public plugin::PollDataLocker {
 public:
  static Result<std::unique_ptr<dataset>> newDataset(std::shared_ptr<FieldSelectors> selectors, masks masks,
                                                     namespaceFilters filters,
                                                     std::shared_ptr<StatusReporter> statusReporter,
                                                     std::unique_ptr<plugin::RegoFiltering> regoFiltering);
  ~dataset() override;

  // Called with Locker() held; returns holding it. The data is { "": document }.
  Result<plugin::PollResult> Poll(const Context& ctx) override;
  bool IsData() const override { return true; }
  std::mutex* Locker() override { return &mu_; }
  // Ends the watches and the event handler; a waiting poll returns nothing.
  void Stop();

  Watchers& watchers() { return *watchers_; }

 private:
  dataset() = default;
  void handle(const Context& ctx);
  Error addObject(const Context& ctx, const WatcherEvent& ev);
  Error deleteObject(const Context& ctx, const WatcherEvent& ev);
  Error deleteResource(const Context& ctx, const WatcherEvent& ev);

  std::mutex mu_;
  std::once_flag eventsOnce_;
  json::Object dataset_ = json::NewObject();
  std::unique_ptr<Watchers> watchers_;
  masks masks_;
  namespaceFilters namespaceFilters_;
  std::shared_ptr<Queue> queue_;
  Signal stopChannel_ = Signal::Make();
  Error syncError_;
  std::unique_ptr<plugin::RegoFiltering> regoFiltering_;
  std::thread handler_;
};

}  // namespace tarqo::resources
