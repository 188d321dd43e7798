// ResourceMeta: a resource's metadata value read as a native type. Kept
// apart from collections.h because the record codec's header is large.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "json/collections.h"
#include "json/record.h"

namespace tarqo::json {

// The metadata value of key read as T: absent gives (T{}, false); a String
// read as text gives its text; anything else is decoded into T, and the
// flag tells whether that succeeded.
template <class T>
std::pair<T, bool> ResourceMeta(const Resource& r, std::string_view key) {
  Json v = r.Meta(key);
  if (!v) return {T{}, false};
  if constexpr (std::is_same_v<T, std::string>) {
    if (v.IsString()) return {std::string(v.Text()), true};
  }
  T out{};
  Error err = Unmarshal(v, &out);
  if (err) return {T{}, false};
  return {std::move(out), true};
}

}  // namespace tarqo::json
