#include "nethttp/stall.h"

namespace nethttp {

StallWatch::StallWatch(std::chrono::nanoseconds idle, std::function<void()> cancel)
    : idle_(idle), cancel_(std::move(cancel)), last_(Clock::now()) {
  thread_ = std::thread([this] {
    std::unique_lock lock(mu_);
    while (!stop_) {
      const Clock::time_point due = last_ + idle_;
      if (Clock::now() >= due) {
        stalled_ = true;
        lock.unlock();
        cancel_();
        return;
      }
      cv_.wait_until(lock, due);
    }
  });
}

StallWatch::~StallWatch() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void StallWatch::Touch() {
  std::lock_guard lock(mu_);
  last_ = Clock::now();
}

bool StallWatch::Stalled() const {
  std::lock_guard lock(mu_);
  return stalled_;
}

}  // namespace nethttp
