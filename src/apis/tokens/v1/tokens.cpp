/*
 * Binds the fields of the token records to their JSON keys, so that encoding and decoding follow
 * these tables.
 */
#include "apis/tokens/v1/tokens.h"

#include "json/record.h"

namespace tarqo::apis::tokens::v1 {

using json::OmitEmpty;

// Keys without OmitEmpty, such as ttl, are written even when the field is empty.
TARQO_JSON_DEFINE_FIELDS(Token,
                         {"id", &T::Id},
                         {"token", &T::Token, OmitEmpty},
                         {"description", &T::Description},
                         {"uses", &T::Uses, OmitEmpty},
                         {"ttl", &T::TTL},
                         {"expires", &T::Expires, OmitEmpty},
                         {"allow_path_patterns", &T::Paths},
                         {"metadata", &T::Metadata});

TARQO_JSON_DEFINE_FIELDS(TokensPutResponse, {json::Embed, &T::Header}, {"result", &T::Result, OmitEmpty});

}  // namespace tarqo::apis::tokens::v1
