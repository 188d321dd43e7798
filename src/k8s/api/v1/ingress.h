// The manifests of the environment tooling's Kubernetes package: the two
// Ingress templates in front of one service on an application load
// balancer, parsed once, when first needed.
#pragma once

#include <map>
#include <string>

#include "template/template.h"
#include "utils/ferrors/error.h"

namespace tarqo::k8sapi {

// The settings of the access-log bucket name prefix, and its default.
inline constexpr const char* AccessLogsBucketPrefixSetting = "alb_access_logs_bucket_prefix";
inline constexpr const char* DefaultAccessLogsBucketPrefix = "tarqo-alb-access-logs-";

// The template texts by key: true names the load balancer class in the field
// `ingressClassName` and routes "/" (region variable ${CLOUD_REGION}); false
// names the ingress class in an annotation and routes "/*" (${REGION}). Both
// take .Name and .CertificateARN and leave ${CLUSTER_NAME} and
// ${NAMESPACE_NAME} for a later substitution.
std::map<bool, std::string> IngressTemplateTexts();

// Parses each text as a template named "ingress.yaml". When any fails, the
// error reads "failed parse ingress template::\n" and, per failure,
// "\tError %d: %s\n" numbered from 0.
Error ParseIngressTemplates(const std::map<bool, std::string>& texts, std::map<bool, tmpl::Template>* out);

// The parsed templates, after Init; when Init fails here, the process ends
// with its message and status 2, as a failed start would.
const std::map<bool, tmpl::Template>& IngressTemplates();

// Parses the templates, then registers the package's kinds (RegisterKinds)
// into the process-wide scheme; once per process, every later call returning
// the first one's result. The readers of this package call it themselves.
Error Init();

}  // namespace tarqo::k8sapi
