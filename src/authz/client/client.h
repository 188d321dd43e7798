// The remote authorization call: one POST of "v1/authorize" with the
// principal and every descriptor of a question, answered with the positions
// of the denied descriptors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "authz/actions/actions.h"
#include "nethttp/url.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"

namespace tarqo::security {
class Principal;
}

namespace tarqo::authz::client {

class Client {
 public:
  // The authorization service at base (https addresses are verified). A
  // call whose exchange moves no byte for `idle` fails: the service answers
  // at once or not at all.
  explicit Client(nethttp::URL base, Duration idle = 30 * Second) : base_(std::move(base)), idle_(idle) {}

  // The denied positions, ascending as the service lists them. A single
  // descriptor is denied by status 401; several by the "denied_indices" of
  // a 200 reply, or all of them by 401. The request sends no credentials.
  Result<std::vector<int64_t>> Eval(const Context& ctx, const std::string& tenant,
                                    const security::Principal* principal,
                                    const std::vector<actions::APIDescriptor>& descriptors) const;

 private:
  nethttp::URL base_;
  Duration idle_;
};

// Eval at the configured authorization service.
Result<std::vector<int64_t>> Eval(const Context& ctx, const std::string& tenant, const security::Principal* principal,
                                  const std::vector<actions::APIDescriptor>& descriptors);

}  // namespace tarqo::authz::client
