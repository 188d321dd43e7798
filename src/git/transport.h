// The HTTP transport of git transfers: errors of the server come back with
// the server's own message, and response bodies are charged to the budget
// that the request context carries.
#pragma once

#include <memory>

#include "nethttp/client.h"

namespace tarqo::git {

// Turns responses of status 400 or above into errors that carry the status
// text and the body (up to 64 KiB of it, white space trimmed).
class errorsInterceptor final : public nethttp::Transport {
 public:
  explicit errorsInterceptor(std::shared_ptr<nethttp::Transport> rt) : rt(std::move(rt)) {}
  Result<std::unique_ptr<nethttp::Response>> RoundTrip(nethttp::Request& req) override;

  std::shared_ptr<nethttp::Transport> rt;
};

std::shared_ptr<nethttp::Transport> newErrorsInterceptor(std::shared_ptr<nethttp::Transport> rt);

// errorsInterceptor around the budgeted transport around the process's default one.
std::shared_ptr<nethttp::Transport> NewGitHTTPTransport();

// Start-up: hands the git binding the maker of that transport. libgit2 is not
// loaded here; the transport table is set up at its first load.
void InitTransports();

}  // namespace tarqo::git
