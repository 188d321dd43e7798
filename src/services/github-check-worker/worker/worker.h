// The pull-request check runner: evaluates the files of a repository
// against the policies of the service's systems, as the repository's checks
// file ".tarqo.yaml" names them, and reports each outcome as a check run.
//
// For every check it fetches the system and its policy bundles, selects the
// translator of the system's type, turns every document of every matching
// file into policy input, evaluates the system's entry point, turns the
// findings into annotations and records every evaluation as a decision in
// the service's decision log. Progress and results go to a CheckUpdater.
//
// In pull-request mode (a GitHub client factory given) Clone checks out the
// pull request's head and the files are those that it changed; in local
// mode the files are those that the patterns match in a directory.
//
//   auto w = NewCheckWorker(urls, "", token, nullptr, nullptr, updater, 0, {}, {});
//   Error err = (*w)->Execute(ctx, "/abs/repo");
//   auto outputs = (*w)->Output();
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "git/github/github.h"
#include "git/repository.h"
#include "http/url_factory.h"
#include "json/record.h"
#include "services/github-check/store/store.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"

namespace tarqo::worker {

// An error that carries a ready check-run title, summary and text; its
// message is the summary, and the cause (if any) stays reachable for logs.
struct EventError {
  std::string Title;
  std::string Summary;
  std::string Text;
};
Error NewEventError(std::string title, std::string summary, std::string text, Error cause = {});

// One check of the checks file. Mocks is a JSON object of built-in mocks
// held as text.
struct Check {
  std::vector<std::string> Files;
  std::string SystemID;
  bool Mutating = false;
  std::string Mocks;
};
TARQO_JSON_FIELDS(Check,
                  {"files", &T::Files},
                  {"system_id", &T::SystemID},
                  {"mutating", &T::Mutating},
                  {"mocks", &T::Mocks});

struct TarqoChecksSpec {
  std::map<std::string, Check> Checks;
};
TARQO_JSON_FIELDS(TarqoChecksSpec, {"checks", &T::Checks});

// The name of the checks file at a repository's root.
inline constexpr const char* kChecksFile = ".tarqo.yaml";
// The check run that summarises every check.
inline constexpr const char* kOverallCheck = "Tarqo Check";

class CheckWorker {
 public:
  virtual ~CheckWorker() = default;
  // Pull-request mode: clones the pull request's head into a temporary directory.
  virtual Result<std::shared_ptr<git::Repository>> Clone(const Context& ctx) = 0;
  // Prints "GET <url>" on the standard output before every request to the service.
  virtual void DebugLogging(bool on) = 0;
  // Runs every check of dir's checks file. Fails only when an in-progress
  // report fails, or the completion of "Tarqo Check".
  virtual Error Execute(const Context& ctx, const std::string& dir) = 0;
  // The outputs of the checks that completed without error, by check name.
  virtual const std::map<std::string, github::CheckRunOutput>& Output() const = 0;
};

// A runner that reaches the service at ingressURL's URL of the tenant with
// the token. Local mode passes an empty tenant, no factories, suite 0 and no
// repository or pull request.
Result<std::unique_ptr<CheckWorker>> NewCheckWorker(std::shared_ptr<http::URLFactory> ingressURL, std::string tenant,
                                                    std::string token, github::ClientFactory githubClientFactory,
                                                    github::TokenFactory githubTokenFactory,
                                                    std::shared_ptr<store::CheckUpdater> updater, int64_t suiteID,
                                                    std::optional<github::Repository> repo,
                                                    std::optional<github::PullRequest> pr);

}  // namespace tarqo::worker
