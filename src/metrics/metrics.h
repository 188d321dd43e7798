// Metric groups: counters, averages, last events and timestamps published in
// named groups under the process-wide variable "system" (readable as one JSON
// document), each counter mirrored to a gauge of the process-wide metrics
// registry named "tarqo_orrim_<path>_<member>".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/registry.h"
#include "utils/context.h"
#include "utils/ferrors/error.h"
#include "utils/sprintf.h"
#include "utils/time.h"

namespace tarqo::metrics {

// The process-wide metrics registry; the tool never exposes it. Families
// register on their first use.
prom::Registry& Registry();

// Registers families of the start-up on behalf of a reader: f runs once,
// before the first Collect of the process-wide registry, so that whoever
// reads the registry finds every family that start-up registers, while a
// process that never reads it or uses those families does not pay for them.
// Calls run in the order they were made.
void RegisterBeforeFirstRead(std::function<void()> f);

using Labels = std::map<std::string, std::string>;

// A published variable: renders itself as JSON text.
class Var {
 public:
  virtual ~Var() = default;
  virtual std::string String() const = 0;
};

// Publishes a variable under a name, process-wide. A name is published once;
// publishing it again keeps the first variable and returns false.
bool Publish(const std::string& name, std::shared_ptr<Var> v);
// The published variable of that name, or null.
std::shared_ptr<Var> GetVar(const std::string& name);
// Calls f with every published variable, in name order.
void DoVars(const std::function<void(const std::string&, const std::shared_ptr<Var>&)>& f);

// A metric kind.
class Value : public Var {
 public:
  // Creates the metric's gauge "tarqo_orrim_<name>" with constant labels and
  // registers it (sharing the registered gauge of the same name and labels).
  virtual void Register(const std::string& name, const Labels& labels) = 0;
};

// A count, changed and read atomically.
class Int : public Value {
 public:
  int64_t Get() const { return metric_.load(std::memory_order_relaxed); }
  void Inc(int64_t n);
  void Set(int64_t n);
  void Register(const std::string& name, const Labels& labels) override;
  std::string String() const override;

 private:
  std::atomic<int64_t> metric_{0};
  std::atomic<prom::Gauge> value_{prom::Gauge()};
};

// A running average of samples.
class Average : public Value {
 public:
  void Add(double x);
  // The sample count and the sum.
  std::pair<int64_t, double> Get() const;
  void Register(const std::string& name, const Labels& labels) override;
  std::string String() const override;

 private:
  mutable std::shared_mutex lock_;
  double sum_ = 0;
  int64_t num_ = 0;
  prom::Gauge value_;
};

// The last event of a kind and when it happened; it has no gauge.
class Event : public Value {
 public:
  void Set(std::string event);
  std::string GetEvent() const;
  ::tarqo::Time GetEventTime() const;
  void Register(const std::string&, const Labels&) override {}
  std::string String() const override;

 private:
  mutable std::shared_mutex lock_;
  std::string event_;
  ::tarqo::Time time_;
};

// A point in time kept as whole seconds since 1970 in an Int.
class Time : public Int {
 public:
  void SetTime(const ::tarqo::Time& t) { Set(t.Unix()); }
  ::tarqo::Time GetTime() const;
  std::string String() const override;
};

// One member of a record handed to SetN: either a field that refers to a
// metric (a shared pointer, pointed at the group's member when it exists) or
// a field that holds one (the record must then live as long as the group).
struct Field {
  std::string name;
  // Reference fields: point the field at a member; false when its kind does not fit.
  std::function<bool(const std::shared_ptr<Value>&)> bind;
  // Reference fields: the metric the field refers to now.
  std::function<std::shared_ptr<Value>()> current;
  // Held fields: the field itself (not owned).
  std::shared_ptr<Value> held;

  template <class T>
  static Field Ref(std::string name, std::shared_ptr<T>& field) {
    Field f;
    f.name = std::move(name);
    f.bind = [&field](const std::shared_ptr<Value>& v) {
      auto typed = std::dynamic_pointer_cast<T>(v);
      if (!typed) return false;
      field = std::move(typed);
      return true;
    };
    f.current = [&field]() -> std::shared_ptr<Value> { return field; };
    return f;
  }
  template <class T>
  static Field Held(std::string name, T& field) {
    Field f;
    f.name = std::move(name);
    f.held = std::shared_ptr<Value>(std::shared_ptr<Value>(), &field);
    return f;
  }
};

// A metric group.
class Metrics : public Var {
 public:
  // Calls f with each member, in name order.
  virtual void Do(const std::function<void(const std::string&, const std::shared_ptr<Var>&)>& f) const = 0;
  virtual std::shared_ptr<Var> Get(const std::string& name) const = 0;
  // The dotted path from the root; empty for the root.
  virtual std::string Name() const = 0;
  // SetPrometheus with mirror on.
  virtual std::shared_ptr<Var> Set(const std::string& name, std::shared_ptr<Value> v) = 0;
  // Adds the metric unless the name is taken; returns the member now under the name.
  virtual std::shared_ptr<Var> SetPrometheus(const std::string& name, std::shared_ptr<Value> v,
                                             bool mirror) = 0;
  // Adds every field of a record, in order; the first failure ends the walk.
  virtual Error SetN(const std::vector<Field>& fields) = 0;
};

// SetN for a record that lists its metric fields with `std::vector<Field> MetricFields()`.
template <class R>
Error SetN(Metrics& m, R* record) {
  if (record == nullptr) return Error::New("illegal (nil or non-struct) parameter");
  return m.SetN(record->MetricFields());
}

// The root group, published as "system".
std::shared_ptr<Metrics> Root();

// The group of the dotted name, made on first use; blank gives the root. Null
// when a name on the path holds a metric.
std::shared_ptr<Metrics> NewGroup(std::string_view name);

template <class... A>
std::shared_ptr<Metrics> New(const Context& ctx, std::string_view format, const A&... args);

// The gauge name (without "tarqo_orrim_") and labels of a dotted metric name:
// the tenant of "tenant.<t>...." becomes a label, and the deployment labels
// of the environment are added.
struct GaugeID {
  std::string name;
  Labels labels;
};
GaugeID GaugeNameAndLabels(std::string_view dotted);

namespace internal {
std::string TenantOf(const Context& ctx);
}

template <class... A>
std::shared_ptr<Metrics> New(const Context& ctx, std::string_view format, const A&... args) {
  std::string tenant = internal::TenantOf(ctx);
  if (!tenant.empty()) return NewGroup(Sprintf(Sprintf("tenant.%s.%s", tenant, format), args...));
  return NewGroup(Sprintf(format, args...));
}

}  // namespace tarqo::metrics
