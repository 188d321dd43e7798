// A watch over a transfer whose peer may stall: a server that sends its
// headers and then a byte now and then holds a reader for as long as it
// likes, since no single read waits long. The watch ends the transfer (by
// cancelling its context) once a given time passes without new bytes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "nethttp/io.h"

namespace nethttp {

class StallWatch {
 public:
  // Calls cancel once `idle` passes without Touch, counted from now.
  StallWatch(std::chrono::nanoseconds idle, std::function<void()> cancel);
  // Stops watching; cancel is not called after.
  ~StallWatch();
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  // New bytes arrived.
  void Touch();
  // Whether the watch found the transfer stalled and cancelled it.
  bool Stalled() const;

 private:
  using Clock = std::chrono::steady_clock;
  const std::chrono::nanoseconds idle_;
  const std::function<void()> cancel_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point last_;
  bool stop_ = false;
  bool stalled_ = false;
  std::thread thread_;
};

// Reads from r, telling the watch of every byte that arrives.
class WatchedReader final : public Reader {
 public:
  WatchedReader(Reader& r, StallWatch& watch) : r_(r), watch_(watch) {}
  ReadResult Read(char* buf, size_t size) override {
    ReadResult got = r_.Read(buf, size);
    if (got.n > 0) watch_.Touch();
    return got;
  }

 private:
  Reader& r_;
  StallWatch& watch_;
};

}  // namespace nethttp
