// The outbound connection filter: before a connection to an address that a
// user or a policy supplied, the caller asks whether it is allowed.
//
// A check decides by the URL's host (allowed and blocked host patterns) and
// by the addresses the host resolves to (allowed and blocked ranges; private,
// loopback, link-local and unspecified addresses are refused). IPv6 forms
// that carry an IPv4 address (IPv4-mapped, 64:ff9b::/96, 2002::/16) are
// judged as that IPv4 address too.
//
// Connecting components pin what was approved: Approve returns the addresses
// it judged, and the caller connects only to those (with curl, the entry of
// Approval::CurlResolveEntry in CURLOPT_RESOLVE), so that a second DNS answer
// cannot lead elsewhere. Redirects are not followed blindly: the caller turns
// following off, approves each redirect target (curl's CURLINFO_REDIRECT_URL)
// the same way and pins its addresses before it goes on.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net-egress-filters/ip.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"

namespace tarqo::egress {

// Resolves a host name to all its IPv4 and IPv6 addresses, within the
// context's deadline and cancellation.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual Result<std::vector<IPAddr>> LookupIP(const Context& ctx, const std::string& host) const = 0;
};

// The platform's resolver.
std::shared_ptr<const Resolver> SystemResolver();
// A context whose checks resolve names with `resolver` (tests use it).
Context WithResolver(const Context& ctx, std::shared_ptr<const Resolver> resolver);

// What a check allowed.
struct Approval {
  std::string scheme;              // lower case; "ssh" for the scp-like form
  std::string host;                // empty when the check is switched off
  std::string port;                // as written in the URL; may be empty
  std::vector<IPAddr> addresses;   // the approved addresses, in the resolver's order

  // False when the connection may go by name: the check is off, or an
  // allowed host pattern let the host through without resolving it.
  bool Pinned() const { return !addresses.empty(); }
  // The port to connect to: the URL's, else the scheme's default (80, 443, 22), else 0.
  int EffectivePort() const;
  // "host:port:addr1,addr2" for curl's CURLOPT_RESOLVE (IPv6 in brackets);
  // empty when nothing is pinned or the host is an address itself.
  std::string CurlResolveEntry() const;
};

// A filter set; filled by its builder, then only read.
class NetEgressFilters {
 public:
  virtual ~NetEgressFilters() = default;
  virtual Error AddAllowedCIDRs(const std::vector<std::string>& cidrs) = 0;
  virtual Error AddAllowedHosts(const std::vector<std::string>& patterns) = 0;
  virtual Error AddCIDRs(const std::vector<std::string>& cidrs) = 0;
  virtual Error AddHosts(const std::vector<std::string>& patterns) = 0;
  // No error when the connection is allowed.
  virtual Error Check(const Context& ctx, std::string_view url) const = 0;
  // The same decision, with what was approved.
  virtual Result<Approval> Approve(const Context& ctx, std::string_view url) const = 0;
};

// An empty filter set.
std::unique_ptr<NetEgressFilters> New();

// The filter set for the flag values seen in the context, built once per
// distinct combination of values and cached for the life of the process.
Result<std::shared_ptr<const NetEgressFilters>> GetFromFeatureFlags(const Context& ctx);

// Checks a URL against the filter set of the feature flags: the operation
// that callers use. The errors are HTTP error values: invalid parameter
// (400) for a URL without a usable host, forbidden (403) for a refused one.
Error CheckFromFeatureFlags(const Context& ctx, std::string_view url);
Result<Approval> ApproveFromFeatureFlags(const Context& ctx, std::string_view url);

}  // namespace tarqo::egress
