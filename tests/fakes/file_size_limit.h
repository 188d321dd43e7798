// The process's file size limit lowered for the length of a scope, so a
// write runs short as it would on a full disk; SIGXFSZ is ignored meanwhile
// so the write fails with EFBIG instead of ending the process.
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace tarqo::fakes {

class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ok_ = getrlimit(RLIMIT_FSIZE, &old_) == 0;
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_;
    small.rlim_cur = bytes;
    ok_ = ok_ && setrlimit(RLIMIT_FSIZE, &small) == 0;
  }
  ~ScopedFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

  // Whether the limit took effect.
  bool ok() const { return ok_; }

 private:
  struct rlimit old_ {};
  void (*oldHandler_)(int) = SIG_DFL;
  bool ok_ = false;
};

}  // namespace tarqo::fakes
