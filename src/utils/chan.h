// Chan: an unbuffered channel (Go's make(chan T)). A send waits until a
// receiver has taken the value; a receive waits for a value or the close.
// Both also end when a done signal fires (a context's Done()), so that a
// sender whose reader went away does not wait forever.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "utils/signal.h"

namespace tarqo {

template <class T>
class Chan {
 public:
  Chan() = default;
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Hands v to a receiver. False when the channel was closed or done fired
  // before a receiver took it; v is dropped then.
  bool Send(T v, const Signal& done = Signal()) {
    std::unique_lock lock(mu_);
    while (slot_) {
      if (closed_) return false;
      if (wait(lock, done)) return false;
    }
    if (closed_) return false;
    slot_ = std::move(v);
    uint64_t ticket = ++offered_;
    notify();
    while (taken_ < ticket) {
      if (closed_ || wait(lock, done)) {
        if (taken_ >= ticket) return true;
        slot_.reset();
        notify();
        return false;
      }
    }
    return true;
  }

  // The next value; none once the channel is closed and empty, or when done
  // fires first.
  std::optional<T> Recv(const Signal& done = Signal()) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (slot_) {
        std::optional<T> v = std::move(slot_);
        slot_.reset();
        taken_++;
        notify();
        return v;
      }
      if (closed_) return std::nullopt;
      if (wait(lock, done) && !slot_) return std::nullopt;
    }
  }

  // Ends the channel: receivers get none once the value in flight is taken.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notify();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  // Waits for the next change or for done; true when done fired. Called and
  // returns with the lock held.
  bool wait(std::unique_lock<std::mutex>& lock, const Signal& done) {
    Signal changed = changed_;
    lock.unlock();
    int which = WaitAny({changed, done});
    lock.lock();
    return which == 1;
  }
  void notify() {
    changed_.Close();
    changed_ = Signal::Make();
  }

  mutable std::mutex mu_;
  std::optional<T> slot_;
  uint64_t offered_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
  Signal changed_ = Signal::Make();
};

// BufferedChan: a channel holding up to a capacity of values (Go's
// make(chan T, n)). A send waits only while the buffer is full; a receive
// waits while it is empty. Values sent before Close are still received.
template <class T>
class BufferedChan {
 public:
  explicit BufferedChan(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BufferedChan(const BufferedChan&) = delete;
  BufferedChan& operator=(const BufferedChan&) = delete;

  // Queues v. False when the channel was closed, or done fired while the
  // buffer stayed full; v is dropped then.
  bool Send(T v, const Signal& done = Signal()) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) return false;
      if (buf_.size() < capacity_) break;
      if (wait(lock, done)) return false;
    }
    buf_.push_back(std::move(v));
    notify();
    return true;
  }

  // The oldest value; none once the channel is closed and drained, or when
  // done fires while it is empty.
  std::optional<T> Recv(const Signal& done = Signal()) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!buf_.empty()) {
        std::optional<T> v(std::move(buf_.front()));
        buf_.pop_front();
        notify();
        return v;
      }
      if (closed_) return std::nullopt;
      if (wait(lock, done) && buf_.empty()) return std::nullopt;
    }
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notify();
  }

  size_t Len() const {
    std::lock_guard lock(mu_);
    return buf_.size();
  }
  size_t Cap() const { return capacity_; }

 private:
  bool wait(std::unique_lock<std::mutex>& lock, const Signal& done) {
    Signal changed = changed_;
    lock.unlock();
    int which = WaitAny({changed, done});
    lock.lock();
    return which == 1;
  }
  void notify() {
    changed_.Close();
    changed_ = Signal::Make();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> buf_;
  bool closed_ = false;
  Signal changed_ = Signal::Make();
};

}  // namespace tarqo
