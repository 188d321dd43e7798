/*
 * Builds the shared core of a data source from its configuration, then reports its condition and
 * writes to the commit log for it. NewCommon joins the metric group named after the id, and the
 * metrics in it link the other methods: Append counts its retries there, and Status works out
 * code, message and timestamp from the last error and the last update.
 */
#include "plugin/common.h"

#include "json/record.h"
#include "utils/sprintf.h"
#include "utils/time/backoff.h"

namespace tarqo::plugin {

TARQO_JSON_DEFINE_FIELDS(CommonStatus,
                         {"code", &T::Code},
                         {"message", &T::Message},
                         {"timestamp", &T::Timestamp},
                         {"id", &T::IdVal},
                         {"sha", &T::ShaVal, json::OmitEmpty},
                         {"last_successful_update_at", &T::LastSuccessfulUpdateAt},
                         {"agent", &T::AgentId, json::OmitEmpty});

Result<std::string> MarshalJSON(const CommonStatus& s) { return json::Encode(s); }

std::vector<metrics::Field> pluginMetrics::MetricFields() {
  return {
      metrics::Field::Ref("updates", Updates),
      metrics::Field::Ref("failures", Failures),
      metrics::Field::Ref("retries", Retries),
      metrics::Field::Ref("avg_update_time", AvgUpdateTime),
      metrics::Field::Ref("last_updated", LastUpdated),
      metrics::Field::Ref("last_error", LastError),
  };
}

// Hands over this object itself, because a group that already exists replaces the fresh metric
// pointers with its own.
Error pluginMetrics::Register(const Context& ctx, const std::string& id) {
  std::shared_ptr<metrics::Metrics> group = metrics::New(ctx, "plugins.%s", id);
  if (!group) return Errorf("metric group plugins.%s cannot be made", id);
  return metrics::SetN(*group, this);
}

std::string StatusCode(const std::string& errorText, int64_t lastUpdated) {
  if (!errorText.empty()) return "failed";
  return lastUpdated == 0 ? "started" : "finished";
}

Result<Common> Common::NewCommon(const Context& ctx, std::string tenant, std::string serviceURL, Config config,
                                 std::shared_ptr<CommitLog> log, security::Providers providers) {
  // Both are read before config is moved from below.
  TARQO_ASSIGN_OR_RETURN(std::string id, config.Id());
  TARQO_ASSIGN_OR_RETURN(std::string category, config.Category());
  Common c;
  c.config = std::move(config);
  c.SP = std::move(providers);
  c.log_ = std::move(log);
  c.tenant_ = std::move(tenant);
  c.name_ = std::move(id);
  c.category_ = std::move(category);
  c.serviceURL_ = std::move(serviceURL);
  // Checked before Register, so a rejected configuration joins no metric group.
  if (c.category_.empty()) return Error::New("Cannot instantiate plugin with blank category");
  TARQO_RETURN_IF_ERROR(c.metrics_.Register(ctx, c.name_));
  return c;
}

std::shared_ptr<Status> Common::Status() const {
  auto s = std::make_shared<CommonStatus>();
  // Read once, so that the code and the message describe the same event. A last update of 0 gives
  // "started" and 1970-01-01T00:00:00Z.
  std::string lastError = metrics_.LastError->GetEvent();
  int64_t lastUpdated = metrics_.LastUpdated->Get();
  s->Code = StatusCode(lastError, lastUpdated);
  s->Message = lastError;
  s->Timestamp = Time::Unix(lastUpdated).UTC();
  s->IdVal = name_;
  return s;
}

Error Common::Append(const Context& ctx, Time t, const std::optional<commitlog::CommitId>& commit,
                     const Resource& resource, const Attributes& attributes,
                     const std::vector<std::string>& signatures) {
  for (int i = 0; i < 10; i++) {
    Error err = log_->Append(ctx, commit, t, commitlog::NewResolutionAttributes(), resource, attributes, signatures);
    // Success and lasting errors both leave here; a transient error alone leads to another try.
    if (!commitlog::IsTransient(err)) return err;
    // The tenth failure counts too, so giving up adds 10 to Retries.
    metrics_.Retries->Inc(1);
    // True means the context ended during the pause, and its error then replaces the conflict.
    if (time::WaitBackoff(ctx.Done(), i)) return ctx.Err();
  }
  return Error::New("maximum log append retries reached");
}

}  // namespace tarqo::plugin
