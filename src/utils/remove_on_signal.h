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
//
// A tree moved aside to make room for another (the old bundle during a
// swap) is registered with RenameBack instead: the run's end puts it back at
// its place before any path is removed, so the place holds the old tree or
// the new one, never neither. Work of many steps that must be taken back
// whole (the files an unpack put in place) registers one Undo, which the
// run's end calls before either; Step makes each of its moves, with what
// records it, one change that the run's end sees done or not begun, and
// releasing the Undo hands the whole set back at once.
//
// A run that ends in another way (an error the program's guard reports,
// std::terminate, exit) removes them through RemoveRegisteredPaths, which
// the guard calls on each of those paths. A registration whose holder an
// exception unwinds stays registered for it: its owner never got to finish
// (or remove) what it made.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tarqo {

class RemoveOnSignal {
 public:
  RemoveOnSignal() = default;
  // Registers path (a folder with everything below it, or a file).
  explicit RemoveOnSignal(std::string path);
  // Registers moved for being renamed back to path, over what is there (a
  // folder there that is not empty stays, and moved where it is). Done
  // before any path is removed.
  static RemoveOnSignal RenameBack(std::string moved, std::string path);
  // Registers undo, called by the run's end before any path is renamed back
  // or removed (the latest first), on whichever thread ends the run, and
  // perhaps more than once: it takes back what its work did so far, and
  // owns what it needs for that (an exception may unwind its maker's frame
  // while it stays registered). It may release a path that must then stay.
  // It must not throw.
  static RemoveOnSignal Undo(std::function<void()> undo);
  // Runs f as one step for the run's end: a signal meanwhile, whichever
  // thread it reaches, has its clean-up wait until f returns, and none
  // begins while a clean-up runs. So a move and the record of it that an
  // Undo reads are seen together or not at all. f may register and release
  // paths; it should be a few system calls, since the clean-up waits.
  static void Step(const std::function<void()>& f);
  RemoveOnSignal(RemoveOnSignal&& other) noexcept;
  RemoveOnSignal& operator=(RemoveOnSignal&& other) noexcept;
  RemoveOnSignal(const RemoveOnSignal&) = delete;
  RemoveOnSignal& operator=(const RemoveOnSignal&) = delete;
  // Unregisters; the path itself is left as it is. While an exception
  // unwinds past it, the path stays registered instead.
  ~RemoveOnSignal();

  // Unregisters now.
  void Release();

 private:
  // Registers path for removal or, with back, for being renamed back there;
  // or undo.
  RemoveOnSignal(std::string path, std::string back, std::function<void()> undo = {});

  uint64_t id_ = 0;
  int unwinding_ = 0;  // exceptions in flight when the path was registered
};

// Removes every registered path now (the registrations stay): the run is
// ending. Safe to call from any thread and more than once; in a process
// forked without exec it removes nothing of its parent's.
void RemoveRegisteredPaths();

}  // namespace tarqo
