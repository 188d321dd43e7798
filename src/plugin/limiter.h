// Rate and parallelism limits of data sources. A kind's limiter has the
// host's as its parent, so a data source waits for its own token and then for
// one of every limiter up the chain.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "plugin/config.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"

namespace tarqo::plugin {

// A token bucket: rate tokens per second, room for one, full when made.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  RateLimiter(double rate, std::shared_ptr<RateLimiter> parent);

  // Takes a token of this limiter, then one of each parent in turn. Fails
  // with the context's error when it ends first, or at once when the wait
  // cannot end before the context's deadline. A rate of 0 or less gives no
  // token after the first.
  Error Wait(const Context& ctx);

  double Rate() const { return rate_; }
  const std::shared_ptr<RateLimiter>& Parent() const { return parent_; }

 private:
  Error waitOwn(const Context& ctx);

  std::mutex mu_;
  double rate_;
  double tokens_ = 1;
  Clock::time_point last_;
  std::shared_ptr<RateLimiter> parent_;
};

// rate = "rate_limit" of the configuration, in tokens per second.
Result<std::shared_ptr<RateLimiter>> NewRateLimiterFromConfig(const Config& config,
                                                              std::shared_ptr<RateLimiter> parent);

// A count of slots, each held by one running task, with an optional parent
// whose slot is taken too.
class ParallelismLimiter {
 public:
  ParallelismLimiter(int64_t slots, std::shared_ptr<ParallelismLimiter> parent);
  // Takes a slot here and up the chain; fails with the context's error.
  Error Acquire(const Context& ctx);
  // Gives back a slot here and up the chain.
  void Release();

 private:
  void releaseOwn();

  std::mutex mu_;
  std::condition_variable cv_;
  int64_t free_;
  std::shared_ptr<ParallelismLimiter> parent_;
};

}  // namespace tarqo::plugin
