#include "http/limiter.h"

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
  l->n_ = max + 1;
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

Error LimitedReader::Close() {
  if (!limiter_ || limiter_->N() > 0) (void)nethttp::Drain(*reader_);
  if (Error err = reader_->Close()) return Errorf("limited reader close error: %w", err);
  return {};
}

std::unique_ptr<LimitedReader> LimitReaderWithLimiter(std::unique_ptr<nethttp::ReadCloser> reader,
                                                      std::shared_ptr<Limiter> limiter) {
  if (limiter && limiter->Unlimited()) limiter.reset();
  return std::make_unique<LimitedReader>(std::move(reader), std::move(limiter));
}

}  // namespace tarqo::http
