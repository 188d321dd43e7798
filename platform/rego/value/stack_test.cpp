#include "rego/value/stack.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "rego/value/value.h"
#include "utils/testing/on_stack.h"

namespace rego {
namespace {

using ::tarqo::testing::kSmallStack;
using ::tarqo::testing::OnStack;

// A recursion with frames of some size, as deep as asked: far deeper than a
// small thread's stack holds without segments.
int64_t Sum(int depth) {
  if (depth == 0) return 0;
  if (StackLow()) return OnNewStack([&] { return Sum(depth); });
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  return depth + Sum(depth - 1) + (frame[0] - static_cast<char>(depth));
}

void Throw(int depth) {
  if (depth == 0) throw std::runtime_error("at the bottom");
  if (StackLow()) return OnNewStack([&] { Throw(depth); });
  volatile char frame[512];
  frame[0] = 0;
  if (frame[0] == 0) Throw(depth - 1);
}

// The value made at the bottom, made in the scope of the caller.
Value MakeAtDepth(int depth) {
  if (depth == 0) return Value::String("made at the bottom");
  if (StackLow()) return OnNewStack([&] { return MakeAtDepth(depth); });
  volatile char frame[512];
  frame[0] = 0;
  return frame[0] == 0 ? MakeAtDepth(depth - 1) : Value();
}

TEST(Stack, RecursionOutgrowsSmallStacks) {
  // 100000 frames of over half a kibibyte: some fifty mebibytes of stack,
  // on a thread of one.
  constexpr int kDepth = 100000;
  std::optional<int64_t> sum;
  std::string thrown;
  std::optional<bool> permanent;
  OnStack(kSmallStack, [&] {
    sum = Sum(kDepth);
    try {
      Throw(kDepth);
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    }
    // The thread's state goes along: values made inside a PermanentScope
    // stay permanent on any segment.
    PermanentScope scope;
    permanent = MakeAtDepth(kDepth).node()->immortal;
  });
  EXPECT_EQ(sum, int64_t(kDepth) * (kDepth + 1) / 2);
  EXPECT_EQ(thrown, "at the bottom");
  EXPECT_EQ(permanent, true);
}

TEST(Stack, BoundedSegmentsEndInStackExhausted) {
  // Two small segments; the recursion needs more.
  StackSegments saved = SetStackSegments({size_t(32) << 20, 2});
  bool exhausted = false;
  std::optional<int64_t> small;
  OnStack(kSmallStack, [&] {
    try {
      Sum(10000000);
    } catch (const StackExhausted&) {
      exhausted = true;
    }
    // And the next recursion starts afresh.
    small = Sum(1000);
  });
  SetStackSegments(saved);
  EXPECT_TRUE(exhausted);
  EXPECT_EQ(small, 500500);
}

}  // namespace
}  // namespace rego
