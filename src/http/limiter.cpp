#include "http/limiter.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "utils/sprintf.h"

namespace tarqo::http {

const Error& ErrMaxContentDownloadLimit() {
  static const Error* e = new Error(Error::New("max content download limit reached"));
  return *e;
}

Limiter::Limiter(const Limiter& other) {
  std::shared_lock lock(other.mu_);
  n_ = other.n_;
  exhausted_ = other.exhausted_;
}

int64_t Limiter::N() const {
  std::shared_lock lock(mu_);
  return n_;
}

bool Limiter::Acquire(int64_t n) {
  std::unique_lock lock(mu_);
  n_ -= n;
  if (n_ <= 0) exhausted_ = true;
  return n_ > 0;
}

bool Limiter::Exhausted() const {
  std::shared_lock lock(mu_);
  return exhausted_;
}

bool Limiter::Unlimited() const {
  std::shared_lock lock(mu_);
  return n_ == 0 && !exhausted_;
}

std::shared_ptr<Limiter> NewLimiter(int64_t max) {
  auto l = std::make_shared<Limiter>();
  // The largest maximum keeps its count rather than wrapping to a used-up
  // budget; a negative maximum is a budget used up from the start, never the
  // zero Limiter that reads without limit.
  l->n_ = max == std::numeric_limits<int64_t>::max() ? max : max + 1;
  l->exhausted_ = l->n_ <= 0;
  return l;
}

namespace {

nethttp::ReadResult WrapReadError(nethttp::ReadResult r) {
  if (r.err && !r.err.SameAs(nethttp::ErrEOF())) r.err = Errorf("limited reader read error: %w", r.err);
  return r;
}

}  // namespace

nethttp::ReadResult LimitedReader::Read(char* buf, size_t size) {
  if (!limiter_) return WrapReadError(reader_->Read(buf, size));
  int64_t n = limiter_->N();
  if (n <= 0) return {0, ErrMaxContentDownloadLimit()};
  if (static_cast<uint64_t>(n) < size) size = static_cast<size_t>(n);
  nethttp::ReadResult r = WrapReadError(reader_->Read(buf, size));
  if (limiter_->Acquire(static_cast<int64_t>(r.n))) return r;
  return {r.n, ErrMaxContentDownloadLimit()};
}

namespace {

// Reads and discards at most max bytes (read errors ignored), so that closing a
// body never downloads more than the budget would have let through.
void DrainAtMost(nethttp::Reader& r, int64_t max) {
  char buf[16 * 1024];
  while (max > 0) {
    size_t want = static_cast<uint64_t>(max) < sizeof buf ? static_cast<size_t>(max) : sizeof buf;
    nethttp::ReadResult got = r.Read(buf, want);
    if (got.err || got.n == 0) return;
    max -= static_cast<int64_t>(got.n);
  }
}

}  // namespace

Error LimitedReader::Close() {
  // Without a budget (or with a vast one) the drain still ends at the
  // answer bound: an endless body is not read for ever.
  constexpr auto kMost = static_cast<int64_t>(nethttp::kMaxAnswerBytes);
  if (!limiter_) {
    (void)nethttp::Drain(*reader_, nethttp::kMaxAnswerBytes);
  } else {
    DrainAtMost(*reader_, std::min(limiter_->N(), kMost));
  }
  if (Error err = reader_->Close()) return Errorf("limited reader close error: %w", err);
  return {};
}

std::unique_ptr<LimitedReader> LimitReaderWithLimiter(std::unique_ptr<nethttp::ReadCloser> reader,
                                                      std::shared_ptr<Limiter> limiter) {
  if (limiter && limiter->Unlimited()) limiter.reset();
  return std::make_unique<LimitedReader>(std::move(reader), std::move(limiter));
}

}  // namespace tarqo::http
