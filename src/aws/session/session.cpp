/*
 * Folds the roles, in order, into a chain of sessions, each new credentials provider built on the
 * session before it.
 */
#include "aws/session/session.h"

#include "utils/sprintf.h"

namespace tarqo::aws::session {

Result<std::shared_ptr<awssdk::Session>> AssumeRoleChain(const awssdk::Config& cfg, const std::vector<Role>& roles) {
  auto sess = awssdk::NewSession({cfg});
  if (!sess.ok()) return Errorf("failed to create initial session: %w", sess.error());
  std::shared_ptr<awssdk::Session> current = *sess;
  for (const auto& role : roles) {
    awssdk::Config only;
    only.Credentials = awssdk::stscreds::NewCredentials(current, role.ARN, role.Options);
    current = current->Copy({only});
  }
  // With no roles this is the initial session, still on cfg's own credentials.
  return current;
}

}  // namespace tarqo::aws::session
