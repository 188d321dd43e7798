/*
 * Resolves feature flags to typed values and notifies watchers when a flag's version changes. A
 * typed V calls Resolve, which picks the raw JSON from a context override, the tenant store, the
 * global store, the environment or the built-in default, in that order, and narrows it by the
 * index path; Read then converts it, falling back to the default. Setters change the stores under
 * a lock, release it and run the checks of that flag's subscribers. Flags in GlobalRestart mode
 * also start a watch on first read that restarts the process on change. Stores, subscriptions and
 * the restart hook are process-wide, each with its own mutex.
 */
#include "features/flag.h"

#include <atomic>
#include <list>
#include <memory>
#include <shared_mutex>

#include "features/glue.h"
#include "features/index_path.h"
#include "features/lookup.h"
#include "features/text_forms.h"
#include "json/decode.h"
#include "utils/exit.h"
#include "utils/sprintf.h"
#include "utils/types/bytesize.h"

namespace tarqo::features {
namespace {

// mu guards both maps: setters take it exclusively, readers shared. tenants goes from tenant to
// flag name to value.
struct Stores {
  std::shared_mutex mu;
  std::map<std::string, FeatureFlagValue> global;
  std::map<std::string, std::map<std::string, FeatureFlagValue>> tenants;
};

Stores& TheStores() {
  // Never deleted, so flags can still be read while other static objects are being destroyed at
  // exit.
  static Stores* s = new Stores();
  return *s;
}

// One subscriber: re-reads the flag's version and runs its callback on change.
struct SubscriberCheck {
  // Not owned: the flag has to outlive its subscription.
  const FeatureFlag* flag;
  Context ctx;
  std::function<void()> callback;
  std::mutex mu;
  // The last result of Version, guarded by mu. The second part matters when the numbers agree:
  // going from a global value at version 3 to a tenant value at version 3 is {3, false} to {3,
  // true}, a change.
  std::pair<int64_t, bool> seen;

  void Run() {
    const std::pair<int64_t, bool> now = flag->Version(ctx);
    {
      std::lock_guard l(mu);
      if (now == seen) return;
      seen = now;
    }
    // Called after the lock is released, so the callback may cause another Run of this check
    // without blocking itself.
    callback();
  }
};

struct SubscriptionsManager {
  std::mutex lock;
  std::map<std::string, std::list<std::shared_ptr<SubscriberCheck>>> subs;

  // Runs the callback once before returning, then registers it for later changes. The returned
  // function unsubscribes; a second call to it finds nothing to remove.
  std::function<void()> Subscribe(const Context& ctx, const FeatureFlag& flag, std::function<void()> callback) {
    auto check = std::make_shared<SubscriberCheck>();
    check->flag = &flag;
    check->ctx = ctx;
    check->callback = callback;
    {
      std::lock_guard l(lock);
      subs[flag.Name()];
      // Recorded before the first callback, so a change made while that callback runs still
      // differs from seen at the next check.
      check->seen = flag.Version(ctx);
    }
    // Outside the lock, because the callback may itself subscribe or set a flag, and both take
    // this mutex.
    callback();
    {
      std::lock_guard l(lock);
      subs[flag.Name()].push_back(check);
    }
    // The list in subs is the owner. A weak pointer keeps the returned function from holding the
    // check and its context alive after removal.
    std::weak_ptr<SubscriberCheck> weak = check;
    const std::string name = flag.Name();
    return [this, weak, name] {
      std::lock_guard l(lock);
      auto it = subs.find(name);
      if (it == subs.end()) return;
      if (auto c = weak.lock()) it->second.remove(c);
      if (it->second.empty()) subs.erase(it);
    };
  }

