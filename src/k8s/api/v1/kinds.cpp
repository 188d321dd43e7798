/*
 * Adds the package's extra object kinds to a scheme, one group version after another, and decodes
 * manifests against the process-wide scheme. Decoding calls Init first, so a caller needs no
 * set-up of its own, and an Init failure comes back in place of a decoded object.
 */
#include "k8s/api/v1/kinds.h"

#include <string>
#include <vector>

#include "k8s/api/v1/ingress.h"

namespace tarqo::k8sapi {

Error RegisterKinds(kube::Scheme& scheme) {
  const std::vector<std::pair<kube::GroupVersion, std::vector<std::string>>> groups{
      {{"apiextensions.k8s.io", "v1"}, {"CustomResourceDefinition"}},
      {{"apiextensions.k8s.io", "v1beta1"}, {"CustomResourceDefinition"}},
      {{"apiregistration.k8s.io", "v1"}, {"APIService"}},
      {{"monitoring.coreos.com", "v1"},
       {"Alertmanager", "PodMonitor", "Probe", "Prometheus", "PrometheusRule", "ServiceMonitor", "ThanosRuler"}},
      {{"elasticsearch.k8s.elastic.co", "v1"}, {"Elasticsearch"}},
      {{"source.toolkit.fluxcd.io", "v1beta2"},
       {"Bucket", "GitRepository", "HelmChart", "HelmRepository", "OCIRepository"}},
      {{"infra.contrib.fluxcd.io", "v1alpha1"}, {"Terraform"}},
      {{"helm.toolkit.fluxcd.io", "v2beta1"}, {"HelmRelease"}},
  };
  // The first failure ends the loop and is returned; this function does not undo the groups added
  // before it.
  for (const auto& [gv, kinds] : groups) TARQO_RETURN_IF_ERROR(scheme.AddKnownTypes(gv, kinds));
  return {};
}

Result<kube::DecodedObject> DecodeManifest(std::string_view manifest) {
  // The package's kinds join the scheme at its first use here.
  TARQO_RETURN_IF_ERROR(Init());
  return kube::Decode(kube::ProcessScheme(), manifest);
}

}  // namespace tarqo::k8sapi
