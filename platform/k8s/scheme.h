// The object scheme: the kinds of objects this process knows, by group and
// version, shared by every Kubernetes client of the process, and the decoder
// of manifests of any registered kind.
#pragma once

#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/value.h"
#include "k8s/schema.h"
#include "utils/ferrors/result.h"

namespace kube {

struct GroupVersionKind {
  std::string group;
  std::string version;
  std::string kind;
  // "G/V, Kind=K"; the core group prints as "/v1, Kind=Pod".
  std::string String() const { return group + "/" + version + ", Kind=" + kind; }
  GroupVersion GV() const { return {group, version}; }
  bool operator==(const GroupVersionKind&) const = default;
};

class Scheme {
 public:
  // Registers the kinds of a group-version, each with its list kind
  // ("<Kind>List"). A version or kind that is empty fails; registering a
  // kind again does nothing.
  tarqo::Error AddKnownTypes(const GroupVersion& gv, const std::vector<std::string>& kinds);
  bool Recognizes(const GroupVersionKind& gvk) const;
  // The registered group-versions, in order of group and version.
  std::vector<GroupVersion> Versions() const;

 private:
  mutable std::shared_mutex mu_;
  std::set<std::tuple<std::string, std::string, std::string>> kinds_;
};

// The process-wide scheme, made on first use with the built-in kinds of the
// API server's own groups.
Scheme& ProcessScheme();

// One decoded manifest.
struct DecodedObject {
  tarqo::json::Object object;
  GroupVersionKind gvk;
};

// Reads one manifest (YAML or JSON) whose apiVersion and kind the scheme
// knows. Failures: the text's own parse error, "a manifest must be an
// object", "the manifest names no kind", "no kind %q is registered for
// version %q".
tarqo::Result<DecodedObject> Decode(const Scheme& scheme, std::string_view manifest);

}  // namespace kube
