// Resource tags of the cloud layer. Every tag key stands under one tag domain
// of the organisation, a setting read once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarqo::aws::tags {

struct Tag {
  std::string Key;
  std::string Value;
  bool operator==(const Tag&) const = default;
};

// The setting of the tag domain, and its value when the setting is unset.
inline constexpr const char* TagDomainSetting = "tag_domain";
inline constexpr const char* DefaultTagDomain = "tarqo.com";

// The tag domain in effect, read on first use.
const std::string& TagDomain();
// A tag key: the domain followed by path ("/data/sensitivity").
std::string Key(std::string_view path);

// The key of the environment tag: the domain and "/environment".
const std::string& EnvironmentTagKey();
// The tags of tenant data stores, in order: data sensitivity "restricted",
// tenant data collection "true".
const std::vector<Tag>& TenantDataTags();

}  // namespace tarqo::aws::tags
