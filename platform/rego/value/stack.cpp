#include "rego/value/stack.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstddef>

namespace rego {
namespace detail {

thread_local constinit uintptr_t tlsStackFloor = UINTPTR_MAX;
thread_local constinit Carried tlsCarried;

namespace {

// Sanitizers make frames several times larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kFrameScale = 8;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr size_t kFrameScale = 8;
#else
constexpr size_t kFrameScale = 1;
#endif
#else
constexpr size_t kFrameScale = 1;
#endif

// ThreadSanitizer keeps each thread's calls on a stack of its own that holds
// 65,536 frames, and stops the process past that: under it a thread's
// recursion spans at most a mebibyte (frames take 16 bytes at least) before
// it moves on to a segment, and segments are small and many.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif
constexpr size_t kThreadSanitizerSpan = size_t(1) << 20;

// What must be left when a step starts: the deepest a step goes between two
// checks (a built-in, a regular expression, a formatter of messages).
constexpr size_t kMargin = (size_t(256) << 10) * kFrameScale;
// A segment's stack is reserved, not committed: pages come as recursion
// reaches them. Segments of one recursion together: a gibibyte of stack, as
// far as the reference engine's runtime lets a stack grow.
std::atomic<size_t> segmentBytes{kThreadSanitizer ? kMargin + 2 * kThreadSanitizerSpan
                                                 : (size_t(64) << 20) * kFrameScale};
std::atomic<int> maxSegments{kThreadSanitizer ? 1024 : 16};

// How many segments deep the calling thread is (0 on any other thread).
thread_local constinit int tlsSegment = 0;

struct Segment {
  void (*call)(void*);
  void* arg;
  int depth;
  Carried carried;
  std::exception_ptr thrown;
};

void* SegmentMain(void* p) {
  auto* s = static_cast<Segment*>(p);
  tlsSegment = s->depth;
  tlsCarried = s->carried;
  try {
    s->call(s->arg);
  } catch (...) {
    s->thrown = std::current_exception();
  }
  s->carried = tlsCarried;
  return nullptr;
}

}  // namespace

namespace {
uintptr_t InitStackFloor() {
  auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  uintptr_t low = 0;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) low = reinterpret_cast<uintptr_t>(addr);
    pthread_attr_destroy(&attr);
  }
  // Unknown bounds: assume the smallest stack the code must work on.
  if (low == 0 || low >= here) low = here > (size_t(1) << 20) ? here - (size_t(1) << 20) : 0;
  // A stack smaller than the margin moves to a segment at the first check.
  uintptr_t floor = low + kMargin;
  if (kThreadSanitizer && here > kThreadSanitizerSpan) floor = std::max(floor, here - kThreadSanitizerSpan);
  tlsStackFloor = floor;
  return floor;
}
}  // namespace

bool StackLowSlow() {
  uintptr_t floor = tlsStackFloor;
  if (floor == UINTPTR_MAX) floor = InitStackFloor();
  return StackPointer() < floor;
}

void RunOnNewSegment(void (*call)(void*), void* arg) {
  if (tlsSegment >= maxSegments.load(std::memory_order_relaxed)) throw StackExhausted();
  Segment s{call, arg, tlsSegment + 1, tlsCarried, nullptr};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) throw StackExhausted();
  pthread_t t;
  int rc = pthread_attr_setstacksize(&attr, segmentBytes.load(std::memory_order_relaxed));
  if (rc == 0) rc = pthread_create(&t, &attr, SegmentMain, &s);
  pthread_attr_destroy(&attr);
  // No memory or no thread for a segment: the recursion ends here.
  if (rc != 0) throw StackExhausted();
  pthread_join(t, nullptr);
  tlsCarried = s.carried;
  if (s.thrown) std::rethrow_exception(s.thrown);
}

}  // namespace detail

StackSegments SetStackSegments(StackSegments s) {
  StackSegments old{detail::segmentBytes.exchange(s.bytes), detail::maxSegments.exchange(s.count)};
  return old;
}

}  // namespace rego
