/*
 * Keeps a tree of named metric groups, renders it as JSON and copies its numbers into gauges of
 * one process-wide registry. NewGroup walks a dotted path down from the root, making the groups it
 * lacks; a metric added to a group then gets its gauge name and labels from the full path and
 * registers itself. From there on counters and averages write each change through to their gauge.
 * Adding a metric takes the group's lock first and the gauge families' lock inside it, so code
 * under the families' lock must not touch a group. The process-wide tables are made on first use
 * and never freed.
 */
#include "metrics/metrics.h"

#include <cstdlib>
#include <new>
#include <set>

#include "types/types.h"
#include "utils/time/clock.h"
#include "utils/utf8.h"

namespace tarqo::metrics {

namespace {

struct Deferred {
  std::mutex mu;
  std::vector<std::function<void()>> pending;
};

// Never deleted, so it can be used from static initialisers and while the process exits.
Deferred& DeferredRegistrations() {
  static auto* d = new Deferred();
  return *d;
}

// Runs the deferred registrations, once each; a concurrent reader waits for
// all of them. They may use the registry but neither read it nor defer more.
void RunDeferred() {
  auto& d = DeferredRegistrations();
  std::lock_guard lock(d.mu);
  // The lock is held while f runs: an f that called RegisterBeforeFirstRead would wait for this
  // same mutex forever.
  for (auto& f : d.pending) f();
  d.pending.clear();
}

}  // namespace

prom::Registry& Registry() {
  static auto* r = prom::NewRegistry(RunDeferred);
  return *r;
}

void RegisterBeforeFirstRead(std::function<void()> f) {
  auto& d = DeferredRegistrations();
  std::lock_guard lock(d.mu);
  d.pending.push_back(std::move(f));
}

namespace {

struct Published {
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<Var>> vars;
};

Published& Vars() {
  static auto* p = new Published();
  return *p;
}

// Gauge families by full name, with the label names their first gauge used.
struct GaugeFamilies {
  std::mutex mu;
  std::map<std::string, std::pair<prom::Family<prom::Gauge>, std::set<std::string>>> byName;
};

GaugeFamilies& Families() {
  static auto* f = new GaugeFamilies();
  return *f;
}

// A gauge that nobody can read: it still counts.
prom::Gauge Unregistered() { return prom::NewGauge(); }

// The registered gauge of that name and labels, shared by every metric whose
// name and labels come out equal; an unregistered one when the registry
// refuses it (another kind, or other label names, under that name).
prom::Gauge RegisterGauge(const std::string& name, const Labels& labels) {
  // For example "plugins_p1_updates" becomes "tarqo_orrim_plugins_p1_updates".
  std::string full = "tarqo_orrim_" + name;
  std::set<std::string> labelNames;
  for (const auto& [k, v] : labels) labelNames.insert(k);
  auto& fams = Families();
  std::lock_guard lock(fams.mu);
  try {
    auto it = fams.byName.find(full);
    if (it == fams.byName.end()) {
      // When this throws, nothing has been stored under the name, so the next call asks the
      // registry again.
      auto family = Registry().Gauges(full, "-");
      it = fams.byName.emplace(full, std::make_pair(family, labelNames)).first;
    }
    // Only the label names must agree, not the values: after a first gauge with {tenant}, another
    // tenant joins the family, while a gauge without labels stays unregistered.
    if (it->second.second != labelNames) return Unregistered();
    return it->second.first.Add(labels);
  } catch (const std::bad_alloc&) {
    // Running out of memory is no refusal by the registry, so it goes on to the caller instead of
    // ending as an unregistered gauge.
    throw;
  } catch (const std::exception&) {
    return Unregistered();
  }
}

// Declared ahead because Event::String needs it; the definition stands further down in the same
// unnamed namespace.
std::string JsonQuote(std::string_view s);

}  // namespace

bool Publish(const std::string& name, std::shared_ptr<Var> v) {
  auto& p = Vars();
  std::unique_lock lock(p.mu);
  return p.vars.emplace(name, std::move(v)).second;
}

std::shared_ptr<Var> GetVar(const std::string& name) {
  auto& p = Vars();
  std::shared_lock lock(p.mu);
  auto it = p.vars.find(name);
  return it == p.vars.end() ? nullptr : it->second;
}

void DoVars(const std::function<void(const std::string&, const std::shared_ptr<Var>&)>& f) {
  auto& p = Vars();
  std::map<std::string, std::shared_ptr<Var>> copy;
  {
    std::shared_lock lock(p.mu);
    copy = p.vars;
  }
  // Runs on the copy with the lock released, so f may itself call Publish or GetVar.
  for (const auto& [k, v] : copy) f(k, v);
}

// Int

void Int::Inc(int64_t n) {
  metric_.fetch_add(n, std::memory_order_relaxed);
  // Before Register the gauge is empty and only the count changes. The gauge receives the
  // difference, not the total, so counters that share one gauge add up in it; Set overwrites it
  // for all of them.
  if (auto g = value_.load(std::memory_order_acquire)) g.Increment(static_cast<double>(n));
}

void Int::Set(int64_t n) {
  metric_.store(n, std::memory_order_relaxed);
  if (auto g = value_.load(std::memory_order_acquire)) g.Set(static_cast<double>(n));
}

void Int::Register(const std::string& name, const Labels& labels) {
  prom::Gauge g = RegisterGauge(name, labels);
  // The gauge takes over what was counted before registration, and only then is it stored for Inc
  // and Set to find; the release store pairs with their acquire loads.
  g.Set(static_cast<double>(Get()));
  value_.store(g, std::memory_order_release);
}

std::string Int::String() const { return std::to_string(Get()); }

// Average

void Average::Add(double x) {
  std::unique_lock lock(lock_);
  sum_ += x;
  num_++;
  // Written under the lock, so the gauge ends on the mean of the latest sample: after 1 and 2 it
  // holds 1.5.
  if (value_) value_.Set(sum_ / static_cast<double>(num_));
}

std::pair<int64_t, double> Average::Get() const {
  std::shared_lock lock(lock_);
  return {num_, sum_};
}

void Average::Register(const std::string& name, const Labels& labels) {
  prom::Gauge g = RegisterGauge(name, labels);
  std::unique_lock lock(lock_);
  // Without samples the gauge is left as it is, since the mean would be 0/0.
  if (num_ > 0) g.Set(sum_ / static_cast<double>(num_));
  value_ = g;
}

std::string Average::String() const {
  auto [num, sum] = Get();
  // No samples render as 0, because a NaN would not be valid JSON.
  double avg = num == 0 ? 0 : sum / static_cast<double>(num);
  return FormatFloat(avg, 'g', -1, 64);
}

// Event

void Event::Set(std::string event) {
  ::tarqo::Time now = ::tarqo::time::Now().UTC();
  std::unique_lock lock(lock_);
  // Text and time change under one lock, so String cannot pair one event with the time of another.
  event_ = std::move(event);
  time_ = now;
}

std::string Event::GetEvent() const {
  std::shared_lock lock(lock_);
  return event_;
}

::tarqo::Time Event::GetEventTime() const {
  std::shared_lock lock(lock_);
  return time_;
}

std::string Event::String() const {
  std::shared_lock lock(lock_);
  // A zero time means that Set has not run yet.
  if (time_.IsZero()) return "{}";
  return "{\"event\":" + JsonQuote(event_) + ",\"time\":\"" +
         time_.UTC().Format(::tarqo::Time::RFC3339Nano) + "\"}";
}

// Time

::tarqo::Time Time::GetTime() const { return ::tarqo::Time::Unix(Get()).UTC(); }

std::string Time::String() const {
  int64_t secs = Get();
  // Zero seconds stands for "not set", so the epoch itself also renders as "none".
  if (secs == 0) return "\"none\"";
  return "\"" + GetTime().Format(::tarqo::Time::RFC3339) + "\"";
}

// Gauge naming

namespace {

// Every character that may not stand in a metric name becomes "_": one per
// character, a whole UTF-8 sequence or one stray byte.
std::string Sanitize(std::string_view s) {
  std::string clean;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
      clean += static_cast<char>(c);
      i++;
      continue;
    }
    // The lead byte gives the expected length, and the bytes after it must be continuation bytes.
    // "\xc3\xa9" becomes one "_", but a cut-off "\xe2\x82" becomes two, one for each byte.
    size_t len = 1;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) len = 3;
    else if (c >= 0xF0 && c <= 0xF4) len = 4;
    bool valid = i + len <= s.size();
    for (size_t k = 1; valid && k < len; k++) valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    clean += '_';
    i += valid ? len : 1;
  }
  return clean;
}

}  // namespace