  // Copies the list under the lock and runs the checks without it, so callbacks can subscribe or
  // unsubscribe. A check removed in the meantime can therefore still run once.
  void RunChecks(const std::string& name) {
    std::vector<std::shared_ptr<SubscriberCheck>> checks;
    {
      std::lock_guard l(lock);
      auto it = subs.find(name);
      if (it == subs.end()) return;
      checks.assign(it->second.begin(), it->second.end());
    }
    for (auto& c : checks) c->Run();
  }
};

SubscriptionsManager& Subscriptions() {
  static SubscriptionsManager* s = new SubscriptionsManager();
  return *s;
}

struct RestartHook {
  std::mutex mu;
  // Empty means that a restart ends the process through Exit.
  std::function<void()> hook;
};

RestartHook& Restart() {
  static RestartHook* r = new RestartHook();
  return *r;
}

// The member `name` of an object; absent when v is no object or lacks it.
json::Json Member(const json::Json& v, std::string_view name) {
  return v.IsObject() ? v.AsObject().Value(name) : json::Json();
}

// Plain values take the environment text as it is; lists, null and objects
// without a plain "default" entry need JSON.
bool IsStringCompatible(const json::Json& v) {
  if (v.IsBool() || v.IsFloat() || v.IsString()) return true;
  if (v.IsObject()) {
    // Follows the chain of defaults: {"default": {"default": 5}} is compatible, while {"default":
    // [1]} and {"a": 1} are not.
    const json::Json d = Member(v, "default");
    return d && IsStringCompatible(d);
  }
  return false;
}

// The first JSON value of an environment text, numbers kept as their text;
// whatever follows it is ignored.
Result<json::Json> DecodeFirst(const std::string& text) {
  json::Decoder d(text);
  return d.Decode();
}

// Takes every candidate one index step further, the exact member ahead of "default", so the front
// of the list stays the most specific match. From {"a": 1, "default": 2}, part "a" gives [1, 2]
// and part "b" gives [2]. A value that is no object fits any index and is kept.
void NextCandidates(std::vector<json::Json>& list, const std::string& part) {
  std::vector<json::Json> next;
  for (const json::Json& c : list) {
    if (!c.IsObject()) {
      next.push_back(c);
      continue;
    }
    if (json::Json e = Member(c, part)) next.push_back(std::move(e));
    // For the part "default" the exact member is the default already; adding it again would only
    // double it.
    if (part != "default") {
      if (json::Json d = Member(c, "default")) next.push_back(std::move(d));
    }
  }
  list = std::move(next);
}

}  // namespace

// Creates the shared objects ahead of first use; calling it again changes nothing.
void InitRegistry() {
  (void)TheStores();
  (void)Subscriptions();
}

FeatureFlag::FeatureFlag(std::string name, std::string description, std::string index, FeatureFlagMode mode,
                         json::Json baseDefault)
    : name_(std::move(name)),
      description_(std::move(description)),
      index_(std::move(index)),
      mode_(mode),
      default_(std::move(baseDefault)) {}

// format must hold exactly one %s, which receives the flag's name.
void FeatureFlag::Warn(const Context& ctx, const char* format) const {
  glue::Warn(ctx, Sprintf(format, name_));
}

// Returns the chosen value and the built-in default side by side, both narrowed by the same index
// path, so that a reader can fall back when the value does not convert.
FeatureFlag::Resolution FeatureFlag::Resolve(const Context& ctx, const IndexArgs& args) const {
  Resolution r;
  if (glue::TraceEnabled(ctx)) {
    glue::Trace(ctx, Sprintf("Reading feature %s from global configuration", name_));
  }
  if (std::optional<json::Json> o = glue::Override(ctx, name_)) {
    r.value = std::move(*o);
    r.found = true;
  } else {
    const std::string tenant = glue::Tenant(ctx);
    Stores& s = TheStores();
    // hit points into the maps, so the value is copied while the lock is held. The lock ends with
    // this block, before the index lookup below reads other flags from the same stores.
    std::shared_lock l(s.mu);
    const FeatureFlagValue* hit = nullptr;
    // A tenant value counts only for PerTenant flags; in the other modes it is ignored even if one
    // is stored.
    if (!tenant.empty() && mode_ == FeatureFlagMode::PerTenant) {
      if (auto t = s.tenants.find(tenant); t != s.tenants.end()) {
        if (auto f = t->second.find(name_); f != t->second.end()) hit = &f->second;
      }
    }
    if (!hit) {
      if (auto f = s.global.find(name_); f != s.global.end()) hit = &f->second;
    }
    if (hit) {
      r.value = hit->value;
      r.version = hit->version;
      r.found = true;
    }
  }
  if (!r.found) {
    // Reached only when neither an override nor a store has the flag. A variable that is set but
    // empty still counts as set.
    if (const char* env = std::getenv(name_.c_str())) {
      // Only the flag's name is logged: values can hold secrets.
      glue::Warn(ctx, Sprintf("feature flag %s is read from the environment", name_));
      // The default's form decides how the text is read. With a default of 5, the text "7" becomes
      // the string "7", which the number readers parse; with a list as default the text has to be
      // JSON, and if it is not, the default applies.
      if (IsStringCompatible(default_)) {
        r.value = json::String(env);
        r.found = true;
      } else if (Result<json::Json> v = DecodeFirst(env); v.ok()) {
        r.value = std::move(v).value();
        r.found = true;
      } else {
        Warn(ctx, "cannot parse environment variable %s");
      }
    }
  }
  // found stays false here; for a flag without an index the readers then go straight to def.
  if (!r.found) r.value = default_;
  r.def = default_;
  if (!index_.empty()) {
    // Lets the index path draw on the text of other flags; a flag without a reading yields no
    // text.
    const FlagTextLookup lookup = [&ctx](const std::string& name) -> std::optional<std::string> {
      std::optional<FlagReading> v = GetFeatureFlagValue(ctx, name, {});
      if (!v) return std::nullopt;
      return v->Text();
    };
    std::vector<json::Json> values{r.value};
    std::vector<json::Json> defaults{r.def};
    // Both lists take the same steps. With the value {"a": 1}, the default {"default": 5} and the
    // part "b", values ends up empty and defaults holds 5, so the flag reads 5.
    for (const std::string& part : ExpandIndexPath(index_, args, lookup)) {
      NextCandidates(values, part);
      NextCandidates(defaults, part);
    }
    // Set anew from the candidates: a stored value with no match counts as not found, and a
    // built-in default that matches counts as found.
    r.found = !values.empty();
    r.value = r.found ? values.front() : json::Json();
    r.def = defaults.empty() ? json::Json() : defaults.front();
  }
  // Passes on the version just read, so a GlobalRestart flag compares later changes with the value
  // handed out here.
  Access(r.version);
  return r;
}

// Follows the order of Resolve through override, tenant and global store, and the two must stay in
// step. The bool is true for a value specific to the context. Environment and default values have
// no version and give {0, false}.
std::pair<int64_t, bool> FeatureFlag::Version(const Context& ctx) const {
  if (glue::Override(ctx, name_)) return {0, true};
  const std::string tenant = glue::Tenant(ctx);
  Stores& s = TheStores();
  std::shared_lock l(s.mu);
  if (!tenant.empty() && mode_ == FeatureFlagMode::PerTenant) {
    if (auto t = s.tenants.find(tenant); t != s.tenants.end()) {
      if (auto f = t->second.find(name_); f != t->second.end()) return {f->second.version, true};
    }
  }
  if (auto f = s.global.find(name_); f != s.global.end()) return {f->second.version, false};
  return {0, false};
}

// The returned function ends the watch. If ctx can never end, it is the unsubscribe function
// itself; otherwise it cancels a child context, and the end of that child, by this call or through
// ctx, unsubscribes.
std::function<void()> FeatureFlag::Watch(const Context& ctx, std::function<void()> callback) const {
  if (!glue::CanEnd(ctx)) return Subscriptions().Subscribe(ctx, *this, std::move(callback));
  auto [child, cancel] = glue::WithCancel(ctx);
  std::function<void()> unsubscribe = Subscriptions().Subscribe(child, *this, std::move(callback));
  glue::AfterDone(child, std::move(unsubscribe));
  return cancel;
}

// Only the first read of a GlobalRestart flag sets up the watch, and its version is the one
// compared from then on.
void FeatureFlag::Access(int64_t version) const {
  if (mode_ != FeatureFlagMode::GlobalRestart) return;
  std::call_once(once_, [this, version] {
    auto [ctx, cancel] = glue::WithCancel(glue::Background());
    // Shared by all runs of the callback, so that checks running at the same time cause one
    // restart between them.
    auto fired = std::make_shared<std::atomic<bool>>(false);
    Watch(ctx, [this, ctx = ctx, cancel = cancel, version, fired] {
      // Watch runs this at once, which also catches a change made since Resolve read the version.
      // The comparison comes first so that an unchanged check does not use up fired.
      if (Version(ctx).first == version || fired->exchange(true)) return;
      cancel();
      glue::InfoFlag(ctx, "restarting due to init feature flag change", name_);
      std::function<void()> hook;
      {
        std::lock_guard l(Restart().mu);
        // Copied under the lock and called without it, so the hook may call SetRestartHook.
        hook = Restart().hook;
      }
      if (hook) {
        hook();
      } else {
        Exit();
      }
    });
  });
}

// ---- Readers ----

namespace {

// Tries the resolved value with warnings on, then the default with warnings off, then T{}. A bool
// flag storing "maybe" with the default true logs a warning and reads true, provided the text does
// not parse as a bool.
template <class T, class Convert>
T Read(const FeatureFlag::Resolution& r, Convert convert) {
  if (r.found) {
    if (std::optional<T> v = convert(r.value, true)) return *v;
  }
  return convert(r.def, false).value_or(T{});
}

}  // namespace

bool BoolFeatureFlag::V(const Context& ctx, const IndexArgs& args) const {
  const Resolution r = Resolve(ctx, args);
  return Read<bool>(r, [&](const json::Json& v, bool warn) -> std::optional<bool> {
    if (v.IsBool()) return v.BoolValue();
    if (v.IsString()) {
      // Strings have to be accepted because environment values arrive as text.
      if (std::optional<bool> b = ParseBoolText(v.Text())) return b;
      if (warn) Warn(ctx, "invalid representation of the boolean feature flag %s");
    }
    if (warn) Warn(ctx, "feature flag %s is not a bool");
    return std::nullopt;
  });
}

std::string StringFeatureFlag::V(const Context& ctx, const IndexArgs& args) const {
  const Resolution r = Resolve(ctx, args);
  return Read<std::string>(r, [&](const json::Json& v, bool warn) -> std::optional<std::string> {
    // A number gives its text as written.
    if (v.IsString() || v.IsFloat()) return std::string(v.Text());
    if (v.IsBool()) return std::string(v.BoolValue() ? "true" : "false");
    if (warn) Warn(ctx, "feature flag %s is not a string");
    return std::nullopt;
  });
}

namespace {

// Shared by the two integer flags, which differ only in their warning texts. Strings and numbers
// are both parsed from their text, and an empty result sends Read on to the default.
std::optional<int64_t> ReadInteger(const FeatureFlag& f, const Context& ctx, const json::Json& v, bool warn,
                                   const char* badText, const char* badType) {
  if (v.IsString() || v.IsFloat()) {
    if (std::optional<int64_t> n = ParseIntText(v.Text())) return n;
    if (warn) glue::Warn(ctx, Sprintf(badText, f.Name()));
    return std::nullopt;
  }
  if (warn) glue::Warn(ctx, Sprintf(badType, f.Name()));
  return std::nullopt;
}

}  // namespace

int64_t IntFeatureFlag::V(const Context& ctx, const IndexArgs& args) const {
  const Resolution r = Resolve(ctx, args);
  return Read<int64_t>(r, [&](const json::Json& v, bool warn) {
    return ReadInteger(*this, ctx, v, warn, "invalid numeric representation of the int feature flag %s",
                       "invalid value type for the int feature flag %s");
  });
}

int64_t Int64FeatureFlag::V(const Context& ctx, const IndexArgs& args) const {
  const Resolution r = Resolve(ctx, args);
  return Read<int64_t>(r, [&](const json::Json& v, bool warn) {
    return ReadInteger(*this, ctx, v, warn, "invalid numeric representation of the int64 feature flag %s",
                       "invalid value type for the int64 feature flag %s");
  });
}

double Float64FeatureFlag::V(const Context& ctx, const IndexArgs& args) const {
  const Resolution r = Resolve(ctx, args);
  return Read<double>(r, [&](const json::Json& v, bool warn) -> std::optional<double> {
    if (v.IsString() || v.IsFloat()) {
      // Parses the written text of a number as well as a string, so both forms follow the same
      // rules.
      if (std::optional<double> d = ParseFloatText(v.Text())) return d;
      if (warn) Warn(ctx, "invalid numeric representation of the float feature flag %s");
      return std::nullopt;
    }
    if (warn) Warn(ctx, "invalid value type for the float feature flag %s");
    return std::nullopt;
  });
}

Duration DurationFeatureFlag::V(const Context& ctx, const IndexArgs& args) const {
  const Resolution r = Resolve(ctx, args);
  return Read<Duration>(r, [&](const json::Json& v, bool warn) -> std::optional<Duration> {
    // Strings and numbers mean different things here: the string "2s" goes through the duration
    // parser, while the number 1500 is 1500 nanoseconds. Environment values arrive as strings and
    // so take the first way.
    if (v.IsString()) {
      if (Result<Duration> d = ParseDuration(v.Text()); d.ok()) return *d;
      if (warn) Warn(ctx, "invalid string representation of the duration feature flag %s");
      return std::nullopt;
    }
    if (v.IsFloat()) {
      // A number counts nanoseconds.
      if (std::optional<int64_t> n = ParseIntText(v.Text())) return Duration(*n);
      if (warn) Warn(ctx, "invalid numeric representation of the duration feature flag %s");
      return std::nullopt;
    }
    if (warn) Warn(ctx, "duration feature flag %s is neither string nor an integer");
    return std::nullopt;
  });
}

json::Json JsonFeatureFlag::V(const Context& ctx, const IndexArgs& args) const {
  Resolution r = Resolve(ctx, args);
  // No conversion, so no warning either. If neither the value nor the default matches the index
  // path, the result is an absent Json.
  return r.found ? std::move(r.value) : std::move(r.def);
}

int64_t SizeFeatureFlag::V(const Context& ctx, const IndexArgs& args) const {
  const Resolution r = Resolve(ctx, args);
  return Read<int64_t>(r, [&](const json::Json& v, bool warn) -> std::optional<int64_t> {
    // Texts and numbers as they are written; any other value as its text.
    const std::string text = v.IsString() || v.IsFloat() ? std::string(v.Text()) : Sprintf("%v", v);
    if (Result<uint64_t> n = utils::types::ParseByteSizeMB(text); n.ok()) return static_cast<int64_t>(*n);
    if (warn) Warn(ctx, "invalid size representation of the size feature flag %s");
    return std::nullopt;
  });
}

// ---- Constructors ----

namespace {

// Turns a typed default into the JSON form that Resolve and the readers work on. Nested maps
// recurse into nested objects, and integers and doubles share the one JSON number kind.
template <class T>
json::Json ToBase(const T& v) {
  if constexpr (std::is_same_v<T, Duration>) {
    // Kept as text, which the duration reader parses back in the same way as a stored string.
    return json::String(v.String());
  } else if constexpr (std::is_same_v<T, bool>) {
    return json::Bool(v);
  } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, double>) {
    return json::Float(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return json::String(v);
  } else if constexpr (std::is_same_v<T, json::Json>) {
    return v;
  } else {
    std::vector<std::pair<std::string, json::File>> members;
    for (const auto& [k, e] : v) members.emplace_back(k, ToBase(e));
    return json::NewObject(std::move(members));
  }
}

// Checks that "default" is present through `levels` nested maps.
bool HasFallback(const json::Json& v, int levels) {
  // With levels = 2, {"default": {"default": 1}} passes and {"default": {"a": 1}} fails on the
  // second step. Only the chain of defaults is followed; other branches may lack one, since
  // NextCandidates keeps the outer default as a later candidate.
  json::Json cur = v;
  for (int i = 0; i < levels; ++i) {
    cur = Member(cur, "default");
    if (!cur) return false;
  }
  return true;
}

template <class Flag, class T>
Result<Flag*> Make(std::string name, std::string description, std::string index, FeatureFlagMode mode, T def,
                   int levels) {
  // Has to come before def is moved into the flag. The flag keeps both the typed default and this
  // JSON form.
  json::Json base = ToBase(def);
  if (levels > 0 && !HasFallback(base, levels)) {
    // A map flag without a full chain of defaults is refused here, so that an unknown index value
    // still finds something to read.
    return Errorf("fallback default of the %s feature flag is missing", name);
  }
  // The caller receives a raw pointer. Subscriptions keep the flag's address, so it must not be
  // deleted while one is active.
  return new Flag(std::move(name), std::move(description), std::move(index), mode, std::move(def),
                  std::move(base));
}

}  // namespace

#define TARQO_FLAG_CONSTRUCTOR(Kind, T, levels)                                                          \
  Result<Kind*> New##Kind(std::string name, std::string description, std::string index,                \
                          FeatureFlagMode mode, T def) {                                                \
    return Make<Kind>(std::move(name), std::move(description), std::move(index), mode, std::move(def), \
                      levels);                                                                          \
  }

