// Sessions whose credentials come from a chain of assumed roles.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "awssdk/config.h"
#include "awssdk/stscreds.h"

namespace tarqo::aws::session {

struct Role {
  std::string ARN;
  // Sets the external id and the role session name, for instance.
  std::function<void(awssdk::stscreds::AssumeRoleProvider&)> Options;
};

// A session on cfg whose credentials are those of the last role, each role
// assumed through STS with the credentials of the one before (the first
// with cfg's). Roles are assumed when the credentials are first used.
Result<std::shared_ptr<awssdk::Session>> AssumeRoleChain(const awssdk::Config& cfg, const std::vector<Role>& roles);

}  // namespace tarqo::aws::session
