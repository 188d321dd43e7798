// Totals of the counts a service sends (violations, failures, errors): a
// total that 64 bits cannot hold is refused, naming the count that took it
// there, instead of wrapping round to a negative figure that then reads as
// "nothing found".
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <string_view>

#include "utils/ferrors/error.h"

namespace tarqo::cmdutil {

class CountTotal {
 public:
  // what names what is counted, for the refusal ("violations").
  explicit CountTotal(std::string what) : what_(std::move(what)) {}

  // Adds a count read at field ("result.a.new_count"). Once a count does
  // not fit, the total keeps its last value and Err tells which one.
  void Add(int64_t n, std::string_view field);
  int64_t Value() const { return value_; }
  // "the total of %s does not fit in 64 bits at %q"; none while it fits.
  const Error& Err() const { return err_; }

 private:
  std::string what_;
  int64_t value_ = 0;
  Error err_;
};

// a + b, or none when the sum does not fit in 64 bits.
std::optional<int64_t> AddCounts(int64_t a, int64_t b);

}  // namespace tarqo::cmdutil
