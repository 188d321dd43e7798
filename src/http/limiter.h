// The download budget: a Limiter is shared by every response body read in one
// request context (and by the body of one REST call), and a read that would
// go past the budget fails with ErrMaxContentDownloadLimit().
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>

#include "nethttp/io.h"

namespace tarqo::http {

// "max content download limit reached": one shared value, for Is.
const Error& ErrMaxContentDownloadLimit();

class Limiter {
 public:
  // The zero Limiter: no budget at all, bodies are read without limit.
  Limiter() = default;
  // A copy holds the same count and state but is charged on its own.
  Limiter(const Limiter& other);
  Limiter& operator=(const Limiter&) = delete;

  // The stored count: bytes that may still be read, plus one.
  int64_t N() const;
  // Charges n bytes; true while the budget is not used up.
  bool Acquire(int64_t n);
  // True once a charge used the budget up. Kept apart from the count, so that
  // a budget left at exactly 0 is never taken for the zero Limiter.
  bool Exhausted() const;
  // The zero Limiter: nothing stored and never charged to the end.
  bool Unlimited() const;

 private:
  friend std::shared_ptr<Limiter> NewLimiter(int64_t max);
  mutable std::shared_mutex mu_;
  int64_t n_ = 0;
  bool exhausted_ = false;
};

// A budget of `max` bytes: exactly max bytes pass, the first byte beyond fails.
// A negative max lets nothing pass.
std::shared_ptr<Limiter> NewLimiter(int64_t max);

// A body charged to a Limiter (or read without limit when there is none).
class LimitedReader final : public nethttp::ReadCloser {
 public:
  LimitedReader(std::unique_ptr<nethttp::ReadCloser> reader, std::shared_ptr<Limiter> limiter)
      : reader_(std::move(reader)), limiter_(std::move(limiter)) {}
  nethttp::ReadResult Read(char* buf, size_t size) override;
  // Drains the rest, uncharged but never more bytes than the budget has left
  // (reading on would defeat it) nor more than the answer bound (256 MiB),
  // then closes the wrapped body.
  Error Close() override;
  const std::shared_ptr<Limiter>& limiter() const { return limiter_; }

 private:
  std::unique_ptr<nethttp::ReadCloser> reader_;
  std::shared_ptr<Limiter> limiter_;
};

// Wraps a body; the zero Limiter is dropped, so the body reads without limit.
std::unique_ptr<LimitedReader> LimitReaderWithLimiter(std::unique_ptr<nethttp::ReadCloser> reader,
                                                      std::shared_ptr<Limiter> limiter);

}  // namespace tarqo::http
