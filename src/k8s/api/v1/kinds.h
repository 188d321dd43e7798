// The object kinds the environment tooling's manifests use beyond the
// built-in ones, registered into the process-wide scheme that every
// Kubernetes client of the process shares (by Init, at the latest when the
// decoder is first used), and the manifest decoder over that scheme.
#pragma once

#include <string_view>

#include "k8s/scheme.h"
#include "utils/ferrors/result.h"

namespace tarqo::k8sapi {

// Registers, in this order: API extensions v1 and v1beta1, API registration
// v1, the monitoring types (monitoring.coreos.com v1), the Elasticsearch v1
// types, the source controller v1beta2, the Terraform controller v1alpha1
// and the helm controller v2beta1.
Error RegisterKinds(kube::Scheme& scheme);

// Decodes a manifest (YAML or JSON) of any kind of the process-wide scheme.
Result<kube::DecodedObject> DecodeManifest(std::string_view manifest);

}  // namespace tarqo::k8sapi
