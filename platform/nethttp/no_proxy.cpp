#include "nethttp/no_proxy.h"

#include <curl/curl.h>

#include <cstdlib>
#include <string_view>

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

void SetNoProxy(void* easy) {
  const std::string hosts = NoProxyHosts();
  // libcurl keeps its own copy of the text.
  curl_easy_setopt(static_cast<CURL*>(easy), CURLOPT_NOPROXY, hosts.c_str());
}

}  // namespace nethttp
