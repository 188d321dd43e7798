// Fixed values of the service's HTTP security interceptors, computed once:
// header redaction, credential recognisers, two content-security-policy
// header values and the report-to header value.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace re2 {
class RE2;
}

namespace tarqo::security {

// The session cookie of the service.
inline constexpr std::string_view kSessionCookie = "gosessid";

// Header name to its redaction patterns and replacements ("$1" is the first group).
using RedactionTable =
    std::map<std::string, std::vector<std::pair<std::shared_ptr<const re2::RE2>, std::string>>>;
const RedactionTable& HeaderRedactions();
// The value with every match of the header's patterns replaced; other headers unchanged.
std::string Redact(std::string_view header, std::string_view value);

// "(.+)/(.+)": a text holding a "/".
const re2::RE2& PathSplitPattern();
// "/v\d+/.*": a versioned API path.
const re2::RE2& VersionedPathPattern();
// "(?i)^Tarqo-Session$": the session header name.
const re2::RE2& SessionHeaderPattern();
// "(?i)^Tarqo-Token\s+(\S+)$" and "(?i)^Bearer\s+(\S+)$": credentials of an
// "Authorization" value; group 1 is the token.
const re2::RE2& TarqoTokenPattern();
const re2::RE2& BearerPattern();
// ".*": any text.
const re2::RE2& AnyPattern();

using Policy = std::vector<std::pair<std::string, std::vector<std::string>>>;
// The directives of the two policies.
const Policy& PolicyA();
const Policy& PolicyB();
// A header value: each directive as "<name> <sources>", sorted, joined by "; ".
std::string RenderPolicy(const Policy& p);
const std::string& ContentSecurityPolicyA();
const std::string& ContentSecurityPolicyB();
// The report-to header value: {"endpoints":[{"url":...}],"group":"tarqo-csp","max_age":604800}.
const std::string& ReportTo();

// Computes every value above (start-up).
void InitInterceptors();

}  // namespace tarqo::security
