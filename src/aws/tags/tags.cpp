/*
 * Builds tag keys from one domain and caches domain and fixed tags in function-local statics, so a
 * later settings change has no effect.
 */
#include "aws/tags/tags.h"

#include "config/config.h"

namespace tarqo::aws::tags {

const std::string& TagDomain() {
  static const auto* domain = [] {
    auto v = config::Settings(TagDomainSetting);
    // A failed lookup counts as unset, like an empty value.
    return new std::string(v.ok() && !v->empty() ? *v : DefaultTagDomain);
  }();
  return *domain;
}

// No slash is added: "/x" gives "tarqo.com/x" under the default domain, "x" gives "tarqo.comx".
std::string Key(std::string_view path) { return TagDomain() + std::string(path); }

const std::string& EnvironmentTagKey() {
  static const auto* key = new std::string(Key("/environment"));
  return *key;
}

const std::vector<Tag>& TenantDataTags() {
  static const auto* tags =
      new std::vector<Tag>{{Key("/data/sensitivity"), "restricted"}, {Key("/data/collection/tenant"), "true"}};
  return *tags;
}

}  // namespace tarqo::aws::tags