// The last argument is the number of nested maps in the type, and so the depth at which a default
// is required. Plain kinds and JsonFlag have 0 and cannot fail this check.
TARQO_FLAG_CONSTRUCTOR(BoolFlag, bool, 0)
TARQO_FLAG_CONSTRUCTOR(StringFlag, std::string, 0)
TARQO_FLAG_CONSTRUCTOR(IntFlag, int64_t, 0)
TARQO_FLAG_CONSTRUCTOR(Int64Flag, int64_t, 0)
TARQO_FLAG_CONSTRUCTOR(Float64Flag, double, 0)
TARQO_FLAG_CONSTRUCTOR(DurationFlag, Duration, 0)
TARQO_FLAG_CONSTRUCTOR(JsonFlag, json::Json, 0)
TARQO_FLAG_CONSTRUCTOR(BoolMapFlag, Map<bool>, 1)
TARQO_FLAG_CONSTRUCTOR(StringMapFlag, Map<std::string>, 1)
TARQO_FLAG_CONSTRUCTOR(IntMapFlag, Map<int64_t>, 1)
TARQO_FLAG_CONSTRUCTOR(IntMap2Flag, Map<Map<int64_t>>, 2)
TARQO_FLAG_CONSTRUCTOR(Int64MapFlag, Map<int64_t>, 1)
TARQO_FLAG_CONSTRUCTOR(Float64MapFlag, Map<double>, 1)
TARQO_FLAG_CONSTRUCTOR(Float64Map3Flag, Map<Map<Map<double>>>, 3)
TARQO_FLAG_CONSTRUCTOR(DurationMapFlag, Map<Duration>, 1)
TARQO_FLAG_CONSTRUCTOR(JsonMapFlag, Map<json::Json>, 1)
TARQO_FLAG_CONSTRUCTOR(SizeMapFlag, Map<json::Json>, 1)

