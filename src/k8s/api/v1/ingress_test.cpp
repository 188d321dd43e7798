/*
 * Renders both Ingress templates with the same two values, parses the output as YAML and compares
 * what lands in the document; a second test feeds broken texts to the parser and checks the
 * combined message. Nothing here substitutes placeholders such as ${CLUSTER_NAME}, so the expected
 * values spell them out. The first test has to call Init before IngressTemplates, while the second
 * passes its own texts and output map to ParseIngressTemplates.
 */
#include "k8s/api/v1/ingress.h"

#include <gtest/gtest.h>

#include "json/value.h"
#include "yaml/yaml.h"

namespace tarqo::k8sapi {
namespace {

// An absent path gives a marker text instead of a failure, so a mismatch prints which pointer was
// not found.
std::string At(const json::Json& doc, const char* pointer) {
  auto v = doc.Extract(pointer);
  return v.ok() ? std::string(v->Text()) : "<missing " + std::string(pointer) + ">";
}

TEST(Ingress, BothTemplatesRenderAnIngressForTheNamedService) {
  ASSERT_FALSE(Init());
  tmpl::Map data{{"Name", tmpl::Value::Text("web")}, {"CertificateARN", tmpl::Value::Text("arn:cert/1")}};
  struct Case {
    bool key;
    const char* path;
    const char* region;
  } cases[] = {{true, "/", "${CLOUD_REGION}"}, {false, "/*", "${REGION}"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto& t = IngressTemplates().at(c.key);
    EXPECT_EQ(t.Name(), "ingress.yaml");
    auto text = t.Execute(tmpl::Value::Map(data));
    ASSERT_TRUE(text.ok()) << text.error().Message();
    auto doc = yaml::Parse(*text);
    ASSERT_TRUE(doc.ok()) << doc.error().Message() << "\n" << *text;
    EXPECT_EQ(At(*doc, "/apiVersion"), "networking.k8s.io/v1");
    EXPECT_EQ(At(*doc, "/kind"), "Ingress");
    EXPECT_EQ(At(*doc, "/metadata/name"), "web");
    // In a JSON pointer "~1" stands for "/", so this prefix followed by "tags" finds the key
    // alb.ingress.kubernetes.io/tags.
    const char* annotations = "/metadata/annotations/alb.ingress.kubernetes.io~1";
    auto annotation = [&](const std::string& name) { return At(*doc, (annotations + name).c_str()); };
    EXPECT_EQ(annotation("certificate-arn"), "arn:cert/1");
    EXPECT_EQ(annotation("healthcheck-path"), "/v1/system/version");
    EXPECT_EQ(annotation("ssl-policy"), "ELBSecurityPolicy-TLS-1-2-Ext-2018-06");
    EXPECT_EQ(annotation("load-balancer-attributes"),
              std::string("access_logs.s3.enabled=true,access_logs.s3.bucket=tarqo-alb-access-logs-") + c.region +
                  ",access_logs.s3.prefix=${CLUSTER_NAME}/${NAMESPACE_NAME}/web");
    EXPECT_EQ(annotation("tags"),
              "Service=web,tarqo.com/cluster=${CLUSTER_NAME},tarqo.com/namespace=${NAMESPACE_NAME},"
              "tarqo.com/service=web");
    // The Ingress object's body: the routes of its one rule, and the class field.
    const std::string body = "/spec";
    auto route = [&](int i, const std::string& field) {
      return At(*doc, (body + "/rules/0/http/paths/" + std::to_string(i) + "/" + field).c_str());
    };
    EXPECT_EQ(route(0, "path"), c.path);
    // Both routes carry the same path, so their order matters to this check: the redirect at index
    // 0, the service itself at index 1.
    EXPECT_EQ(route(0, "backend/service/name"), "ssl-redirect");
    EXPECT_EQ(route(1, "path"), c.path);
    EXPECT_EQ(route(1, "backend/service/name"), "web");
    EXPECT_EQ(route(1, "backend/service/port/number"), "80");
    // One of the two ways to name the class must be present and the other absent: the field for
    // true, the annotation for false.
    EXPECT_EQ(doc->Extract(body + "/ingressClassName").ok(), c.key);
    EXPECT_EQ(doc->Extract("/metadata/annotations/kubernetes.io~1ingress.class").ok(), !c.key);
  }
}

TEST(Ingress, ParseFailuresAreNumberedInOneMessage) {
  std::map<bool, tmpl::Template> out;
  // One text lacks the closing braces and the other has an "end" without a block, so two numbered
  // failures are expected.
  Error err = ParseIngressTemplates({{false, "{{ .Name"}, {true, "{{ end }}"}}, &out);
  ASSERT_TRUE(err);
  EXPECT_TRUE(out.empty());
  const std::string& msg = err.Message();
  // Searching backwards from position 0 can match at the start alone, which makes this a prefix
  // check.
  EXPECT_EQ(msg.rfind("failed parse ingress template::\n\tError 0: template: ingress.yaml:1: ", 0), 0u) << msg;
  EXPECT_NE(msg.find("\n\tError 1: template: ingress.yaml:1: "), std::string::npos) << msg;
  EXPECT_EQ(msg.back(), '\n');
}

}  // namespace
}  // namespace tarqo::k8sapi
