// Working folders and half-written files that must not outlive a run that
// SIGINT, SIGTERM, SIGHUP or SIGPIPE ends: staging trees beside a user's
// project, collected cluster data under TMPDIR, a temporary file beside a
// download.
//
// A path is registered for as long as a RemoveOnSignal holds it. From the
// first registration on, those four signals (each unless it was ignored when
// the process started, as under nohup) stop the thread they reach, remove
// every registered path and then end the process by the same signal, so the
// exit status is the one the signal would have given anyway (130, 143, 129,
// 141 in a shell). Removal never follows symbolic links.
#pragma once

#include <cstdint>
#include <string>

namespace tarqo {

class RemoveOnSignal {
 public:
  RemoveOnSignal() = default;
  // Registers path (a folder with everything below it, or a file).
  explicit RemoveOnSignal(std::string path);
  RemoveOnSignal(RemoveOnSignal&& other) noexcept;
  RemoveOnSignal& operator=(RemoveOnSignal&& other) noexcept;
  RemoveOnSignal(const RemoveOnSignal&) = delete;
  RemoveOnSignal& operator=(const RemoveOnSignal&) = delete;
  // Unregisters; the path itself is left as it is.
  ~RemoveOnSignal();

  // Unregisters now.
  void Release();

 private:
  uint64_t id_ = 0;
};

}  // namespace tarqo
