/*
 * Maps the user records to their JSON keys.
 */
#include "apis/users/v1/users.h"

#include "json/record.h"

namespace tarqo::apis::users::v1 {

using json::OmitEmpty;

TARQO_JSON_DEFINE_FIELDS(UserBase, {"enabled", &T::Enabled}, {"roles", &T::Roles, OmitEmpty});

// Embed puts "enabled" and "roles" at the same level as the passwords, which are left out when
// empty.
TARQO_JSON_DEFINE_FIELDS(UsersPutRequest,
                         {json::Embed, &T::UserBase},
                         {"password", &T::Password, OmitEmpty},
                         {"old_password", &T::OldPassword, OmitEmpty});

}  // namespace tarqo::apis::users::v1
