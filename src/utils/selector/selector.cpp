#include "utils/selector/selector.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace tarqo::selector::detail {

Result<Selection> SelectIndexes(size_t start, size_t n, int limit, int workers,
                                const std::function<Result<bool>(size_t)>& keep) {
  Selection sel;
  if (start >= n) return sel;
  std::vector<char> selected(n, 0);
  std::atomic<size_t> next{start};
  std::atomic<int> count{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  Error first;
  size_t highest = 0;
  auto work = [&] {
    for (;;) {
      // Hand out no index once stopped or once the limit is reached.
      if (stop.load() || (limit > 0 && count.load() >= limit)) return;
      size_t i = next.fetch_add(1);
      if (i >= n) return;
      Result<bool> r = keep(i);
      std::lock_guard<std::mutex> lock(mu);
      if (stop.load()) return;
      if (!r.ok()) {
        first = r.error();
        stop.store(true);
        return;
      }
      if (*r) {
        selected[i] = 1;
        count.fetch_add(1);
        highest = std::max(highest, i);
        sel.any = true;
      }
    }
  };
  {
    std::vector<std::jthread> threads;
    size_t nw = std::min(n, static_cast<size_t>(workers < 1 ? 1 : workers));
    for (size_t w = 0; w < nw; w++) threads.emplace_back(work);
  }
  if (first) return first;
  if (!sel.any) return sel;
  sel.next = highest + 1;
  for (size_t i = start; i <= highest; i++) {
    if (!selected[i]) continue;
    sel.indexes.push_back(i);
    if (limit > 0 && static_cast<int>(sel.indexes.size()) >= limit) {
      sel.next = i + 1;
      break;
    }
  }
  return sel;
}

}  // namespace tarqo::selector::detail
