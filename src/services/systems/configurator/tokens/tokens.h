// The access tokens that system types hand to their agents and assets.
#pragma once

#include <string>

#include "apis/tokens/v1/tokens.h"
#include "security/providers.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"

namespace tarqo::tokens {

// The secret of the tenant's token (its id under "access/"), made from the
// record when the store holds none. A lookup that loses a race to another
// maker (an already-exists error) is tried once more. Failures are logged and
// wrapped as "cannot create token for the system: %w".
Result<std::string> GetOrMakeToken(const Context& ctx, security::TokenProvider& provider, const std::string& tenant,
                                   const apis::tokens::v1::Token& token);

Result<std::string> getOrMakeTokenImpl(const Context& ctx, security::TokenProvider& provider,
                                       const std::string& tenant, const apis::tokens::v1::Token& token);

}  // namespace tarqo::tokens