#undef TARQO_FLAG_CONSTRUCTOR

// ---- Stores ----

void SetGlobalValue(const std::string& name, FeatureFlagValue value) {
  {
    std::unique_lock l(TheStores().mu);
    TheStores().global[name] = std::move(value);
  }
  // Has to follow the release of the store lock: the checks call Version, which locks the same
  // mutex.
  Subscriptions().RunChecks(name);
}

void SetTenantValue(const std::string& tenant, const std::string& name, FeatureFlagValue value) {
  {
    std::unique_lock l(TheStores().mu);
    TheStores().tenants[tenant][name] = std::move(value);
  }
  // Runs the checks of all subscribers to this name, whatever their tenant; those whose Version is
  // unchanged return without a callback.
  Subscriptions().RunChecks(name);
}

void ClearStores() {
  std::vector<std::string> names;
  {
    // The names are gathered in the same locked section that clears the maps, so no value set in
    // between is dropped unnoticed.
    std::unique_lock l(TheStores().mu);
    for (const auto& [n, _] : TheStores().global) names.push_back(n);
    for (const auto& [_, m] : TheStores().tenants) {
      for (const auto& [n, __] : m) names.push_back(n);
    }
    TheStores().global.clear();
    TheStores().tenants.clear();
  }
  // A name may occur several times, once for the global value and once per tenant. The repeats do
  // no harm, since a check that sees no further change returns early.
  for (const std::string& n : names) Subscriptions().RunChecks(n);
}

// Replaces the current hook; an empty function brings back the plain Exit.
void SetRestartHook(std::function<void()> hook) {
  std::lock_guard l(Restart().mu);
  Restart().hook = std::move(hook);
}

}  // namespace tarqo::features
