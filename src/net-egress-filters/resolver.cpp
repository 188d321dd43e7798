#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "net-egress-filters/filters.h"
#include "utils/signal.h"
#include "utils/sprintf.h"

namespace tarqo::egress {
namespace {

const ContextKey kResolverKey{"egress-resolver"};

// getaddrinfo cannot be cancelled, so it runs on a task of its own and the
// caller stops waiting when its context ends.
class SystemResolverImpl : public Resolver {
 public:
  Result<std::vector<IPAddr>> LookupIP(const Context& ctx, const std::string& host) const override {
    struct Shared {
      std::mutex mu;
      Signal done = Signal::Make();
      int rc = 0;
      std::vector<IPAddr> addrs;
    };
    auto shared = std::make_shared<Shared>();
    std::thread([shared, host] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
      std::vector<IPAddr> addrs;
      for (addrinfo* p = res; rc == 0 && p; p = p->ai_next) {
        IPAddr a;
        if (p->ai_family == AF_INET) {
          const auto* in = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
          const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
          a = IPAddr::V4(b[0], b[1], b[2], b[3]);
        } else if (p->ai_family == AF_INET6) {
          const auto* in6 = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
          std::array<uint8_t, 16> b;
          std::memcpy(b.data(), &in6->sin6_addr, 16);
          a = IPAddr::V6(b);
        } else {
          continue;
        }
        if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
      }
      if (res) freeaddrinfo(res);
      {
        std::lock_guard l(shared->mu);
        shared->rc = rc;
        shared->addrs = std::move(addrs);
      }
      shared->done.Close();
    }).detach();
    if (WaitAny({shared->done, ctx.Done()}) != 0) {
      return Errorf("lookup %s: %w", host, ctx.Err());
    }
    std::lock_guard l(shared->mu);
    if (shared->rc != 0) return Errorf("lookup %s: %s", host, gai_strerror(shared->rc));
    if (shared->addrs.empty()) return Errorf("lookup %s: no such host", host);
    return shared->addrs;
  }
};

}  // namespace

std::shared_ptr<const Resolver> SystemResolver() {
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
