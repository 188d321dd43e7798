/*
 * Reads the tenant and the principal from the request context, turning a missing tenant into a 401
 * error and a missing principal into null.
 */
#include "security/security.h"

#include "http/errors.h"
#include "types/types.h"

namespace tarqo::security {
namespace {

const ContextKey kPrincipalKey{"principal"};

}  // namespace

Result<std::string> Tenant(const Context& ctx) { return tenantImpl(ctx, ""); }

Result<std::string> tenantImpl(const Context& ctx, std::string_view contact) {
  std::string tenant = types::GetTenant(ctx);
  if (!tenant.empty()) return tenant;
  Error err = http::UnauthorizedError("Unable to identify the tenant");
  if (!contact.empty()) err = http::SetExtra(err, json::NewObject({{"contact", json::String(contact)}}));
  return err;
}

std::shared_ptr<Principal> GetPrincipal(const Context& ctx) {
  // ValueAs gives null for a value of another type too; the copy returned shares ownership of the
  // principal.
  const auto* p = ctx.ValueAs<std::shared_ptr<Principal>>(kPrincipalKey);
  return p ? *p : nullptr;
}

Context WithPrincipal(const Context& ctx, std::shared_ptr<Principal> principal) {
  return WithValue(ctx, kPrincipalKey, std::move(principal));
}

}  // namespace tarqo::security
