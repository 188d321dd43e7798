/*
 * Copies the shared tenant-data tags once, adds the data-source tag at the end, and then returns
 * that same list.
 */
#include "services/environment-configurator/aws/resource/resource.h"

namespace tarqo::resource {

const std::vector<aws::tags::Tag>& BucketTags() {
  static const auto* tags = [] {
    auto* t = new std::vector<aws::tags::Tag>(aws::tags::TenantDataTags());
    t->push_back({aws::tags::Key("/data/collection/datasource"), "true"});
    return t;
  }();
  return *tags;
}

}  // namespace tarqo::resource
