/*
 * Supplies the resolver that turns host names into IPAddr values. A context can carry its own
 * resolver through WithResolver; ResolverOf returns that one, or else the shared system resolver
 * built on LookupHost.
 */
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "net-egress-filters/filters.h"
#include "utils/lookup_host.h"
#include "utils/sprintf.h"

namespace tarqo::egress {
namespace {

const ContextKey kResolverKey{"egress-resolver"};

// Lookups end with their caller's context (LookupHost).
class SystemResolverImpl : public Resolver {
 public:
  Result<std::vector<IPAddr>> LookupIP(const Context& ctx, const std::string& host) const override {
    TARQO_ASSIGN_OR_RETURN(std::vector<HostAddress> found, LookupHost(ctx, host));
    std::vector<IPAddr> addrs;
    for (const HostAddress& h : found) {
      IPAddr a;
      if (h.addr.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&h.addr);
        // sin_addr is in network byte order, so b[0] is the first dotted part on any host.
        const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
        a = IPAddr::V4(b[0], b[1], b[2], b[3]);
      } else {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&h.addr);
        std::array<uint8_t, 16> b;
        std::memcpy(b.data(), &in6->sin6_addr, 16);
        a = IPAddr::V6(b);
      }
      // Drops duplicates while keeping the order of the lookup. IPv4 and its mapped IPv6 form have
      // equal bytes, so they collapse into one entry.
      if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
    }
    // Callers thus get at least one address whenever the result is a success.
    if (addrs.empty()) return Errorf("lookup %s: no such host", host);
    return addrs;
  }
};

}  // namespace

std::shared_ptr<const Resolver> SystemResolver() {
  // The heap-held pointer is never deleted, so the resolver stays usable while other statics are
  // destroyed at exit.
  static const auto* r = new std::shared_ptr<const Resolver>(std::make_shared<SystemResolverImpl>());
  return *r;
}

Context WithResolver(const Context& ctx, std::shared_ptr<const Resolver> resolver) {
  return WithValue(ctx, kResolverKey, std::move(resolver));
}

std::shared_ptr<const Resolver> ResolverOf(const Context& ctx) {
  if (const auto* r = ctx.ValueAs<std::shared_ptr<const Resolver>>(kResolverKey)) return *r;
  return SystemResolver();
}

}  // namespace tarqo::egress
