/*
 * Thin factories that forward to the kube library: Config gives the configuration that Clientset,
 * Discovery and DynamicClient take, and RESTMapper needs the client from Discovery. Each hands the
 * library's error on in its Result.
 */
#include "services/tarqo-cli/cmd/support/generate_debug_bundle/act/k8s/k8s.h"

namespace tarqo::support::k8s {

Result<kube::Config> Config() { return kube::DefaultClientConfig(); }

Result<std::shared_ptr<kube::Clientset>> Clientset(const kube::Config& config) {
  return kube::Clientset::New(config);
}

Result<std::shared_ptr<kube::DiscoveryClient>> Discovery(const kube::Config& config) {
  return kube::DiscoveryClient::New(config);
}

Result<std::shared_ptr<kube::DynamicClient>> DynamicClient(const kube::Config& config) {
  return kube::DynamicClient::New(config);
}

Result<kube::RESTMapper> RESTMapper(const Context& ctx, const kube::DiscoveryClient& discovery) {
  return kube::RESTMapper::FromDiscovery(ctx, discovery);
}

}  // namespace tarqo::support::k8s
