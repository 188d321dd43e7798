/*
 * Keeps the set of known group, version and kind triples and uses it to admit manifests.
 * ProcessScheme fills one shared Scheme from the built-in table through AddKnownTypes, and Decode
 * parses a manifest, reads its kind and apiVersion and asks Recognizes before handing the object
 * out. A shared mutex guards the set, so lookups run side by side while a registration has it
 * alone.
 */
#include "k8s/scheme.h"

#include <mutex>

#include "utils/sprintf.h"
#include "yaml/yaml.h"

namespace kube {
namespace {

struct BuiltIn {
  const char* groupVersion;
  std::vector<std::string> kinds;
};

// The kinds of the API server's own groups.
const std::vector<BuiltIn>& BuiltIns() {
  // Allocated once and never freed, so the table stays usable while other statics are destroyed at
  // exit.
  static const auto* b = new std::vector<BuiltIn>{
      {"v1",
       {"Binding", "ComponentStatus", "ConfigMap", "Endpoints", "Event", "LimitRange", "Namespace", "Node",
        "PersistentVolume", "PersistentVolumeClaim", "Pod", "PodTemplate", "ReplicationController", "ResourceQuota",
        "Secret", "Service", "ServiceAccount"}},
      {"apps/v1", {"ControllerRevision", "DaemonSet", "Deployment", "ReplicaSet", "StatefulSet"}},
      {"batch/v1", {"CronJob", "Job"}},
      {"autoscaling/v1", {"HorizontalPodAutoscaler"}},
      {"autoscaling/v2", {"HorizontalPodAutoscaler"}},
      {"networking.k8s.io/v1", {"Ingress", "IngressClass", "NetworkPolicy"}},
      {"policy/v1", {"PodDisruptionBudget"}},
      {"rbac.authorization.k8s.io/v1", {"ClusterRole", "ClusterRoleBinding", "Role", "RoleBinding"}},
      {"storage.k8s.io/v1", {"CSIDriver", "CSINode", "StorageClass", "VolumeAttachment"}},
      {"events.k8s.io/v1", {"Event"}},
      {"coordination.k8s.io/v1", {"Lease"}},
      {"discovery.k8s.io/v1", {"EndpointSlice"}},
      {"scheduling.k8s.io/v1", {"PriorityClass"}},
      {"node.k8s.io/v1", {"RuntimeClass"}},
      {"certificates.k8s.io/v1", {"CertificateSigningRequest"}},
      {"admissionregistration.k8s.io/v1", {"MutatingWebhookConfiguration", "ValidatingWebhookConfiguration"}},
  };
  return *b;
}

// An absent field and one that is not a string both come back empty, so Decode needs only one
// check for either.
std::string Text(const tarqo::json::Json& doc, const char* pointer) {
  auto v = doc.Extract(pointer);
  return v.ok() && v->IsString() ? std::string(v->Text()) : "";
}

}  // namespace

tarqo::Error Scheme::AddKnownTypes(const GroupVersion& gv, const std::vector<std::string>& kinds) {
  if (gv.version.empty()) return tarqo::Errorf("version is required on all types: %s", gv.String());
  std::unique_lock lock(mu_);
  for (const auto& kind : kinds) {
    if (kind.empty()) return tarqo::Errorf("kind is required on all types of %s", gv.String());
    kinds_.emplace(gv.group, gv.version, kind);
    kinds_.emplace(gv.group, gv.version, kind + "List");
  }
  return {};
}

bool Scheme::Recognizes(const GroupVersionKind& gvk) const {
  std::shared_lock lock(mu_);
  return kinds_.count({gvk.group, gvk.version, gvk.kind}) > 0;
}

std::vector<GroupVersion> Scheme::Versions() const {
  std::shared_lock lock(mu_);
  std::vector<GroupVersion> out;
  for (const auto& [g, v, k] : kinds_) {
    // The set is ordered by group, then version, then kind, so entries of one group-version are
    // adjacent and comparing with the last one added is enough: Job and JobList of batch/v1 yield
    // a single batch/v1.
    if (out.empty() || out.back().group != g || out.back().version != v) out.push_back({g, v});
  }
  return out;
}

Scheme& ProcessScheme() {
  static auto* s = [] {
    auto* scheme = new Scheme();
    // The result can be dropped because the table holds no empty version or kind, the only inputs
    // AddKnownTypes refuses.
    for (const auto& b : BuiltIns()) (void)scheme->AddKnownTypes(ParseGroupVersion(b.groupVersion), b.kinds);
    return scheme;
  }();
  return *s;
}

tarqo::Result<DecodedObject> Decode(const Scheme& scheme, std::string_view manifest) {
  // JSON is YAML too.
  TARQO_ASSIGN_OR_RETURN(tarqo::json::Json doc, yaml::Parse(manifest));
  if (!doc.IsObject()) return tarqo::Error::New("a manifest must be an object");
  std::string kind = Text(doc, "/kind");
  if (kind.empty()) return tarqo::Error::New("the manifest names no kind");
  // A missing apiVersion becomes an empty version. AddKnownTypes never registers one, so such a
  // manifest fails below as an unregistered kind.
  GroupVersion gv = ParseGroupVersion(Text(doc, "/apiVersion"));
  GroupVersionKind gvk{gv.group, gv.version, kind};
  if (!scheme.Recognizes(gvk)) return tarqo::Errorf("no kind %q is registered for version %q", kind, gv.String());
  return DecodedObject{doc.AsObject(), gvk};
}

}  // namespace kube
