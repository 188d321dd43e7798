/*
 * Looks a token up in the provider and makes it when the lookup returns an empty secret. One
 * function does a single pass of lookup and creation; the other runs it, repeats it at most once,
 * and logs and wraps what still fails.
 */
#include "services/systems/configurator/tokens/tokens.h"

#include "log/log.h"
#include "security/token.h"
#include "utils/ferrors/ferrors.h"
#include "utils/io.h"
#include "utils/sprintf.h"

namespace tarqo::tokens {

namespace {
constexpr std::string_view kPrefix = "access/";
}  // namespace

Result<std::string> getOrMakeTokenImpl(const Context& ctx, security::TokenProvider& provider,
                                       const std::string& tenant, const apis::tokens::v1::Token& token) {
  // Both "x" and "access/x" become "access/x", so either form reaches the same stored token.
  const std::string id = token.Id.starts_with(kPrefix) ? token.Id : std::string(kPrefix) + token.Id;
  TARQO_ASSIGN_OR_RETURN(auto stored, provider.Get(ctx, tenant, id));
  if (!stored.second.empty()) return stored.second;
  TARQO_ASSIGN_OR_RETURN(security::Token made, security::NewToken(id, token.Description, token.TTL, token.Uses,
                                                                   token.Paths, tenant, token.Metadata));
  return provider.New(ctx, tenant, made);
}

Result<std::string> GetOrMakeToken(const Context& ctx, security::TokenProvider& provider, const std::string& tenant,
                                   const apis::tokens::v1::Token& token) {
  Result<std::string> r = getOrMakeTokenImpl(ctx, provider, tenant, token);
  // The second pass starts with the lookup again, so a token stored meanwhile is returned instead
  // of made.
  if (!r.ok() && Is(r.error(), ErrExist())) r = getOrMakeTokenImpl(ctx, provider, tenant, token);
  if (r.ok()) return r;
  // A cancelled call is still wrapped and returned, just not logged.
  if (!Is(r.error(), Canceled())) {
    std::string_view shortId = token.Id;
    if (shortId.starts_with(kPrefix)) shortId.remove_prefix(kPrefix.size());
    log::Errorf(ctx, "cannot create token %s/%s/%s: %s", tenant, "access", shortId, r.error().Message());
  }
  return Errorf("cannot create token for the system: %w", r.error());
}

}  // namespace tarqo::tokens
