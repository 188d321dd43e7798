/*
 * Turns the raw section values into typed settings, stopping at the first error. Both bundle forms
 * end in ParseSource: the single form is first rewritten as an object that carries its computed
 * resource, then parsed like an entry of the map form. An absent section gives an empty optional,
 * which differs from a present "bundles" section with no entries, where the optional holds an
 * empty map. Polling delays are checked through ParseDelays, but none of the results keeps them.
 */
#include "agent/sections.h"

#include <algorithm>

#include "agent/config.h"
#include "utils/sprintf.h"

namespace agent {

using rego::Kind;
using rego::Term;
using rego::Value;
using tarqo::Error;
using tarqo::Result;
using tarqo::Sprintf;
using namespace agent::detail;

namespace {

bool Has(const std::vector<std::string>& names, const std::string& n) {
  return std::find(names.begin(), names.end(), n) != names.end();
}

// Keeps an absent member apart from an empty one: absent gives an empty optional, while "" gives
// an optional holding "". ParseBundleConfig relies on this, since only an absent prefix takes the
// default there.
Result<std::optional<std::string>> OptString(const Value& obj, const char* key, const std::string& where) {
  const Value* v = Member(obj, key);
  if (!v) return std::optional<std::string>();
  if (!v->Is(Kind::String)) return Error::New(Sprintf("%s: %s must be a string", where, key));
  return std::optional<std::string>(v->Str());
}

// Errors from the signing parser come back as they are; the callers add the section or bundle they
// belong to.
Result<std::optional<rego::bundle::VerificationConfig>> Signing(const Value& obj, const KeyConfigs& keys) {
  const Value* s = Member(obj, "signing");
  if (!s) return std::optional<rego::bundle::VerificationConfig>();
  auto vc = ParseSigningConfig(*s, keys);
  if (!vc.ok()) return vc.error();
  return std::optional<rego::bundle::VerificationConfig>(std::move(*vc));
}

Result<BundleSource> ParseSource(const std::string& name, const Value& v, const std::vector<std::string>& services,
                                 const KeyConfigs& keys) {
  std::string where = Sprintf("invalid configuration for bundle %q", name);
  if (Error e = WantObject(v, where)) return e;
  // Signing and ParseDelays are not told which bundle they work for, so their errors get the
  // prefix here. The member helpers receive it as an argument and must not be wrapped again.
  auto wrap = [&](const Error& e) { return Error::Wrap(where + ": " + e.Message(), e); };
  BundleSource src;
  auto service = StringMember(v, "service", where);
  if (!service.ok()) return service.error();
  auto resource = StringMember(v, "resource", where);
  if (!resource.ok()) return resource.error();
  src.service = *service;
  // An explicit empty resource counts as absent: for the bundle "authz" both give "bundles/authz".
  src.resource = resource->empty() ? "bundles/" + name : *resource;
  if (!src.service.empty() && !Has(services, src.service))
    return Error::New(Sprintf("%s: service name %q not found", where, src.service));
  auto signing = Signing(v, keys);
  if (!signing.ok()) return wrap(signing.error());
  src.signing = std::move(*signing);
  auto persist = BoolMember(v, "persist", where);
  if (!persist.ok()) return persist.error();
  src.persist = *persist;
  auto limit = IntMember(v, "size_limit_bytes", where);
  if (!limit.ok()) return limit.error();
  src.sizeLimitBytes = *limit;
  // The delays are read only to reject a bad polling section; BundleSource has no field for them,
  // so the values end here.
  std::optional<int64_t> min, max;
  if (Error e = ParseDelays(Member(v, "polling"), "polling", "", &min, &max)) return wrap(e);
  return src;
}

}  // namespace

namespace detail {

// An absent section is valid and leaves both outputs untouched, as does every error; they are
// written only after all the checks pass. A section with neither delay also succeeds and sets both
// outputs to empty.
Error ParseDelays(const Value* section, const char* what, const std::string& suffix, std::optional<int64_t>* min,
                  std::optional<int64_t>* max) {
  if (!section) return {};
  if (Error e = WantObject(*section, what)) return e;
  auto mn = IntMember(*section, "min_delay_seconds", what);
  if (!mn.ok()) return mn.error();
  auto mx = IntMember(*section, "max_delay_seconds", what);
  if (!mx.ok()) return mx.error();
  // The message names the delay that is absent: with only min_delay_seconds given, it reports
  // max_delay_seconds as missing.
  if (mn->has_value() != mx->has_value())
    return Error::New(Sprintf("%s configuration missing '%s'%s", what,
                              mn->has_value() ? "max_delay_seconds" : "min_delay_seconds", suffix));
  if (mn->has_value()) {
    // Reading both values is valid here because the check above has ruled out that only one is
    // set. Zero is allowed, and so are equal delays: 0 and 0 passes, 10 and 5 fails below.
    if (**mn < 0 || **mx < 0) return Error::New(Sprintf("%s delays must not be negative%s", what, suffix));
    if (**mx < **mn) return Error::New(Sprintf("max %s delay must be >= min %s delay%s", what, what, suffix));
  }
  *min = *mn;
  *max = *mx;
  return {};
}

}  // namespace detail

Result<std::optional<DiscoveryConfig>> ParseDiscoveryConfig(const std::optional<Value>& raw,
                                                            const std::vector<std::string>& services,
                                                            const KeyConfigs& keys) {
  if (!raw) return std::optional<DiscoveryConfig>();
  const std::string where = "invalid configuration for discovery service";
  if (Error e = WantObject(*raw, "discovery")) return e;
  DiscoveryConfig d;
  // Pairs each optional string member with the field it fills, so all four share one type check
  // and stay empty when absent.
  for (auto [key, field] : {std::pair{"name", &d.name}, std::pair{"resource", &d.resource},
                            std::pair{"decision", &d.decision}, std::pair{"prefix", &d.prefix}}) {
    auto v = OptString(*raw, key, "discovery");
    if (!v.ok()) return v.error();
    *field = std::move(*v);
  }
  auto service = StringMember(*raw, "service", "discovery");
  if (!service.ok()) return service.error();
  d.service = *service;
  if (!d.service.empty() && !Has(services, d.service))
    return Error::New(Sprintf("%s: service name %q not found", where, d.service));
  // An empty string counts as missing for both members, so a prefix or a decision alone does not
  // satisfy this check.
  if ((!d.resource || d.resource->empty()) && (!d.name || d.name->empty()))
    return Error::New("missing required discovery.resource field");
  auto signing = Signing(*raw, keys);
  if (!signing.ok()) return Error::Wrap(where + ": " + signing.error().Message(), signing.error());
  d.signing = std::move(*signing);
  std::optional<int64_t> min, max;
  if (Error e = ParseDelays(Member(*raw, "polling"), "polling", "", &min, &max))
    return Error::Wrap(where + ": " + e.Message(), e);
  return std::optional<DiscoveryConfig>(std::move(d));
}

Result<std::optional<BundlesConfig>> ParseBundleConfig(const std::optional<Value>& raw,
                                                       const std::vector<std::string>& services,
                                                       const KeyConfigs& keys) {
  if (!raw) return std::optional<BundlesConfig>();
  if (Error e = WantObject(*raw, "bundle")) return e;
  auto name = StringMember(*raw, "name", "bundle");
  if (!name.ok()) return name.error();
  if (name->empty()) return Error::New("invalid configuration for bundle: name is required");
  auto prefix = OptString(*raw, "prefix", "bundle");
  if (!prefix.ok()) return prefix.error();
  // Trailing slashes are dropped so that the join below adds exactly one: "x//" becomes "x", and
  // "/" becomes empty, which leaves the bundle name alone as the resource.
  std::string p = prefix->value_or("bundles");
  while (!p.empty() && p.back() == '/') p.pop_back();
  // The deprecated form names its resource by prefix and name.
  std::vector<std::pair<Term, Term>> items;
  // Copies the section without its own resource and prefix, so that the computed resource is the
  // only one ParseSource sees. The other members, such as service, signing and polling, pass
  // through and are checked there.
  for (const auto& [k, v] : raw->Items()) {
    if (k.value.Is(Kind::String) && (k.value.Str() == "resource" || k.value.Str() == "prefix")) continue;
    items.emplace_back(k, v);
  }
  // With the name "authz", no prefix gives "bundles/authz", the prefix "x/" gives "x/authz" and an
  // empty prefix gives "authz". The name is known to be non-empty, so ParseSource never falls back
  // to its own default.
  items.emplace_back(Term(Value::String("resource")), Term(Value::String(p.empty() ? *name : p + "/" + *name)));
  auto src = ParseSource(*name, Value::Object(std::move(items)), services, keys);
  if (!src.ok()) return src.error();
  BundlesConfig out;
  out[*name] = std::move(*src);
  return std::optional<BundlesConfig>(std::move(out));
}

Result<std::optional<BundlesConfig>> ParseBundlesConfig(const std::optional<Value>& raw,
                                                        const std::vector<std::string>& services,
                                                        const KeyConfigs& keys) {
  if (!raw) return std::optional<BundlesConfig>();
  if (Error e = WantObject(*raw, "bundles")) return e;
  BundlesConfig out;
  for (const auto& [k, v] : raw->Items()) {
    if (!k.value.Is(Kind::String)) continue;
    if (k.value.Str().empty()) return Error::New("invalid configuration for bundle: name must not be empty");
    auto src = ParseSource(k.value.Str(), v.value, services, keys);
    // One bad bundle fails the whole section; the sources parsed before it are discarded.
    if (!src.ok()) return src.error();
    out[k.value.Str()] = std::move(*src);
  }
  return std::optional<BundlesConfig>(std::move(out));
}

}  // namespace agent
