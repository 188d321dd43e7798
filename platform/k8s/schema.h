// Coordinates of API types: group, version, resource and kind.
#pragma once

#include <string>
#include <string_view>

namespace kube {

struct GroupVersion {
  std::string group;
  std::string version;
  // "G/V", or "V" for the core group.
  std::string String() const { return group.empty() ? version : group + "/" + version; }
  bool operator==(const GroupVersion&) const = default;
};

// "apps/v1" → {apps, v1}; "v1" → {"", v1}.
GroupVersion ParseGroupVersion(std::string_view text);

struct GroupVersionResource {
  std::string group;
  std::string version;
  std::string resource;
  // "G/V, Resource=R"; the core group prints as "/v1, Resource=pods".
  std::string String() const { return group + "/" + version + ", Resource=" + resource; }
  GroupVersion GV() const { return {group, version}; }
  bool operator==(const GroupVersionResource&) const = default;
  auto operator<=>(const GroupVersionResource&) const = default;
};

struct GroupKind {
  std::string group;
  std::string kind;
  // "Kind.group", or "Kind" for the core group.
  std::string String() const { return group.empty() ? kind : kind + "." + group; }
  bool operator==(const GroupKind&) const = default;
};

// "Deployment.apps" → {apps, Deployment}; "Service" → {"", Service}.
GroupKind ParseGroupKind(std::string_view text);

}  // namespace kube
