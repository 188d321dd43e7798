// Credentials from role assumption: a role assumed with the credentials of
// an STS client (optionally with an external id), and a role assumed with a
// web identity token read from a file. Both refresh once their keys expire.
#pragma once

#include <memory>
#include <string>

#include "awssdk/credentials.h"
#include "awssdk/sts.h"

namespace awssdk::stscreds {

class AssumeRoleProvider final : public Provider {
 public:
  AssumeRoleProvider(std::shared_ptr<sts::STS> client, std::string roleARN)
      : client_(std::move(client)), roleARN_(std::move(roleARN)) {}
  std::string RoleSessionName;  // empty: a name made from the time
  std::string ExternalID;
  tarqo::Duration Duration = 15 * tarqo::Minute;
  Result<Retrieved> Retrieve(const Context& ctx) override;

 private:
  std::shared_ptr<sts::STS> client_;
  std::string roleARN_;
};

// Refreshing credentials of a role assumed through the session's STS.
// options may set RoleSessionName and ExternalID.
std::shared_ptr<Credentials> NewCredentials(const std::shared_ptr<Session>& session, std::string roleARN,
                                            const std::function<void(AssumeRoleProvider&)>& options = {});

class WebIdentityRoleProvider final : public Provider {
 public:
  WebIdentityRoleProvider(std::shared_ptr<sts::STS> client, std::string roleARN, std::string sessionName,
                          std::string tokenFile)
      : client_(std::move(client)),
        roleARN_(std::move(roleARN)),
        sessionName_(std::move(sessionName)),
        tokenFile_(std::move(tokenFile)) {}
  // Reads the token file anew on every call: "WebIdentityErr: unable to read
  // file at <path>" when it cannot.
  Result<Retrieved> Retrieve(const Context& ctx) override;

 private:
  std::shared_ptr<sts::STS> client_;
  std::string roleARN_;
  std::string sessionName_;
  std::string tokenFile_;
};

}  // namespace awssdk::stscreds
