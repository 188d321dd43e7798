// An adaptive replacement cache (ARC): two resident lists, entries seen once
// (t1) and entries seen again (t2), and two lists of evicted keys (b1, b2)
// whose hits move the balance between them, so that a scan of new keys does
// not push out the entries that are used again and again. Safe for
// concurrent use.
#pragma once

#include <algorithm>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace tarqo::authz::runtime {

template <class K, class V>
class ARC {
 public:
  // Holds at most size entries (at least 1).
  explicit ARC(size_t size) : c_(std::max<size_t>(size, 1)) {}
  ARC(const ARC&) = delete;
  ARC& operator=(const ARC&) = delete;

  std::optional<V> Get(const K& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end() || !resident(it->second.where)) return std::nullopt;
    moveTo(it->second, kT2);
    return it->second.value;
  }

  void Add(const K& key, V value) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it != index_.end()) {
      Entry& e = it->second;
      if (resident(e.where)) {
        e.value = std::move(value);
        moveTo(e, kT2);
        return;
      }
      // A ghost hit: the list it fell from deserved more room.
      if (e.where == kB1) {
        p_ = std::min(c_, p_ + std::max<size_t>(lists_[kB2].size() / lists_[kB1].size(), 1));
        replace(false);
      } else {
        size_t d = std::max<size_t>(lists_[kB1].size() / lists_[kB2].size(), 1);
        p_ = p_ > d ? p_ - d : 0;
        replace(true);
      }
      e.value = std::move(value);
      moveTo(e, kT2);
      return;
    }
    size_t l1 = lists_[kT1].size() + lists_[kB1].size();
    size_t all = l1 + lists_[kT2].size() + lists_[kB2].size();
    if (l1 >= c_) {
      if (lists_[kT1].size() < c_) {
        dropLRU(kB1);
        replace(false);
      } else {
        dropLRU(kT1);
      }
    } else if (all >= c_) {
      if (all >= 2 * c_) dropLRU(kB2);
      replace(false);
    }
    lists_[kT1].push_front(key);
    index_.emplace(key, Entry{kT1, lists_[kT1].begin(), std::move(value)});
  }

  size_t Len() const {
    std::lock_guard lock(mu_);
    return lists_[kT1].size() + lists_[kT2].size();
  }

 private:
  enum Where { kT1, kT2, kB1, kB2 };
  struct Entry {
    Where where;
    typename std::list<K>::iterator pos;
    std::optional<V> value;
  };

  static bool resident(Where w) { return w == kT1 || w == kT2; }

  // Makes the entry the most recent of list w.
  void moveTo(Entry& e, Where w) {
    lists_[w].splice(lists_[w].begin(), lists_[e.where], e.pos);
    e.where = w;
    if (!resident(w)) e.value.reset();
  }

  // Evicts the least recent resident entry of t1 or t2 into its ghost list.
  void replace(bool hitInB2) {
    size_t t1 = lists_[kT1].size();
    Where from = t1 > 0 && (t1 > p_ || (hitInB2 && t1 == p_)) ? kT1 : kT2;
    if (lists_[from].empty()) from = from == kT1 ? kT2 : kT1;
    if (lists_[from].empty()) return;
    moveTo(index_.at(lists_[from].back()), from == kT1 ? kB1 : kB2);
  }

  void dropLRU(Where w) {
    if (lists_[w].empty()) return;
    index_.erase(lists_[w].back());
    lists_[w].pop_back();
  }

  mutable std::mutex mu_;
  const size_t c_;
  size_t p_ = 0;  // the share of the cache that t1 aims for
  std::list<K> lists_[4];
  std::unordered_map<K, Entry> index_;
};

}  // namespace tarqo::authz::runtime
