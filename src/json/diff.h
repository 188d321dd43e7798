// Building a JSON Patch that turns one value into another.
#pragma once

#include <type_traits>

#include "json/patch.h"
#include "json/record.h"
#include "utils/sprintf.h"

namespace tarqo::json {

// The patch ("add", "remove" and "replace" only) that turns x into y; either
// may be absent. Values compare as their JSON forms: numbers by their text,
// and scalars of different kinds by their display texts (the text 1 and the
// number 1 are the same). A container whose every entry changed (at least
// two) is replaced whole; a list that lost elements in the middle may be
// diffed by removing them at one place when that gives fewer operations.
Result<Patch> Diff(const File& x, const File& y);

// The same for native values, through their document forms (New).
template <class X, class Y>
  requires(!std::is_base_of_v<File, X> || !std::is_base_of_v<File, Y>)
Result<Patch> Diff(const X& x, const Y& y) {
  if constexpr (std::is_arithmetic_v<X> && std::is_arithmetic_v<Y> &&
                (std::is_floating_point_v<X> != std::is_floating_point_v<Y>)) {
    // An integer and a floating-point number compare by their display texts
    // (a million and 1e+06 differ).
    if (Sprintf("%v", x) == Sprintf("%v", y)) return Patch();
  }
  TARQO_ASSIGN_OR_RETURN(Json jx, New(x));
  TARQO_ASSIGN_OR_RETURN(Json jy, New(y));
  // An absent optional is no value at all (a nil pointer), not null.
  if constexpr (requires { x.has_value(); }) {
    if (!x.has_value()) jx = Json();
  }
  if constexpr (requires { y.has_value(); }) {
    if (!y.has_value()) jy = Json();
  }
  if constexpr (std::is_arithmetic_v<X> && std::is_arithmetic_v<Y> &&
                (std::is_floating_point_v<X> != std::is_floating_point_v<Y>)) {
    Patch p;
    p.Ops.push_back(Op{"replace", "", jy, "", File()});
    return p;
  }
  return Diff(File(jx), File(jy));
}

}  // namespace tarqo::json
