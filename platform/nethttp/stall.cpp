/*
 * Ends a transfer that goes quiet or takes too long. Each watch runs a thread that sleeps until
 * the last arrival plus the idle time and cancels once that moment has passed. A download joins
 * such a watch to a context that may carry a total timeout, and both stop it through the same
 * context. Explain then works out which deadline fired.
 */
#include "nethttp/stall.h"

#include "utils/ferrors/ferrors.h"
#include "utils/sprintf.h"

namespace nethttp {

StallWatch::StallWatch(std::chrono::nanoseconds idle, std::function<void()> cancel)
    : idle_(idle), cancel_(std::move(cancel)), last_(Clock::now()) {
  thread_ = std::thread([this] {
    std::unique_lock lock(mu_);
    while (!stop_) {
      const Clock::time_point due = last_ + idle_;
      if (Clock::now() >= due) {
        stalled_ = true;
        // Unlocked first, so that cancel_ may call Touch or Stalled, which lock mu_ too.
        lock.unlock();
        cancel_();
        return;
      }
      // Touch does not notify: the wait ends at the old due time, and the loop then works out the
      // new one.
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

DownloadDeadlines::DownloadDeadlines(const tarqo::Context& parent, tarqo::Duration total, tarqo::Duration idle,
                                     std::string what)
    : parent_(parent), total_(total), idle_(idle), what_(std::move(what)) {
  if (total > tarqo::Duration()) std::tie(ctx_, cancel_) = tarqo::WithTimeout(parent, total);
  else std::tie(ctx_, cancel_) = tarqo::WithCancel(parent);
  if (idle > tarqo::Duration()) watch_.emplace(std::chrono::nanoseconds(idle.Nanoseconds()), cancel_);
}

DownloadDeadlines::~DownloadDeadlines() {
  watch_.reset();  // before the context it would cancel
  cancel_();
}

void DownloadDeadlines::Touch() {
  if (watch_) watch_->Touch();
}

void DownloadDeadlines::Done() {
  if (!watch_) return;
  // Taken before the reset, for a later Explain.
  stalled_ = watch_->Stalled();
  watch_.reset();
}

tarqo::Error DownloadDeadlines::Explain(const tarqo::Error& err) const {
  if (stalled_ || (watch_ && watch_->Stalled())) {
    return tarqo::Error::Wrap(tarqo::Sprintf("no data received for %s", idle_.String()), err);
  }
  if (!parent_.Err() && tarqo::ferrors::Is(ctx_.Err(), tarqo::DeadlineExceeded())) {
    return tarqo::Error::Wrap(tarqo::Sprintf("%s took longer than %s", what_, total_.String()), err);
  }
  return err;
}

}  // namespace nethttp
