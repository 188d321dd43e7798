/*
 * Searches, compares and joins error trees. Walk is the shared traversal: Is runs its tests on
 * each visited error, and the As templates look for payloads the same way. Append relies on
 * ListErrors to decide which errors are opened into their entries.
 */
#include "utils/ferrors/ferrors.h"

#include <deque>

namespace tarqo::ferrors {

// Needs no record of visited nodes to terminate: nodes are const once built, so causes cannot form
// a cycle.
void Walk(const Error& err, const std::function<bool(const Error&)>& visit) {
  if (!err) return;
  std::deque<Error> queue{err};
  while (!queue.empty()) {
    // Moved out before the pop, so e keeps its node alive while the visitor runs.
    Error e = std::move(queue.front());
    queue.pop_front();
    if (!visit(e)) return;
    if (e.Cause()) queue.push_back(e.Cause());
    for (const auto& c : e.Causes())
      if (c) queue.push_back(c);
  }
}

Error NewRequestFailure(std::string code, std::string message, int statusCode, std::string requestId,
                        Error cause) {
  std::string text = code + ": " + message;
  text += "\n\tstatus code: " + std::to_string(statusCode) + ", request id: " + requestId;
  if (cause) text += "\ncaused by: " + cause.Message();
  // The text has to be complete here, as code, message and cause are moved away.
  return Error::WithPayload(std::move(text),
                            RequestFailure{std::move(code), std::move(message), statusCode, std::move(requestId)},
                            std::move(cause));
}

namespace {

// The first request failure along err's own causes, depth-first with the
// error itself first (the search of the SDK's own As).
const RequestFailure* FirstRequestFailure(const Error& err) {
  if (!err) return nullptr;
  if (const auto* f = err.Payload<RequestFailure>()) return f;
  if (const auto* f = FirstRequestFailure(err.Cause())) return f;
  for (const auto& c : err.Causes())
    if (const auto* f = FirstRequestFailure(c)) return f;
  return nullptr;
}

}  // namespace

bool DirectIs(const Error& err, const Error& target) {
  if (!target) return !err;
  if (!err) return false;
  return err.Equals(target) || err.PayloadIs(target);
}

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  const RequestFailure* targetFailure = FirstRequestFailure(target);
  bool found = false;
  Walk(err, [&](const Error& e) {
    found = DirectIs(e, target);
    if (!found && targetFailure) {
      const RequestFailure* f = FirstRequestFailure(e);
      // The target counts only with its first failure, but err is searched again from each visited
      // error, so a later failure in err can still match.
      found = f && f->code == targetFailure->code && f->statusCode == targetFailure->statusCode;
    }
    return !found;
  });
  return found;
}

std::vector<Error> ListErrors(const Error& err) {
  if (!err) return {};
  if (err.HasErrorList()) return err.Causes();
  return {err};
}

Error Append(const Error& first, const std::vector<Error>& more) {
  std::vector<Error> entries;
  auto add = [&](const Error& e) {
    for (const auto& x : ListErrors(e))
      if (x) entries.push_back(x);
  };
  add(first);
  for (const auto& e : more) add(e);
  if (entries.empty()) return {};
  // Returned unwrapped, so the entry keeps its identity, payload and text.
  if (entries.size() == 1) return entries[0];
  return Error::MakeMulti(std::move(entries));
}

Error Append(const Error& first, std::initializer_list<Error> more) {
  return Append(first, std::vector<Error>(more));
}

}  // namespace tarqo::ferrors
