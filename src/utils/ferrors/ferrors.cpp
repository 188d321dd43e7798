#include "utils/ferrors/ferrors.h"

#include <deque>

namespace tarqo::ferrors {

void Walk(const Error& err, const std::function<bool(const Error&)>& visit) {
  if (!err) return;
  std::deque<Error> queue{err};
  while (!queue.empty()) {
    Error e = std::move(queue.front());
    queue.pop_front();
    if (!visit(e)) return;
    if (e.Cause()) queue.push_back(e.Cause());
    for (const auto& c : e.Causes())
      if (c) queue.push_back(c);
  }
}

bool DirectIs(const Error& err, const Error& target) {
  if (!target) return !err;
  if (!err) return false;
  return err.Equals(target) || err.PayloadIs(target);
}

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  bool found = false;
  Walk(err, [&](const Error& e) {
    found = DirectIs(e, target);
    return !found;
  });
  return found;
}

std::vector<Error> ListErrors(const Error& err) {
  if (!err) return {};
  if (err.IsMulti()) return err.Causes();
  return {err};
}

Error Append(const Error& first, const std::vector<Error>& more) {
  std::vector<Error> entries;
  auto add = [&](const Error& e) {
    for (const auto& x : ListErrors(e))
      if (x) entries.push_back(x);
  };
  if (first.IsMulti()) {
    add(first);
  } else if (first) {
    entries.push_back(first);
  }
  for (const auto& e : more) add(e);
  if (entries.empty()) return {};
  if (entries.size() == 1) return entries[0];
  return Error::MakeMulti(std::move(entries));
}

Error Append(const Error& first, std::initializer_list<Error> more) {
  return Append(first, std::vector<Error>(more));
}

}  // namespace tarqo::ferrors
