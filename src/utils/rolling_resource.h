// RollingResource: names of time-bucketed resources (tables or queues that
// roll over every bucket) and which of them are active.
#pragma once

#include <string>
#include <vector>

#include "utils/time.h"

namespace tarqo {

// 9999-12-31T23:59:59Z, the open end of ActiveAt and Nonactive.
const Time& FarFuture();

struct RollingResource {
  std::string Prefix;
  Duration Bucket;  // never zero
  int N = 0;        // buckets before the current one that count as active

  // Prefix followed by the bucket number of t (t rounded down to a multiple
  // of Bucket since the zero time, in Unix nanoseconds divided by Bucket).
  std::string Name(const Time& t) const;
  // The names of the N buckets before t's, t's own and the next one, that
  // lie between from and to; oldest first, newest first when from is after to.
  std::vector<std::string> ActiveBetween(const Time& t, const Time& from, const Time& to) const;
  // All N + 2 active names at t.
  std::vector<std::string> ActiveAt(const Time& t) const;
  // The existing names, in order, that are neither active at t nor the
  // bucket two after t's (the names to retire).
  std::vector<std::string> Nonactive(const Time& t, const std::vector<std::string>& existing) const;
};

}  // namespace tarqo
