// Discovery of what the API server serves, and the REST mapper that turns a
// group-kind into the resource of the group's preferred version.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "json/value.h"
#include "k8s/rest.h"
#include "k8s/schema.h"

namespace kube {

struct VersionInfo {
  std::string major, minor, gitVersion, gitCommit, platform;
  tarqo::json::Object raw;
};

struct APIResource {
  std::string name;  // plural, or "pods/log" for a subresource
  std::string singularName;
  bool namespaced = false;
  std::string kind;
  std::vector<std::string> verbs;
  std::vector<std::string> shortNames;
};

struct APIResourceList {
  std::string groupVersion;
  std::vector<APIResource> resources;
};

struct APIGroup {
  std::string name;  // "" for the core group
  std::vector<std::string> versions;
  std::string preferredVersion;
};

// Reads an APIResourceList body.
tarqo::Result<APIResourceList> DecodeAPIResourceList(std::string_view body);

class DiscoveryClient {
 public:
  explicit DiscoveryClient(std::shared_ptr<RESTClient> rest) : rest_(std::move(rest)) {}
  static tarqo::Result<std::shared_ptr<DiscoveryClient>> New(const Config& config);

  // GET /version.
  tarqo::Result<VersionInfo> ServerVersion(const Context& ctx) const;
  // The core group (from /api) and the groups of /apis, in the server's order.
  tarqo::Result<std::vector<APIGroup>> ServerGroups(const Context& ctx) const;
  // GET /api/V or /apis/G/V.
  tarqo::Result<APIResourceList> ServerResourcesForGroupVersion(const Context& ctx, const GroupVersion& gv) const;

  const std::shared_ptr<RESTClient>& rest() const { return rest_; }

 private:
  std::shared_ptr<RESTClient> rest_;
};

struct RESTMapping {
  GroupVersionResource resource;
  std::string kind;
  bool namespaced = false;
};

class RESTMapper {
 public:
  // Every group with the resources of each of its versions. Group-versions
  // whose resources cannot be fetched are left out; failing to list the
  // groups is the error.
  static tarqo::Result<RESTMapper> FromDiscovery(const Context& ctx, const DiscoveryClient& dc);

  // The resource of the kind in the group's preferred version, else in its
  // other versions in order; "no matches for kind %q in group %q" when none.
  tarqo::Result<RESTMapping> Mapping(const GroupKind& gk) const;

 private:
  struct groupResources {
    APIGroup group;
    std::vector<APIResourceList> lists;  // per version, in the group's order
  };
  std::vector<groupResources> groups_;
};

}  // namespace kube
