// The Kubernetes clients of the debug bundle, made from the current kube
// configuration.
#pragma once

#include <memory>

#include "k8s/clientset.h"
#include "k8s/config.h"
#include "k8s/discovery.h"
#include "k8s/dynamic.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"

namespace tarqo::support::k8s {

// The configuration the cluster tools use: KUBECONFIG (else ~/.kube/config)
// with its current context, else the in-cluster configuration when the
// process runs in a cluster.
Result<kube::Config> Config();

// The typed calls (events, pods, logs) and discovery over the configuration.
Result<std::shared_ptr<kube::Clientset>> Clientset(const kube::Config& config);
Result<std::shared_ptr<kube::DiscoveryClient>> Discovery(const kube::Config& config);
Result<std::shared_ptr<kube::DynamicClient>> DynamicClient(const kube::Config& config);

// The mapper of the group resources that discovery lists; the discovery
// error when the groups cannot be listed.
Result<kube::RESTMapper> RESTMapper(const Context& ctx, const kube::DiscoveryClient& discovery);

}  // namespace tarqo::support::k8s
