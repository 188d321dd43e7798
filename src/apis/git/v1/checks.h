// The checks of git repository settings before they are stored, and the
// authentication method that the settings name.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include "apis/git/v1/git.h"
#include "git/auth.h"
#include "git/status/status.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"

namespace tarqo::apis::git::v1 {

// The user name and secret stored under a secret identifier of the tenant.
struct Secret {
  std::string Username;
  std::string Value;
};
using NonNilSecretGetter =
    std::function<Result<Secret>(const Context& ctx, const std::string& tenant, const std::string& id)>;

// Checks the settings of the system or stack `owner` and normalises their
// Reference and Path in place. A null config is an error.
Error Validate(GitRepoConfig* config, const Context& ctx, tarqo::git::status::GitSyncStatusAccess* access,
               const std::string& owner);

// The authentication method that the settings name, with its secrets.
Result<std::shared_ptr<tarqo::git::AuthMethod>> GetAuthMethod(const GitRepoConfig& config, const Context& ctx,
                                                              const std::string& tenant,
                                                              const NonNilSecretGetter& getter);

// Whether a secret identifier belongs to another system or stack than owner.
bool conflictingCredentials(const std::string& secretId, const std::string& owner);
bool sameRepo(std::string a, std::string b);
bool samePath(std::string a, std::string b);

}  // namespace tarqo::apis::git::v1
