#include "net-egress-filters/filters.h"

#include <re2/re2.h>

#include <map>
#include <shared_mutex>

#include "features/table.h"
#include "git/url/url.h"
#include "http/errors.h"
#include "log/console.h"
#include "log/log.h"
#include "nethttp/url.h"
#include "utils/mapstruct/mapstruct.h"
#include "utils/redact.h"
#include "utils/sprintf.h"

namespace tarqo::egress {

std::shared_ptr<const Resolver> ResolverOf(const Context& ctx);

namespace {

std::string Trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  const size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// The forms an address is judged by: itself and the IPv4 address it carries.
std::vector<IPAddr> Views(const IPAddr& a) {
  std::vector<IPAddr> v{a};
  if (!a.Is4()) {
    if (std::optional<IPAddr> e = a.EmbeddedV4()) v.push_back(*e);
  }
  return v;
}

// Refused whatever the lists say: link-local (cloud metadata services live
// there) and the unspecified addresses.
bool AlwaysRefused(const IPAddr& a) {
  for (const IPAddr& v : Views(a)) {
    if (v.IsLinkLocalUnicast() || v.IsUnspecified()) return true;
  }
  return false;
}

// A host that is an address itself; a zone suffix ("fe80::1%eth0") is ignored.
std::optional<IPAddr> LiteralAddress(const std::string& host) {
  if (std::optional<IPAddr> a = ParseIP(host)) return a;
  const size_t pct = host.find('%');
  if (pct != std::string::npos && host.find(':') != std::string::npos) return ParseIP(host.substr(0, pct));
  return std::nullopt;
}

class Filters : public NetEgressFilters {
 public:
  Error AddAllowedCIDRs(const std::vector<std::string>& cidrs) override { return AddRanges(allowedNets_, cidrs); }
  Error AddAllowedHosts(const std::vector<std::string>& patterns) override {
    return AddPatterns(allowedHosts_, patterns);
  }
  Error AddCIDRs(const std::vector<std::string>& cidrs) override { return AddRanges(nets_, cidrs); }
  Error AddHosts(const std::vector<std::string>& patterns) override { return AddPatterns(hosts_, patterns); }

  Error Check(const Context& ctx, std::string_view url) const override { return ToError(Approve(ctx, url)); }

  Result<Approval> Approve(const Context& ctx, std::string_view url) const override {
    if (features::DISABLE_NET_EGRESS_CHECK().V(ctx)) return Approval{};
    // Errors name the URL as they may be shown: its password masked.
    auto shown = [url] { return MaskOneURLPassword(url); };
    Approval ap;
    if (git::url::IsSSH(url)) {
      git::url::ScpLikeComponents c = git::url::FindScpLikeComponents(url);
      ap.scheme = "ssh";
      ap.host = std::move(c.host);
      ap.port = std::move(c.port);
    } else {
      Result<nethttp::URL> u = nethttp::ParseURL(url);
      if (!u.ok()) return http::InvalidParamErrorf("url %q: %s", shown(), MaskURLPasswords(u.error().Message()));
      ap.scheme = u->scheme;
      ap.host = u->Hostname();
      ap.port = u->Port();
    }
    if (ap.host.empty()) return http::InvalidParamErrorf("host in url %q is empty", shown());
    const std::string& host = ap.host;
    const std::optional<IPAddr> literal = LiteralAddress(host);
    if (literal && AlwaysRefused(*literal)) return Denied(host);

    if (Matches(allowedHosts_, host)) {
      if (literal) ap.addresses.push_back(*literal);
      return ap;
    }
    if (Matches(hosts_, host)) return Denied(host);

    std::vector<IPAddr> addrs;
    if (literal) {
      addrs.push_back(*literal);
    } else {
      Result<std::vector<IPAddr>> r = ResolverOf(ctx)->LookupIP(ctx, host);
      if (!r.ok() || r->empty()) {
        log::Debug(ctx).Err(r.ok() ? Error::New("no address") : r.error()).Msgf("error looking up host %s", host);
        return http::InvalidParamErrorf("invalid host in url %q", shown());
      }
      addrs = std::move(r).value();
    }
    for (const IPAddr& a : addrs) {
      if (AlwaysRefused(a)) return Denied(host);
    }

    bool anyAllowed = false;
    for (const IPAddr& a : addrs) anyAllowed = anyAllowed || InAllowedRange(a);
    if (anyAllowed) {
      // The connection is allowed; only the addresses that pass one by one are pinned.
      for (const IPAddr& a : addrs) {
        if (InAllowedRange(a) || !Refused(a)) ap.addresses.push_back(a);
      }
      return ap;
    }
    for (const IPAddr& a : addrs) {
      if (Refused(a)) return Denied(host);
    }
    ap.addresses = std::move(addrs);
    return ap;
  }

 private:
  static Error Denied(const std::string& host) { return http::ForbiddenErrorf("connection to %q denied", host); }

  static bool Matches(const std::vector<std::shared_ptr<const re2::RE2>>& patterns, const std::string& host) {
    for (const auto& p : patterns) {
      if (re2::RE2::PartialMatch(host, *p)) return true;
    }
    return false;
  }

  bool InAllowedRange(const IPAddr& a) const {
    for (const IPAddr& v : Views(a)) {
      for (const IPRange& r : allowedNets_) {
        if (r.Contains(v)) return true;
      }
    }
    return false;
  }

  // Private, loopback or in a blocked range.
  bool Refused(const IPAddr& a) const {
    for (const IPAddr& v : Views(a)) {
      if (v.IsPrivate() || v.IsLoopback()) return true;
      for (const IPRange& r : nets_) {
        if (r.Contains(v)) return true;
      }
    }
    return false;
  }

