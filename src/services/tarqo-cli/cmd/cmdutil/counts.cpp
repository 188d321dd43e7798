/*
 * Adds signed 64-bit counts with overflow checked and keeps the first refusal: once err_ is set,
 * Add returns before touching value_ again.
 */
#include "services/tarqo-cli/cmd/cmdutil/counts.h"

#include "utils/sprintf.h"

namespace tarqo::cmdutil {

std::optional<int64_t> AddCounts(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

void CountTotal::Add(int64_t n, std::string_view field) {
  if (err_) return;
  if (auto sum = AddCounts(value_, n)) {
    value_ = *sum;
  } else {
    err_ = Errorf("the total of %s does not fit in 64 bits at %q", what_, field);
  }
}

}  // namespace tarqo::cmdutil
