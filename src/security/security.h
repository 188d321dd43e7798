// Who a request is for and who made it: the tenant and the authenticated
// principal carried in the request context.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "apis/meta/v1/meta.h"
#include "json/value.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"

namespace tarqo::security {

// The tenant of the request, or the 401 error "Unauthorized: Unable to
// identify the tenant" (code "service_unauthorized"). An empty tenant text
// counts as no tenant.
Result<std::string> Tenant(const Context& ctx);
// The same; a non-empty contact text is added to the error's extra members as "contact".
Result<std::string> tenantImpl(const Context& ctx, std::string_view contact);

// A text naming a user's role.
using RoleName = std::string;

// An authenticated caller; the layer that authenticates requests implements it.
class Principal {
 public:
  virtual ~Principal() = default;
  // The claims of the caller's credential.
  virtual json::Object Claims() const = 0;
  virtual bool IsAuthenticated() const = 0;
  virtual std::string Name() const = 0;
  virtual void SetAuthenticated(bool authenticated) = 0;
  virtual std::string String() const = 0;
  virtual std::string Tenant() const = 0;
  // The metadata updated for a change made by this caller.
  virtual apis::meta::v1::ObjectMeta UpdateMetadata(apis::meta::v1::ObjectMeta meta) const = 0;
  virtual std::string User() const = 0;
};

// The principal stored under "principal", or null.
std::shared_ptr<Principal> GetPrincipal(const Context& ctx);
// A child context carrying the principal (for the authenticating layer).
Context WithPrincipal(const Context& ctx, std::shared_ptr<Principal> principal);

}  // namespace tarqo::security
