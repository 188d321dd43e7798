/*
 * Maps the secret records to JSON keys; the embedded base puts "name" and "description" beside
 * "secret".
 */
#include "apis/secrets/v1/secrets.h"

#include "json/record.h"

namespace tarqo::apis::secrets::v1 {

using json::OmitEmpty;

TARQO_JSON_DEFINE_FIELDS(SecretBase, {"name", &T::Name}, {"description", &T::Description});

TARQO_JSON_DEFINE_FIELDS(SecretsPutRequest, {json::Embed, &T::SecretBase}, {"secret", &T::Secret});

}  // namespace tarqo::apis::secrets::v1
