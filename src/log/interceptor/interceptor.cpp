/*
 * Builds the cache on the first call; its loader reads the same store and turns a miss into an
 * empty list.
 */
#include "log/interceptor/interceptor.h"

namespace tarqo::interceptor {

MapCache<std::string, Patterns>& Cache() {
  static auto* cache = [] {
    auto store = NewLRUCacheStore<Patterns>(50);
    // Taken before the move below hands the store over.
    CacheStore<Patterns>* raw = store->get();
    return new MapCache<std::string, Patterns>(std::move(*store),
                                               [raw](const Context&, const std::string& key) -> Result<Patterns> {
                                                 return raw->Get(key).value_or(Patterns{});
                                               });
  }();
  return *cache;
}

}  // namespace tarqo::interceptor
