/*
 * Builds the values the HTTP interceptors share: redaction patterns, recognisers and policy
 * headers. Each accessor holds a function-local static, so its value is made on the first call,
 * under the language's thread-safe initialisation, and lives until the process ends.
 * InitInterceptors calls the accessors in advance to move that work to start-up; they need no set
 * order. Policy headers flow from a directive list through RenderPolicy into a cached string, and
 * Redact runs a header's patterns over a copy of its value.
 */
#include "security/interceptors.h"

#include <re2/re2.h>

#include <algorithm>

#include "json/write.h"
#include "utils/sprintf.h"

namespace tarqo::security {
namespace {

// Origins of the deployment.
constexpr const char* kProductAnalyticsCDN = "https://analytics-cdn.orrim.com";
constexpr const char* kProductAnalytics = "https://analytics.orrim.com";
constexpr const char* kDownloadSite = "https://download.orrim.com/";
constexpr const char* kErrorTrackingIngest = "https://errors-ingest.orrim.com";
constexpr const char* kPublicScriptCDN = "https://cdn.orrim.com";
constexpr const char* kDocumentationSite = "https://docs.orrim.com";
constexpr const char* kWebAnalytics = "https://web-analytics.orrim.com";
constexpr const char* kTagManager = "https://tags.orrim.com";
constexpr const char* kWebFontStylesheets = "https://fonts-css.orrim.com";
constexpr const char* kWebFontFiles = "https://fonts.orrim.com";

// The object is never freed, so call this only to initialise a static; a call per request would
// leak a pattern each time.
const re2::RE2& Compile(const char* pattern) { return *new re2::RE2(pattern); }

// Go's "$1" in a replacement is RE2's "\1".
std::string Rewrite(std::string_view goReplacement) {
  std::string out;
  for (size_t i = 0; i < goReplacement.size(); i++) {
    char c = goReplacement[i];
    // Only the '$' is swapped here; the digit is copied by the next pass, so "$1***" becomes
    // "\1***". A '$' without a digit after it stays as it is.
    if (c == '$' && i + 1 < goReplacement.size() && goReplacement[i + 1] >= '0' && goReplacement[i + 1] <= '9') {
      out += '\\';
      continue;
    }
    // RE2 reads a backslash in a replacement as an escape, so a literal one must be doubled.
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

const RedactionTable& HeaderRedactions() {
  static const RedactionTable* table = [] {
    // The optional first group keeps a known scheme and its blanks, while \S+ takes the
    // credential; the cookie pattern stops before ';' so neighbouring cookies survive.
    auto* t = new RedactionTable();
    (*t)["Authorization"].emplace_back(
        std::make_shared<const re2::RE2>("(?i)((bearer|tarqo-token|basic)\\s+)?\\S+"), "$1***");
    (*t)["Cookie"].emplace_back(std::make_shared<const re2::RE2>(Sprintf("%s=[^;]+", kSessionCookie)),
                                Sprintf("%s=***", kSessionCookie));
    return t;
  }();
  return *table;
}

std::string Redact(std::string_view header, std::string_view value) {
  std::string out(value);
  // Names match by exact case, so callers must pass the spelling used as the table's key.
  auto it = HeaderRedactions().find(std::string(header));
  if (it == HeaderRedactions().end()) return out;
  for (const auto& [re, replacement] : it->second) re2::RE2::GlobalReplace(&out, *re, Rewrite(replacement));
  return out;
}

// The first group is greedy, so the split falls at the last '/' that has text after it.
const re2::RE2& PathSplitPattern() {
  static const re2::RE2& re = Compile("(.+)/(.+)");
  return re;
}
const re2::RE2& VersionedPathPattern() {
  static const re2::RE2& re = Compile("/v\\d+/.*");
  return re;
}
const re2::RE2& SessionHeaderPattern() {
  static const re2::RE2& re = Compile("(?i)^Tarqo-Session$");
  return re;
}
const re2::RE2& TarqoTokenPattern() {
  static const re2::RE2& re = Compile("(?i)^Tarqo-Token\\s+(\\S+)$");
  return re;
}
const re2::RE2& BearerPattern() {
  static const re2::RE2& re = Compile("(?i)^Bearer\\s+(\\S+)$");
  return re;
}
const re2::RE2& AnyPattern() {
  static const re2::RE2& re = Compile(".*");
  return re;
}

// Browsers use script-src-elem in place of script-src for script elements, so shared sources must
// be listed in both. The report-to name must equal the group in ReportTo().
const Policy& PolicyA() {
  static const Policy* p = new Policy{
      {"default-src", {"'self'"}},
      {"form-action", {"'self'"}},
      {"script-src", {"'self'", "'unsafe-eval'"}},
      {"script-src-elem", {"'self'", kProductAnalyticsCDN, kProductAnalytics, kDownloadSite, "'unsafe-inline'"}},
      {"object-src", {"'none'"}},
      {"img-src", {"'self'", "data:", kProductAnalytics, kDownloadSite}},
      {"style-src", {"'self'", kProductAnalytics, "'unsafe-inline'"}},
      {"style-src-elem", {"'self'", kDownloadSite}},
      {"connect-src", {"'self'", kProductAnalytics, kErrorTrackingIngest}},
      {"font-src", {"'self'", kProductAnalytics}},
      {"base-uri", {"'none'"}},
      {"report-to", {"tarqo-csp"}},
      {"report-uri", {"/_/csp"}},
      {"worker-src", {"blob:"}},
  };
  return *p;
}

const Policy& PolicyB() {
  static const Policy* p = new Policy{
      {"default-src", {"'self'"}},
      {"form-action", {"'self'"}},
      {"script-src", {"'self'", kPublicScriptCDN, kDocumentationSite, "'unsafe-inline'"}},
      {"script-src-elem", {"'self'", kWebAnalytics, kTagManager, kPublicScriptCDN, "'unsafe-inline'"}},
      {"object-src", {"'none'"}},
      {"img-src", {"'self'", "data:"}},
      {"style-src", {"'self'", "'unsafe-inline'", kWebFontStylesheets}},
      {"connect-src", {"'self'", kWebAnalytics, kTagManager}},
      {"font-src", {"'self'", kWebFontFiles}},
      {"upgrade-insecure-requests", {}},
      {"base-uri", {"'none'"}},
      {"report-to", {"tarqo-csp"}},
      {"report-uri", {"/_/csp"}},
  };
  return *p;
}

std::string RenderPolicy(const Policy& p) {
  std::vector<std::string> parts;
  for (const auto& [directive, sources] : p) {
    std::string joined;
    for (size_t i = 0; i < sources.size(); i++) {
      if (i) joined += ' ';
      joined += sources[i];
    }
    // A directive without sources still gets the blank: "upgrade-insecure-requests ".
    parts.push_back(Sprintf("%s %s", directive, joined));
  }
  // Sorting whole parts makes the output independent of the order in the list; ' ' sorts below
  // '-', so script-src comes before script-src-elem.
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out += "; ";
    out += parts[i];
  }
  return out;
}

const std::string& ContentSecurityPolicyA() {
  static const std::string* v = new std::string(RenderPolicy(PolicyA()));
  return *v;
}

const std::string& ContentSecurityPolicyB() {
  static const std::string* v = new std::string(RenderPolicy(PolicyB()));
  return *v;
}

const std::string& ReportTo() {
  static const std::string* v = [] {
    // Members are written by hand in a fixed order; only the URL goes through JSON quoting.
    // max_age is in seconds, 7 days of 86400.
    std::string s = "{\"endpoints\":[{\"url\":";
    json::AppendQuoted(s, std::string(kDocumentationSite) + "/_/csp", json::Escape::HTMLSafe);
    s += "}],\"group\":\"tarqo-csp\",\"max_age\":604800}";
    return new std::string(std::move(s));
  }();
  return *v;
}

void InitInterceptors() {
  (void)HeaderRedactions();
  (void)PathSplitPattern();
  (void)VersionedPathPattern();
  (void)SessionHeaderPattern();
  (void)TarqoTokenPattern();
  (void)BearerPattern();
  (void)AnyPattern();
  (void)ContentSecurityPolicyA();
  (void)ContentSecurityPolicyB();
  (void)ReportTo();
}

}  // namespace tarqo::security
