// Signal: a one-shot event that any number of tasks can wait for, alone or
// together with others and a timeout (Go's closed channel used as a "done"
// notice, and its select over several of them and a timer).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>

#include "utils/time.h"

namespace tarqo {

class Signal {
 public:
  using Clock = std::chrono::steady_clock;

  // A signal that never fires (Go's nil channel).
  Signal() = default;
  // A new signal that fires when closed.
  static Signal Make();
  // A new signal that fires by itself once the time has come (and also when closed).
  static Signal At(Clock::time_point when);
  static Signal After(Duration d);

  // Fires the signal; later calls do nothing.
  void Close() const;
  // Whether the signal has fired. Never blocks.
  bool Fired() const;
  // Blocks until the signal fires (forever for a signal that never fires).
  void Wait() const;
  // Blocks until the signal fires or the time runs out; true when it fired.
  bool WaitFor(Duration d) const;
  bool WaitUntil(Clock::time_point deadline) const;

  // False for the signal that never fires.
  explicit operator bool() const { return state_ != nullptr; }
  bool SameAs(const Signal& o) const { return state_ == o.state_; }

  // The time at which the signal fires by itself, if any.
  bool HasDeadline(Clock::time_point* when) const;

  // Stops a timed signal from firing by itself. True when it had not fired yet.
  bool StopTimer() const;
  // Restarts a timed signal that has not been closed: it fires at `when`.
  // True when it was still waiting.
  bool ResetTimer(Clock::time_point when) const;

  // Runs f once when the signal is closed (at once when it already was), on
  // the closing task. Timed signals call it only when closed, not when their
  // time comes. Returns an id for RemoveOnClose.
  uint64_t OnClose(std::function<void()> f) const;
  void RemoveOnClose(uint64_t id) const;

 private:
  struct State;
  explicit Signal(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
  friend int WaitAny(std::span<const Signal>, const Signal::Clock::time_point*);
};

// Blocks until one of the signals fires: the index of a fired signal (the
// lowest one when several have), or -1 when the deadline passed first. Without
// a deadline it waits for as long as it takes.
int WaitAny(std::span<const Signal> signals, const Signal::Clock::time_point* deadline = nullptr);
inline int WaitAny(std::initializer_list<Signal> signals) {
  return WaitAny(std::span<const Signal>(signals.begin(), signals.size()));
}
int WaitAnyFor(std::initializer_list<Signal> signals, Duration timeout);

}  // namespace tarqo
