/*
 * Adapts the client layer's logger interface to a Sink. Calls are forwarded with their arguments
 * unchanged, and the sink decides about levels and layout.
 */
#include "log/integrations/k8s/kube_logger.h"

#include <memory>

#include "k8s/logger.h"
#include "log/integrations/k8s/sink.h"

namespace tarqo::k8s {
namespace {

class SinkLogger final : public kube::Logger {
 public:
  explicit SinkLogger(const Sink& sink) : sink_(sink) {}
  bool Enabled(int level) const override { return sink_.Enabled(level); }
  void Info(int level, std::string_view msg, const std::vector<json::Json>& kv) const override {
    sink_.Info(level, msg, kv);
  }
  void Error(const ::tarqo::Error& err, std::string_view msg, const std::vector<json::Json>& kv) const override {
    sink_.Error(err, msg, kv);
  }

 private:
  // Held by reference, so the sink must outlive the logger; ProcessSink() returns an object that
  // is never deleted.
  const Sink& sink_;
};

}  // namespace

void InstallKubeLogger() { kube::SetLogger(std::make_shared<SinkLogger>(ProcessSink())); }

}  // namespace tarqo::k8s
