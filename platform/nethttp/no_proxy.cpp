#include "nethttp/no_proxy.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstdlib>
#include <string_view>

#include "nethttp/url.h"

namespace nethttp {

std::string NoProxyHosts() {
  // libcurl's own order: the lower-case variable first, even when empty.
  const char* listed = std::getenv("no_proxy");
  if (listed == nullptr) listed = std::getenv("NO_PROXY");
  std::string_view rest = listed ? listed : "";
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  // libcurl takes "*" only as the whole list.
  if (rest == "*") return "*";
  std::string hosts = "localhost,127.0.0.0/8,::1";
  if (!rest.empty()) hosts.append(",").append(rest);
  return hosts;
}

bool IsProxyExemptHost(std::string_view host) {
  // A zone names the interface of an IPv6 address ("::1%lo"), not another
  // machine; the C calls below refuse it.
  if (host.find(':') != std::string_view::npos) host = host.substr(0, host.find('%'));
  if (IsLoopbackHost(host)) return true;
  const std::string h(host);
  if (h.find('\0') != std::string::npos) return false;
  // The resolver reads IPv4 numbers as inet_aton does. The unspecified
  // addresses ("0.0.0.0", "0", "::") reach this machine's services on Linux.
  in_addr v4;
  if (inet_aton(h.c_str(), &v4) != 0) return (ntohl(v4.s_addr) >> 24) == 127 || v4.s_addr == 0;
  in6_addr v6;
  if (inet_pton(AF_INET6, h.c_str(), &v6) != 1) return false;
  return IN6_IS_ADDR_UNSPECIFIED(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr32[3] == 0);
}

void SetNoProxy(void* easy, std::string_view host) {
  CURL* e = static_cast<CURL*>(easy);
  const std::string hosts = NoProxyHosts();
  // libcurl keeps its own copy of the text.
  curl_easy_setopt(e, CURLOPT_NOPROXY, hosts.c_str());
  // An empty proxy is none, whatever the environment names.
  if (IsProxyExemptHost(host)) curl_easy_setopt(e, CURLOPT_PROXY, "");
}

}  // namespace nethttp
