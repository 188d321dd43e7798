// The poll loop of a data source: one thread per enabled data source that
// polls at an interval, hands each cycle's data to the data registry, turns
// it into a resource tree and appends that, and reports a status after every
// cycle.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "plugin/common.h"
#include "plugin/plugin.h"
#include "utils/signal.h"

namespace tarqo::plugin {

class Poller {
 public:
  // Reads "id", "category", "enabled" and "polling_interval"; the interval
  // is the larger of "polling_interval" and DATASOURCE_POLL_LIMIT (zero: one
  // cycle, then only Stop). poll and log belong to the caller (the kind
  // itself) and outlive the poller; status is required. A metric
  // registration error is returned beside the built poller.
  static Error NewPoller(const Context& ctx, const Config& config, Pollable* poll, Log* log,
                         std::shared_ptr<StatusUpdater> status, std::unique_ptr<Poller>* out);

  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;
  ~Poller();

  // Stores the registry entry that receives every cycle's data.
  Error Init(const Context& ctx, std::shared_ptr<data_registry::Datasource> ds);
  // Starts the loop of an enabled data source, on a context that keeps the
  // values of ctx but never ends, and returns once the loop has begun.
  Error Start(const Context& ctx);
  // Ends the loop (a cycle in progress is cancelled) and waits for it.
  void Stop(const Context& ctx);

  Duration Interval() const { return interval_; }
  const pluginMetrics& Metrics() const { return metrics_; }

 private:
  Poller() = default;
  void run(Context loop);
  std::pair<std::string, Error> consume(const Context& ctx);
  std::pair<std::string, Error> cycle(const Context& ctx);
  void reportStatus(const Context& ctx, const std::string& sha, const Error& err);

  std::string name_;
  std::string category_;
  bool enabled_ = false;
  Pollable* poll_ = nullptr;
  Log* log_ = nullptr;
  Duration interval_;
  Signal stop_;
  Signal stopped_;
  pluginMetrics metrics_;
  std::shared_ptr<StatusUpdater> status_;
  std::shared_ptr<data_registry::Datasource> ds_;
  std::optional<Resource> redeliverResource_;
  std::thread thread_;
};

}  // namespace tarqo::plugin
