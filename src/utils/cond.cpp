/*
 * Wakes waiters by closing a signal they share: the first to wait makes it, later ones join it,
 * and after a broadcast the next waiter makes a new one.
 */
#include "utils/cond.h"

namespace tarqo {

void Cond::Broadcast() {
  if (blocked_) {
    blocked_ = false;
    ch_.Close();
  }
}

Error Cond::Wait(const Context& ctx) {
  if (!blocked_) {
    blocked_ = true;
    ch_ = Signal::Make();
  }
  // Copied under the lock, since a broadcast and a new waiter may replace ch_ once it is released.
  Signal ch = ch_;
  unlockFn_(lock_);
  int which = WaitAny({ch, ctx.Done()});
  lockFn_(lock_);
  return which == 0 ? Error() : ctx.Err();
}

std::pair<bool, Error> Cond::WaitWithTimeout(const Context& ctx, Duration d) {
  if (!blocked_) {
    blocked_ = true;
    ch_ = Signal::Make();
  }
  Signal ch = ch_;
  Signal timer = Signal::After(d);
  unlockFn_(lock_);
  int which = WaitAny({ch, ctx.Done(), timer});
  timer.StopTimer();
  lockFn_(lock_);
  if (which == 0) return {true, Error()};
  if (which == 1) return {true, ctx.Err()};
  return {false, Error()};
}

}  // namespace tarqo
