/*
 * Tells which version of the policies store a tenant is on and how far a move between versions has
 * come, by comparing the feature flag with markers below system/policies-v2. Status and StatusNs2
 * differ only in how the namespace is obtained; both go through statusImpl, which answers from
 * process-wide caches where it can and reads the markers otherwise. A detached thread drops cached
 * answers when a tenant's flags change. NextMaintenanceWindow parses the window setting, whose
 * start limits how long a "migrating" answer is served from the cache.
 */
#include "services/policies/v2/status.h"

#include <errno.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "features/table.h"
#include "log/log.h"
#include "security/security.h"
#include "services/policies/v2/internal.h"
#include "storage/namespace2/namespace2.h"
#include "types/types.h"
#include "utils/types/convert.h"

namespace tarqo::policies {

namespace {

// Whether the program's name ends in ".test"; such programs never read the
// markers.
bool testProgram() {
  static const bool is = [] {
    std::string_view name = program_invocation_name ? program_invocation_name : "";
    return name.size() >= 5 && name.substr(name.size() - 5) == ".test";
  }();
  return is;
}

// mu guards the two maps. sleepMu serves only the refresher's wait, and no code here holds both at
// once.
struct statusCaches {
  std::shared_mutex mu;
  std::map<std::string, bool> settled;                  // tenant to the flag value it settled at
  // An empty value means that no window start is known; the migrating answer then holds until the
  // entry is dropped.
  std::map<std::string, std::optional<Time>> windows;   // tenant to its next window's start
  std::once_flag refresher;

