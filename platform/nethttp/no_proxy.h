// Requests for this machine never go through a proxy. libcurl takes the
// proxy from http_proxy, https_proxy and all_proxy itself and, unless
// no_proxy names them, hands it requests for localhost and loopback
// addresses too: a request for a local credentials endpoint or a
// port-forwarded service would carry its token to the proxy, and the
// proxy's answer would be taken for the service's.
#pragma once

#include <string>
#include <string_view>

namespace nethttp {

// The hosts no proxy carries a request for, in libcurl's no-proxy form:
// "localhost" (and its subdomains), 127.0.0.0/8 and ::1, then what
// no_proxy (else NO_PROXY) lists, which libcurl reads no longer once the
// option is set; "*" alone when that is "*" (no proxy for any host).
std::string NoProxyHosts();

// Whether `host` (a URL's host name, without brackets) is an address of
// this machine in any spelling a resolver takes: localhost, 127.0.0.0/8 also
// in the short, octal and hex forms ("127.1", "0x7f.1"), ::1, and IPv4
// addresses of 127.0.0.0/8 mapped to IPv6, with or without a zone
// ("::ffff:127.0.0.1%1"); and the unspecified addresses (0.0.0.0 in any of
// those spellings, "::" and 0.0.0.0 mapped), which a connection takes to
// this machine. libcurl's list matches IPv6 addresses and the short forms by
// their text only.
bool IsProxyExemptHost(std::string_view host);

// Sets them on `easy` (a CURL*) as CURLOPT_NOPROXY, and no proxy at all when
// `host`, the host the handle connects to, is this machine's. Every libcurl
// handle of the process gets them; other hosts keep libcurl's own choice of
// proxy.
void SetNoProxy(void* easy, std::string_view host);

}  // namespace nethttp
