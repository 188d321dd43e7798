// Error trees: walking the causes of an error, Is, As and the multi-error Append.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "utils/ferrors/error.h"

namespace tarqo::ferrors {

// Visits err and every error reachable through its causes, breadth-first:
// the error, then its single cause, then its listed causes, level by level.
// An error reachable along two paths is visited once per path. The visitor
// returns false to stop the walk. No error visits nothing.
void Walk(const Error& err, const std::function<bool(const Error&)>& visit);

// A request failure of the cloud SDK (AWS style). Is treats two of them as
// equal when the error code and the HTTP status agree, wherever they sit in
// the two trees; otherwise they compare by identity.
struct RequestFailure {
  std::string code;
  std::string message;
  int statusCode = 0;
  std::string requestId;
};

// A request failure with the SDK's text: "code: message", then
// "\n\tstatus code: N, request id: ID" and, with a cause, "\ncaused by: " and
// the cause's text. The cause stays reachable.
Error NewRequestFailure(std::string code, std::string message, int statusCode, std::string requestId,
                        Error cause = {});

// True when some error of err's tree matches target: the same error or an
// equal payload of a comparable kind, the payload's own Is, or two request
// failures with the same code and status. Is(no error, no error) is true.
bool Is(const Error& err, const Error& target);
// The same tests on err alone, without walking and without the request-failure rule.
bool DirectIs(const Error& err, const Error& target);

// The first payload of type T (or declaring T in its AsTypes) in err's tree,
// breadth-first, or null. The pointer lives as long as the error.
template <class T>
const T* As(const Error& err) {
  const T* found = nullptr;
  Walk(err, [&](const Error& e) {
    found = e.Payload<T>();
    return found == nullptr;
  });
  return found;
}
// Like As, but gives the error of err's tree that carries the payload, so
// that it can be kept or returned.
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
// As on err alone, without walking.
template <class T>
const T* DirectAs(const Error& err) {
  return err.Payload<T>();
}

// The entries an error stands for: none for no error, the entries of an error
// that offers a list of errors (the multi-error of Append, WithErrorList),
// else the error itself. A plain list of causes (WithCauses, Errorf with
// several %w) is not looked through.
std::vector<Error> ListErrors(const Error& err);

// Joins errors into one, flattening lists of errors one level and skipping
// empty ones. No entries give no error, one entry gives that entry itself,
// two or more a multi-error whose text is "N errors occurred:" followed by
// "\n\t* " and each entry's text. Errors are immutable: appending to a
// multi-error gives a new one and leaves the first argument as it was, so
// keep the result (acc = Append(acc, e)). Every caller collects that way;
// none reads its first argument back after the call.
Error Append(const Error& first, const std::vector<Error>& more);
Error Append(const Error& first, std::initializer_list<Error> more);
inline Error Append(const Error& first, const Error& second) { return Append(first, {second}); }
template <class... Rest>
Error Append(const Error& first, const Error& second, const Error& third, const Rest&... rest) {
  return Append(first, {second, third, Error(rest)...});
}

}  // namespace tarqo::ferrors

namespace tarqo {
using ferrors::Append;
using ferrors::As;
using ferrors::AsError;
using ferrors::DirectAs;
using ferrors::DirectIs;
using ferrors::Is;
}  // namespace tarqo