GaugeID GaugeNameAndLabels(std::string_view dotted) {
  GaugeID id;
  // 7 is the length of "tenant.". In "tenant.t-2.x y" the second dot is at 10, which gives the
  // tenant "t-2" and the name "x_y".
  size_t second = dotted.substr(0, 7) == "tenant." ? dotted.find('.', 7) : std::string_view::npos;
  if (second != std::string_view::npos && second > 7) {
    // A tenant's group: the tenant is taken whole, so that a tenant holding
    // "-" or "_" keeps its name and its metrics keep theirs.
    id.labels["tenant"] = std::string(dotted.substr(7, second - 7));
    id.name = Sanitize(dotted.substr(second + 1));
  } else {
    std::string clean = Sanitize(dotted);
    std::string_view rest = clean;
    // Names already joined with "_" are split at the next "_": "tenant_a_b" gives tenant "a" and
    // name "b". "tenant_only" has no further "_", so it loses the prefix and gets no tenant label.
    if (rest.substr(0, 7) == "tenant_") {
      rest.remove_prefix(7);
      size_t us = rest.find('_');
      if (us != std::string_view::npos) {
        id.labels["tenant"] = std::string(rest.substr(0, us));
        rest.remove_prefix(us + 1);
      }
    }
    id.name = std::string(rest);
  }
  for (const auto& [label, env] : types::EnvironmentLabels()) {
    // A variable that is set but empty still makes a label; an unset one makes none. Since
    // RegisterGauge compares label names, a variable set or unset between two registrations of one
    // name can leave the second gauge unregistered.
    if (const char* v = std::getenv(std::string(env).c_str())) id.labels[std::string(label)] = v;
  }
  return id;
}

