// Where the check runner reports the progress and results of check runs.
#pragma once

#include "git/github/github.h"
#include "utils/context.h"
#include "utils/ferrors/error.h"

namespace tarqo::store {

class CheckUpdater {
 public:
  virtual ~CheckUpdater() = default;
  virtual Error Update(const Context& ctx, const github::UpdateCheckRunOptions& update) = 0;
};

}  // namespace tarqo::store
