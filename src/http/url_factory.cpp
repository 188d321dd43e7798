/*
 * Works in one of two modes, chosen by whether the override URL is empty: tenant and domain form
 * the host, or the override serves every tenant and the tenant name is ignored. A factory never
 * changes after construction; another override means another object.
 */
#include "http/url_factory.h"

#include "config/config.h"
#include "utils/utf8.h"

namespace tarqo::http {
namespace {

// The match is case-sensitive, and text without a scheme passes through as it is.
std::string_view StripScheme(std::string_view s) {
  if (s.substr(0, 8) == "https://") s.remove_prefix(8);
  if (s.substr(0, 7) == "http://") s.remove_prefix(7);
  return s;
}

std::string TrimSpace(std::string_view s) { return std::string(utf8::TrimSpace(s)); }

class tenantURLFactory final : public URLFactory {
 public:
  tenantURLFactory(std::string domain, std::string overrideURL)
      : domain_(std::move(domain)), overrideURL_(std::move(overrideURL)) {}

  Result<std::string> Host(std::string_view tenant) const override {
    if (overrideURL_.empty()) {
      TARQO_RETURN_IF_ERROR(CheckTenant(tenant));
      return std::string(tenant) + "." + Domain();
    }
    std::string_view rest = StripScheme(overrideURL_);
    rest = rest.substr(0, rest.find(':'));
    rest = rest.substr(0, rest.find('/'));
    return std::string(rest);
  }

  std::string PathPrefix() const override {
    if (overrideURL_.empty()) return "";
    std::string_view rest = StripScheme(overrideURL_);
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return "";
    rest = rest.substr(slash);
    // One trailing slash is dropped, so "/base/" gives "/base" and a lone "/" gives the empty
    // text.
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    return TrimSpace(rest);
  }

  bool RequireTLS() const override {
    // An override without a scheme counts as not requiring TLS.
    return overrideURL_.empty() || overrideURL_.rfind("https://", 0) == 0;
  }

  bool SaaS() const override { return overrideURL_.empty(); }

  Result<std::string> URLOf(std::string_view tenant, std::string_view route) const override {
    if (!overrideURL_.empty()) {
      std::string_view base = overrideURL_;
      if (!base.empty() && base.back() == '/') base.remove_suffix(1);
      return std::string(base) + std::string(route);
    }
    TARQO_RETURN_IF_ERROR(CheckTenant(tenant));
    return Sprintf("https://%s.%s%s", tenant, Domain(), route);
  }

  std::shared_ptr<URLFactory> WithOverrideURL(std::string_view url) const override {
    // The domain is carried over, though it has no effect while an override is set.
    return std::make_shared<tenantURLFactory>(domain_, url.empty() ? overrideURL_ : std::string(url));
  }

 private:
  std::string Domain() const { return domain_.empty() ? std::string(kDefaultDomain) : domain_; }

  // A tenant that is not a DNS label could change which host is addressed.
  static Error CheckTenant(std::string_view tenant) {
    if (IsDNSLabel(tenant)) return {};
    return Errorf("invalid tenant %q: not a DNS label", tenant);
  }

  std::string domain_;
  std::string overrideURL_;
};

}  // namespace

bool IsDNSLabel(std::string_view s) {
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  for (char c : s) {
    // Explicit ranges keep the test independent of the locale. A dot is refused, so "a.b" cannot
    // add a level to the host name.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::shared_ptr<URLFactory> NewTenantURLFactory() {
  // Settings are read once here; the factory keeps its own copies.
  auto domain = config::Settings("domain");
  auto ingress = config::Settings("ingress_url");
  return MakeTenantURLFactory(domain.ok() ? *domain : "", ingress.ok() ? *ingress : "");
}

std::shared_ptr<URLFactory> MakeTenantURLFactory(std::string domain, std::string overrideURL) {
  return std::make_shared<tenantURLFactory>(std::move(domain), std::move(overrideURL));
}

}  // namespace tarqo::http
