/*
 * Hands URLs from senders to receivers one at a time through a single slot, with one mutex and one
 * condition variable for every state change.
 */
#include "aws/common/urls.h"

namespace tarqo::aws::common {

bool URLChannel::Send(std::string url) {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return closed_ || !sending_; });
  if (closed_) return false;
  sending_ = true;
  slot_ = std::move(url);
  // With taken_ at 4, this URL will be the fifth receive, so mine is 5. Testing the count, not
  // closed_, still reports a URL taken just before a close as delivered.
  uint64_t mine = taken_ + 1;
  cv_.notify_all();
  cv_.wait(l, [&] { return closed_ || taken_ >= mine; });
  bool delivered = taken_ >= mine;
  sending_ = false;
  slot_.reset();
  cv_.notify_all();
  return delivered;
}

std::optional<std::string> URLChannel::Receive() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return closed_ || slot_.has_value(); });
  if (!slot_) return std::nullopt;
  std::string url = std::move(*slot_);
  slot_.reset();
  taken_++;
  cv_.notify_all();
  return url;
}

void URLChannel::Close() {
  std::lock_guard l(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool URLChannel::Closed() const {
  std::lock_guard l(mu_);
  return closed_;
}

std::shared_ptr<URLChannel> ProcessDatabaseURLs() {
  static auto* channel = new std::shared_ptr<URLChannel>(std::make_shared<URLChannel>());
  return *channel;
}

}  // namespace tarqo::aws::common
