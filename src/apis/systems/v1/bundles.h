// Policy bundles of a system and how its policy agents reach bundle
// services: bundle lists and activations, the bundle registry and S3
// distribution, externally configured services and bundles with their
// credentials, signing keys and polling. The credential and service records
// keep the policy agent's own configuration keys. Fields that name a stored
// secret hold its name, never the secret itself.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apis/bundles/v1/bundles.h"
#include "apis/meta/v1/meta.h"
#include "json/record_decl.h"
#include "json/value.h"
#include "utils/time.h"

namespace tarqo::apis::systems::v1 {

// The same bundle in another format.
struct BundleKind {
  int64_t Size = 0;
  std::string DownloadURL;
  std::string Digest;
};
TARQO_JSON_DECLARE_FIELDS(BundleKind);

// One built policy bundle of a system.
struct Bundle {
  std::string Id;
  int64_t Version = 0;
  int64_t Size = 0;  // bytes
  int64_t Active = 0;  // activation percentage
  Time CreatedAt;
  std::optional<Time> LastDeployedAt;
  std::string Revision;
  std::string RevisionDigest;
  std::string MinimumOpaVersion;
  std::string DownloadURL;
  std::string Digest;
  std::string ContentsDigest;  // without the revision and the manifest metadata
  std::string Origin;
  std::optional<bool> SystemData;  // absent when not known
  std::map<std::string, BundleKind> Kinds;
  std::optional<bundles::v1::SBOM> SBOM;
  std::vector<std::string> Dependencies;
};
TARQO_JSON_DECLARE_FIELDS(Bundle);

// A bundle chosen for activation.
struct BundleActivation {
  std::string Id;
  int64_t Version = 0;
  std::string Revision;
};
TARQO_JSON_DECLARE_FIELDS(BundleActivation);

// Which bundles are to be active, and the errors of the latest build by bundle id.
struct BundleDeployStatus {
  std::optional<BundleActivation> Primary;
  std::vector<BundleActivation> AdditionalBundles;
  std::map<std::string, std::string> BuildErrors;
};
TARQO_JSON_DECLARE_FIELDS(BundleDeployStatus);

struct SystemsGetBundlesResponse {
  meta::v1::ResponseHeader Header;
  std::vector<Bundle> Result;
  void SetRequestId(std::string id) { Header.SetRequestId(std::move(id)); }
};
TARQO_JSON_DECLARE_FIELDS(SystemsGetBundlesResponse);

struct SystemsGetBundleDeployResponse {
  meta::v1::ResponseHeader Header;
  BundleDeployStatus Result;
  void SetRequestId(std::string id) { Header.SetRequestId(std::move(id)); }
};
TARQO_JSON_DECLARE_FIELDS(SystemsGetBundleDeployResponse);

struct PostBundleResponse {
  meta::v1::ResponseHeader Header;
  Bundle Result;
  void SetRequestId(std::string id) { Header.SetRequestId(std::move(id)); }
};
TARQO_JSON_DECLARE_FIELDS(PostBundleResponse);

struct BundleDownloadConfig {
  bool DeltaBundles = false;
};
TARQO_JSON_DECLARE_FIELDS(BundleDownloadConfig);

struct AWSCredentials {
  std::string AccessKeys;  // looked up under <name>/<access_keys>
};
TARQO_JSON_DECLARE_FIELDS(AWSCredentials);

struct OPAMetadataCredentials {
  std::string AWSRegion;
  std::string AWSRole;
};
TARQO_JSON_DECLARE_FIELDS(OPAMetadataCredentials);

struct OPAWebIdentityCredentials {
  std::string AWSRegion;
  std::string SessionName;
};
TARQO_JSON_DECLARE_FIELDS(OPAWebIdentityCredentials);

// How the agent signs its S3 requests itself (its
// "services[_].credentials.s3_signing"). An empty but present
// environment_credentials object selects environment credentials.
struct OPACredentials {
  std::optional<json::Object> EnvironmentCredentials;
  std::optional<OPAMetadataCredentials> MetadataCredentials;
  std::optional<OPAWebIdentityCredentials> WebIdentityCredentials;
};
TARQO_JSON_DECLARE_FIELDS(OPACredentials);

// An S3 bucket that a system's bundles are published to.
struct BundleDistributionS3Config {
  v1::AWSCredentials AWSCredentials;
  std::string Region;
  std::string IAMRole;
  std::string Endpoint;
  std::string Bucket;
  std::string DiscoveryPath;  // "discovery.tgz" when empty; may use template variables
  std::string PolicyPath;  // "bundle.tgz" when empty; may use template variables
  std::string ContextPath;  // "context-{policy_path}" when empty
  std::optional<v1::OPACredentials> OPACredentials;  // null when absent
};
TARQO_JSON_DECLARE_FIELDS(BundleDistributionS3Config);

// How a system's bundles are kept, deployed and built.
struct BundleRegistryConfig {
  bool ManualDeployment = false;
  std::map<std::string, bool> ManualDeploymentOverrides;  // per bundle type
  int64_t MaxBundles = 0;
  int64_t MaxDeployedBundles = 0;
  std::optional<BundleDistributionS3Config> DistributionS3;
  bool DisableBundleCompatibilityCheck = false;
  int64_t OptimizationLevel = 0;
  std::vector<std::string> Entrypoints;
};
TARQO_JSON_DECLARE_FIELDS(BundleRegistryConfig);

// One signing or verification key.
struct KeyConfig {
  std::string Key;  // PEM public key
  std::string PrivateKey;  // PEM private key
  std::string Algorithm;
  std::string Scope;
};
TARQO_JSON_DECLARE_FIELDS(KeyConfig);

// Bundle signature verification settings.
struct VerificationConfig {
  std::map<std::string, KeyConfig> PublicKeys;
  std::string KeyID;
  std::string Scope;
  std::vector<std::string> Exclude;
};
TARQO_JSON_DECLARE_FIELDS(VerificationConfig);

struct PollingConfig {
  std::optional<int64_t> MinDelaySeconds;
  std::optional<int64_t> MaxDelaySeconds;
  std::optional<int64_t> LongPollingTimeoutSeconds;
};
TARQO_JSON_DECLARE_FIELDS(PollingConfig);

struct ServerTLSConfig {
  std::string CACert;  // path of the root CA certificate
  bool SystemCARequired = false;
};
TARQO_JSON_DECLARE_FIELDS(ServerTLSConfig);

struct BearerAuthPlugin {
  std::string Token;
  std::string TokenPath;
  std::string Scheme;
};
TARQO_JSON_DECLARE_FIELDS(BearerAuthPlugin);

struct Oauth2ClientCredentialsAuthPlugin {
  std::string GrantType;  // client_credentials when empty
  std::string TokenURL;
  std::string ClientID;
  std::string ClientSecret;
  std::string SigningKeyID;
  std::string Thumbprint;
  json::Object Claims;
  bool IncludeJti = false;
  std::vector<std::string> Scopes;
  std::map<std::string, std::string> AdditionalHeaders;
  std::map<std::string, std::string> AdditionalParameters;
};
TARQO_JSON_DECLARE_FIELDS(Oauth2ClientCredentialsAuthPlugin);

struct ClientTLSAuthPlugin {
  std::string Cert;
  std::string PrivateKey;
  std::string PrivateKeyPassphrase;
};
TARQO_JSON_DECLARE_FIELDS(ClientTLSAuthPlugin);

// Its presence (written as {}) selects environment credentials.
struct AwsEnvironmentCredentialService {};
TARQO_JSON_DECLARE_FIELDS(AwsEnvironmentCredentialService);

struct AwsMetadataCredentialService {
  std::string RoleName;
  std::string RegionName;
};
TARQO_JSON_DECLARE_FIELDS(AwsMetadataCredentialService);

struct AwsWebIdentityCredentialService {
  std::string RegionName;
  std::string SessionName;
};
TARQO_JSON_DECLARE_FIELDS(AwsWebIdentityCredentialService);

struct AwsProfileCredentialService {
  std::string Path;
  std::string Profile;
  std::string RegionName;
};
TARQO_JSON_DECLARE_FIELDS(AwsProfileCredentialService);

struct AwsSigningAuthPlugin {
  std::optional<AwsEnvironmentCredentialService> AWSEnvironmentCredentials;
  std::optional<AwsMetadataCredentialService> AWSMetadataCredentials;
  std::optional<AwsWebIdentityCredentialService> AWSWebIdentityCredentials;
  std::optional<AwsProfileCredentialService> AWSProfileCredentials;
  std::string AWSService;  // s3 when empty
};
TARQO_JSON_DECLARE_FIELDS(AwsSigningAuthPlugin);

struct GcpMetadataAuthPlugin {
  std::string AccessTokenPath;
  std::string Audience;
  std::string Endpoint;
  std::string IdentityTokenPath;
  std::vector<std::string> Scopes;
};
TARQO_JSON_DECLARE_FIELDS(GcpMetadataAuthPlugin);

struct AzureManagedIdentitiesAuthPlugin {
  std::string Endpoint;
  std::string APIVersion;
  std::string Resource;
  std::string ObjectID;
  std::string ClientID;
  std::string MiResID;
};
TARQO_JSON_DECLARE_FIELDS(AzureManagedIdentitiesAuthPlugin);

// How the agent authenticates with a service; at most one member is expected.
struct ServiceCredentials {
  std::optional<BearerAuthPlugin> Bearer;
  std::optional<Oauth2ClientCredentialsAuthPlugin> OAuth2;
  std::optional<ClientTLSAuthPlugin> ClientTLS;
  std::optional<AwsSigningAuthPlugin> S3Signing;
  std::optional<GcpMetadataAuthPlugin> GCPMetadata;
  std::optional<AzureManagedIdentitiesAuthPlugin> AzureManagedIdentity;
  std::optional<std::string> Plugin;
};
TARQO_JSON_DECLARE_FIELDS(ServiceCredentials);

// One service entry of a policy agent's configuration. "keys" holds the
// agent's key configurations as they are.
struct OpaConfigServiceDeclaration {
  std::string Name;
  std::string URL;
  std::map<std::string, std::string> Headers;
  bool AllowInsecureTLS = false;
  std::optional<int64_t> ResponseHeaderTimeoutSeconds;
  std::optional<ServerTLSConfig> TLS;
  std::optional<ServiceCredentials> Credentials;
  std::string Type;  // "oci" for an OCI service
  std::map<std::string, json::Object> Keys;
};
TARQO_JSON_DECLARE_FIELDS(OpaConfigServiceDeclaration);

// One bundle entry of a policy agent's configuration.
struct OpaConfigBundleDeclaration {
  std::string Service;
  std::string Resource;
  std::optional<VerificationConfig> Signing;
  bool Persist = false;
  int64_t SizeLimitBytes = 0;
  std::optional<PollingConfig> Polling;
};
TARQO_JSON_DECLARE_FIELDS(OpaConfigBundleDeclaration);

// Services and bundles configured outside the service; bundles by name.
struct ExternalBundleConfig {
  std::vector<OpaConfigServiceDeclaration> Services;
  std::map<std::string, OpaConfigBundleDeclaration> Bundles;
};
TARQO_JSON_DECLARE_FIELDS(ExternalBundleConfig);

}  // namespace tarqo::apis::systems::v1
