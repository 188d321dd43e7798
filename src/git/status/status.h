// The synchronisation status of a git repository and the entity that uses it,
// a stored JSON record, and the interface of its store.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apis/meta/v1/meta.h"
#include "json/record_decl.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"
#include "utils/time.h"

namespace tarqo::git::status {

// The entity that uses a repository.
struct RepoConsumer {
  std::string EntityType;  // the kind in plural form, such as "systems"
  std::string EntityId;
  std::string Reference;
  std::string Commit;
  std::string Path;
};
TARQO_JSON_DECLARE_FIELDS(RepoConsumer);

struct GitStatus {
  apis::meta::v1::Status Status;  // its keys stand at the top level
  std::string RepoURL;
  RepoConsumer Consumer;
  std::string HeadCommitSHA;
  std::vector<std::string> FilesSynced;
  std::vector<std::string> Errors;
  bool SBOM = false;
  Time PreviousTimestamp;
  std::optional<Time> LastChange;
  std::string Duration;

  // "<repo url>/<consumer type>/<consumer id>".
  std::string Id() const;
};
TARQO_JSON_DECLARE_FIELDS(GitStatus);

using GitStatuses = std::map<std::string, GitStatus>;

class GitSyncStatusAccess {
 public:
  virtual ~GitSyncStatusAccess() = default;
  virtual Error Batch(const Context& ctx, const std::function<Error(GitSyncStatusAccess&)>& fn) = 0;
  virtual Error Delete(const Context& ctx, const std::string& repoURL, const std::string& entityType,
                       const std::string& entityId) = 0;
  virtual Result<GitStatus> Get(const Context& ctx, const std::string& repoURL, const std::string& entityType,
                                const std::string& entityId) = 0;
  virtual Result<GitStatuses> List(const Context& ctx) = 0;
  virtual Error Set(const Context& ctx, const GitStatus& status) = 0;
  virtual std::string StatusId(const std::string& repoURL, const std::string& entityType,
                               const std::string& entityId) = 0;
};

}  // namespace tarqo::git::status
