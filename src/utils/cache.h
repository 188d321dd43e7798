// MapCache: a cache whose concurrent gets of one key share one load. The
// load runs beside its callers on a background copy of the first caller's
// context, so it completes even when every waiter gives up; a failed load is
// not kept and the next get loads again.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "utils/context.h"
#include "utils/ferrors/result.h"

namespace tarqo {

// Holds loaded values by key text.
template <class V>
class CacheStore {
 public:
  virtual ~CacheStore() = default;
  virtual void Add(const std::string& key, V value) = 0;
  virtual std::optional<V> Get(const std::string& key) = 0;
  virtual void Remove(const std::string& key) = 0;
};

// A plain map: nothing is ever evicted.
template <class V>
class MapCacheStore : public CacheStore<V> {
 public:
  void Add(const std::string& key, V value) override { m_[key] = std::move(value); }
  std::optional<V> Get(const std::string& key) override {
    auto it = m_.find(key);
    if (it == m_.end()) return std::nullopt;
    return it->second;
  }
  void Remove(const std::string& key) override { m_.erase(key); }

 private:
  std::unordered_map<std::string, V> m_;
};

// At most `size` entries; adding beyond evicts the least recently used one.
template <class V>
class LRUCacheStore : public CacheStore<V> {
 public:
  explicit LRUCacheStore(size_t size) : size_(size) {}
  void Add(const std::string& key, V value) override {
    auto it = index_.find(key);
    if (it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(key, std::move(value));
    index_[key] = order_.begin();
    if (order_.size() > size_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }
  std::optional<V> Get(const std::string& key) override {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }
  void Remove(const std::string& key) override {
    auto it = index_.find(key);
    if (it == index_.end()) return;
    order_.erase(it->second);
    index_.erase(it);
  }

 private:
  size_t size_;
  std::list<std::pair<std::string, V>> order_;
  std::unordered_map<std::string, typename std::list<std::pair<std::string, V>>::iterator> index_;
};

template <class V>
std::unique_ptr<CacheStore<V>> NewMapCacheStore() {
  return std::make_unique<MapCacheStore<V>>();
}

// An LRU store, or "must provide a positive size" for a size of 0 or less.
template <class V>
Result<std::unique_ptr<CacheStore<V>>> NewLRUCacheStore(int size) {
  if (size <= 0) return Error::New("must provide a positive size");
  return std::unique_ptr<CacheStore<V>>(std::make_unique<LRUCacheStore<V>>(static_cast<size_t>(size)));
}

namespace cache_detail {
// The text a key is stored under: the key itself for texts, else its String().
template <class K>
std::string KeyText(const K& key) {
  if constexpr (std::is_convertible_v<const K&, std::string_view>) {
    return std::string(std::string_view(key));
  } else if constexpr (std::is_integral_v<K>) {
    return std::to_string(key);
  } else {
    return key.String();
  }
}
}  // namespace cache_detail

template <class K, class V>
class MapCache {
 public:
  using CacheGet = std::function<Result<V>(const Context&, const K&)>;

  MapCache(std::unique_ptr<CacheStore<V>> store, CacheGet get) : s_(std::make_shared<State>()) {
    s_->values = std::move(store);
    s_->get = std::move(get);
  }

  // The stored value, or the result of the one load of the key shared by all
  // concurrent gets (with this call's loader if given, else the cache's).
  // A caller whose context ends first gets the context's error; the load goes on.
  Result<V> Get(const Context& ctx, const K& key, CacheGet get = nullptr) {
    std::string text = cache_detail::KeyText(key);
    std::shared_ptr<Pending> entry;
    {
      std::lock_guard<std::mutex> lock(s_->mu);
      if (auto v = s_->values->Get(text)) {
        s_->hits++;
        return std::move(*v);
      }
      s_->misses++;
      auto it = s_->pending.find(text);
      if (it != s_->pending.end()) {
        entry = it->second;
      } else {
        entry = std::make_shared<Pending>();
        s_->pending[text] = entry;
        StartLoad(WrapBackgroundContext(ctx), key, text, entry, get ? std::move(get) : s_->get);
      }
    }
    if (WaitAny({entry->ready, ctx.Done()}) != 0) return ctx.Err();
    std::lock_guard<std::mutex> lock(entry->lock);
    if (entry->err) return entry->err;
    return *entry->value;
  }

  // The stored value, if any; never loads, waits or counts.
  std::optional<V> Lookup(const K& key) {
    std::lock_guard<std::mutex> lock(s_->mu);
    return s_->values->Get(cache_detail::KeyText(key));
  }

  // Stores value and releases a pending load of the key: its waiters get the
  // error "get leaked" and its result, when it comes, is dropped.
  void Put(const K& key, V value) {
    std::string text = cache_detail::KeyText(key);
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->values->Add(text, std::move(value));
    auto it = s_->pending.find(text);
    if (it != s_->pending.end()) {
      {
        std::lock_guard<std::mutex> elock(it->second->lock);
        if (!it->second->released) {
          it->second->released = true;
          it->second->ready.Close();
        }
      }
      s_->pending.erase(it);
    }
  }

  int64_t Hits() const {
    std::lock_guard<std::mutex> lock(s_->mu);
    return s_->hits;
  }
  int64_t Misses() const {
    std::lock_guard<std::mutex> lock(s_->mu);
    return s_->misses;
  }

 private:
  struct Pending {
    std::mutex lock;
    std::optional<V> value;
    Error err = Error::New("get leaked");
    Signal ready = Signal::Make();
    bool released = false;
  };
  struct State {
    mutable std::mutex mu;
    std::unique_ptr<CacheStore<V>> values;
    std::map<std::string, std::shared_ptr<Pending>> pending;
    CacheGet get;
    int64_t hits = 0;
    int64_t misses = 0;
  };

  void StartLoad(Context ctx, K key, std::string text, std::shared_ptr<Pending> entry, CacheGet get) {
    std::thread([s = s_, ctx = std::move(ctx), key = std::move(key), text = std::move(text),
                 entry = std::move(entry), get = std::move(get)] {
      Result<V> r = get(ctx, key);
      std::lock_guard<std::mutex> lock(s->mu);
      std::lock_guard<std::mutex> elock(entry->lock);
      if (entry->released) return;
      if (r.ok()) {
        entry->value = r.value();
        entry->err = Error();
        s->values->Add(text, std::move(r).value());
      } else {
        entry->err = r.error();
      }
      s->pending.erase(text);
      entry->released = true;
      entry->ready.Close();
    }).detach();
  }

  std::shared_ptr<State> s_;
};

template <class K, class V>
MapCache<K, V> NewMapCache(std::unique_ptr<CacheStore<V>> store, typename MapCache<K, V>::CacheGet get) {
  return MapCache<K, V>(std::move(store), std::move(get));
}

}  // namespace tarqo
