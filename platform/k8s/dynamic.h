// The dynamic client: objects of any resource as JSON documents.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "json/value.h"
#include "k8s/rest.h"
#include "k8s/schema.h"
#include "k8s/watch.h"

namespace kube {

struct ListOptions {
  std::string fieldSelector;
  std::string labelSelector;
  std::string resourceVersion;
  // Watches only: the server ends the stream after this many seconds (0: its own default).
  int64_t timeoutSeconds = 0;
  int64_t limit = 0;
};

struct UnstructuredList {
  // The list as the server sent it.
  tarqo::json::Object object;
  // Its items, each with kind and apiVersion filled in from the list when missing.
  std::vector<tarqo::json::Object> items;
  std::string resourceVersion;
};

// The API path of a resource: "/api/v1[/namespaces/NS]/R" for the core
// group, "/apis/G/V[/namespaces/NS]/R" otherwise; an empty namespace spans
// them all. Each name is one segment (PathSegment).
std::string ResourcePath(const GroupVersionResource& gvr, const std::string& ns);

// The API path of a group-version: "/api/V" for the core group, "/apis/G/V"
// otherwise, each name one segment.
std::string GroupVersionPath(const GroupVersion& gv);

// A name as one segment of a request path: escaped as Go's url.PathEscape
// does, and "." and ".." as escapes too, so that no name reaches another
// path.
std::string PathSegment(std::string_view name);

// Names from the cluster or the user that a request puts in its path are
// refused as the API server's path rules (and kubectl) refuse them, so that
// one name addresses one object: "." and "..", and names holding '/' or
// '%' ("invalid resource name %q: [may not contain '/']", "invalid namespace
// %q: ..."); an empty object name fails with "resource name may not be
// empty" (an empty namespace spans them all).
tarqo::Error CheckName(std::string_view name);
tarqo::Error CheckNamespace(std::string_view ns);

// Reads a list answer: an object with "items" (a list of objects) and
// "metadata"; anything else is an error.
tarqo::Result<UnstructuredList> DecodeList(std::string_view body);

class DynamicClient {
 public:
  static tarqo::Result<std::shared_ptr<DynamicClient>> New(const Config& config);
  explicit DynamicClient(std::shared_ptr<RESTClient> rest) : rest_(std::move(rest)) {}

  tarqo::Result<UnstructuredList> List(const Context& ctx, const GroupVersionResource& gvr, const std::string& ns,
                                       const ListOptions& opts = {}) const;
  tarqo::Result<tarqo::json::Object> Get(const Context& ctx, const GroupVersionResource& gvr, const std::string& ns,
                                         const std::string& name) const;
  // Starts a watch; the stream lives until the server ends it, it is
  // stopped, or ctx ends.
  tarqo::Result<std::unique_ptr<WatchStream>> Watch(const Context& ctx, const GroupVersionResource& gvr,
                                                    const std::string& ns, const ListOptions& opts = {}) const;

  const std::shared_ptr<RESTClient>& rest() const { return rest_; }

 private:
  std::shared_ptr<RESTClient> rest_;
};

}  // namespace kube
