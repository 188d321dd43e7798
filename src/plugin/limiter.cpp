/*
 * Holds callers back until a token or a slot is free, first at the limiter itself and then at its
 * parents in turn. A rate wait reserves its token in advance and sleeps outside the lock; a slot
 * wait sleeps on a condition variable that the end of the context also wakes. Slots come back
 * through Release, tokens with time.
 */
#include "plugin/limiter.h"

#include <algorithm>

#include "utils/signal.h"

namespace tarqo::plugin {

namespace {
Error ExceedsDeadline() { return Error::New("rate: Wait(n=1) would exceed context deadline"); }
}  // namespace

RateLimiter::RateLimiter(double rate, std::shared_ptr<RateLimiter> parent)
    : rate_(rate), last_(Clock::now()), parent_(std::move(parent)) {}

Error RateLimiter::Wait(const Context& ctx) {
  for (RateLimiter* l = this; l != nullptr; l = l->parent_.get()) TARQO_RETURN_IF_ERROR(l->waitOwn(ctx));
  return Error();
}

Error RateLimiter::waitOwn(const Context& ctx) {
  if (Error err = ctx.Err()) return err;
  std::unique_lock held(mu_);
  const Clock::time_point now = Clock::now();
  if (rate_ > 0) {
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(1.0, tokens_ + elapsed * rate_);
  }
  last_ = now;
  if (tokens_ >= 1) {
    tokens_ -= 1;
    return Error();
  }
  const std::optional<Time> deadline = ctx.Deadline();
  if (rate_ <= 0) {
    if (deadline) return ExceedsDeadline();
    held.unlock();
    ctx.Done().Wait();
    return ctx.Err();
  }
  // Reservations push the count below zero, which queues the waiters: at rate 2 with 0 tokens the
  // first waits 0.5 s and leaves -1, and one right behind it waits (1 + 1) / 2 = 1 s.
  const auto wait = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>((1 - tokens_) / rate_));
  if (deadline && deadline->Sub(Time::Now()).ToChrono() < wait) return ExceedsDeadline();
  // The token is reserved now; a wait that ends early gives it back.
  tokens_ -= 1;
  held.unlock();
  const Clock::time_point ready = now + wait;
  const Signal done = ctx.Done();
  // Index 0 means the context ended before the ready time.
  if (WaitAny(std::span<const Signal>(&done, 1), &ready) == 0) {
    std::lock_guard again(mu_);
    tokens_ = std::min(1.0, tokens_ + 1);
    return ctx.Err();
  }
  return Error();
}

Result<std::shared_ptr<RateLimiter>> NewRateLimiterFromConfig(const Config& config,
                                                              std::shared_ptr<RateLimiter> parent) {
  TARQO_ASSIGN_OR_RETURN(double rate, config.GetFloat64("rate_limit"));
  return std::make_shared<RateLimiter>(rate, std::move(parent));
}

ParallelismLimiter::ParallelismLimiter(int64_t slots, std::shared_ptr<ParallelismLimiter> parent)
    : free_(slots), parent_(std::move(parent)) {}

Error ParallelismLimiter::Acquire(const Context& ctx) {
  const Signal done = ctx.Done();
  // Registered before the lock is taken: an ended context runs it at once.
  const uint64_t wake = done.OnClose([this] {
    // Taking the lock keeps the wake-up from falling between a waiter's check and its sleep, where
    // it would be lost.
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  bool taken = false;
  {
    std::unique_lock held(mu_);
    cv_.wait(held, [&] { return free_ > 0 || done.Fired(); });
    // A free slot is taken even when the context has already ended.
    if (free_ > 0) {
      free_--;
      taken = true;
    }
  }
  done.RemoveOnClose(wake);
  if (!taken) return ctx.Err();
  if (parent_) {
    if (Error err = parent_->Acquire(ctx)) {
      // The caller gets an error and will not call Release, so the slot taken here goes back now.
      releaseOwn();
      return err;
    }
  }
  return Error();
}

void ParallelismLimiter::Release() {
  releaseOwn();
  if (parent_) parent_->Release();
}

void ParallelismLimiter::releaseOwn() {
  {
    std::lock_guard held(mu_);
    free_++;
  }
  cv_.notify_one();
}

}  // namespace tarqo::plugin
