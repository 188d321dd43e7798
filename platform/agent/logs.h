// The decision-log plugin: decisions become events in the agent's format,
// pass the drop and mask rules of the active policies, wait in a bounded
// buffer and are uploaded to a service as gzip-compressed JSON arrays, in
// chunks of at most the upload size limit, by a task of their own between
// Start and Stop.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/plugins.h"
#include "rego/compiler/metrics.h"
#include "rego/value/value.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"
#include "utils/time.h"

namespace agent::logs {

struct ReportingConfig {
  // "size" bounds the buffer by bytes, "event" by events.
  std::string bufferType = "size";
  // None: unbounded.
  std::optional<int64_t> bufferSizeLimitBytes;
  int64_t bufferSizeLimitEvents = 10000;
  int64_t uploadSizeLimitBytes = 32768;
  int64_t minDelaySeconds = 300;
  int64_t maxDelaySeconds = 600;
};

struct Config {
  // A plugin of the "plugins" section that receives the events instead.
  std::optional<std::string> plugin;
  // Empty: no upload (console or plugin only).
  std::string service;
  std::string partitionName;
  // "/logs", or "/logs/<partition>".
  std::string resource = "/logs";
  ReportingConfig reporting;
  std::string maskDecision = "/system/log/mask";
  std::string dropDecision = "/system/log/drop";
  // Each event is also written to the runtime's logger.
  bool console = false;
};

// Parses the "decision_logs" section against the service and plugin names.
// None when the section is absent, or when it names no service, no plugin
// and no console logging and no service is configured.
tarqo::Result<std::optional<Config>> ParseConfig(const std::optional<rego::Value>& raw,
                                                 const std::vector<std::string>& services,
                                                 const std::vector<std::string>& plugins);

struct BundleInfo {
  std::string revision;
};

// One decision as an evaluation records it.
struct Info {
  std::string decisionID;
  std::map<std::string, BundleInfo> bundles;
  std::string path;
  std::string query;
  std::optional<rego::Value> input;
  // Absent when the evaluation failed or was undefined.
  std::optional<rego::Value> results;
  tarqo::Error error;
  std::string remoteAddr;
  tarqo::Time timestamp;
  rego::Metrics metrics;
  uint64_t requestID = 0;
};

// The event of a decision, members in the agent's order: "labels",
// "decision_id", "bundles", "path", "query", "input", "result", "erased",
// "masked", "error", "requested_by", "timestamp", "metrics", "req_id".
rego::Value Event(const Info& decision, const std::map<std::string, std::string>& labels);
// The event as compact JSON.
std::string EncodeEvent(const rego::Value& event);

// Gzip-compressed JSON arrays of encoded events, in order, each at most
// limit bytes. Events that alone exceed the limit are removed from *events
// and counted in *tooLarge; *chunkSizes receives the events per chunk.
std::vector<std::string> EncodeChunks(std::vector<std::string>* events, int64_t limit, size_t* tooLarge,
                                      std::vector<size_t>* chunkSizes = nullptr);

struct Stats {
  uint64_t logged = 0;
  uint64_t droppedByRule = 0;
  // Left out because the buffer was full (the oldest first) or the event
  // alone exceeded a limit.
  uint64_t droppedByLimit = 0;
  uint64_t uploaded = 0;
  // Still buffered when the plugin stopped.
  uint64_t undelivered = 0;
};

struct PluginOptions {
  // The wait before the next upload within the reporting delays (seconds);
  // random between them by default.
  std::function<tarqo::Duration(int64_t minSeconds, int64_t maxSeconds)> delay;
  // The wait between the last uploads when stopping.
  tarqo::Duration retryDelay = tarqo::Second;
};

class Plugin {
 public:
  // A plugin over the manager (which must outlive it), not yet started.
  Plugin(Config cfg, Manager* manager, PluginOptions opts = {});
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // Starts the upload task.
  tarqo::Error Start(const tarqo::Context& ctx);
  // Stops the upload task and uploads what is buffered, trying again after
  // each failure (about every second) until ctx ends; a ctx without a
  // deadline gets 30 seconds. The error says how many decisions were not
  // delivered.
  tarqo::Error Stop(const tarqo::Context& ctx);
  // Records one decision: the drop rule may drop it, the mask rule erase and
  // replace parts of its input and result.
  tarqo::Error Log(const tarqo::Context& ctx, const Info& decision);
  void Reconfigure(const tarqo::Context& ctx, Config cfg);
  // Uploads everything buffered now.
  tarqo::Error Trigger(const tarqo::Context& ctx);
  Stats GetStats() const;

 private:
  struct Rules;
  void Loop();
  tarqo::Error Flush(const tarqo::Context& ctx);
  void Push(std::string event);
  tarqo::Result<bool> ApplyRules(const tarqo::Context& ctx, rego::Value* event);

  Manager* manager_;
  PluginOptions opts_;

  mutable std::mutex mu_;
  Config cfg_;
  std::deque<std::string> buffer_;
  size_t bufferBytes_ = 0;
  Stats stats_;
  bool started_ = false;
  bool stopping_ = false;
  bool loopDone_ = false;
  std::condition_variable wake_;
  std::thread loop_;
  tarqo::Context loopCtx_;
  tarqo::CancelFunc cancelLoop_;
  // One upload at a time.
  std::mutex uploadMu_;
  std::mutex rulesMu_;
  std::shared_ptr<Rules> rules_;
};

}  // namespace agent::logs
