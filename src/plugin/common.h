// The parts every polling data source is built from: `Common` (identity,
// the commit-log append with retries, the metric set, the status) and the
// status record `CommonStatus`.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/record_decl.h"
#include "metrics/metrics.h"
#include "plugin/plugin.h"

namespace tarqo::plugin {

// The status record reported after every cycle.
struct CommonStatus final : Status {
  std::string Code;  // "failed", "started" or "finished"
  std::string Message;
  Time Timestamp;
  std::string IdVal;
  std::string ShaVal;
  // Never set by the framework: always the zero time.
  Time LastSuccessfulUpdateAt;
  std::string AgentId;

  std::string Id() const override { return IdVal; }
  void SetAgent(std::string agent) override { AgentId = std::move(agent); }
};
TARQO_JSON_DECLARE_FIELDS(CommonStatus);
Result<std::string> MarshalJSON(const CommonStatus& s);

// The metric set of a data source, in the group "plugins.<id>". A data
// source made again with the same id continues the same metric objects.
struct pluginMetrics {
  std::shared_ptr<metrics::Int> Updates = std::make_shared<metrics::Int>();
  std::shared_ptr<metrics::Int> Failures = std::make_shared<metrics::Int>();
  std::shared_ptr<metrics::Int> Retries = std::make_shared<metrics::Int>();
  std::shared_ptr<metrics::Average> AvgUpdateTime = std::make_shared<metrics::Average>();
  std::shared_ptr<metrics::Time> LastUpdated = std::make_shared<metrics::Time>();
  std::shared_ptr<metrics::Event> LastError = std::make_shared<metrics::Event>();

  std::vector<metrics::Field> MetricFields();
  // Joins the group of the data source, sharing what is already there.
  Error Register(const Context& ctx, const std::string& id);
};

// The code of a status: "failed" with an error text, else "started" before
// the first cycle, else "finished".
std::string StatusCode(const std::string& errorText, int64_t lastUpdated);

class Common {
 public:
  // Reads "id" and "category"; a blank category fails with "Cannot
  // instantiate plugin with blank category".
  static Result<Common> NewCommon(const Context& ctx, std::string tenant, std::string serviceURL, Config config,
                                  std::shared_ptr<CommitLog> log, security::Providers providers);

  Config config;
  security::Providers SP;

  const std::string& Tenant() const { return tenant_; }
  const std::string& Name() const { return name_; }
  const std::string& Category() const { return category_; }
  const std::string& ServiceURL() const { return serviceURL_; }
  std::vector<std::string> Credentials() const { return {}; }
  // The status from the metric set alone (the Unix epoch before any cycle).
  std::shared_ptr<plugin::Status> Status() const;
  // Appends to the commit log, trying again (with growing pauses) while it
  // reports a concurrent append, at most 10 times: then "maximum log append
  // retries reached".
  Error Append(const Context& ctx, Time t, const std::optional<commitlog::CommitId>& commit,
               const Resource& resource, const Attributes& attributes, const std::vector<std::string>& signatures);

  const pluginMetrics& Metrics() const { return metrics_; }

 private:
  std::shared_ptr<CommitLog> log_;
  std::string tenant_;
  std::string name_;
  std::string category_;
  std::string serviceURL_;
  pluginMetrics metrics_;
};

}  // namespace tarqo::plugin
