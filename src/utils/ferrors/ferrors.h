// Error trees: walking the causes of an error, Is, As and the multi-error Append.
#pragma once

#include <functional>
#include <initializer_list>
#include <vector>

#include "utils/ferrors/error.h"

namespace tarqo::ferrors {

// Visits err and every error reachable through its causes, breadth-first:
// the error, then its single cause, then its listed causes, level by level.
// The visitor returns false to stop the walk.
void Walk(const Error& err, const std::function<bool(const Error&)>& visit);

// True when some error of err's tree matches target (equal value or identity,
// or the error's own Is test). Is(nil, nil) is true.
bool Is(const Error& err, const Error& target);
// The same tests on err alone, without walking.
bool DirectIs(const Error& err, const Error& target);

// The first payload of type T in err's tree, or null.
template <class T>
const T* As(const Error& err) {
  const T* found = nullptr;
  Walk(err, [&](const Error& e) {
    found = e.Payload<T>();
    return found == nullptr;
  });
  return found;
}
// The error of err's tree that carries the payload, so that it can be kept.
template <class T>
Error AsError(const Error& err) {
  Error found;
  Walk(err, [&](const Error& e) {
    if (e.Payload<T>()) {
      found = e;
      return false;
    }
    return true;
  });
  return found;
}
template <class T>
const T* DirectAs(const Error& err) {
  return err.Payload<T>();
}

// The entries an error stands for: none for no error, a multi-error's (or
// listed-cause error's) entries, else the error itself.
std::vector<Error> ListErrors(const Error& err);

// Joins errors into one, flattening multi-errors one level. No entries give no
// error, one entry gives that entry, two or more a multi-error whose text is
// "N errors occurred:" followed by "\n\t* " and each entry's text.
Error Append(const Error& first, std::initializer_list<Error> more);
Error Append(const Error& first, const std::vector<Error>& more);
inline Error Append(const Error& first, const Error& second) { return Append(first, {second}); }

}  // namespace tarqo::ferrors

namespace tarqo {
using ferrors::Append;
using ferrors::As;
using ferrors::Is;
}  // namespace tarqo
