// The cluster connection of the Kubernetes resources data source and the
// discovery of the resource types it watches: every served group-version
// that the selectors leave on, every resource of it that can be listed and
// watched. A group-version whose resources cannot be fetched is suspended
// for 5 minutes times the count of its failures in a row.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "k8s/config.h"
#include "k8s/rest.h"
#include "k8s/schema.h"
#include "plugin/kubernetes/resources/filters.h"
#include "utils/context.h"
#include "utils/time.h"

namespace tarqo::resources {

// The fixed in-cluster host value that stands for "no cluster at all": its
// empty configuration completes to http://localhost without credentials, so
// nothing leaves the machine.
inline constexpr std::string_view kEmptyConfigHost = "d4e7a190-63fc-4b28-8e51-0a9f2c7b3d66";

struct ResourceInfo {
  std::string group;
  std::string version;
  std::string resource;
  bool Namespaced = false;

  kube::GroupVersionResource GVR() const { return {group, version, resource}; }
  // "G/V, Resource=R".
  std::string String() const { return GVR().String(); }
  // "G/V/R", the selector key and the log field `target`.
  std::string Key() const { return group + "/" + version + "/" + resource; }
  bool operator==(const ResourceInfo&) const = default;
};

// The cluster's client configuration: in the cluster (KUBERNETES_SERVICE_HOST),
// else the kubeconfig cluster named by TARQO_CLUSTER_NAME.
Result<kube::Config> getKubeConfig(bool suppressWarnings);

class resourcesDiscovery {
 public:
  struct suspension {
    int64_t banNumber = 0;
    Time expires;
  };

  static Result<std::unique_ptr<resourcesDiscovery>> NewResourcesDiscovery(std::shared_ptr<FieldSelectors> selectors);
  resourcesDiscovery(kube::Config config, std::shared_ptr<kube::RESTClient> client,
                     std::shared_ptr<FieldSelectors> selectors)
      : config_(std::move(config)), client_(std::move(client)), selectors_(std::move(selectors)) {}

  // One pass; the list may be partial when the error is set.
  std::pair<std::vector<ResourceInfo>, Error> Discover(const Context& ctx);

  const std::map<std::string, suspension>& suspensions() const { return suspensions_; }

 private:
  Result<std::vector<ResourceInfo>> resourcesOf(const Context& ctx, const kube::GroupVersion& gv);

  kube::Config config_;
  std::shared_ptr<kube::RESTClient> client_;
  std::shared_ptr<FieldSelectors> selectors_;
  std::map<std::string, suspension> suspensions_;
};

}  // namespace tarqo::resources
