// A log writer for tests: keeps every line written while it is installed.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace tarqo::log {

class CaptureWriter final : public Writer {
 public:
  ::tarqo::Error Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return {};
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The lines that hold text.
  std::vector<std::string> Matching(std::string_view text) const {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Installs a capture at a level for the life of the object, then restores
// the standard error stream at the info level.
class ScopedCapture {
 public:
  explicit ScopedCapture(Level level = kDebug) : capture_(std::make_shared<CaptureWriter>()) {
    SetWriter(capture_);
    SetLevel(level);
  }
  ~ScopedCapture() {
    SetWriter(StderrWriter());
    SetLevel(kInfo);
  }
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CaptureWriter& operator*() const { return *capture_; }
  CaptureWriter* operator->() const { return capture_.get(); }

 private:
  std::shared_ptr<CaptureWriter> capture_;
};

}  // namespace tarqo::log