  std::mutex sleepMu;
  std::condition_variable wake;
  // In nanoseconds. Atomic because SetStatusRefreshInterval stores it without holding sleepMu.
  std::atomic<int64_t> interval{30 * Second.Nanoseconds()};
};

statusCaches& caches() {
  static auto* c = new statusCaches();  // lives as long as the refresher
  return *c;
}

// Drops the cache entries of tenants whose flags changed since the last pass.
void refresh(const Context& base) {
  statusCaches& c = caches();
  std::map<std::string, bool> prevFlags;
  std::map<std::string, std::string> prevWindows;
  bool first = true;
  for (;;) {
    std::map<std::string, bool> flags;
    std::map<std::string, std::string> windows;
    std::vector<std::string> staleSettled, staleWindows;
    {
      // A shared lock, so that cached answers can still be given while the flags are evaluated.
      std::shared_lock lock(c.mu);
      for (const auto& [tenant, v] : c.settled) {
        bool f = features::POLICIES_V2_ENABLED().V(types::WithTenant(base, tenant));
        flags[tenant] = f;
        // A tenant without a value from the previous pass only gets its baseline now; a change can
        // be seen from the next pass on.
        if (auto it = prevFlags.find(tenant); !first && it != prevFlags.end() && it->second != f) {
          staleSettled.push_back(tenant);
        }
      }
      for (const auto& [tenant, v] : c.windows) {
        std::string w = features::MAINTENANCE_WINDOW().V(types::WithTenant(base, tenant));
        if (auto it = prevWindows.find(tenant); !first && it != prevWindows.end() && it->second != w) {
          staleWindows.push_back(tenant);
        }
        windows[tenant] = std::move(w);
      }
    }
    if (!staleSettled.empty() || !staleWindows.empty()) {
      // The shared lock was released first because a shared_mutex cannot be upgraded. An entry
      // that vanished in between does no harm, as erasing a missing key does nothing.
      std::unique_lock lock(c.mu);
      for (const auto& t : staleSettled) c.settled.erase(t);
      for (const auto& t : staleWindows) c.windows.erase(t);
    }
    {
      std::unique_lock lock(c.sleepMu);
      // The wait has no predicate: an early or spurious wake only brings the next pass forward.
      c.wake.wait_for(lock, std::chrono::nanoseconds(c.interval.load()));
    }
    prevFlags = std::move(flags);
    prevWindows = std::move(windows);
    first = false;
  }
}

bool present(const fs::FileTreePtr& tree, std::string_view marker) {
  return tree && tree->GetTree(fs::Path{"system", "policies-v2", marker}) != nullptr;
}

using namespaceFunc = std::function<Result<std::shared_ptr<fs::NamespaceReader>>()>;

struct statusResult {
  StoreStatus status;
  fs::FileTreePtr markers;  // the "system/policies-v2" subtree read, if any
};

// Tries the settled entry, then the migration window, and only then storage. getNamespace is a
// callback so that a cached answer opens no namespace.
Result<statusResult> statusImpl(const Context& ctx, const namespaceFunc& getNamespace) {
  const bool flag = features::POLICIES_V2_ENABLED().V(ctx);
  if (testProgram()) return statusResult{{flag, StateSettled}, nullptr};
  statusCaches& c = caches();
  // One refresher per process, on a context derived from that of the first caller to get here.
  std::call_once(c.refresher, [&] { std::thread(refresh, WrapBackgroundContext(ctx)).detach(); });

  auto tenantResult = security::Tenant(ctx);
  // A context without a tenant uses the cache entry of the empty name.
  std::string tenant = tenantResult.ok() ? *tenantResult : std::string();
  {
    std::shared_lock lock(c.mu);
    // The entry counts only while the flag still has the value it settled at, so a flipped flag
    // goes on to the checks below without waiting for the refresher.
    if (auto it = c.settled.find(tenant); it != c.settled.end() && it->second == flag) {
      return statusResult{{flag, StateSettled}, nullptr};
    }
    // Before the window starts, a migration cannot have finished, so the old version is reported
    // without a read.
    if (auto it = c.windows.find(tenant);
        it != c.windows.end() && (!it->second || requestTime(ctx).Before(*it->second))) {
      return statusResult{{!flag, StateMigrating}, nullptr};
    }
  }

  TARQO_ASSIGN_OR_RETURN(std::shared_ptr<fs::NamespaceReader> ns, getNamespace());
  fs::TreeResult r = ns->Read(ctx, fs::FilterToPathsWithOptions({fs::Path{"system", "policies-v2"}}, false, true));
  if (r.error) return r.error;

  // Taken only after the read, so slow storage does not hold up other tenants.
  std::unique_lock lock(c.mu);
  const bool migrated = present(r.tree, "migrated");
  StoreStatus s;
  // Covers both directions: flag on with the marker present, and flag off with no marker.
  if (flag == migrated) {
    c.settled[tenant] = flag;
    s = StoreStatus{flag, StateSettled};
  } else {
    c.settled.erase(tenant);
    // The markers looked for depend on the direction: with the flag on and no "migrated" marker
    // these are maintenance-v2 and then migrating-v2. Maintenance is tested first and wins if both
    // exist.
    const char* target = flag ? "-v2" : "-v1";
    if (present(r.tree, std::string("maintenance") + target)) {
      s.state = StateMaintenance;
    } else if (present(r.tree, std::string("migrating") + target)) {
      s.state = StateMigrating;
      // Once the start has passed, the Before test above fails and calls read storage again, which
      // is how the end of the migration gets noticed.
      c.windows[tenant] = NextMaintenanceWindow(ctx).start;
    } else {
      s.state = StateNotStarted;
    }
    // Until the move is complete the old version stays in force: with the flag on, enabled is
    // false.
    s.enabled = !flag;
  }
  // A window entry may exist only while migrating; otherwise it would answer later calls with an
  // outdated state.
  if (s.state != StateMigrating) c.windows.erase(tenant);
  fs::FileTreePtr markers = r.tree ? r.tree->GetTree(fs::Path{"system", "policies-v2"}) : nullptr;
  return statusResult{s, std::move(markers)};
}

std::string trimSpace(std::string_view s) {
  const char* ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  // Text of blanks alone has no first character to keep, and the length computed below needs one.
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

}  // namespace

Result<StoreStatus> Status(const Context& ctx, const std::shared_ptr<commitlog::Registry>& registry) {
  TARQO_ASSIGN_OR_RETURN(statusResult r, statusImpl(ctx, [&]() -> Result<std::shared_ptr<fs::NamespaceReader>> {
    return namespace2::NewNamespaceProvider(registry)->OpenReadonly(ctx, fs::HeadRevision());
  }));
  return r.status;
}

Result<StoreStatus> StatusNs2(const Context& ctx, fs::NamespaceReader& ns) {
  TARQO_ASSIGN_OR_RETURN(statusResult r, statusImpl(ctx, [&]() -> Result<std::shared_ptr<fs::NamespaceReader>> {
    // A shared_ptr without an owner: it points at ns but never deletes it. The caller's reference
    // has to stay valid for the duration of the call.
    return std::shared_ptr<fs::NamespaceReader>(std::shared_ptr<void>(), &ns);
  }));
  return r.status;
}

// The setting is a comma-separated list of "start" or "start~duration" entries, and the first
// usable one in list order wins, not the earliest. For "A~2h,B" the result is A one hour after A,
// and B three hours after A. Malformed entries are logged and skipped; if none is left, start and
// end stay empty and only raw is set.
MaintenanceWindow NextMaintenanceWindow(const Context& ctx) {
  const Time now = requestTime(ctx);
  MaintenanceWindow out;
  out.raw = features::MAINTENANCE_WINDOW().V(ctx);
  std::string_view rest = out.raw;
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    std::string trimmed = trimSpace(entry);
    size_t tilde = trimmed.find('~');
    std::string date = trimSpace(std::string_view(trimmed).substr(0, tilde));
    // A blank entry, such as one after a trailing comma, is skipped without a log line. One with a
    // tilde but no date still goes to the conversion.
    if (!(date.empty() && tilde == std::string::npos)) {
      auto start = utils::types::ConvertType(date, "date");
      if (!start.ok()) {
        log::Errorf(ctx, "invalid MAINTENANCE_WINDOW value %q format: %v", entry, start.error());
      } else {
        const Time* parsed = std::get_if<Time>(&*start);
        Time t = parsed ? *parsed : Time();
        // A start without a duration has no end to compare with, so it is taken even if it lies in
        // the past.
        if (tilde == std::string::npos) {
          out.start = t;
          return out;
        }
        auto d = ParseDuration(trimSpace(std::string_view(trimmed).substr(tilde + 1)));
        if (!d.ok()) {
          log::Errorf(ctx, "invalid MAINTENANCE_WINDOW value %q format: %v", entry, d.error());
        } else if (Time end = t.Add(*d); !end.Before(now)) {
          out.start = t;
          out.end = end;
          return out;
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return out;
}

void SetStatusRefreshInterval(Duration d) {
  statusCaches& c = caches();
  // Stored before sleepMu is taken. The refresher loads the interval while holding that mutex, so
  // it either sees the new value or is already waiting when the notification comes.
  c.interval.store(d.Nanoseconds());
  std::lock_guard lock(c.sleepMu);
  c.wake.notify_all();
}

// Empties both maps, so the next lookup has to read the markers. The refresher keeps its own
// memory of earlier flag values.
void ResetStatusCaches() {
  statusCaches& c = caches();
  std::unique_lock lock(c.mu);
  c.settled.clear();
  c.windows.clear();
}

}  // namespace tarqo::policies
