/*
 * Checks the JSON text of the bundle, registry and external configuration records. One test
 * compares default and filled records with goldens chosen by name; the other compares short inline
 * texts for cases where absence, emptiness or mere presence changes the output. The two builders
 * make a fresh value on each call, so the tests share no state. A value changed in a builder
 * changes the text of each golden that holds it.
 */
#include "apis/systems/v1/bundles.h"

#include <gtest/gtest.h>

#include "apis/testing/golden.h"

namespace tarqo::apis::systems::v1 {
namespace {

using testing::ExpectGolden;
using testing::Read;
using testing::Text;

// The text must be a valid RFC 3339 time, because the parse result is dereferenced without a
// check.
Time At(const char* text) { return *Time::Parse(Time::RFC3339, text); }

// Gives each field a value other than its default, so no key can drop out for being empty. The
// plain bundle golden and both response goldens that carry a bundle use it.
Bundle FilledBundle() {
  Bundle b;
  b.Id = "policy";
  b.Version = 7;
  b.Size = 2048;
  b.Active = 100;
  // Carries both a fraction and an offset: the instant is 04:06:07.89 UTC, while the deployment
  // time below is given in UTC directly.
  b.CreatedAt = At("2024-03-04T05:06:07.89+01:00");
  b.LastDeployedAt = At("2024-03-04T06:00:00Z");
  b.Revision = "rev-7";
  b.RevisionDigest = "ab12";
  b.MinimumOpaVersion = "0.60.0";
  b.DownloadURL = "https://example.com/b.tgz";
  b.Digest = "sha256:1";
  b.ContentsDigest = "sha256:2";
  b.Origin = "service";
  // A present false, which differs from the absent value of an unknown setting.
  b.SystemData = false;
  b.Kinds = {{"wasm", {1024, "https://example.com/b.wasm", "sha256:3"}}};
  bundles::v1::SBOM sbom;
  sbom.Origins.emplace_back();
  sbom.Origins[0].GitCommitPolicyMetadata.Id = "g1";
  sbom.Origins[0].Roots = {"policy"};
  b.SBOM = sbom;
  b.Dependencies = {"context"};
  return b;
}

// Sets the credential members side by side, although a real service is expected to have at most
// one, so that a single golden covers the keys of each kind.
ExternalBundleConfig FilledExternal() {
  ExternalBundleConfig e;
  OpaConfigServiceDeclaration svc;
  svc.Name = "registry";
  svc.URL = "https://registry.example.com";
  svc.Headers = {{"X-Team", "a"}};
  svc.AllowInsecureTLS = true;
  // A present zero, to be told apart from a timeout that is not set.
  svc.ResponseHeaderTimeoutSeconds = 0;
  svc.TLS = ServerTLSConfig{"/etc/ca.pem", true};
  ServiceCredentials creds;
  creds.Bearer = BearerAuthPlugin{"", "/var/run/token", "Bearer"};
  creds.OAuth2 = Oauth2ClientCredentialsAuthPlugin{"client_credentials", "https://idp/token", "id", "secret-name", "jwt-key", "thumb",
                                                   json::NewObject({{"aud", json::String("x")}}), true, {"read"}, {{"H", "v"}}, {{"p", "q"}}};
  creds.ClientTLS = ClientTLSAuthPlugin{"/cert.pem", "/key.pem", ""};
  AwsSigningAuthPlugin aws;
  // The struct has no fields, so assigning it only makes the optional present.
  aws.AWSEnvironmentCredentials = AwsEnvironmentCredentialService{};
  aws.AWSMetadataCredentials = AwsMetadataCredentialService{"role", "us-east-1"};
  aws.AWSWebIdentityCredentials = AwsWebIdentityCredentialService{"eu-west-1", "opa"};
  aws.AWSProfileCredentials = AwsProfileCredentialService{"/creds", "default", "us-west-2"};
  aws.AWSService = "execute-api";
  creds.S3Signing = aws;
  creds.GCPMetadata = GcpMetadataAuthPlugin{"/token", "aud", "http://metadata", "/id", {"scope-a"}};
  creds.AzureManagedIdentity = AzureManagedIdentitiesAuthPlugin{"http://169.254.169.254", "2018-02-01", "https://storage", "obj", "cli", "mi"};
  creds.Plugin = "custom";
  svc.Credentials = creds;
  svc.Type = "oci";
  svc.Keys = {{"k1", json::NewObject({{"key", json::String("PEM")}, {"algorithm", json::String("RS256")}})}};
  // The second service is all defaults, which puts a filled and an empty list element into the
  // same golden.
  e.Services = {svc, OpaConfigServiceDeclaration{}};
  OpaConfigBundleDeclaration bundle;
  bundle.Service = "registry";
  bundle.Resource = "bundles/main.tar.gz";
  // The inner braces follow the field order of KeyConfig: public key, empty private key,
  // algorithm, scope. The "k1" after them is the KeyID and names the map entry.
  bundle.Signing = VerificationConfig{{{"k1", {"PEM", "", "RS256", "write"}}}, "k1", "write", {".manifest"}};
  bundle.Persist = true;
  // 1 << 20 is 1048576 bytes.
  bundle.SizeLimitBytes = 1 << 20;
  bundle.Polling = PollingConfig{10, 20, 30};
  e.Bundles = {{"main", bundle}};
  return e;
}

TEST(BundleRecords, Golden) {
  ExpectGolden(Bundle{}, "bundle_zero");
  ExpectGolden(FilledBundle(), "bundle_filled");
  ExpectGolden(SystemsGetBundlesResponse{{"req-1"}, {FilledBundle()}}, "get_bundles_response");
  BundleDeployStatus status{BundleActivation{"policy", 7, "rev-7"}, {{"context", 3, "rev-3"}}, {{"policy", "compile error"}}};
  ExpectGolden(SystemsGetBundleDeployResponse{{}, status}, "get_bundle_deploy_response");
  ExpectGolden(SystemsGetBundleDeployResponse{}, "get_bundle_deploy_response_zero");
  ExpectGolden(PostBundleResponse{{"req-2"}, FilledBundle()}, "post_bundle_response");

  ExpectGolden(BundleRegistryConfig{}, "registry_zero");
  BundleRegistryConfig reg;
  reg.ManualDeployment = true;
  // The override is false while the general setting is true, so the two cannot be mistaken for
  // each other in the text.
  reg.ManualDeploymentOverrides = {{"context", false}};
  reg.MaxBundles = 10;
  reg.MaxDeployedBundles = 3;
  BundleDistributionS3Config s3;
  s3.AWSCredentials.AccessKeys = "aws-keys";
  s3.Region = "us-east-1";
  s3.IAMRole = "arn:role";
  s3.Endpoint = "https://s3.example.com";
  s3.Bucket = "bundles";
  s3.DiscoveryPath = "discovery.tgz";
  s3.PolicyPath = "{{.SystemId}}/bundle.tgz";
  s3.ContextPath = "context.tgz";
  // The first member is an empty object but a present one, so the three credential kinds are set
  // together.
  s3.OPACredentials = OPACredentials{json::NewObject(), OPAMetadataCredentials{"us-east-1", "opa-role"},
                                     OPAWebIdentityCredentials{"us-east-1", "opa-session"}};
  reg.DistributionS3 = s3;
  reg.DisableBundleCompatibilityCheck = true;
  reg.OptimizationLevel = 1;
  reg.Entrypoints = {"main/allow"};
  ExpectGolden(reg, "registry_filled");

  ExpectGolden(ExternalBundleConfig{}, "external_zero");
  ExpectGolden(FilledExternal(), "external_filled");
}

TEST(BundleRecords, SpecialForms) {
  // Never deployed: no "last_deployed_at", but "created_at" even at the zero time.
  std::string bundle = Text(Bundle{});
  // The search is for the bare name, so the key must be missing altogether; a null value would
  // fail too.
  EXPECT_EQ(bundle.find("last_deployed_at"), std::string::npos);
  EXPECT_NE(bundle.find(R"("created_at":"0001-01-01T00:00:00Z")"), std::string::npos);

  // The embedded credentials come first; no agent credentials give null.
  BundleDistributionS3Config s3;
  s3.AWSCredentials.AccessKeys = "keys";
  // The endpoint is empty as well, yet it has no key here, unlike the region, role and bucket,
  // which are written as empty strings.
  EXPECT_EQ(Text(s3), R"({"access_keys":"keys","region":"","role_arn":"","bucket":"","discovery_path":"",)"
                      R"("policy_path":"","context_path":"","opa_credentials":null})");

  // Bearer credentials only.
  OpaConfigServiceDeclaration svc{"s", "https://x", {}, false, std::nullopt, std::nullopt, ServiceCredentials{}, "", {}};
  svc.Credentials->Bearer = BearerAuthPlugin{"t", "", ""};
  // An empty token path is still written, while the empty scheme and the unset service fields
  // leave no key.
  EXPECT_EQ(Text(svc), R"({"name":"s","url":"https://x","credentials":{"bearer":{"token":"t","token_path":""}}})");

  // Environment credentials are selected by presence.
  AwsSigningAuthPlugin aws;
  // Without this call the optional would stay empty and there would be no key to expect.
  aws.AWSEnvironmentCredentials.emplace();
  EXPECT_EQ(Text(aws), R"({"environment_credentials":{}})");
  EXPECT_EQ(Text(AwsEnvironmentCredentialService{}), "{}");
  // Reading must turn the empty object into a present optional; treating {} as nothing would lose
  // the choice of credentials.
  EXPECT_TRUE(Read<AwsSigningAuthPlugin>(R"({"environment_credentials":{}})").AWSEnvironmentCredentials);
  auto opa = Read<OPACredentials>(R"({"environment_credentials":{}})");
  ASSERT_TRUE(opa.EnvironmentCredentials);
  // Completes the round trip: what was read from {} is written as {} again.
  EXPECT_EQ(Text(opa), R"({"environment_credentials":{}})");
}

}  // namespace
}  // namespace tarqo::apis::systems::v1
