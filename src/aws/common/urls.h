// The channel of fresh database URLs: unbuffered, so a send waits until one
// receiver has taken the value, and closable, after which every receive
// finds it closed.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tarqo::aws::common {

class URLChannel {
 public:
  // Waits until a receiver took the URL; false when the channel is closed
  // before that (the URL was not taken).
  bool Send(std::string url);
  // Waits for a URL; none once the channel is closed.
  std::optional<std::string> Receive();
  // Wakes every waiting sender and receiver; later calls find it closed.
  void Close();
  bool Closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> slot_;
  bool sending_ = false;  // a sender owns the slot
  uint64_t taken_ = 0;    // receives so far
  bool closed_ = false;
};

// The process's one channel of database URLs, made on first use. The cloud
// client configuration starts the producer that feeds it.
std::shared_ptr<URLChannel> ProcessDatabaseURLs();

}  // namespace tarqo::aws::common
