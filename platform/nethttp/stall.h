// A watch over a transfer whose peer may stall: a server that sends its
// headers and then a byte now and then holds a reader for as long as it
// likes, since no single read waits long. The watch ends the transfer (by
// cancelling its context) once a given time passes without new bytes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "nethttp/io.h"
#include "utils/context.h"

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

// The two deadlines of one download: one for the whole of it, and one for
// each wait for the next bytes (the first wait, for the answer's headers,
// counted from the start). Send the request with ctx() and read its body
// through Watch, or tell Touch of every byte that moves. A zero duration
// leaves out that deadline.
class DownloadDeadlines {
 public:
  // `what` names the transfer in the error of the whole deadline.
  DownloadDeadlines(const tarqo::Context& parent, tarqo::Duration total, tarqo::Duration idle,
                    std::string what = "the download");
  // Releases the deadline's context.
  ~DownloadDeadlines();
  DownloadDeadlines(const DownloadDeadlines&) = delete;
  DownloadDeadlines& operator=(const DownloadDeadlines&) = delete;

  const tarqo::Context& ctx() const { return ctx_; }
  // Reads from r; every byte that arrives restarts the wait. Only with an
  // idle deadline, and not after Done.
  WatchedReader Watch(Reader& r) { return WatchedReader(r, *watch_); }
  // Bytes moved: the wait for the next ones starts again.
  void Touch();
  // The body is read: no more waits are watched (the whole deadline holds
  // until destruction).
  void Done();
  // err as it is, or, when one of the deadlines ended the transfer, "no
  // data received for 30s" or "the download took longer than 5m0s" with
  // err as the cause.
  tarqo::Error Explain(const tarqo::Error& err) const;

 private:
  const tarqo::Context parent_;
  const tarqo::Duration total_, idle_;
  const std::string what_;
  tarqo::Context ctx_;
  tarqo::CancelFunc cancel_;
  std::optional<StallWatch> watch_;
  bool stalled_ = false;
};

}  // namespace nethttp
