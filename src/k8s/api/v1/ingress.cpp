/*
 * Builds two YAML texts of a load balancer Ingress, parses them as templates, and keeps the
 * results for the life of the process under a bool key. The key true holds the form with an
 * ingressClassName field, false the form with the older class annotation. Init drives the work: it
 * generates the texts from settings, parses both into the shared map, then registers the kinds
 * with the process scheme. Readers go through IngressTemplates, which runs Init first and so does
 * not depend on startup order.
 */
#include "k8s/api/v1/ingress.h"

#include <cstdio>
#include <cstdlib>

#include "aws/tags/tags.h"
#include "config/config.h"
#include "k8s/api/v1/kinds.h"
#include "utils/sprintf.h"

namespace tarqo::k8sapi {
namespace {

struct Variant {
  bool classField;
  const char* path;
  const char* pathType;
  const char* region;
};

// Two placeholder styles remain in the result: {{ }} is for the template parser, while ${ } passes
// through as plain text. The name ssl-redirect must match between the actions annotation and the
// first backend, since the controller finds the action by it. The redirect path stands before the
// service path, because rules are tried in order.
std::string IngressText(const Variant& v, const std::string& bucketPrefix, const std::string& domain) {
  std::string classAnnotation = v.classField ? "" : "    kubernetes.io/ingress.class: alb\n";
  std::string classField = v.classField ? "  ingressClassName: aws-lb-class\n" : "";
  std::string region = v.region;
  return "apiVersion: networking.k8s.io/v1\n"
         "kind: Ingress\n"
         "metadata:\n"
         "  name: {{ .Name }}\n"
         "  annotations:\n" +
         classAnnotation +
         "    alb.ingress.kubernetes.io/actions.ssl-redirect: '{\"Type\": \"redirect\", \"RedirectConfig\": "
         "{\"Protocol\": \"HTTPS\", \"Port\": \"443\", \"StatusCode\": \"HTTP_301\"}}'\n"
         "    alb.ingress.kubernetes.io/certificate-arn: {{ .CertificateARN }}\n"
         "    alb.ingress.kubernetes.io/healthcheck-path: /v1/system/version\n"
         "    alb.ingress.kubernetes.io/listen-ports: '[{\"HTTP\": 80}, {\"HTTPS\": 443}]'\n"
         "    alb.ingress.kubernetes.io/load-balancer-attributes: access_logs.s3.enabled=true,access_logs.s3.bucket=" +
         bucketPrefix + region +
         ",access_logs.s3.prefix=${CLUSTER_NAME}/${NAMESPACE_NAME}/{{ .Name }}\n"
         "    alb.ingress.kubernetes.io/scheme: internet-facing\n"
         "    alb.ingress.kubernetes.io/tags: Service={{ .Name }}," +
         domain + "/cluster=${CLUSTER_NAME}," + domain + "/namespace=${NAMESPACE_NAME}," + domain +
         "/service={{ .Name }}\n"
         "    alb.ingress.kubernetes.io/ssl-policy: ELBSecurityPolicy-TLS-1-2-Ext-2018-06\n"
         "spec:\n" +
         classField +
         "  rules:\n"
         "    - http:\n"
         "        paths:\n"
         "          - path: " + v.path + "\n"
         "            pathType: " + v.pathType + "\n"
         "            backend:\n"
         "              service:\n"
         "                name: ssl-redirect\n"
         "                port:\n"
         "                  name: use-annotation\n"
         "          - path: " + v.path + "\n"
         "            pathType: " + v.pathType + "\n"
         "            backend:\n"
         "              service:\n"
         "                name: {{ .Name }}\n"
         "                port:\n"
         "                  number: 80\n";
}

// Allocated once and not freed, so references stay valid even while static objects are destroyed
// at exit.
std::map<bool, tmpl::Template>& Parsed() {
  static auto* m = new std::map<bool, tmpl::Template>();
  return *m;
}

}  // namespace

std::map<bool, std::string> IngressTemplateTexts() {
  auto prefix = config::Settings(AccessLogsBucketPrefixSetting);
  // An unreadable setting and an empty one both fall back to the default prefix.
  std::string bucketPrefix = prefix.ok() && !prefix->empty() ? *prefix : DefaultAccessLogsBucketPrefix;
  const std::string& domain = aws::tags::TagDomain();
  return {
      {true, IngressText({true, "/", "Prefix", "${CLOUD_REGION}"}, bucketPrefix, domain)},
      {false, IngressText({false, "/*", "ImplementationSpecific", "${REGION}"}, bucketPrefix, domain)},
  };
}

// Tries every text before failing, so one error lists all the bad ones. On failure *out is left
// untouched; on success it is replaced as a whole.
Error ParseIngressTemplates(const std::map<bool, std::string>& texts, std::map<bool, tmpl::Template>* out) {
  std::map<bool, tmpl::Template> parsed;
  std::vector<Error> failures;
  for (const auto& [key, text] : texts) {
    tmpl::Template t = tmpl::New("ingress.yaml");
    if (Error err = t.Parse(text)) {
      failures.push_back(err);
      continue;
    }
    parsed.emplace(key, t);
  }
  if (!failures.empty()) {
    std::string msg = "failed parse ingress template::\n";
    for (size_t i = 0; i < failures.size(); i++) msg += Sprintf("\tError %d: %s\n", i, failures[i].Message());
    return Error::New(msg);
  }
  *out = std::move(parsed);
  return {};
}

// A failed Init ends the process with status 2, so callers get no error to handle.
const std::map<bool, tmpl::Template>& IngressTemplates() {
  if (Error err = Init()) {
    std::fprintf(stderr, "%s%s", err.Message().c_str(), err.Message().ends_with('\n') ? "" : "\n");
    std::exit(2);
  }
  return Parsed();
}

Error Init() {
  // Once: the readers call it too, so that a program that skipped it at start
  // finds the templates and kinds all the same.
  static const Error* done = [] {
    // Kinds are registered only if both templates parsed. Either outcome is stored, so a failure
    // is returned again on later calls, not retried.
    if (Error err = ParseIngressTemplates(IngressTemplateTexts(), &Parsed())) return new Error(err);
    return new Error(RegisterKinds(kube::ProcessScheme()));
  }();
  return *done;
}

}  // namespace tarqo::k8sapi
