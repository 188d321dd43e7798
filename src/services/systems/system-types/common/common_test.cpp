/*
 * Checks the agent configuration documents, the S3 bundle address and the generated policies,
 * largely by exact text, so a change in key order, indentation or service order fails here. The
 * configuration tests adjust a fixture's system record or the settings, call OpaConfig or
 * VexaConfig and read the YAML. The fixture's token factory logs the names it is asked for, which
 * shows whether credentials were resolved. The policy test uses no fixture and carries one package
 * map through successive calls, so its later steps rely on what earlier ones stored.
 */
#include "services/systems/system-types/common/common.h"

#include <gtest/gtest.h>

#include "features/flag.h"
#include "http/url_factory.h"
#include "json/record.h"
#include "types/types.h"

namespace tarqo::systemtypes::common {
namespace {

namespace api = apis::systems::v1;

// Points into itself: params.SystemConfig aims at system and the token lambda captures this. A
// copy would go on using the original's record and log, so build one in place per test.
struct Fixture {
  Fixture() {
    system.System.Id = "s1";
    system.System.SystemParameters.Type = "template.envoy:1.0";
    params.IngressURL = http::MakeTenantURLFactory("", "https://svc.example");
    params.SystemConfig = &system;
    params.TokenFactory = [this](const std::string& name) -> Result<std::string> {
      asked.push_back(name);
      // One name fails, to exercise the error path; others resolve to a predictable text, so "opa"
      // gives "secret-opa".
      if (name == "broken") return Error::New("no such token");
      return "secret-" + name;
    };
  }
  // The configuration calls need a tenant in the context: the Tokens test passes an empty Context
  // and expects an error.
  Context ctx = types::WithTenant(Context(), "acme");
  SystemConfig system;
  SystemAssetParams params;
  std::vector<std::string> asked;
};

TEST(AgentConfig, DefaultTokenAndSecondaryIngress) {
  Fixture f;
  // The override adds the tarqo-alt service and moves discovery to it, while tarqo and
  // tarqo-bundles keep the main address.
  Context ctx = features::WithOverride(f.ctx, "SECONDARY_INGRESS_URL", json::String("https://alt.example"));
  auto doc = OpaConfig(ctx, f.params, {});
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  EXPECT_EQ(*doc, R"(discovery:
  name: discovery
  prefix: /systems/s1
  service: tarqo-alt
labels:
  system-id: s1
  system-type: template.envoy:1.0
services:
- credentials:
    bearer:
      token: secret-opa
  name: tarqo
  url: https://svc.example/v1
- credentials:
    bearer:
      token: secret-opa
  name: tarqo-bundles
  url: https://svc.example/v1/bundles
- credentials:
    bearer:
      token: secret-opa
  name: tarqo-alt
  url: https://alt.example/v1
)");
  // Three services carry the token but the factory is asked once, under the default name "opa",
  // and the value is reused.
  EXPECT_EQ(f.asked, std::vector<std::string>{"opa"});
}

TEST(AgentConfig, VexaBaseAddressAndLabels) {
  Fixture f;
  f.system.System.SystemParameters.KafkaTopic = "t";
  f.system.System.SystemParameters.ExternalBundles.emplace();
  api::OpaConfigServiceDeclaration ext;
  ext.Name = "ext";
  ext.URL = "https://ext.example";
  f.system.System.SystemParameters.ExternalBundles->Services.push_back(ext);
  OpaSettings settings;
  // Both trailing slashes are dropped before "/v1" is added, so the document has a single slash
  // there.
  settings.VexaUrl = "http://vexa:8080//";
  // "team" is new and gets added, but "system-id" comes from the system record, so "s1" wins over
  // "x".
  settings.Labels = {{"team", "a"}, {"system-id", "x"}};
  auto doc = OpaConfig(f.ctx, f.params, settings);
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  // Behind Vexa the external service loses its own address and is reached at /v1/bundles/ext on
  // the agent; credentials and the discovery prefix are left out.
  EXPECT_EQ(*doc, R"(discovery:
  name: discovery
  service: tarqo
labels:
  kafka-topic: t
  system-id: s1
  system-type: template.envoy:1.0
  team: a
services:
- name: tarqo
  url: http://vexa:8080/v1
- name: ext
  url: http://vexa:8080/v1/bundles/ext
- name: tarqo-bundles
  url: http://vexa:8080/v1/bundles
)");
  // The empty log shows that no token was even requested, not merely omitted from the text.
  EXPECT_TRUE(f.asked.empty());

  // The Vexa agent itself talks to the service and keeps the stored declaration.
  auto vexa = VexaConfig(f.ctx, f.params, settings);
  ASSERT_TRUE(vexa.ok()) << vexa.error().Message();
  EXPECT_NE(vexa->find("- name: ext\n  url: https://ext.example\n"), std::string::npos) << *vexa;
  EXPECT_NE(vexa->find("prefix: /systems/s1"), std::string::npos);
  EXPECT_EQ(f.asked, std::vector<std::string>{"opa"});
}

TEST(AgentConfig, Tokens) {
  Fixture f;
  OpaSettings path;
  path.OpaTokenPath = "/var/run/token";
  auto doc = OpaConfig(f.ctx, f.params, path);
  ASSERT_TRUE(doc.ok());
  EXPECT_NE(doc->find("token_path: /var/run/token"), std::string::npos);
  EXPECT_TRUE(f.asked.empty());

  OpaSettings both = path;
  both.OpaTokenName = "n";
  EXPECT_EQ(OpaConfig(f.ctx, f.params, both).error().Message(),
            "Invalid parameters: token name and token path are mutually exclusive");
  OpaSettings broken;
  broken.VexaTokenName = "broken";
  EXPECT_EQ(VexaConfig(f.ctx, f.params, broken).error().Message(),
            "Invalid parameters: invalid token broken: no such token");
  // The Vexa token settings leave the policy agents' alone.
  OpaSettings vexaPath;
  vexaPath.VexaTokenPath = "/vexa";
  EXPECT_NE(VexaConfig(f.ctx, f.params, vexaPath)->find("token_path: /vexa"), std::string::npos);
  EXPECT_NE(OpaConfig(f.ctx, f.params, vexaPath)->find("token: secret-opa"), std::string::npos);
  EXPECT_EQ(OpaConfig(Context(), f.params, {}).error().Message().empty(), false);
}

TEST(AgentConfig, S3Distribution) {
  Fixture f;
  f.system.System.SystemParameters.BundleRegistry.emplace();
  // A reference into the record that params points at, so fields set later are seen by the next
  // OpaConfig call.
  auto& s3 = f.system.System.SystemParameters.BundleRegistry->DistributionS3.emplace();
  s3.Region = "eu-west-1";
  s3.Bucket = "b/p";
  s3.IAMRole = "arn:role";
  s3.DiscoveryPath = "/discovery.tgz";

  // Without agent credentials the default bundle service stays.
  auto plain = OpaConfig(f.ctx, f.params, {});
  ASSERT_TRUE(plain.ok());
  EXPECT_NE(plain->find("url: https://svc.example/v1/bundles"), std::string::npos);

  // An empty metadata credentials record is enough to switch tarqo-bundles to the bucket, signed
  // with the region and role set above.
  s3.OPACredentials.emplace().MetadataCredentials.emplace();
  Context ctx = features::WithOverride(f.ctx, "SECONDARY_INGRESS_URL", json::String("https://alt.example"));
  auto doc = OpaConfig(ctx, f.params, {});
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  // DiscoveryPath turns into the resource, without its leading slash and with no prefix beside it;
  // discovery still goes to tarqo-alt, not to the bucket.
  EXPECT_EQ(*doc, R"(discovery:
  name: discovery
  resource: discovery.tgz
  service: tarqo-alt
labels:
  system-id: s1
  system-type: template.envoy:1.0
services:
- credentials:
    bearer:
      token: secret-opa
  name: tarqo
  url: https://svc.example/v1
- credentials:
    s3_signing:
      metadata_credentials:
        aws_region: eu-west-1
        iam_role: arn:role
  iam_role: arn:role
  name: tarqo-bundles
  url: https://s3.eu-west-1.amazonaws.com/b/p
- credentials:
    bearer:
      token: secret-opa
  name: tarqo-alt
  url: https://alt.example/v1
)");
}

TEST(AgentConfig, GenS3Url) {
  const struct {
    const char *region, *endpoint, *bucket, *want;
  } cases[] = {
      {"eu-west-1", "", "s3://b/p", "https://s3.eu-west-1.amazonaws.com/b/p"},
      {"us-east-1", "", "my-bucket/agents", "https://s3.amazonaws.com/my-bucket/agents"},
      {"eu-west-1", "minio:9000", "b", "https://minio:9000/b"},
      {"", "http://minio:9000", "b", "http://minio:9000/b"},
  };
  for (const auto& c : cases) {
    api::BundleDistributionS3Config s3;
    s3.Region = c.region;
    s3.Endpoint = c.endpoint;
    s3.Bucket = c.bucket;
    auto url = GenS3Url(s3);
    ASSERT_TRUE(url.ok()) << url.error().Message();
    EXPECT_EQ(*url, c.want);
  }
  api::BundleDistributionS3Config bad;
  bad.Region = "";
  bad.Bucket = "b";
  EXPECT_TRUE(GenS3Url(bad).error().Message().starts_with("unable to find service endpoint for s3 in region : "));
  bad.Region = "eu-west-1";
  bad.Bucket = "s3://b\x7f";
  EXPECT_TRUE(GenS3Url(bad).error().Message().starts_with("unable to parse s3 bucket url s3://b\x7f: "));
}

TEST(GeneratedPolicies, MetadataAndNotifications) {
  std::map<std::string, Package> packages;
  std::vector<api::PolicyConfig> policies;
  // A stored labels package must survive, so the first call generates features alone.
  packages["labels"] = Package("metadata", "s1", "labels", {NewModuleDefinition("labels", "package own\n", false)});
  AddMetadataPolicies("s1", "envoy", packages, &policies, "missing");
  ASSERT_EQ(policies.size(), 1u);
  EXPECT_EQ(policies[0].Id, "metadata/s1/features");
  EXPECT_EQ(policies[0].Type, "features");
  EXPECT_EQ(policies[0].Created, "missing");
  EXPECT_EQ(policies[0].Enforcement.Type, "meta");
  EXPECT_TRUE(packages.at("features").Modules()[0].Content().starts_with("package metadata.s1.features\n\n#"));
  EXPECT_EQ(packages.at("labels").Modules()[0].Content(), "package own\n");

  // With labels removed and features still present from the first call, only labels is generated.
  packages.erase("labels");
  policies.clear();
  AddMetadataPolicies("s1", "envoy", packages, &policies, "missing");
  EXPECT_EQ(packages.at("labels").Modules()[0].Content(),
            "package metadata.s1.labels\n\nlabels = {\n  \"system-type\": \"envoy\"\n}\n");

  std::map<std::string, std::string> transitions;
  policies.clear();
  AddNotificationPolicy("s1", packages, &policies, transitions, true, true);
  ASSERT_EQ(policies.size(), 1u);
  EXPECT_EQ(policies[0].Id, "metadata/s1/notifications");
  EXPECT_EQ(policies[0].Created, "once");
  EXPECT_EQ(packages.at("notifications").Modules()[0].Content(), "package metadata.s1.notifications\n");
  EXPECT_TRUE(transitions.empty());

  // The first map now holds notifications, which would end the call early, so the other form
  // starts from an empty one.
  std::map<std::string, Package> fresh;
  policies.clear();
  AddNotificationPolicy("s1", fresh, &policies, transitions, false, false);
  EXPECT_EQ(policies[0].Id, "systems/s1/notifications");
  EXPECT_EQ(policies[0].Created, "missing");
  EXPECT_EQ(fresh.at("notifications").Modules()[0].Content(), "package notifications\n");
  EXPECT_EQ(transitions, (std::map<std::string, std::string>{{"systems/s1/notifications", "metadata/s1/notifications"}}));
  // A second call adds nothing.
  AddNotificationPolicy("s1", fresh, &policies, transitions, false, false);
  EXPECT_EQ(policies.size(), 1u);
}

}  // namespace
}  // namespace tarqo::systemtypes::common
