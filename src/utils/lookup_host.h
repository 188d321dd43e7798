// Host name lookups that end with their caller's context: getaddrinfo
// cannot be cancelled, so it runs on a task of its own, and the caller stops
// waiting when its context ends (the task then finishes alone).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "utils/context.h"
#include "utils/ferrors/result.h"

namespace tarqo {

// One address of a host, with the port asked for.
struct HostAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// The IPv4 and IPv6 addresses of host for a stream socket, in the resolver's
// order. Errors: "lookup <host>: <what getaddrinfo said>", or the context's
// error as the cause of "lookup <host>: ...".
Result<std::vector<HostAddress>> LookupHost(const Context& ctx, const std::string& host, uint16_t port = 0);

}  // namespace tarqo
