// PMap: a parallel map over indexes that keeps the order of the results.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "utils/ferrors/result.h"

namespace tarqo {

// Calls f for 0..n-1 with at most `workers` calls at once (below 1: the
// number of processors) and stores each result at its index. Runs in order on
// the caller's thread when workers <= 1 or n < 2. After a failure no further
// index starts; the first error to arrive is returned once every started call
// has finished.
Error PMapIndexes(int n, int workers, const std::function<Error(int)>& f);

template <class T>
Result<std::vector<T>> PMap(int n, int workers, const std::function<Result<T>(int)>& f) {
  std::vector<std::optional<T>> slots(static_cast<size_t>(n > 0 ? n : 0));
  Error err = PMapIndexes(n, workers, [&](int i) -> Error {
    Result<T> r = f(i);
    if (!r.ok()) return r.error();
    slots[static_cast<size_t>(i)].emplace(std::move(r).value());
    return {};
  });
  if (err) return err;
  std::vector<T> out;
  out.reserve(slots.size());
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

}  // namespace tarqo
