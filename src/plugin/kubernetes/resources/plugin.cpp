/*
 * Builds the data source from its configuration and ties its life to a poller. The factory parses
 * every setting first, then creates the dataset, and last the poller that polls it and the rate
 * limiter. Init and Start only pass on to the poller, while Stop ends the poller and then the
 * dataset. Any setting that does not parse ends creation with its own error.
 */
#include "plugin/kubernetes/resources/plugin.h"

#include "plugin/rego_filtering.h"
#include "utils/sprintf.h"

namespace tarqo::resources {

plugin::ConfigSpec getConfig() {
  plugin::ConfigSpec spec = plugin::NewRegoFilteringConfig(plugin::NewCommonConfig(plugin::NewConfigSpec(std::string(kCategory))));
  // Required here: the common entry with its default is replaced.
  spec["on_premises"] = plugin::props::Bool(std::nullopt);
  // These entries are set after the common and Rego ones, so a value here replaces one of the same
  // name.
  spec["polling_interval"] = plugin::props::Duration(30 * Second);
  spec["rate_limit"] = plugin::props::Float(3.0);
  spec["policy_filter"] = plugin::props::String("");
  spec["policy_query"] = plugin::props::String("");
  spec["selectors"] = plugin::props::Object(json::NewObject());
  spec["masks"] = plugin::props::Object(json::NewObject());
  spec["namespaces"] = plugin::props::Object(json::NewObject());
  return spec;
}

Result<std::shared_ptr<plugin::Plugin>> newPlugin(const Context& ctx, const plugin::FactoryArgs& args) {
  // A value that is missing or cannot be read as a boolean is refused just like false.
  auto onPremises = args.config.GetBool("on_premises");
  if (!onPremises.ok() || !*onPremises) return Errorf("Cannot instantiate plugin, `on_premises=true` is required");
  auto common = plugin::Common::NewCommon(ctx, args.tenant, args.serviceURL, args.config, args.log, args.providers);
  if (!common.ok()) return common.error();
  auto selectors = parseFieldSelectors(args.config);
  if (!selectors.ok()) return selectors.error();
  auto m = parseMasks(args.config);
  if (!m.ok()) return m.error();
  auto filters = parseNamespaceFilters(args.config);
  if (!filters.ok()) return filters.error();
  auto rego = plugin::NewRegoFiltering(args.config, args.tenant, args.bundleServiceURL, args.providers.TokenProvider);
  if (!rego.ok()) return rego.error();
  std::shared_ptr<Plugin> p(new Plugin(std::move(*common)));
  auto d = dataset::newDataset(std::move(*selectors), std::move(*m), std::move(*filters),
                               std::make_shared<loggingStatusReporter>(), std::move(*rego));
  if (!d.ok()) return d.error();
  // Has to be in place before NewPoller, which is handed a plain pointer to the dataset and to the
  // plugin itself.
  p->dataset_ = std::move(*d);
  if (Error err = plugin::Poller::NewPoller(ctx, args.config, p->dataset_.get(), p.get(), args.status, &p->poller_)) {
    return err;
  }
  auto limiter = plugin::NewRateLimiterFromConfig(args.config, args.rateLimiter);
  if (!limiter.ok()) return limiter.error();
  p->rateLimiter_ = std::move(*limiter);
  return std::shared_ptr<plugin::Plugin>(p);
}

// The poller is null when creation failed before it was made, for instance in newDataset.
Plugin::~Plugin() {
  if (poller_) poller_->Stop(Context());
}

Error Plugin::Init(const Context& ctx, std::shared_ptr<data_registry::Datasource> ds) {
  (void)poller_->Init(ctx, std::move(ds));
  return {};
}

Error Plugin::Start(const Context& ctx) { return poller_->Start(ctx); }

void Plugin::Stop(const Context& ctx) {
  // The poller goes first, since it is what polls the dataset.
  poller_->Stop(ctx);
  dataset_->Stop();
}

void Register() { plugin::RegisterDatasource(std::string(kCategory), newPlugin, getConfig()); }

}  // namespace tarqo::resources
