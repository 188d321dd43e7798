// Retry timing: the backoff delay and waits that end with the caller's context.
//
// Retry loops are written as: try; on a retryable failure call
// WaitBackoff(ctx.Done(), attempt) with attempt 0, 1, 2, ...; when it returns
// true return ctx.Err(); else try again.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "utils/signal.h"
#include "utils/time.h"

namespace tarqo::time {

// The delay before retry number count: 0 for 0; otherwise 1 s times 1.6 per
// retry, at most 120 s, times a random factor in [0.8, 1.2). A negative count
// gives about 1 s.
Duration Backoff(int64_t count);

// Multiplies every Backoff delay by factor, process-wide, so that tests of
// retry loops do not sleep for seconds; 1 restores the real delays.
void SetBackoffScale(double factor);

// Waits until d has passed or done fires (a done signal that never fires is
// allowed); true when done fired first.
bool Wait(const Signal& done, Duration d);
// Wait with the delay of Backoff(count).
bool WaitBackoff(const Signal& done, int64_t count);

// A started timer (a signal that fires once d has passed) and a function that
// stops it, so that nothing is left pending.
std::pair<Signal, std::function<void()>> TimerWithCancel(Duration d);

}  // namespace tarqo::time

namespace tarqo {
using time::Backoff;
using time::TimerWithCancel;
using time::Wait;
using time::WaitBackoff;
}  // namespace tarqo
