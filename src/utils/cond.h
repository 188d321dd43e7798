// Cond: a condition bound to a lock whose waits also end with the caller's context.
#pragma once

#include <utility>

#include "utils/context.h"

namespace tarqo {

class Cond {
 public:
  // Binds the condition to any lock with lock() and unlock(); the lock must outlive it.
  template <class Lockable>
  explicit Cond(Lockable& l)
      : lock_(&l),
        lockFn_([](void* p) { static_cast<Lockable*>(p)->lock(); }),
        unlockFn_([](void* p) { static_cast<Lockable*>(p)->unlock(); }) {}

  // The caller holds the lock for all three; waits release it while blocked
  // and hold it again when they return.

  // Wakes every current waiter.
  void Broadcast();
  // No error when woken, else the context's error.
  Error Wait(const Context& ctx);
  // (true, no error) when woken, (false, no error) when d ran out, (true,
  // the context's error) when the context ended.
  std::pair<bool, Error> WaitWithTimeout(const Context& ctx, Duration d);

 private:
  void* lock_;
  void (*lockFn_)(void*);
  void (*unlockFn_)(void*);
  bool blocked_ = false;
  Signal ch_;
};

}  // namespace tarqo
