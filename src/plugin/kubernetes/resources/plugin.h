// The Kubernetes resources data source ("kubernetes/resources"): mirrors the
// objects of the cluster it runs in (or of the kubeconfig cluster named by
// TARQO_CLUSTER_NAME) into one document that the poll loop commits.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "plugin/common.h"
#include "plugin/kubernetes/resources/dataset.h"
#include "plugin/limiter.h"
#include "plugin/plugin.h"
#include "plugin/poller.h"

namespace tarqo::resources {

inline constexpr std::string_view kCategory = "kubernetes/resources";

// The kind's configuration properties.
plugin::ConfigSpec getConfig();

// The kind's factory.
Result<std::shared_ptr<plugin::Plugin>> newPlugin(const Context& ctx, const plugin::FactoryArgs& args);

// Registers the kind (start-up).
void Register();

class Plugin final : public plugin::Plugin, public plugin::Log {
 public:
  ~Plugin() override;
  std::string Category() const override { return common_.Category(); }
  std::vector<std::string> Credentials() const override { return common_.Credentials(); }
  Error Init(const Context& ctx, std::shared_ptr<data_registry::Datasource> ds) override;
  std::string Name() const override { return common_.Name(); }
  Error Start(const Context& ctx) override;
  std::shared_ptr<plugin::Status> Status() const override { return common_.Status(); }
  void Stop(const Context& ctx) override;

  Error Append(const Context& ctx, Time t, const std::optional<commitlog::CommitId>& commit,
               const plugin::Resource& resource, const plugin::Attributes& attributes,
               const std::vector<std::string>& signatures) override {
    return common_.Append(ctx, t, commit, resource, attributes, signatures);
  }

  dataset& data() { return *dataset_; }
  const std::shared_ptr<plugin::RateLimiter>& rateLimiter() const { return rateLimiter_; }

 private:
  friend Result<std::shared_ptr<plugin::Plugin>> newPlugin(const Context& ctx, const plugin::FactoryArgs& args);
  explicit Plugin(plugin::Common common) : common_(std::move(common)) {}

  plugin::Common common_;
  // Declared before the poller, which polls it: the poller goes first.
  std::unique_ptr<dataset> dataset_;
  std::unique_ptr<plugin::Poller> poller_;
  std::shared_ptr<plugin::RateLimiter> rateLimiter_;
};

}  // namespace tarqo::resources
