// Selector: a parallel list filter with a chain of predicates, a limit and paging.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <vector>

#include "utils/ferrors/result.h"

namespace tarqo::selector {

// Keep the element (true), drop it (false), or stop the selection (error).
// Each predicate gets its own copy of the element.
template <class T>
using SelectFunc = std::function<Result<bool>(T)>;

namespace detail {
struct Selection {
  std::vector<size_t> indexes;  // selected, in list order, at most limit
  bool any = false;
  size_t next = 0;  // one past the last index taken, or past the highest selected
};
// Runs keep(i) for start..n-1 on up to `workers` threads, stopping once
// `limit` (> 0) elements are selected or at the first error.
Result<Selection> SelectIndexes(size_t start, size_t n, int limit, int workers,
                                const std::function<Result<bool>(size_t)>& keep);
}  // namespace detail

template <class T>
class Selector {
 public:
  // First index examined when paging; advanced past the selection each time.
  int Offset = 0;
  // Parallel workers, at least 1.
  int WorkerThreads = 5;

  void Add(SelectFunc<T> f) { funcs_.push_back(std::move(f)); }

  // The elements that pass every predicate, in list order: the first `limit`
  // of them from the start (Offset when paging), or all without a limit. The
  // first error of a predicate stops the selection and is returned.
  Result<std::vector<T>> Select(const std::vector<T>& list) {
    if (list.empty()) return std::vector<T>();
    size_t start = paging_ ? static_cast<size_t>(Offset < 0 ? 0 : Offset) : 0;
    auto sel = detail::SelectIndexes(start, list.size(), limit_, WorkerThreads, [&](size_t i) -> Result<bool> {
      for (const auto& f : funcs_) {
        Result<bool> keep = f(list[i]);
        if (!keep.ok() || !*keep) return keep;
      }
      return true;
    });
    if (!sel.ok()) return sel.error();
    std::vector<T> out;
    out.reserve(sel->indexes.size());
    for (size_t i : sel->indexes) out.push_back(list[i]);
    if (paging_ && sel->any) Offset = static_cast<int>(sel->next);
    return out;
  }

  void SetPaging(bool paging) { paging_ = paging; }
  void SetLimit(int limit) { limit_ = limit; }

 private:
  bool paging_ = false;
  int limit_ = 0;
  std::vector<SelectFunc<T>> funcs_;
};

template <class T>
using Option = std::function<void(Selector<T>&)>;

template <class T>
Option<T> WithPaging(int offset) {
  return [offset](Selector<T>& s) {
    s.SetPaging(true);
    s.Offset = offset;
  };
}
template <class T>
Option<T> WithLimit(int limit) {
  return [limit](Selector<T>& s) { s.SetLimit(limit); };
}
template <class T>
Option<T> WithWorkerThreads(int n) {
  return [n](Selector<T>& s) { s.WorkerThreads = n < 1 ? 1 : n; };
}

// A selector with 5 workers, no predicates, no paging and no limit, changed
// by the options in order.
template <class T>
Selector<T> NewSelector(std::initializer_list<Option<T>> opts = {}) {
  Selector<T> s;
  for (const auto& o : opts) o(s);
  return s;
}

}  // namespace tarqo::selector
