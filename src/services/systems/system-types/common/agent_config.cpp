// The configuration documents of a system's agents.
#include <algorithm>
#include <cctype>

#include "features/flag.h"
#include "features/table.h"
#include "http/errors.h"
#include "http/url_factory.h"
#include "json/record.h"
#include "nethttp/url.h"
#include "security/security.h"
#include "services/systems/system-types/common/common.h"
#include "utils/sprintf.h"
#include "yaml/yaml.h"

namespace tarqo::systemtypes::common {

namespace {

// Discovery refers to a service by its name, so these names must be the same in the services list
// and in the discovery section.
constexpr std::string_view kServiceName = "tarqo";
constexpr std::string_view kBundlesName = "tarqo-bundles";
constexpr std::string_view kSecondaryName = "tarqo-alt";

// The token of an agent: a path, a name, or none.
struct agentToken {
  // Holds either a file path or a token name, as the flag tells; empty means that no credentials
  // are written.
  std::string token;
  bool isPath = false;
};

// A name and a path together are an error, as neither takes precedence. With neither, the result
// is no token or the name "opa", depending on the last argument.
Result<agentToken> ChooseToken(const std::string& name, const std::string& path, bool noneWhenUnset) {
  if (!name.empty() && !path.empty()) return http::InvalidParamError("token name and token path are mutually exclusive");
  if (!path.empty()) return agentToken{path, true};
  if (!name.empty()) return agentToken{name, false};
  if (noneWhenUnset) return agentToken{};
  return agentToken{"opa", false};
}

std::string TrimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

json::Json Entry(std::initializer_list<std::pair<std::string_view, json::Json>> members) {
  return json::Json(json::NewObject(members));
}

// The S3 endpoint of a region in the standard partition.
Result<std::string> S3Endpoint(const std::string& region) {
  // The region becomes part of a host name, so only lower-case letters, digits and hyphens pass,
  // and an empty one fails. The casts are needed because the character tests are undefined for
  // negative char values.
  const bool valid = !region.empty() && std::all_of(region.begin(), region.end(), [](char c) {
    return std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-';
  });
  if (!valid) return Error::New(Sprintf("invalid region identifier format %q", region));
  // Regions served by the global endpoint by default.
  if (region == "us-east-1" || region == "aws-global") return std::string("https://s3.amazonaws.com");
  if (region == "s3-external-1") return std::string("https://s3-external-1.amazonaws.com");
  return "https://s3." + region + ".amazonaws.com";
}

}  // namespace

Result<std::string> GenS3Url(const apis::systems::v1::BundleDistributionS3Config& s3) {
  std::string endpoint = s3.Endpoint;
  if (!endpoint.empty()) {
    if (endpoint.find("://") == std::string::npos) endpoint = "https://" + endpoint;
  } else {
    auto resolved = S3Endpoint(s3.Region);
    if (!resolved.ok()) {
      return Errorf("unable to find service endpoint for s3 in region %s: %w", s3.Region, resolved.error());
    }
    endpoint = *resolved;
  }
  std::string bucket = s3.Bucket;
  // The scheme is added only so that the URL parser splits "b/pre" into host "b" and path "/pre";
  // it doesn't appear in the result.
  if (bucket.find("://") == std::string::npos) bucket = "s3://" + bucket;
  auto u = nethttp::ParseURL(bucket);
  if (!u.ok()) return Errorf("unable to parse s3 bucket url %s: %w", bucket, u.error());
  return Sprintf("%s/%s%s", endpoint, u->host, u->path);
}

// Builds the document in steps: service address, credentials, services, discovery, labels. An
// empty base means the agent talks to the service directly; a set one sends it to that address
// instead, and then the S3 distribution isn't used. The tenant is read in both cases, and an error
// there ends the build.
Result<std::string> buildOpaVexaConfig(const Context& ctx, const std::shared_ptr<http::URLFactory>& urls,
                                       const TokenFactory& tokens, const SystemConfig& system,
                                       const std::shared_ptr<commitlog::Registry>&, const std::string& base,
                                       const std::string& token, bool tokenIsPath, const std::string& secondaryIngress,
                                       const OpaSettings& settings) {
  TARQO_ASSIGN_OR_RETURN(std::string tenant, security::tenantImpl(ctx, ""));
  std::string service;
  if (!base.empty()) {
    service = base + "/v1";
  } else {
    if (!urls) return Error::New("no address factory");
    TARQO_ASSIGN_OR_RETURN(service, urls->URLOf(tenant, "/v1"));
  }

  // Stays absent when there is no token, and the entries below then get no "credentials" member at
  // all.
  json::Json credentials;
  if (!token.empty()) {
    if (tokenIsPath) {
      // A path is written as it stands for the agent to read; a name is turned into the token text
      // through the factory and that text goes into the document.
      credentials = Entry({{"bearer", Entry({{"token_path", json::String(token)}})}});
    } else {
      Result<std::string> text = tokens ? tokens(token) : Result<std::string>(Error::New("no token factory"));
      if (!text.ok()) return http::InvalidParamErrorf("invalid token %s: %v", token, text.error());
      credentials = Entry({{"bearer", Entry({{"token", json::String(*text)}})}});
    }
  }
  auto withCredentials = [&](json::Object entry) {
    if (!credentials.IsAbsent()) entry.Set("credentials", credentials);
    return json::Json(entry);
  };

  json::Object discovery = json::NewObject({{"name", json::String("discovery")}, {"service", json::String(kServiceName)}});
  // Set only without a base, for example "/systems/" followed by the system id.
  if (base.empty()) discovery.Set("prefix", json::String("/systems/" + system.System.Id));

  json::Array services = json::NewArraySlice();
  services.Append(withCredentials(json::NewObject({{"name", json::String(kServiceName)}, {"url", json::String(service)}})));
  if (system.System.SystemParameters.ExternalBundles) {
    for (const auto& decl : system.System.SystemParameters.ExternalBundles->Services) {
      if (!base.empty()) {
        services.Append(Entry({{"name", json::String(decl.Name)},
                               {"url", json::String(Sprintf("%s/bundles/%s", service, decl.Name))}}));
      } else {
        TARQO_ASSIGN_OR_RETURN(json::Json stored, json::New(decl));
        services.Append(stored);
      }
    }
  }

  const apis::systems::v1::BundleDistributionS3Config* s3 = nullptr;
  // S3 is used only when the agent's own signing credentials are present; a distribution without
  // them falls back to the bundles address of the service.
  if (base.empty() && system.System.SystemParameters.BundleRegistry && system.System.SystemParameters.BundleRegistry->DistributionS3 &&
      system.System.SystemParameters.BundleRegistry->DistributionS3->OPACredentials) {
    s3 = &*system.System.SystemParameters.BundleRegistry->DistributionS3;
  }
  if (s3) {
    TARQO_ASSIGN_OR_RETURN(std::string url, GenS3Url(*s3));
    // Missing values of the agent's signing credentials come from the
    // distribution settings (filled in a copy: the record stays as given).
    apis::systems::v1::OPACredentials creds = *s3->OPACredentials;
    if (creds.MetadataCredentials) {
      if (creds.MetadataCredentials->AWSRegion.empty()) creds.MetadataCredentials->AWSRegion = s3->Region;
      if (creds.MetadataCredentials->AWSRole.empty()) creds.MetadataCredentials->AWSRole = s3->IAMRole;
    }
    // Only the region is filled in here; unlike above, the role isn't taken from the distribution
    // settings.
    if (creds.WebIdentityCredentials && creds.WebIdentityCredentials->AWSRegion.empty()) {
      creds.WebIdentityCredentials->AWSRegion = s3->Region;
    }
    TARQO_ASSIGN_OR_RETURN(json::Json signing, json::New(creds));
    services.Append(Entry({{"name", json::String(kBundlesName)},
                           {"url", json::String(url)},
                           {"iam_role", json::String(s3->IAMRole)},
                           {"credentials", Entry({{"s3_signing", signing}})}}));
    std::string resource = s3->DiscoveryPath;
    // Drops one leading slash, so "/acme/discovery" becomes "acme/discovery".
    if (resource.starts_with('/')) resource.erase(0, 1);
    // Replaces the section built earlier, so the prefix is gone and discovery is read from the
    // bucket as a resource.
    discovery = json::NewObject({{"name", json::String("discovery")},
                                 {"service", json::String(kBundlesName)},
                                 {"resource", json::String(resource)}});
  } else {
    services.Append(withCredentials(
        json::NewObject({{"name", json::String(kBundlesName)}, {"url", json::String(service + "/bundles")}})));
  }

  if (!secondaryIngress.empty()) {
    // Overrides the service chosen above, whichever it was, and leaves the other discovery
    // members. The matching entry must be added with it, or discovery would name an unknown
    // service.
    discovery.Set("service", json::String(kSecondaryName));
    services.Append(withCredentials(json::NewObject(
        {{"name", json::String(kSecondaryName)},
         {"url", json::String(base.empty() ? secondaryIngress + "/v1" : service)}})));
  }

  json::Object labels = json::NewObject({{"system-type", json::String(system.System.SystemParameters.Type)}});
  // The order decides who wins: given labels may replace "system-type", but the system id, and a
  // Kafka topic when there is one, are set after them.
  for (const auto& [k, v] : settings.Labels) labels.Set(k, json::String(v));
  labels.Set("system-id", json::String(system.System.Id));
  if (!system.System.SystemParameters.KafkaTopic.empty()) labels.Set("kafka-topic", json::String(system.System.SystemParameters.KafkaTopic));

  json::Object doc = json::NewObject(
      {{"services", json::Json(services)}, {"labels", json::Json(labels)}, {"discovery", json::Json(discovery)}});
  return yaml::Marshal(json::Json(doc));
}

Result<std::string> OpaConfig(const Context& ctx, const SystemAssetParams& params, const OpaSettings& settings) {
  if (!params.SystemConfig) return Error::New("no system record");
  // When a Vexa address is set, a missing token is allowed and gives a document without
  // credentials; otherwise the name "opa" is used.
  TARQO_ASSIGN_OR_RETURN(agentToken t, ChooseToken(settings.OpaTokenName, settings.OpaTokenPath, !settings.VexaUrl.empty()));
  return buildOpaVexaConfig(ctx, params.IngressURL, params.TokenFactory, *params.SystemConfig, params.Registry,
                            TrimTrailingSlashes(settings.VexaUrl), t.token, t.isPath,
                            features::SECONDARY_INGRESS_URL().V(ctx), settings);
}

// Passes an empty base, so Vexa itself goes to the service even when the settings hold a Vexa
// address, and a missing token becomes "opa".
Result<std::string> VexaConfig(const Context& ctx, const SystemAssetParams& params, const OpaSettings& settings) {
  if (!params.SystemConfig) return Error::New("no system record");
  TARQO_ASSIGN_OR_RETURN(agentToken t, ChooseToken(settings.VexaTokenName, settings.VexaTokenPath, false));
  return buildOpaVexaConfig(ctx, params.IngressURL, params.TokenFactory, *params.SystemConfig, params.Registry, "",
                            t.token, t.isPath, features::SECONDARY_INGRESS_URL().V(ctx), settings);
}

}  // namespace tarqo::systemtypes::common