  static Error AddPatterns(std::vector<std::shared_ptr<const re2::RE2>>& list,
                           const std::vector<std::string>& patterns) {
    std::vector<std::shared_ptr<const re2::RE2>> compiled;
    for (const std::string& raw : patterns) {
      const std::string p = Trim(raw);
      re2::RE2::Options opts;
      opts.set_log_errors(false);
      auto re = std::make_shared<const re2::RE2>(p, opts);
      if (!re->ok()) {
        return Errorf("compiling of regexp %q failed: %w", p, log::RegexpError(p));
      }
      compiled.push_back(std::move(re));
    }
    list.insert(list.end(), compiled.begin(), compiled.end());
    return {};
  }

  static Error AddRanges(std::vector<IPRange>& list, const std::vector<std::string>& cidrs) {
    std::vector<IPRange> parsed;
    for (const std::string& raw : cidrs) {
      const std::string text = Trim(raw);
      if (std::optional<IPAddr> a = ParseIP(text)) {
        // A single address: IPv4 (also in IPv4-mapped form) as /32, else /128.
        parsed.emplace_back(*a, a->Is4() ? 32 : 128);
        continue;
      }
      Result<IPRange> r = ParseCIDR(text);
      if (!r.ok()) return Errorf("parsing of CIDR %q failed: %w", text, r.error());
      parsed.push_back(*r);
    }
    list.insert(list.end(), parsed.begin(), parsed.end());
    return {};
  }

  std::vector<std::shared_ptr<const re2::RE2>> hosts_;
  std::vector<IPRange> nets_;
  std::vector<std::shared_ptr<const re2::RE2>> allowedHosts_;
  std::vector<IPRange> allowedNets_;
};

// A list flag's value as a list of texts; null is the empty list.
Result<std::vector<std::string>> Texts(const json::Json& v) {
  std::vector<std::string> out;
  TARQO_RETURN_IF_ERROR(mapstruct::DecodeInto(v, &out));
  return out;
}

struct Cache {
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<const NetEgressFilters>> sets;
};

Cache& TheCache() {
  static Cache* c = new Cache();
  return *c;
}

}  // namespace

int Approval::EffectivePort() const {
  if (!port.empty()) return std::atoi(port.c_str());
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  if (scheme == "ssh") return 22;
  return 0;
}

std::string Approval::CurlResolveEntry() const {
  if (addresses.empty() || ParseIP(host) || EffectivePort() == 0) return "";
  std::string out = host + ":" + std::to_string(EffectivePort()) + ":";
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i) out += ',';
    out += addresses[i].Is4() ? addresses[i].String() : "[" + addresses[i].String() + "]";
  }
  return out;
}

std::unique_ptr<NetEgressFilters> New() { return std::make_unique<Filters>(); }

Result<std::shared_ptr<const NetEgressFilters>> GetFromFeatureFlags(const Context& ctx) {
  const json::Json blockedHosts = features::NET_EGRESS_BLOCK_HOSTNAMES().V(ctx);
  const json::Json blockedNets = features::NET_EGRESS_BLOCK_CIDRS().V(ctx);
  const json::Json allowedHosts = features::NET_EGRESS_ALLOW_HOSTNAMES().V(ctx);
  const json::Json allowedNets = features::NET_EGRESS_ALLOW_CIDRS().V(ctx);
  // Document values always encode: compact, object members sorted.
  const std::string key = json::NewArraySlice({blockedHosts, blockedNets, allowedHosts, allowedNets}).MarshalJSON();

  Cache& cache = TheCache();
  {
    std::shared_lock l(cache.mu);
    if (auto it = cache.sets.find(key); it != cache.sets.end()) return it->second;
  }

  Result<std::vector<std::string>> bh = Texts(blockedHosts);
  if (!bh.ok()) return Errorf("unmarshalling of NET_EGRESS_BLOCK_HOSTNAMES failed: %w", bh.error());
  Result<std::vector<std::string>> bn = Texts(blockedNets);
  if (!bn.ok()) return Errorf("unmarshalling of NET_EGRESS_BLOCK_CIDRS failed: %w", bn.error());
  Result<std::vector<std::string>> ah = Texts(allowedHosts);
  if (!ah.ok()) return Errorf("unmarshalling of NET_EGRESS_ALLOW_HOSTNAMES failed: %w", ah.error());
  Result<std::vector<std::string>> an = Texts(allowedNets);
  if (!an.ok()) return Errorf("unmarshalling of NET_EGRESS_ALLOW_CIDRS failed: %w", an.error());

  std::unique_ptr<NetEgressFilters> set = New();
  TARQO_RETURN_IF_ERROR(set->AddHosts(*bh));
  TARQO_RETURN_IF_ERROR(set->AddAllowedHosts(*ah));
  TARQO_RETURN_IF_ERROR(set->AddCIDRs(*bn));
  TARQO_RETURN_IF_ERROR(set->AddAllowedCIDRs(*an));

  std::unique_lock l(cache.mu);
  // The first set stored under a key wins; every caller uses that one.
  auto [it, inserted] = cache.sets.emplace(key, std::shared_ptr<const NetEgressFilters>(std::move(set)));
  return it->second;
}

Result<Approval> ApproveFromFeatureFlags(const Context& ctx, std::string_view url) {
  TARQO_ASSIGN_OR_RETURN(std::shared_ptr<const NetEgressFilters> set, GetFromFeatureFlags(ctx));
  return set->Approve(ctx, url);
}

Error CheckFromFeatureFlags(const Context& ctx, std::string_view url) {
  return ToError(ApproveFromFeatureFlags(ctx, url));
}

}  // namespace tarqo::egress
