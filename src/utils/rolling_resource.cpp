#include "utils/rolling_resource.h"

#include <algorithm>
#include <set>

#include "utils/sprintf.h"

namespace tarqo {

const Time& FarFuture() {
  static const Time* t = new Time(Time::DateUTC(9999, 12, 31, 23, 59, 59));
  return *t;
}

std::string RollingResource::Name(const Time& t) const {
  Time c = t.Truncate(Bucket);
  return Sprintf("%s%d", Prefix, c.UnixNano() / Bucket.Nanoseconds());
}

std::vector<std::string> RollingResource::ActiveBetween(const Time& t, const Time& from, const Time& to) const {
  const Time& low = from.Before(to) ? from : to;
  const Time& high = from.Before(to) ? to : from;
  Time current = t.Truncate(Bucket);
  Time lowBucket = low.Truncate(Bucket);
  std::vector<std::string> names;
  for (int i = -N; i <= 1; i++) {
    Time c = current.Add(Bucket * i);
    if (c.After(high)) break;
    if (c.Before(lowBucket)) continue;
    names.push_back(Name(c));
  }
  if (from.After(to)) std::reverse(names.begin(), names.end());
  return names;
}

std::vector<std::string> RollingResource::ActiveAt(const Time& t) const { return ActiveBetween(t, Time(), FarFuture()); }

std::vector<std::string> RollingResource::Nonactive(const Time& t, const std::vector<std::string>& existing) const {
  std::vector<std::string> activeNames = ActiveAt(t);
  std::set<std::string> active(activeNames.begin(), activeNames.end());
  active.insert(Name(t.Truncate(Bucket).Add(Bucket * 2)));
  std::vector<std::string> out;
  for (const auto& name : existing)
    if (!active.count(name)) out.push_back(name);
  return out;
}

}  // namespace tarqo
