// The local agent runtime manager: lets a command behave like one policy
// agent of a system without running an agent. It finds the effective
// configuration through discovery, fetches the configured bundles (kept
// with their ETags in a local cache, so that an unchanged bundle is not
// downloaded again and work can go on offline), evaluates a query over
// them giving the runtime's decision records, and hands such records to
// the runtime's decision-log plugin.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agent/config.h"
#include "agent/logs.h"
#include "agent/runtime.h"
#include "apis/systems/v1/systems.h"
#include "rego/bundle/bundle.h"
#include "rego/value/value.h"
#include "utils/confined.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"

namespace tarqo::opa {

using Bundle = rego::bundle::Bundle;
using VerificationConfig = rego::bundle::VerificationConfig;
// The runtime's record of one evaluation.
using Decision = agent::logs::Info;

// Bundles by service address and resource, with the ETag they came with.
class bundlesCache {
 public:
  virtual ~bundlesCache() = default;
  // The cached bundle (none on a miss) and its ETag ("" when none).
  virtual std::pair<std::optional<Bundle>, std::string> get(const std::string& baseURL, const std::string& resource,
                                                            const VerificationConfig* verification) = 0;
  // Stores the bundle; failures are printed, never reported.
  virtual void put(const std::string& baseURL, const std::string& resource, const Bundle& bundle,
                   const std::string& etag) = 0;
};

class noCache final : public bundlesCache {
 public:
  std::pair<std::optional<Bundle>, std::string> get(const std::string&, const std::string&,
                                                    const VerificationConfig*) override {
    return {std::nullopt, ""};
  }
  void put(const std::string&, const std::string&, const Bundle&, const std::string&) override {}
};

// One directory per entry under base, named by the escaped "s<url>/p<resource>"
// (the URL without a password it may hold; an entry named with it is moved
// on the first lookup), holding one file named by the escaped ETag and ".tar.gz".
// Nothing is read, written or removed through a link at base (the error
// names it) or below it (an entry that is a link is replaced whole); links
// at the cache folder above base and further up are followed.
class persistentCache final : public bundlesCache {
 public:
  explicit persistentCache(std::string base) : base(std::move(base)) {}
  std::pair<std::optional<Bundle>, std::string> get(const std::string& baseURL, const std::string& resource,
                                                    const VerificationConfig* verification) override;
  void put(const std::string& baseURL, const std::string& resource, const Bundle& bundle,
           const std::string& etag) override;

  std::string base;
};

// A cache over dir (made with its parents, mode 0750); when that fails the
// reason is printed and caching is off.
std::unique_ptr<bundlesCache> newBundlesCache(const std::string& dir);

// A folder of the local caches under the cache folder (the bundle cache's
// "bundles", vet's "decision-mappings"). The cache folder, and any folder
// above it, is the user's choice: a link there is followed. The cache's own
// folder is never reached through a link (refused, naming it: a shared or
// cloned cache folder can carry one), and below it everything is the
// cache's own: a link in the way is replaced, never followed. With create,
// missing folders are made (mode 0750).
Result<ConfinedDir> OpenCacheDir(const std::string& dir, bool create);
// Puts data as the file name in dirfd, a folder below root (or root's own),
// whole: written under a name of its own in root (perm less the umask) and
// renamed into place, replacing whatever file or link is there. Readers
// find the old file or all of the new one. Errors name shown.
Error PutCacheFile(const ConfinedDir& root, int dirfd, const std::string& name, std::string_view data,
                   unsigned perm, const std::string& shown);

class DecisionLogger {
 public:
  virtual ~DecisionLogger() = default;
  virtual Error Log(const Context& ctx, const Decision& decision) = 0;
};

// Accepts and drops every record.
class dummyLogger final : public DecisionLogger {
 public:
  Error Log(const Context&, const Decision&) override { return {}; }
};

// Evaluates the prepared query with one input (none: no input).
using EvalFunc = std::function<Decision(const std::optional<rego::Value>& input)>;

class Manager {
 public:
  std::shared_ptr<agent::Runtime> opaRuntime;
  std::unique_ptr<bundlesCache> bundlesCache_;
  // Nothing is downloaded, bundles come from the cache, decisions are not sent.
  bool Offline = false;
  // The limits of one download (a bundle, the system's record): the whole
  // of it, and the longest wait for the next bytes.
  Duration downloadTimeout = 5 * Minute;
  Duration downloadIdleTimeout = 30 * Second;

  // The named service, or the only one when name is empty.
  Result<std::string> lookupService(const std::string& name) const;
  Result<Bundle> GetBundle(const Context& ctx, const std::string& service, const std::string& resource,
                           const VerificationConfig* verification);
  // None without an error: not modified.
  Result<std::optional<Bundle>> downloadBundle(const Context& ctx, const std::string& service,
                                               const std::string& resource, const VerificationConfig* verification,
                                               const std::string& etag);
  // Merges the bundles' data, compiles their policies and prepares the query
  // of path ("rules/main" queries data.rules.main).
  Result<EvalFunc> Query(const Context& ctx, const std::string& queryPath, const std::map<std::string, Bundle>& bundles);
  // Runs f with the decision-log plugin of the decision_logs section (a
  // logger that drops everything when offline); the plugin is stopped with
  // a 30-second deadline whatever f returns.
  Error LogDecisions(const Context& ctx, const std::function<Error(DecisionLogger&)>& f,
                     const std::optional<rego::Value>& decisionLogs);
  Result<std::string> GetSystemID() const;
  Result<apis::systems::v1::SystemConfig> GetSystem(const Context& ctx);

  agent::Manager& plugins() const { return *opaRuntime->manager; }
};

// An empty cache directory turns caching off; otherwise bundles are cached
// in its "bundles" directory.
std::unique_ptr<Manager> NewManager(std::shared_ptr<agent::Runtime> runtime, bool offline, const std::string& cacheDir);

struct DiscoveryConfig {
  Manager* manager = nullptr;
  // The effective configuration.
  agent::Config config;
  std::string queryPath;

  // The bundles the effective configuration names, by name.
  Result<std::map<std::string, Bundle>> GetBundles(const Context& ctx) const;
};

Result<DiscoveryConfig> Discover(const Context& ctx, Manager& manager, const std::string& queryPath);

// The merge of two objects: members of objects merge, any other member met
// twice fails (false).
std::pair<rego::Value, bool> deepMergeData(const rego::Value& a, const rego::Value& b);

}  // namespace tarqo::opa
