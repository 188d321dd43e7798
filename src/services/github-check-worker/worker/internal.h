// The runner's parts, for its tests and benchmarks.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/logs.h"
#include "agent/plugins.h"
#include "apis/systems/v1/systems.h"
#include "rego/bundle/bundle.h"
#include "services/github-check-worker/worker/translator.h"
#include "services/github-check-worker/worker/worker.h"
#include "utils/time.h"

namespace tarqo::worker {

// What a check's runs count.
struct Counters {
  int failures = 0;
  int warnings = 0;
  int notices = 0;
  int checkedFiles = 0;
};

using Annotations = std::vector<github::CheckRunAnnotation>;

class checkWorker final : public CheckWorker {
 public:
  Result<std::shared_ptr<git::Repository>> Clone(const Context& ctx) override;
  void DebugLogging(bool on) override { debugLogging = on; }
  Error Execute(const Context& ctx, const std::string& dir) override;
  const std::map<std::string, github::CheckRunOutput>& Output() const override { return checkResults; }

  // One run of a check: the validating or mutating entry point of the
  // system over every document of every path.
  Error runCheck(const Context& ctx, const std::string& dir, const std::vector<std::string>& patterns,
                 const std::string& systemID, bool mutating, Annotations* annotations, Counters* counters);

  Result<apis::systems::v1::SystemConfig> getSystemConfig(const Context& ctx, const std::string& url) const;
  Result<rego::bundle::Bundle> getBundle(const Context& ctx, const std::string& url) const;
  Result<std::vector<std::string>> listBundles(const Context& ctx, const std::string& systemID) const;
  Result<std::vector<std::string>> changedFilesMatchingGlobsPaths(const Context& ctx,
                                                                  const std::vector<std::string>& patterns) const;
  void setLabels(const apis::systems::v1::SystemConfig& system, const std::string& path) const;
  Error completeCheck(const Context& ctx, const std::string& name, const std::string& conclusion,
                      const github::CheckRunOutput& output) const;
  Error completeErroredCheck(const Context& ctx, const std::string& name, const Error& err) const;

  std::shared_ptr<http::URLFactory> ingressURL;
  std::string tenant;
  std::string token;
  github::ClientFactory githubClientFactory;
  github::TokenFactory githubTokenFactory;
  std::shared_ptr<store::CheckUpdater> updater;
  // The manager must outlive the plugin, which points to it.
  std::unique_ptr<agent::Manager> manager;
  std::unique_ptr<agent::logs::Plugin> logger;
  std::map<std::string, github::CheckRunOutput> checkResults;
  int64_t suiteID = 0;
  std::optional<github::Repository> repo;
  std::optional<github::PullRequest> pr;
  bool debugLogging = false;
  // How long the decision-log plugin may take to deliver what it holds when
  // Execute ends.
  Duration stopDeadline = 30 * Second;

 private:
  github::UpdateCheckRunOptions update(const std::string& name) const;
  Result<std::unique_ptr<nethttp::Response>> get(const Context& ctx, const std::string& url) const;
};

// The paths (relative to dir) that the patterns match, pattern by pattern,
// each in lexical order. Patterns stay in dir: an absolute pattern or one
// with ".." is refused; a match through a link leading out of dir, and any
// match that is not a regular file, is left out. A folder reached again
// through a link is not walked again (see Glob); ctx's end ends the walk.
Result<std::vector<std::string>> filesMatchingGlob(const Context& ctx, const std::string& dir,
                                                   const std::vector<std::string>& patterns);

// Whether the name matches one of the patterns (a malformed one matches nothing).
bool matchesSomeGlob(const std::string& name, const std::vector<std::string>& patterns);

// Fills the output of a check from its findings; gives the conclusion.
std::string runCheckResult(github::CheckRunOutput* output, const Annotations& annotations, const Counters& counters);

// The conclusion and output of "Tarqo Check" over the checks that completed.
std::pair<std::string, github::CheckRunOutput> summarizeChecks(
    const std::map<std::string, github::CheckRunOutput>& results);

// The checks file of dir; the names of its top-level members other than
// "checks" go to unknownKeys when given.
Result<TarqoChecksSpec> readTarqoFile(const std::string& dir, std::vector<std::string>* unknownKeys = nullptr);

}  // namespace tarqo::worker
