/*
 * Implements a one-shot event whose copies share one State, guarded by that State's mutex. No
 * thread or timer runs behind a timed signal: FiredLocked compares the clock with the deadline
 * when asked, and a waiting task sleeps until the nearest deadline itself. A wait on one signal
 * sleeps on its State's condition variable, while a wait on several registers one Waiter with
 * every signal that has a State. Close and ResetTimer therefore wake both kinds, and they do so
 * after releasing the mutex.
 */
#include "utils/signal.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tarqo {

namespace {

// One waiter of WaitAny, woken by a close or a timer reset of any of its signals.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  // Remembers a wake that arrives before the waiter sleeps, so that WaitAny finds it under mu and
  // looks again instead of sleeping through it.
  bool woken = false;

  void Wake() {
    std::lock_guard<std::mutex> lock(mu);
    woken = true;
    cv.notify_all();
  }
};

}  // namespace

struct Signal::State {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  bool timed = false;
  Clock::time_point deadline;
  // Starts at 1 because OnClose returns 0 when there is nothing to remove.
  uint64_t nextId = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  std::vector<std::shared_ptr<Waiter>> waiters;

  // Requires mu.
  bool FiredLocked() const { return closed || (timed && Clock::now() >= deadline); }
};

Signal Signal::Make() { return Signal(std::make_shared<State>()); }

Signal Signal::At(Clock::time_point when) {
  auto s = std::make_shared<State>();
  s->timed = true;
  s->deadline = when;
  return Signal(std::move(s));
}

Signal Signal::After(Duration d) { return At(Clock::now() + d.ToChrono()); }

void Signal::Close() const {
  if (!state_) return;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
    // Taking the list away under the lock makes each callback run once. The waiters are copied,
    // not taken, since WaitAny removes its own entry.
    callbacks.swap(state_->callbacks);
    waiters = state_->waiters;
  }
  state_->cv.notify_all();
  for (auto& w : waiters) w->Wake();
  // Run without the lock, so a callback may use this signal again without deadlock.
  for (auto& [id, f] : callbacks) f();
}

bool Signal::Fired() const {
  if (!state_) return false;
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->FiredLocked();
}

void Signal::Wait() const {
  if (!state_) {
    // Waiting for a signal that never fires blocks for good, as in Go.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  WaitAny({*this});
}

bool Signal::WaitFor(Duration d) const { return WaitUntil(Clock::now() + d.ToChrono()); }

bool Signal::WaitUntil(Clock::time_point deadline) const {
  Signal one = *this;
  return WaitAny(std::span<const Signal>(&one, 1), &deadline) == 0;
}

bool Signal::HasDeadline(Clock::time_point* when) const {
  if (!state_) return false;
  std::lock_guard<std::mutex> lock(state_->mu);
  if (!state_->timed) return false;
  *when = state_->deadline;
  return true;
}

// Sleeping waiters are not woken: at the old time they look again, find nothing fired and sleep
// on.
bool Signal::StopTimer() const {
  if (!state_) return false;
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->FiredLocked()) return false;
  state_->timed = false;
  return true;
}

// Also revives a signal whose time has already come, so Fired can go back to false. A closed
// signal stays fired.
bool Signal::ResetTimer(Clock::time_point when) const {
  if (!state_) return false;
  bool waiting;
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->closed) return false;
    waiting = state_->timed && Clock::now() < state_->deadline;
    state_->timed = true;
    state_->deadline = when;
    waiters = state_->waiters;
  }
  // Waiters sleep until the old time; wake them to look again.
  state_->cv.notify_all();
  for (auto& w : waiters) w->Wake();
  return waiting;
}

uint64_t Signal::OnClose(std::function<void()> f) const {
  if (!state_) return 0;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->closed) {
      uint64_t id = state_->nextId++;
      state_->callbacks.emplace_back(id, std::move(f));
      return id;
    }
  }
  // Already closed, so f runs on the calling task, outside the lock.
  f();
  return 0;
}

// A callback that Close has already taken from the list still runs.
void Signal::RemoveOnClose(uint64_t id) const {
  if (!state_ || id == 0) return;
  std::lock_guard<std::mutex> lock(state_->mu);
  auto& cbs = state_->callbacks;
  cbs.erase(std::remove_if(cbs.begin(), cbs.end(), [&](const auto& p) { return p.first == id; }), cbs.end());
}


int WaitAny(std::span<const Signal> signals, const Signal::Clock::time_point* deadline) {
  using Clock = Signal::Clock;
  // Fast path: one signal needs no helper waiter; its own condition variable does.
  if (signals.size() == 1 && signals[0].state_) {
    auto& st = *signals[0].state_;
    std::unique_lock<std::mutex> lock(st.mu);
    for (;;) {
      // Tested before the deadline, so a signal that has fired wins even when the deadline has
      // passed too.
      if (st.FiredLocked()) return 0;
      Clock::time_point until = Clock::time_point::max();
      if (st.timed) until = st.deadline;
      if (deadline && *deadline < until) until = *deadline;
      if (deadline && Clock::now() >= *deadline) return -1;
      if (until == Clock::time_point::max()) st.cv.wait(lock);
      else st.cv.wait_until(lock, until);
    }
  }
  // The waiter is registered before the first look at the signals. A close after that look then
  // sets woken, and a close before it is seen by Fired, so neither gets lost.
  auto waiter = std::make_shared<Waiter>();
  for (const auto& s : signals) {
    if (!s.state_) continue;
    std::lock_guard<std::mutex> lock(s.state_->mu);
    s.state_->waiters.push_back(waiter);
  }
  int result = -1;
  for (;;) {
    Clock::time_point until = Clock::time_point::max();
    bool fired = false;
    for (size_t i = 0; i < signals.size() && !fired; i++) {
      if (signals[i].Fired()) {
        result = static_cast<int>(i);
        fired = true;
      }
      Clock::time_point when;
      // Collects the earliest timer, since nobody calls Wake when a timed signal's moment comes.
      if (signals[i].HasDeadline(&when) && when < until) until = when;
    }
    if (fired) break;
    if (deadline) {
      if (Clock::now() >= *deadline) break;
      if (*deadline < until) until = *deadline;
    }
    std::unique_lock<std::mutex> lock(waiter->mu);
    if (waiter->woken) {
      waiter->woken = false;
      continue;
    }
    if (until == Clock::time_point::max()) {
      waiter->cv.wait(lock, [&] { return waiter->woken; });
    } else {
      waiter->cv.wait_until(lock, until, [&] { return waiter->woken; });
    }
    waiter->woken = false;
  }
  for (const auto& s : signals) {
    if (!s.state_) continue;
    std::lock_guard<std::mutex> lock(s.state_->mu);
    auto& ws = s.state_->waiters;
    ws.erase(std::remove(ws.begin(), ws.end(), waiter), ws.end());
  }
  return result;
}

int WaitAnyFor(std::initializer_list<Signal> signals, Duration timeout) {
  // Fixed once, so that early wakes do not lengthen the total wait.
  auto deadline = Signal::Clock::now() + timeout.ToChrono();
  return WaitAny(std::span<const Signal>(signals.begin(), signals.size()), &deadline);
}

}  // namespace tarqo
