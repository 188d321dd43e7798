// The relay server: the service's gateway to the networks of its tenants.
// Requests that policies send to it carry the caller's tenant.
#pragma once

#include <string>
#include <string_view>

namespace tarqo::relay {

// The relay server's host name, lower case (the host of the relay service's
// base URL).
const std::string& ServerHost();

// Whether the URL addresses the relay server, on any port. A text that does
// not parse as a URL addresses nothing.
bool IsRelayServerURL(std::string_view url);

}  // namespace tarqo::relay
