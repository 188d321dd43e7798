#include "storage/namespace2/internal/commitlog/thread_pool.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tarqo::namespace2::internal::commitlog {

struct threadPool::tokens {
  std::mutex mu;
  std::condition_variable cv;
  int free = 0;

  void Take() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return free > 0; });
    free--;
  }
  void Give() {
    {
      std::lock_guard lock(mu);
      free++;
    }
    cv.notify_one();
  }
};

threadPool::threadPool(int n) {
  if (n > 0) {
    tokens_ = std::make_shared<tokens>();
    tokens_->free = n;
  }
}

threadPool NewThreadPool(int n) { return threadPool(n); }

Error threadPool::Run(const Context& ctx, const std::vector<Task>& tasks) const {
  if (tasks.empty()) return Error();
  if (tasks.size() == 1) {
    if (tokens_) tokens_->Take();
    Error err = tasks[0](ctx);
    if (tokens_) tokens_->Give();
    return err;
  }
  auto [derived, cancel] = WithCancel(ctx);
  std::mutex mu;
  Error first;
  std::vector<std::thread> started;
  started.reserve(tasks.size());
  for (const Task& task : tasks) {
    if (tokens_) tokens_->Take();
    started.emplace_back([&, task, derived = derived, cancel = cancel] {
      Error err = derived.Err();
      if (!err) err = task(derived);
      if (err) {
        std::lock_guard lock(mu);
        if (!first) {
          first = err;
          cancel();
        }
      }
      if (tokens_) tokens_->Give();
    });
  }
  for (std::thread& t : started) t.join();
  cancel();
  return first;
}

}  // namespace tarqo::namespace2::internal::commitlog
