// A terminal progress spinner: cycles its frames on one line of a terminal
// from a thread of its own until stopped. On anything but a terminal it draws
// nothing at all. Its texts are drawn through tarqo::ShownText (URL
// passwords masked, controls escaped; the prefix and suffix on one line).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace spinner {

struct Options {
  std::vector<std::string> frames;
  std::chrono::milliseconds interval{100};
  std::string prefix;    // before the frame
  std::string suffix;    // after the frame
  std::string finalMsg;  // written when a running spinner stops
  int fd = 2;            // standard error
  bool hideCursor = true;
};

class Spinner {
 public:
  explicit Spinner(Options opts);
  ~Spinner();  // stops a running spinner
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  // Starts the animation when the file descriptor is a terminal; otherwise,
  // or when already running, does nothing.
  void Start();
  // Erases the animation, shows the cursor again and writes the final message;
  // does nothing when the spinner is not running.
  void Stop();
  bool Active() const;
  void SetSuffix(std::string suffix);

 private:
  void Run(std::stop_token stop);
  void Write(const std::string& s);

  Options opts_;
  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  std::jthread thread_;
  bool active_ = false;
};

}  // namespace spinner
