/*
 * Runs tasks on threads under an optional bound kept as a count of free slots. The caller takes a
 * slot before it starts a thread and that thread gives it back; the first error cancels a context
 * shared by all, and Run joins each thread before it returns.
 */
#include "storage/namespace2/internal/commitlog/thread_pool.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "json/value.h"
#include "utils/sprintf.h"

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

namespace {

// A task's error; an exception raised inside it (damaged stored data, lack
// of memory) becomes its error instead of ending the process.
Error RunTask(const Task& task, const Context& ctx) {
  try {
    return task(ctx);
  } catch (const json::CorruptedData& c) {
    return c.error();
  } catch (const std::bad_alloc&) {
    return Error::New("out of memory");
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

}  // namespace

Error threadPool::Run(const Context& ctx, const std::vector<Task>& tasks) const {
  if (tasks.empty()) return Error();
  if (tasks.size() == 1) {
    // The bound holds for a lone task too, as copies of a pool share one count.
    if (tokens_) tokens_->Take();
    Error err = RunTask(tasks[0], ctx);
    if (tokens_) tokens_->Give();
    return err;
  }
  auto [derived, cancel] = WithCancel(ctx);
  std::mutex mu;
  Error first;
  auto fail = [&mu, &first, cancel = cancel](const Error& err) {
    std::lock_guard lock(mu);
    if (!first) {
      first = err;
      cancel();
    }
  };
  std::vector<std::thread> started;
  try {
    // Space for all threads is made before any starts, so the vector never has to grow while tasks
    // run.
    started.reserve(tasks.size());
  } catch (const std::bad_alloc&) {
    return Error::New("out of memory");
  }
  for (const Task& task : tasks) {
    if (tokens_) tokens_->Take();
    try {
      started.emplace_back([&, task, derived = derived] {
        // Tasks reached after a failure still get a thread but end here, and their error does not
        // replace the first.
        Error err = derived.Err();
        if (!err) err = RunTask(task, derived);
        if (err) fail(err);
        if (tokens_) tokens_->Give();
      });
    } catch (const std::exception& e) {
      // No thread (or no memory for one): the tasks started so far end.
      if (tokens_) tokens_->Give();
      fail(Errorf("cannot start a task: %s", e.what()));
      break;
    }
  }
  // The threads use mu, first and tokens_ by reference, so none may outlive this call.
  for (std::thread& t : started) t.join();
  cancel();
  return first;
}

}  // namespace tarqo::namespace2::internal::commitlog
