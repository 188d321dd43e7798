// User writes.
#pragma once

#include <string>
#include <vector>

#include "json/record_decl.h"

namespace tarqo::apis::users::v1 {

// The name of a role of the security component.
using RoleName = std::string;

// The writable settings of a user.
struct UserBase {
  bool Enabled = false;
  std::vector<RoleName> Roles;
};
TARQO_JSON_DECLARE_FIELDS(UserBase);

// A user write.
struct UsersPutRequest {
  v1::UserBase UserBase;
  std::string Password;
  std::string OldPassword;
};
TARQO_JSON_DECLARE_FIELDS(UsersPutRequest);

}  // namespace tarqo::apis::users::v1
