/*
 * Resolves a host on a detached thread while the caller waits for the answer or for the end of its
 * context. Both hold the shared block by reference count, so a late answer still has a place to go
 * after the caller has left.
 */
#include "utils/lookup_host.h"

#include <netdb.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "utils/signal.h"
#include "utils/sprintf.h"

namespace tarqo {

Result<std::vector<HostAddress>> LookupHost(const Context& ctx, const std::string& host, uint16_t port) {
  struct Shared {
    std::mutex mu;
    Signal done = Signal::Make();
    int rc = 0;
    std::vector<HostAddress> addrs;
  };
  if (Error err = ctx.Err()) return Errorf("lookup %s: %w", host, err);
  auto shared = std::make_shared<Shared>();
  // host is captured by value, as the caller's string may be gone before getaddrinfo returns.
  std::thread([shared, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    std::vector<HostAddress> addrs;
    for (addrinfo* p = res; rc == 0 && p; p = p->ai_next) {
      const bool inet = p->ai_family == AF_INET || p->ai_family == AF_INET6;
      // Anything longer than the storage would overflow the copy below.
      if (!inet || p->ai_addrlen > sizeof(sockaddr_storage)) continue;
      HostAddress a;
      std::memcpy(&a.addr, p->ai_addr, p->ai_addrlen);
      a.len = p->ai_addrlen;
      addrs.push_back(a);
    }
    if (res) freeaddrinfo(res);
    {
      std::lock_guard l(shared->mu);
      shared->rc = rc;
      shared->addrs = std::move(addrs);
    }
    // Closed after the results are stored, so a woken caller finds them complete.
    shared->done.Close();
  }).detach();
  // Index 0 is the finished lookup; otherwise the context ended first.
  if (WaitAny({shared->done, ctx.Done()}) != 0) return Errorf("lookup %s: %w", host, ctx.Err());
  std::lock_guard l(shared->mu);
  if (shared->rc != 0) return Errorf("lookup %s: %s", host, gai_strerror(shared->rc));
  return shared->addrs;
}

}  // namespace tarqo
