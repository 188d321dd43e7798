/*
 * Ties the members of the authorization and role-binding records to their JSON keys. In each list
 * T is the record named first, json::Embed places a nested record's keys at the same level, and
 * OmitEmpty leaves a key out when its value is empty.
 */
#include "apis/authz/v2/authz.h"

#include "json/record.h"

namespace tarqo::apis::authz::v2 {

using json::OmitEmpty;

TARQO_JSON_DEFINE_FIELDS(Principal, {"name", &T::Name}, {"user", &T::User}, {"claims", &T::Claims});

TARQO_JSON_DEFINE_FIELDS(APIDescriptor,
                         {"action", &T::Action},
                         {"api", &T::API},
                         {"metadata", &T::Metadata, OmitEmpty});

TARQO_JSON_DEFINE_FIELDS(AuthorizationPostRequest,
                         {"principal", &T::Principal},
                         {"api_descriptors", &T::APIDescriptors});

// Without OmitEmpty, a fresh response still carries its list, as {"denied_indices":null}.
TARQO_JSON_DEFINE_FIELDS(AuthorizationPostResponse,
                         {json::Embed, &T::Header},
                         {"denied_indices", &T::DeniedIndices});

TARQO_JSON_DEFINE_FIELDS(ClaimConfig,
                         {"identity_provider", &T::IdentityProvider},
                         {"key", &T::Key},
                         {"value", &T::Value});

// Only the claim configuration may be missing: a user with an empty id gives
// {"kind":"user","id":""}.
TARQO_JSON_DEFINE_FIELDS(Subject,
                         {"kind", &T::Kind},
                         {"id", &T::Id},
                         {"claim_config", &T::ClaimConfig, OmitEmpty});

TARQO_JSON_DEFINE_FIELDS(ResourceFilter, {"kind", &T::Kind}, {"id", &T::Id});

TARQO_JSON_DEFINE_FIELDS(RoleBindingParameters,
                         {"resource_filter", &T::ResourceFilter},
                         {"role_id", &T::RoleId},
                         {"subjects", &T::Subjects});

// The parameters' keys, such as "role_id", stand beside "id". Revision has no entry, so it never
// reaches the JSON.
TARQO_JSON_DEFINE_FIELDS(RoleBindingConfig,
                         {json::Embed, &T::RoleBindingParameters},
                         {"id", &T::Id},
                         {"metadata", &T::Metadata});

}  // namespace tarqo::apis::authz::v2
