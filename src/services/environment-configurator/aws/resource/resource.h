// The tags that the environment configurator gives the storage buckets it
// creates; the keys stand under the organisation's tag domain.
#pragma once

#include <vector>

#include "aws/tags/tags.h"

namespace tarqo::resource {

// In order: data sensitivity "restricted", tenant data collection "true",
// data-source data collection "true".
const std::vector<aws::tags::Tag>& BucketTags();

}  // namespace tarqo::resource
