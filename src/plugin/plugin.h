// Data sources: plug-ins of the back end that belong to one tenant, fetch
// data from an outside system and commit it as a resource tree to the
// tenant's commit log. Each kind is known by its category
// ("kubernetes/resources") and registers a factory and a ConfigSpec (one
// checking property per key); the host looks the kind up, runs those
// properties over a stored configuration and calls the factory.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "json/value.h"
#include "plugin/config.h"
#include "plugin/resource.h"
#include "security/providers.h"
#include "storage/commitlog/commitlog.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"
#include "utils/time.h"

namespace rego {
class Value;
}
namespace tarqo::data_registry {
class Datasource;
}

namespace tarqo::plugin {

class RateLimiter;
class ParallelismLimiter;

// The attributes a poll hands to the commit-log append.
using Attributes = std::map<std::string, json::Json>;

// A data source's status as the host keeps it.
class Status {
 public:
  virtual ~Status() = default;
  virtual std::string Id() const = 0;
  virtual void SetAgent(std::string agent) = 0;
};

// One data source, as the host sees it.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string Category() const = 0;
  // The ids of the secrets the data source needs.
  virtual std::vector<std::string> Credentials() const = 0;
  // Hands over the registry entry that receives the snapshots (may be null).
  virtual Error Init(const Context& ctx, std::shared_ptr<data_registry::Datasource> ds) = 0;
  virtual std::string Name() const = 0;
  virtual Error Start(const Context& ctx) = 0;
  virtual std::shared_ptr<plugin::Status> Status() const = 0;
  virtual void Stop(const Context& ctx) = 0;
};

// What one poll returns. Data maps paths to values (bytes as blobs); an
// empty map counts as data, an absent one as none.
struct PollResult {
  std::optional<std::map<std::string, json::File>> data;
  std::optional<commitlog::CommitId> commit;
  Attributes attributes;
  std::string sha;
};

// The fetching side of a data source (the Poll interface).
class Pollable {
 public:
  virtual ~Pollable() = default;
  virtual bool IsData() const = 0;
  virtual Result<PollResult> Poll(const Context& ctx) = 0;
};

// A fetching side whose lock the poll loop holds for a whole cycle.
class PollDataLocker : public Pollable {
 public:
  // The lock, or null.
  virtual std::mutex* Locker() = 0;
};

// What a cycle appends to (a kind answers it with Common::Append).
class Log {
 public:
  virtual ~Log() = default;
  virtual Error Append(const Context& ctx, Time t, const std::optional<commitlog::CommitId>& commit,
                       const Resource& resource, const Attributes& attributes,
                       const std::vector<std::string>& signatures) = 0;
};

// The tenant's commit log.
class CommitLog {
 public:
  virtual ~CommitLog() = default;
  virtual Error Append(const Context& ctx, const std::optional<commitlog::CommitId>& commit, Time t,
                       const commitlog::ResolutionAttributes& resolution, const Resource& resource,
                       const Attributes& attributes, const std::vector<std::string>& signatures) = 0;
};

class StatusUpdater {
 public:
  virtual ~StatusUpdater() = default;
  virtual Error Update(const Context& ctx, std::shared_ptr<plugin::Status> status) = 0;
};

// A filter policy applied to polled data.
class RegoFiltering {
 public:
  virtual ~RegoFiltering() = default;
  virtual Result<json::Json> Apply(const Context& ctx, const json::Json& input) = 0;
  virtual Result<json::Json> ApplyAST(const Context& ctx, const rego::Value& input) = 0;
};

// The constructor of one kind.
struct FactoryArgs {
  std::string tenant;
  std::string serviceURL;
  std::string bundleServiceURL;
  Config config;
  std::shared_ptr<CommitLog> log;
  std::shared_ptr<StatusUpdater> status;
  security::Providers providers;
  std::shared_ptr<RateLimiter> rateLimiter;
  std::shared_ptr<ParallelismLimiter> parallelism;
};
using Factory = std::function<Result<std::shared_ptr<Plugin>>(const Context& ctx, const FactoryArgs& args)>;

struct registration {
  std::string category;
  ConfigSpec spec;
  Factory factory;
};

// Registers a kind; a later registration of a category replaces the earlier.
void RegisterDatasource(const std::string& category, Factory factory, ConfigSpec spec);
// The registration of a category, for the host.
std::optional<registration> LookupDatasource(const std::string& category);

}  // namespace tarqo::plugin
