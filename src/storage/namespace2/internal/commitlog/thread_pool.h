// threadPool: runs a list of tasks, each on a thread of its own, at most n at
// once (no bound for n <= 0); the first failure cancels the others.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "utils/context.h"
#include "utils/ferrors/error.h"

namespace tarqo::namespace2::internal::commitlog {

using Task = std::function<Error(const Context&)>;

class threadPool {
 public:
  explicit threadPool(int n);
  // One task runs in the calling thread. With several, each is started once
  // a slot is free (the caller waits for it); a task started after the
  // derived context ended gives that context's error without running. The
  // first failure, once every started task has ended, is the result.
  Error Run(const Context& ctx, const std::vector<Task>& tasks) const;

 private:
  struct tokens;
  std::shared_ptr<tokens> tokens_;  // null: no bound
};

threadPool NewThreadPool(int n);

}  // namespace tarqo::namespace2::internal::commitlog
