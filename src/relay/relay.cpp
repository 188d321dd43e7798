/*
 * Recognises relay URLs by comparing lower-cased host names, the relay's own being computed once.
 */
#include "relay/relay.h"

#include "config/urls/urls.h"
#include "nethttp/url.h"
#include "utils/utf8.h"

namespace tarqo::relay {

const std::string& ServerHost() {
  static const std::string* host = new std::string(utf8::ToLower(urls::RelayURL().Hostname()));
  return *host;
}

bool IsRelayServerURL(std::string_view url) {
  Result<nethttp::URL> u = nethttp::ParseURL(url);
  if (!u.ok()) return false;
  const std::string host = utf8::ToLower(u->host);
  const std::string& relay = ServerHost();
  // The ':' must follow the name directly: "relay-server:1" passes, "relay-serverx:80" does not.
  return host == relay || (host.size() > relay.size() && host.starts_with(relay) && host[relay.size()] == ':');
}

}  // namespace tarqo::relay