// Groups

namespace {

class defMetrics final : public Metrics, public std::enable_shared_from_this<defMetrics> {
 public:
  explicit defMetrics(std::string fullName) : fullName_(std::move(fullName)) {}

  void Do(const std::function<void(const std::string&, const std::shared_ptr<Var>&)>& f) const override {
    std::map<std::string, std::shared_ptr<Var>> copy;
    {
      std::shared_lock lock(lock_);
      copy = storage_;
    }
    // Called without the lock, so f may use this group again.
    for (const auto& [k, v] : copy) f(k, v);
  }

  std::shared_ptr<Var> Get(const std::string& name) const override {
    std::shared_lock lock(lock_);
    auto it = storage_.find(name);
    return it == storage_.end() ? nullptr : it->second;
  }

  std::string Name() const override { return fullName_; }

  // The result is the member under the name, which is not v when the name was taken; callers must
  // go on with the result.
  std::shared_ptr<Var> Set(const std::string& name, std::shared_ptr<Value> v) override {
    return SetPrometheus(name, std::move(v), true);
  }

  std::shared_ptr<Var> SetPrometheus(const std::string& name, std::shared_ptr<Value> v, bool mirror) override {
    std::unique_lock lock(lock_);
    return AddLocked(name, std::move(v), mirror);
  }

  Error SetN(const std::vector<Field>& fields) override {
    // One lock covers the whole record, so no other thread sees half of it during the walk. Fields
    // handled before a failure stay added or bound.
    std::unique_lock lock(lock_);
    for (const Field& f : fields) {
      if (f.name.empty()) continue;
      auto it = storage_.find(f.name);
      if (f.bind) {
        if (it != storage_.end()) {
          // A child group is a Var but not a Value, so a name that holds a group fails here.
          auto member = std::dynamic_pointer_cast<Value>(it->second);
          if (!member || !f.bind(member)) return Errorf("'%s' has illegal field type", f.name);
          continue;
        }
        std::shared_ptr<Value> current = f.current ? f.current() : nullptr;
        if (!current) return Errorf("'%s' has illegal field type", f.name);
        AddLocked(f.name, std::move(current), true);
      } else {
        // A held field cannot be pointed at another metric, so a taken name is an error here,
        // unlike for a reference field.
        if (it != storage_.end()) return Errorf("variable '%s' already exists", f.name);
        if (!f.held) return Errorf("'%s' has illegal field type", f.name);
        AddLocked(f.name, f.held, true);
      }
    }
    return {};
  }

