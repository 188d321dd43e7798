/*
 * Turns the answer of the API root into a flat list of watchable resources. NewResourcesDiscovery
 * picks a configuration from the environment and builds the REST client from it; Discover reads
 * the root's paths, reduces them to group-versions and has resourcesOf fetch each one that is
 * neither switched off nor suspended. A failing group-version costs only its own resources, while
 * a failing root ends the pass. suspensions_ carries failures from one pass to the next and has no
 * lock, so one object must be kept between passes, and its passes must not overlap.
 */
#include "plugin/kubernetes/resources/discovery.h"

#include <cstdlib>
#include <set>

#include "json/decode.h"
#include "k8s/dynamic.h"
#include "k8s/discovery.h"
#include "k8s/status.h"
#include "log/log.h"
#include "utils/sprintf.h"
#include "utils/time/clock.h"

namespace tarqo::resources {

namespace {

// An unset variable and an empty one both give "", so callers need only test empty().
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Writes an error record with the status of a status error and the client's address.
void logStatusError(const Context& ctx, const kube::Config& config, const Error& err, std::string_view msg) {
  // s is dereferenced unchecked: callers make sure first that err holds a status error.
  const kube::StatusError* s = kube::AsStatusError(err);
  log::Error(ctx).Err(err).Interface("status", s->status).Str("host", config.host).Str("apiPath", config.apiPath).Msg(msg);
}

}  // namespace

Result<kube::Config> getKubeConfig(bool suppressWarnings) {
  kube::Config config;
  std::string host = env("KUBERNETES_SERVICE_HOST");
  if (!host.empty()) {
    if (host != kEmptyConfigHost) {
      auto c = kube::InClusterConfig();
      if (!c.ok()) return c.error();
      config = std::move(*c);
    }
  } else {
    std::string cluster = env("TARQO_CLUSTER_NAME");
    if (cluster.empty()) return Errorf("can't connect to the cluster. KUBERNETES_SERVICE_HOST value is required");
    auto kc = kube::LoadKubeConfig();
    if (!kc.ok()) return kc.error();
    auto c = kube::ClientConfigFor(*kc, {"", cluster});
    if (!c.ok()) return c.error();
    config = std::move(*c);
  }
  // Set last, because the branches above replace config as a whole.
  config.suppressWarnings = suppressWarnings;
  return config;
}

Result<std::unique_ptr<resourcesDiscovery>> resourcesDiscovery::NewResourcesDiscovery(
    std::shared_ptr<FieldSelectors> selectors) {
  auto config = getKubeConfig(true);
  if (!config.ok()) return Errorf("cannot obtain kube config for resource discovery: %w", config.error());
  auto client = kube::RESTClient::New(*config);
  if (!client.ok()) return Errorf("cannot construct kubernetes REST client for resource discovery: %w", client.error());
  // The client has to be built before config is moved away; the stored copy supplies the host and
  // apiPath for log records and error texts.
  return std::make_unique<resourcesDiscovery>(std::move(*config), std::move(*client), std::move(selectors));
}

// Success with an empty list and an error differ for Discover: a 4xx status is a success, which
// clears the suspension and lets the next pass ask again, while a 5xx status or a transport error
// suspends the group-version.
Result<std::vector<ResourceInfo>> resourcesDiscovery::resourcesOf(const Context& ctx, const kube::GroupVersion& gv) {
  kube::RestRequest r;
  r.path = kube::GroupVersionPath(gv);
  auto resp = client_->Do(ctx, r);
  if (!resp.ok()) {
    const kube::StatusError* s = kube::AsStatusError(resp.error());
    // A forbidden or vanished group-version has no resources for us.
    if (s && s->code >= 400 && s->code <= 499) return std::vector<ResourceInfo>();
    if (s) logStatusError(ctx, config_, resp.error(), "get-resources error");
    return Errorf("cannot get resources for %v: %w", gv.String(), resp.error());
  }
  std::vector<ResourceInfo> out;
  auto list = kube::DecodeAPIResourceList(resp->body);
  if (!list.ok()) return out;
  for (const kube::APIResource& res : list->resources) {
    // A selector without a value means switched off; an empty field selector is still a value and
    // lets the resource through.
    if (!selectors_->GetSelector(gv.group, gv.version, res.name)) continue;
    bool list = false, watch = false;
    for (const std::string& v : res.verbs) {
      list = list || v == "list";
      watch = watch || v == "watch";
    }
    if (list && watch) out.push_back({gv.group, gv.version, res.name, res.namespaced});
  }
  return out;
}

std::pair<std::vector<ResourceInfo>, Error> resourcesDiscovery::Discover(const Context& parent) {
  // One limit for the whole pass, with its group-versions fetched one after another. The guard
  // below calls cancel on every return path.
  auto [ctx, cancel] = WithTimeout(parent, 5 * Minute);
  struct Cancel {
    CancelFunc& f;
    ~Cancel() { f(); }
  } release{cancel};

  kube::RestRequest root;
  root.path = "/";
  auto resp = client_->Do(ctx, root);
  if (!resp.ok()) {
    if (kube::AsStatusError(resp.error())) logStatusError(ctx, config_, resp.error(), "group-versions error");
    return {{}, Errorf("cannot get group-versions (api root %q for host %q is unreachable): %w", config_.apiPath,
                       config_.host, resp.error())};
  }
  auto doc = json::DecodeText(resp->body);
  json::Object rootObj = doc.ok() ? doc->AsObject() : json::Object();
  json::Json paths = rootObj ? rootObj.Value("paths") : json::Json();
  // A null list of paths passes this check and gives an empty result without an error; only a
  // value of another type is refused.
  if (!doc.ok() || !rootObj || (paths && !paths.IsArray() && !paths.IsNull())) {
    Error cause = doc.ok() ? Errorf("the answer has no list of paths") : doc.error();
    return {{}, Errorf("cannot unmarshal group-versions: %w", cause)};
  }
  std::vector<kube::GroupVersion> gvs;
  if (json::Array a = paths.AsArray()) {
    for (int64_t i = 0; i < a.Len(); i++) {
      std::string p(a.Value(i).Text());
      if (p == "/api/v1") {
        gvs.push_back({"", "v1"});
      } else if (p.starts_with("/apis/")) {
        // "/apis/apps/v1" leaves "apps/v1", split at 4 into "apps" and "v1". No slash, an empty
        // half or a second slash means the path is not a group-version.
        std::string rest = p.substr(6);
        size_t slash = rest.find('/');
        if (slash == std::string::npos || slash == 0 || slash + 1 == rest.size() ||
            rest.find('/', slash + 1) != std::string::npos) {
          continue;
        }
        gvs.push_back({rest.substr(0, slash), rest.substr(slash + 1)});
      }
    }
  }

  std::vector<ResourceInfo> result;
  std::vector<Error> errs;
  for (const kube::GroupVersion& gv : gvs) {
    if (!selectors_->IsGroupEnabled(gv.group, gv.version)) continue;
    std::string key = gv.String();
    Time now = time::Now();
    auto sus = suspensions_.find(key);
    // An expired entry is left in place, since its banNumber makes the next suspension longer.
    if (sus != suspensions_.end() && sus->second.expires.After(now)) continue;
    auto found = resourcesOf(ctx, gv);
    if (!found.ok()) {
      errs.push_back(found.error());
      int64_t n = sus == suspensions_.end() ? 0 : sus->second.banNumber;
      // The clock is read again so that the time spent on the request does not shorten the
      // suspension. With banNumber 2 stored, this failure stores 3 and 15 minutes.
      suspensions_[key] = suspension{n + 1, time::Now().Add(5 * Minute * (n + 1))};
    } else {
      result.insert(result.end(), found->begin(), found->end());
      suspensions_.erase(key);
    }
  }
  // Objects are stored by resource name alone: one scope per name.
  std::set<std::string> namespacedNames;
  // Names are gathered in a loop of their own because a cluster-scoped entry can come before the
  // namespaced one that changes it.
  for (const auto& r : result) {
    if (r.Namespaced) namespacedNames.insert(r.resource);
  }
  for (auto& r : result) r.Namespaced = r.Namespaced || namespacedNames.count(r.resource) > 0;

  Error joined;
  if (!errs.empty()) {
    std::string msg;
    for (const auto& e : errs) msg += (msg.empty() ? "" : "\n") + e.Message();
    // A single error is passed on unchanged; several are joined by newlines and kept as causes.
    joined = errs.size() == 1 ? errs[0] : Error::WithCauses(msg, errs);
  }
  return {result, joined};
}

}  // namespace tarqo::resources
