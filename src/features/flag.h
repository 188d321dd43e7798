// The feature-flag registry: typed, named tunables with built-in defaults.
//
// A read resolves the flag's value, in this order, from an override carried
// in the context, the tenant store (per-tenant flags only), the global store,
// the environment variable named like the flag, and the built-in default.
// Nothing is kept between reads. Values in a form a reader does not accept
// are logged as warnings (never the value itself: some flags hold secrets)
// and the default is used.
//
// Values are JSON document values (numbers keep their decimal text); a value
// of the flag's own type is given as its JSON form (an integer or a double as
// a number, a duration as its text or a count of nanoseconds). Values that a
// read gives out share their containers with the flag: treat them as
// read-only (Clone one to change it).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "json/value.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"
#include "utils/mapstruct/mapstruct.h"
#include "utils/time.h"

namespace tarqo::features {

enum class FeatureFlagMode : int {
  PerTenant = 0,      // the tenant store is consulted before the global store
  GlobalOnly = 1,     // only the global store is consulted
  GlobalRestart = 2,  // global only; the process interrupts itself when the stored version changes
};

// A value held in the global or tenant store.
struct FeatureFlagValue {
  json::Json value;
  std::string raw;  // its JSON text; readers do not use it
  int64_t version = 0;
};

using IndexArgs = std::vector<std::string>;

// The base record of every flag.
class FeatureFlag {
 public:
  FeatureFlag(std::string name, std::string description, std::string index, FeatureFlagMode mode,
              json::Json baseDefault);
  FeatureFlag(const FeatureFlag&) = delete;
  FeatureFlag& operator=(const FeatureFlag&) = delete;
  virtual ~FeatureFlag() = default;

  const std::string& Name() const { return name_; }
  const std::string& Description() const { return description_; }
  const std::string& Index() const { return index_; }
  FeatureFlagMode Mode() const { return mode_; }
  // The default in its base form (durations as text, maps as objects).
  const json::Json& BaseDefault() const { return default_; }

  // The stored version seen in this context, and whether it came from an
  // override or the tenant store.
  std::pair<int64_t, bool> Version(const Context& ctx) const;

  // Runs `callback` once now and again whenever the flag's stored version
  // changes, until the returned function is called or the context ends.
  std::function<void()> Watch(const Context& ctx, std::function<void()> callback) const;

 // What one read resolved: the value (the default when nothing was found).
  struct Resolution {
    json::Json value;
    json::Json def;
    int64_t version = 0;
    bool found = false;
  };

 protected:
  // Resolves the value for one read and starts the restart watch of a
  // GlobalRestart flag.
  Resolution Resolve(const Context& ctx, const IndexArgs& args) const;
  void Warn(const Context& ctx, const char* format) const;

 private:
  void Access(int64_t version) const;

  std::string name_;
  std::string description_;
  std::string index_;
  FeatureFlagMode mode_;
  json::Json default_;
  mutable std::once_flag once_;
};

// Reader kinds: each adds the typed reader V.
class BoolFeatureFlag : public FeatureFlag {
 public:
  using FeatureFlag::FeatureFlag;
  bool V(const Context& ctx, const IndexArgs& args = {}) const;
};

class StringFeatureFlag : public FeatureFlag {
 public:
  using FeatureFlag::FeatureFlag;
  std::string V(const Context& ctx, const IndexArgs& args = {}) const;
};

class IntFeatureFlag : public FeatureFlag {
 public:
  using FeatureFlag::FeatureFlag;
  int64_t V(const Context& ctx, const IndexArgs& args = {}) const;
};

class Int64FeatureFlag : public FeatureFlag {
 public:
  using FeatureFlag::FeatureFlag;
  int64_t V(const Context& ctx, const IndexArgs& args = {}) const;
};

class Float64FeatureFlag : public FeatureFlag {
 public:
  using FeatureFlag::FeatureFlag;
  double V(const Context& ctx, const IndexArgs& args = {}) const;
};

class DurationFeatureFlag : public FeatureFlag {
 public:
  using FeatureFlag::FeatureFlag;
  Duration V(const Context& ctx, const IndexArgs& args = {}) const;
};

class JsonFeatureFlag : public FeatureFlag {
 public:
  using FeatureFlag::FeatureFlag;
  // The value as found, or the default.
  json::Json V(const Context& ctx, const IndexArgs& args = {}) const;
  // Decodes the value that V gives into target by its JSON field names
  // (DecodeInto); its error is returned unchanged.
  template <class T>
  Error Unmarshal(const Context& ctx, T* target, const IndexArgs& args = {}) const {
    return mapstruct::DecodeInto(V(ctx, args), target);
  }
};

class SizeFeatureFlag : public FeatureFlag {
 public:
  using FeatureFlag::FeatureFlag;
  // A number of bytes; a plain number counts mebibytes.
  int64_t V(const Context& ctx, const IndexArgs& args = {}) const;
};

// Flag kinds: a reader kind and its typed default.
template <class Reader, class T>
class TypedFlag : public Reader {
 public:
  TypedFlag(std::string name, std::string description, std::string index, FeatureFlagMode mode, T def,
            json::Json base)
      : Reader(std::move(name), std::move(description), std::move(index), mode, std::move(base)),
        default_(std::move(def)) {}
  const T& TypedDefault() const { return default_; }

