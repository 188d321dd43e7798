// The database login token of IAM authentication: a presigned "connect"
// request of the service "rds-db", valid 15 minutes, without its scheme.
#pragma once

#include <memory>
#include <string>

#include "awssdk/credentials.h"

namespace awssdk::rdsutils {

// endpoint is "host:port".
Result<std::string> BuildAuthToken(const Context& ctx, const std::string& endpoint, const std::string& region,
                                   const std::string& dbUser, const std::shared_ptr<Credentials>& creds);

}  // namespace awssdk::rdsutils