  std::string String() const override {
    std::string out = "{";
    bool first = true;
    Do([&](const std::string& k, const std::shared_ptr<Var>& v) {
      if (!first) out += ", ";
      first = false;
      out += Quote(k);
      out += ": ";
      // A child group renders itself the same way, so this walks the whole tree below, as in
      // {"avg": 0, "child": {}, "n": 5}.
      out += v->String();
    });
    out += "}";
    return out;
  }

  // The child group of that name, made when missing; null when the name holds a metric.
  std::shared_ptr<defMetrics> Child(const std::string& part, const std::string& childName) {
    {
      std::shared_lock lock(lock_);
      auto it = storage_.find(part);
      if (it != storage_.end()) return std::dynamic_pointer_cast<defMetrics>(it->second);
    }
    std::unique_lock lock(lock_);
    // Looked up again because another thread may have added the name between the two locks.
    auto it = storage_.find(part);
    if (it != storage_.end()) return std::dynamic_pointer_cast<defMetrics>(it->second);
    auto child = std::make_shared<defMetrics>(childName);
    storage_.emplace(part, child);
    return child;
  }

 private:
  // The caller must hold lock_ exclusively, and v must not be null. A taken name returns its
  // member and leaves v unregistered.
  std::shared_ptr<Var> AddLocked(const std::string& name, std::shared_ptr<Value> v, bool mirror) {
    auto it = storage_.find(name);
    if (it != storage_.end()) return it->second;
    storage_.emplace(name, v);
    if (mirror) {
      // The root's path is empty, so its member "m" becomes ".m" and then "_m", giving the gauge
      // "tarqo_orrim__m".
      GaugeID id = GaugeNameAndLabels(fullName_ + "." + name);
      v->Register(id.name, id.labels);
    }
    return v;
  }

  const std::string fullName_;
  mutable std::shared_mutex lock_;
  std::map<std::string, std::shared_ptr<Var>> storage_;
};

std::shared_ptr<defMetrics> RootImpl() {
  static auto* root = [] {
    auto* r = new std::shared_ptr<defMetrics>(std::make_shared<defMetrics>(""));
    // Runs once, with the first call of Root or NewGroup; until then GetVar("system") returns
    // null.
    Publish("system", *r);
    return r;
  }();
  return *root;
}

std::string TrimSpace(std::string_view s) { return std::string(utf8::TrimSpace(s)); }

std::string JsonQuote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    // Lead bytes 0xC0 and 0xC1 could only start overlong forms, so they get length 0 like stray
    // continuation bytes. The bounds test comes before the loop reads ahead.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    bool valid = len > 0 && i + len <= s.size() && c <= 0xF4;
    for (size_t k = 1; valid && k < len; k++) valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (valid && len == 3) {
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      // Refuses overlong three-byte forms (0xE0) and surrogates (0xED).
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) valid = false;
      // U+2028 and U+2029 are escaped, as in Go.
      if (valid && c == 0xE2 && c1 == 0x80 && (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        i += 3;
        continue;
      }
    }
    if (valid && len == 4) {
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      // Refuses overlong four-byte forms and code points above U+10FFFF.
      if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90)) valid = false;
    }
    if (!valid) {
      out += "\\ufffd";
      i++;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace

std::shared_ptr<Metrics> Root() { return RootImpl(); }

std::shared_ptr<Metrics> NewGroup(std::string_view name) {
  std::string trimmed = TrimSpace(name);
  std::shared_ptr<defMetrics> g = RootImpl();
  std::string path;
  size_t start = 0;
  while (start <= trimmed.size()) {
    size_t dot = trimmed.find('.', start);
    std::string part = TrimSpace(std::string_view(trimmed).substr(start, dot - start));
    // Moved on before the empty check, or an empty part would loop forever. Past the last part it
    // becomes size + 1, which ends the loop.
    start = dot == std::string::npos ? trimmed.size() + 1 : dot + 1;
    if (part.empty()) continue;
    path = path.empty() ? part : path + "." + part;
    // The group is stored under the part but named by the whole path. Groups made before a null
    // result stay in the tree.
    g = g->Child(part, path);
    if (!g) return nullptr;
  }
  return g;
}

namespace internal {
std::string TenantOf(const Context& ctx) { return types::GetTenant(ctx); }
}  // namespace internal

}  // namespace tarqo::metrics
