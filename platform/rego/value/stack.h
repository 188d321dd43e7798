// Recursion that outgrows the thread's stack.
//
// Long valid policies make the engine's recursive passes deep: an operator
// chain of thousands of terms nests calls that deep, a chain of rules that
// each read the next recurses through all of them, a long else chain or body
// does the same. The depth is bounded by the input, not by any stack size a
// caller may run us on. So each recursive step first asks StackLow(): while
// the thread has room the step runs where it is, at the cost of one
// comparison; when less than a margin is left it runs on a new stack segment
// (a thread of our own with a large stack, which the caller waits for) and
// the recursion goes on there. Exceptions thrown on a segment come back to the
// caller. All segments of one recursion together are bounded (about a
// gibibyte); past that, or when no segment can be made, StackExhausted is
// thrown, which callers report as an error. What the recursion calls out to
// (tracers, print hooks, built-ins) may so run on a segment's thread, one
// call at a time, as on the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace rego {

struct StackExhausted : std::exception {
  const char* what() const noexcept override { return "stack exhausted"; }
};

// The stack segments one recursion may take: the size of each and how many.
// Process-wide; tests make them small to reach the end. Returns the previous.
struct StackSegments {
  size_t bytes;
  int count;
};
StackSegments SetStackSegments(StackSegments s);

namespace detail {
// Thread-local state that a recursion relies on, which a new segment takes
// over from the thread it continues: the PermanentScope depth of values, and
// the compiler's table of the slots closures own while it plans a body.
struct Carried {
  int permanent = 0;
  void* closureOwners = nullptr;
};
extern thread_local constinit Carried tlsCarried;
// The lowest address this thread's recursion may reach before it moves to a
// new segment; the highest address until first asked, so that the first
// check takes the slow way, which sets it.
extern thread_local constinit uintptr_t tlsStackFloor;
bool StackLowSlow();
// Runs call(arg) on a new stack segment and waits for it; rethrows what it threw.
void RunOnNewSegment(void (*call)(void*), void* arg);
}  // namespace detail

// The stack pointer, read without making the caller keep a frame pointer
// (which __builtin_frame_address does, in every function that checks).
[[gnu::always_inline]] inline uintptr_t StackPointer() {
#if defined(__x86_64__)
  uintptr_t sp;
  asm("mov %%rsp, %0" : "=r"(sp));
  return sp;
#elif defined(__aarch64__)
  uintptr_t sp;
  asm("mov %0, sp" : "=r"(sp));
  return sp;
#else
  return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
#endif
}

// True when the calling thread is near the end of its stack.
[[gnu::always_inline]] inline bool StackLow() {
  if (StackPointer() >= detail::tlsStackFloor) [[likely]]
    return false;
  return detail::StackLowSlow();
}

// Calls fn() on a new stack segment and waits for it. A recursive step
// starts with `if (StackLow()) return OnNewStack([&] { return Step(args); });`.
template <class F>
auto OnNewStack(F&& fn) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_reference_v<R>, "results come back by value");
  if constexpr (std::is_void_v<R>) {
    detail::RunOnNewSegment([](void* p) { (*static_cast<std::remove_reference_t<F>*>(p))(); }, &fn);
  } else {
    struct Call {
      std::remove_reference_t<F>* fn;
      std::optional<R> out;
    } c{&fn, std::nullopt};
    detail::RunOnNewSegment(
        [](void* p) {
          auto* c = static_cast<Call*>(p);
          c->out.emplace((*c->fn)());
        },
        &c);
    return std::move(*c.out);
  }
}

// Frees the nodes of a tree below `root` one after the other, where their
// destructors would take a call per level. `each(n, f)` calls f on the
// std::unique_ptr owning each child of n; `link(n)` is a pointer member of
// n free to chain the nodes waiting (nothing is allocated). Called from the
// node's destructor: the nodes it deletes have no children left.
template <class N, class Each, class Link>
void FreeTree(N* root, Each each, Link link) {
  N* doomed = nullptr;
  auto release = [&](N* n) {
    each(n, [&](std::unique_ptr<N>& child) {
      if (N* x = child.release()) {
        link(x) = doomed;
        doomed = x;
      }
    });
  };
  release(root);
  while (doomed) {
    N* n = doomed;
    doomed = link(n);
    release(n);
    delete n;
  }
}

}  // namespace rego
