/*
 * Turns role assumption into credential providers: Retrieve fills an STS input, calls the client
 * and converts the answer with FromOutput into keys plus their expiry. Neither provider stores the
 * keys it returns, so each Retrieve is a new call to the service. NewCredentials wraps the first
 * provider in refreshing credentials.
 */
#include "awssdk/stscreds.h"

#include <fstream>
#include <sstream>

#include "awssdk/awserr.h"

namespace awssdk::stscreds {

namespace {

std::string TimeSessionName() { return std::to_string(Now().UnixNano()); }

Retrieved FromOutput(const sts::AssumeRoleOutput& out, const char* provider) {
  return Retrieved{Value{out.Creds.AccessKeyId, out.Creds.SecretAccessKey, out.Creds.SessionToken, provider},
                   out.Creds.Expiration};
}

}  // namespace

Result<Retrieved> AssumeRoleProvider::Retrieve(const Context& ctx) {
  sts::AssumeRoleInput in;
  in.RoleArn = roleARN_;
  in.RoleSessionName = RoleSessionName.empty() ? TimeSessionName() : RoleSessionName;
  in.ExternalId = ExternalID;
  // Whole seconds, rounded down: the default 15 minutes gives 900, the lowest value
  // AssumeRoleInput::Validate accepts, while 0.5 seconds gives 0 and counts as unset.
  in.DurationSeconds = Duration.Nanoseconds() / tarqo::Second.Nanoseconds();
  auto out = client_->AssumeRoleWithContext(ctx, in);
  if (!out.ok()) return out.error();
  return FromOutput(*out, "AssumeRoleProvider");
}

std::shared_ptr<Credentials> NewCredentials(const std::shared_ptr<Session>& session, std::string roleARN,
                                            const std::function<void(AssumeRoleProvider&)>& options) {
  auto p = std::make_shared<AssumeRoleProvider>(std::make_shared<sts::STS>(session), std::move(roleARN));
  if (options) options(*p);
  // Refreshed a little early, so that a request never leaves with keys that
  // expire on the way.
  return std::make_shared<Credentials>(p, 10 * tarqo::Second);
}

Result<Retrieved> WebIdentityRoleProvider::Retrieve(const Context& ctx) {
  std::ifstream in(tokenFile_);
  std::stringstream token;
  if (in) token << in.rdbuf();
  // Both tests are needed: a file that cannot be opened fails in, while an empty one leaves in
  // good and only the collected text shows it.
  if (!in || token.str().empty())
    return NewError("WebIdentityErr", "unable to read file at " + tokenFile_, Error::New("cannot open or empty"));
  sts::AssumeRoleWithWebIdentityInput req;
  req.RoleArn = roleARN_;
  req.RoleSessionName = sessionName_.empty() ? TimeSessionName() : sessionName_;
  req.WebIdentityToken = token.str();
  auto out = client_->AssumeRoleWithWebIdentityWithContext(ctx, req);
  if (!out.ok()) return NewError("WebIdentityErr", "failed to retrieve credentials", out.error());
  return FromOutput(*out, "WebIdentityCredentials");
}

}  // namespace awssdk::stscreds
