// The security token service: role assumption over its query protocol
// (form-encoded POST, XML answers).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "awssdk/client.h"

namespace awssdk::sts {

struct Credentials {
  std::string AccessKeyId;
  std::string SecretAccessKey;
  std::string SessionToken;
  Time Expiration;
};

struct AssumeRoleInput {
  std::string RoleArn;
  std::string RoleSessionName;
  std::string ExternalId;
  int64_t DurationSeconds = 0;  // 0: the service's default
  // "InvalidParameter: N validation error(s) found." and one line per problem.
  Error Validate() const;
};

struct AssumeRoleWithWebIdentityInput {
  std::string RoleArn;
  std::string RoleSessionName;
  std::string WebIdentityToken;
  int64_t DurationSeconds = 0;
  Error Validate() const;
};

struct AssumeRoleOutput {
  Credentials Creds;
  std::string AssumedRoleArn;
};

class STS {
 public:
  // A client on the session, with the configurations' fields over the session's.
  explicit STS(std::shared_ptr<Session> session, const std::vector<Config>& cfgs = {});
  tarqo::Result<AssumeRoleOutput> AssumeRoleWithContext(const Context& ctx, const AssumeRoleInput& in) const;
  // Sent without a signature: the web identity token is the proof.
  tarqo::Result<AssumeRoleOutput> AssumeRoleWithWebIdentityWithContext(const Context& ctx,
                                                                       const AssumeRoleWithWebIdentityInput& in) const;
  const Session& session() const { return *session_; }

 private:
  tarqo::Result<AssumeRoleOutput> Call(const Context& ctx, const std::string& action, const std::string& form,
                                       bool anonymous) const;
  std::shared_ptr<Session> session_;
};

// Reads an answer of AssumeRole or AssumeRoleWithWebIdentity: the
// credentials on success, the service's error (a request failure) otherwise.
tarqo::Result<AssumeRoleOutput> DecodeResponse(std::string_view action, int status, std::string_view body);

}  // namespace awssdk::sts