 private:
  T default_;
};

template <class T>
using Map = std::map<std::string, T>;

using BoolFlag = TypedFlag<BoolFeatureFlag, bool>;
using StringFlag = TypedFlag<StringFeatureFlag, std::string>;
using IntFlag = TypedFlag<IntFeatureFlag, int64_t>;
using Int64Flag = TypedFlag<Int64FeatureFlag, int64_t>;
using Float64Flag = TypedFlag<Float64FeatureFlag, double>;
using DurationFlag = TypedFlag<DurationFeatureFlag, Duration>;
using JsonFlag = TypedFlag<JsonFeatureFlag, json::Json>;
using BoolMapFlag = TypedFlag<BoolFeatureFlag, Map<bool>>;
using StringMapFlag = TypedFlag<StringFeatureFlag, Map<std::string>>;
using IntMapFlag = TypedFlag<IntFeatureFlag, Map<int64_t>>;
using IntMap2Flag = TypedFlag<IntFeatureFlag, Map<Map<int64_t>>>;
using Int64MapFlag = TypedFlag<Int64FeatureFlag, Map<int64_t>>;
using Float64MapFlag = TypedFlag<Float64FeatureFlag, Map<double>>;
using Float64Map3Flag = TypedFlag<Float64FeatureFlag, Map<Map<Map<double>>>>;
using DurationMapFlag = TypedFlag<DurationFeatureFlag, Map<Duration>>;
using JsonMapFlag = TypedFlag<JsonFeatureFlag, Map<json::Json>>;
// Sizes are texts such as "10MB" or numbers counted in mebibytes.
using SizeMapFlag = TypedFlag<SizeFeatureFlag, Map<json::Json>>;

// Constructors: name, description, index path, mode, typed default. A map
// default without its "default" entries fails with
// "fallback default of the %s feature flag is missing".
Result<BoolFlag*> NewBoolFlag(std::string name, std::string description, std::string index,
                              FeatureFlagMode mode, bool def);
Result<StringFlag*> NewStringFlag(std::string name, std::string description, std::string index,
                                  FeatureFlagMode mode, std::string def);
Result<IntFlag*> NewIntFlag(std::string name, std::string description, std::string index,
                            FeatureFlagMode mode, int64_t def);
Result<Int64Flag*> NewInt64Flag(std::string name, std::string description, std::string index,
                                FeatureFlagMode mode, int64_t def);
Result<Float64Flag*> NewFloat64Flag(std::string name, std::string description, std::string index,
                                    FeatureFlagMode mode, double def);
Result<DurationFlag*> NewDurationFlag(std::string name, std::string description, std::string index,
                                      FeatureFlagMode mode, Duration def);
Result<JsonFlag*> NewJsonFlag(std::string name, std::string description, std::string index,
                              FeatureFlagMode mode, json::Json def);
Result<BoolMapFlag*> NewBoolMapFlag(std::string name, std::string description, std::string index,
                                    FeatureFlagMode mode, Map<bool> def);
Result<StringMapFlag*> NewStringMapFlag(std::string name, std::string description, std::string index,
                                        FeatureFlagMode mode, Map<std::string> def);
Result<IntMapFlag*> NewIntMapFlag(std::string name, std::string description, std::string index,
                                  FeatureFlagMode mode, Map<int64_t> def);
Result<IntMap2Flag*> NewIntMap2Flag(std::string name, std::string description, std::string index,
                                    FeatureFlagMode mode, Map<Map<int64_t>> def);
Result<Int64MapFlag*> NewInt64MapFlag(std::string name, std::string description, std::string index,
                                      FeatureFlagMode mode, Map<int64_t> def);
Result<Float64MapFlag*> NewFloat64MapFlag(std::string name, std::string description, std::string index,
                                          FeatureFlagMode mode, Map<double> def);
Result<Float64Map3Flag*> NewFloat64Map3Flag(std::string name, std::string description, std::string index,
                                            FeatureFlagMode mode, Map<Map<Map<double>>> def);
Result<DurationMapFlag*> NewDurationMapFlag(std::string name, std::string description, std::string index,
                                            FeatureFlagMode mode, Map<Duration> def);
Result<JsonMapFlag*> NewJsonMapFlag(std::string name, std::string description, std::string index,
                                    FeatureFlagMode mode, Map<json::Json> def);
Result<SizeMapFlag*> NewSizeMapFlag(std::string name, std::string description, std::string index,
                                    FeatureFlagMode mode, Map<json::Json> def);

// A context whose reads of the named flag give `value` (version 0).
Context WithOverride(const Context& ctx, const std::string& name, json::Json value);

// Writers of the stores. Nothing in the tool writes them; a component that
// does gives a changed value a different version. Each write runs the
// subscriber checks of the flag's name.
void SetGlobalValue(const std::string& name, FeatureFlagValue value);
void SetTenantValue(const std::string& tenant, const std::string& name, FeatureFlagValue value);
void ClearStores();

// The interrupt that a GlobalRestart flag sends itself; tests replace it.
void SetRestartHook(std::function<void()> hook);

}  // namespace tarqo::features
