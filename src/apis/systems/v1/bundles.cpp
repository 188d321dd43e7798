/*
 * Holds the JSON field tables for bundles, their deployment and the configuration around them. The
 * first tables describe built bundles and deploy results, wrapped in responses that share one
 * header. The next cover the bundle registry with its S3 distribution. The rest build up from
 * keys, TLS and credential records to ServiceCredentials, then to service and bundle declarations,
 * and end in ExternalBundleConfig. A nested record is written through its own table, so a key
 * changed in a small record changes each larger one that holds it.
 */
#include "apis/systems/v1/bundles.h"

#include "json/record.h"

namespace tarqo::apis::systems::v1 {

using json::OmitEmpty;

TARQO_JSON_DEFINE_FIELDS(BundleKind,
                         {"size", &T::Size},
                         {"download_url", &T::DownloadURL},
                         {"digest", &T::Digest});

// Optional details such as "origin", "kinds" and "sbom" vanish when empty, and so does
// "last_deployed_at". "created_at" and the digests are written in any case, so a reader can count
// on those keys.
TARQO_JSON_DEFINE_FIELDS(Bundle,
                         {"id", &T::Id},
                         {"version", &T::Version},
                         {"size", &T::Size},
                         {"active", &T::Active},
                         {"created_at", &T::CreatedAt},
                         {"last_deployed_at", &T::LastDeployedAt, OmitEmpty},
                         {"revision", &T::Revision},
                         {"revision_digest", &T::RevisionDigest},
                         {"minimum_opa_version", &T::MinimumOpaVersion, OmitEmpty},
                         {"download_url", &T::DownloadURL},
                         {"digest", &T::Digest},
                         {"contents_digest", &T::ContentsDigest},
                         {"origin", &T::Origin, OmitEmpty},
                         {"system_data", &T::SystemData, OmitEmpty},
                         {"kinds", &T::Kinds, OmitEmpty},
                         {"sbom", &T::SBOM, OmitEmpty},
                         {"dependencies", &T::Dependencies, OmitEmpty});

// Repeats three keys of the Bundle table, "id", "version" and "revision", with the same spelling;
// keep the two alike.
TARQO_JSON_DEFINE_FIELDS(BundleActivation,
                         {"id", &T::Id},
                         {"version", &T::Version},
                         {"revision", &T::Revision});

// "build_errors" has no OmitEmpty, so the key is there even when it holds nothing, while the
// bundle entries disappear when empty.
TARQO_JSON_DEFINE_FIELDS(BundleDeployStatus,
                         {"primary", &T::Primary, OmitEmpty},
                         {"additional_bundles", &T::AdditionalBundles, OmitEmpty},
                         {"build_errors", &T::BuildErrors});

// The header is embedded, so its keys stand beside "result" and not under a key of their own. The
// two responses below have the same shape.
TARQO_JSON_DEFINE_FIELDS(SystemsGetBundlesResponse, {json::Embed, &T::Header}, {"result", &T::Result});

TARQO_JSON_DEFINE_FIELDS(SystemsGetBundleDeployResponse, {json::Embed, &T::Header}, {"result", &T::Result});

TARQO_JSON_DEFINE_FIELDS(PostBundleResponse, {json::Embed, &T::Header}, {"result", &T::Result});

TARQO_JSON_DEFINE_FIELDS(BundleDownloadConfig, {"delta_bundles", &T::DeltaBundles, OmitEmpty});

// Embedded in BundleDistributionS3Config, which puts "access_keys" at the same level as "region"
// and "bucket".
TARQO_JSON_DEFINE_FIELDS(AWSCredentials, {"access_keys", &T::AccessKeys});

// Both keys are written even when empty. The key "iam_role" is bound to AWSRole, so a search for
// the key does not find the member.
TARQO_JSON_DEFINE_FIELDS(OPAMetadataCredentials, {"aws_region", &T::AWSRegion}, {"iam_role", &T::AWSRole});

TARQO_JSON_DEFINE_FIELDS(OPAWebIdentityCredentials,
                         {"aws_region", &T::AWSRegion},
                         {"session_name", &T::SessionName});

// One key for each source of credentials, left out when empty. The table does not choose between
// them; that is up to whoever fills or reads the record.
TARQO_JSON_DEFINE_FIELDS(OPACredentials,
                         {"environment_credentials", &T::EnvironmentCredentials, OmitEmpty},
                         {"metadata_credentials", &T::MetadataCredentials, OmitEmpty},
                         {"web_identity_credentials", &T::WebIdentityCredentials, OmitEmpty});

// The embedded credentials come first, so "access_keys" leads the object. "endpoint" is the only
// key with OmitEmpty; "opa_credentials" is written even if none of its sources is set. The key
// "role_arn" belongs to the member IAMRole.
TARQO_JSON_DEFINE_FIELDS(BundleDistributionS3Config,
                         {json::Embed, &T::AWSCredentials},
                         {"region", &T::Region},
                         {"role_arn", &T::IAMRole},
                         {"endpoint", &T::Endpoint, OmitEmpty},
                         {"bucket", &T::Bucket},
                         {"discovery_path", &T::DiscoveryPath},
                         {"policy_path", &T::PolicyPath},
                         {"context_path", &T::ContextPath},
                         {"opa_credentials", &T::OPACredentials});

// Each entry has OmitEmpty, so a registry configuration with nothing set is written as {}. A
// reader must take a missing key as not set.
TARQO_JSON_DEFINE_FIELDS(BundleRegistryConfig,
                         {"manual_deployment", &T::ManualDeployment, OmitEmpty},
                         {"manual_deployment_overrides", &T::ManualDeploymentOverrides, OmitEmpty},
                         {"max_bundles", &T::MaxBundles, OmitEmpty},
                         {"max_deployed_bundles", &T::MaxDeployedBundles, OmitEmpty},
                         {"distribution_s3", &T::DistributionS3, OmitEmpty},
                         {"disable_bundle_compatibility_check", &T::DisableBundleCompatibilityCheck, OmitEmpty},
                         {"optimization_level", &T::OptimizationLevel, OmitEmpty},
                         {"entrypoints", &T::Entrypoints, OmitEmpty});

// Either half of a key pair may be missing, since each entry is left out when empty.
TARQO_JSON_DEFINE_FIELDS(KeyConfig,
                         {"key", &T::Key, OmitEmpty},
                         {"private_key", &T::PrivateKey, OmitEmpty},
                         {"algorithm", &T::Algorithm, OmitEmpty},
                         {"scope", &T::Scope, OmitEmpty});

// The member Exclude has the longer key "exclude_files", and "keyid" is one word without an
// underscore; both spellings are part of the format.
TARQO_JSON_DEFINE_FIELDS(VerificationConfig,
                         {"public_keys", &T::PublicKeys, OmitEmpty},
                         {"keyid", &T::KeyID, OmitEmpty},
                         {"scope", &T::Scope, OmitEmpty},
                         {"exclude_files", &T::Exclude, OmitEmpty});

// The unit is part of each key, so the numbers are given in seconds.
TARQO_JSON_DEFINE_FIELDS(PollingConfig,
                         {"min_delay_seconds", &T::MinDelaySeconds, OmitEmpty},
                         {"max_delay_seconds", &T::MaxDelaySeconds, OmitEmpty},
                         {"long_polling_timeout_seconds", &T::LongPollingTimeoutSeconds, OmitEmpty});

TARQO_JSON_DEFINE_FIELDS(ServerTLSConfig,
                         {"ca_cert", &T::CACert, OmitEmpty},
                         {"system_ca_required", &T::SystemCARequired, OmitEmpty});

// "token" and "token_path" are both written, even if only one is filled, so an empty text there
// does not mean that the key was left out. "scheme" goes when empty.
TARQO_JSON_DEFINE_FIELDS(BearerAuthPlugin,
                         {"token", &T::Token},
                         {"token_path", &T::TokenPath},
                         {"scheme", &T::Scheme, OmitEmpty});

// The first eight keys are written in any case and the last three only when filled. Two keys
// differ from their members: "signing_key" is bound to SigningKeyID and "additional_claims" to
// Claims.
TARQO_JSON_DEFINE_FIELDS(Oauth2ClientCredentialsAuthPlugin,
                         {"grant_type", &T::GrantType},
                         {"token_url", &T::TokenURL},
                         {"client_id", &T::ClientID},
                         {"client_secret", &T::ClientSecret},
                         {"signing_key", &T::SigningKeyID},
                         {"thumbprint", &T::Thumbprint},
                         {"additional_claims", &T::Claims},
                         {"include_jti_claim", &T::IncludeJti},
                         {"scopes", &T::Scopes, OmitEmpty},
                         {"additional_headers", &T::AdditionalHeaders, OmitEmpty},
                         {"additional_parameters", &T::AdditionalParameters, OmitEmpty});

// A key without a passphrase gives no "private_key_passphrase" entry.
TARQO_JSON_DEFINE_FIELDS(ClientTLSAuthPlugin,
                         {"cert", &T::Cert},
                         {"private_key", &T::PrivateKey},
                         {"private_key_passphrase", &T::PrivateKeyPassphrase, OmitEmpty});

// Uses the keys of OPAMetadataCredentials, but in the other order and with "iam_role" left out
// when empty, so the two tables are not interchangeable.
TARQO_JSON_DEFINE_FIELDS(AwsMetadataCredentialService,
                         {"iam_role", &T::RoleName, OmitEmpty},
                         {"aws_region", &T::RegionName});

// The same keys as in OPAWebIdentityCredentials, bound to RegionName instead of AWSRegion.
TARQO_JSON_DEFINE_FIELDS(AwsWebIdentityCredentialService,
                         {"aws_region", &T::RegionName},
                         {"session_name", &T::SessionName});

// "path" and "profile" drop out when empty, but the region is written in any case.
TARQO_JSON_DEFINE_FIELDS(AwsProfileCredentialService,
                         {"path", &T::Path, OmitEmpty},
                         {"profile", &T::Profile, OmitEmpty},
                         {"aws_region", &T::RegionName});

// One key for each credential source, next to the service name. The environment source has no
// settings of its own; its empty field table stands at the end of the file.
TARQO_JSON_DEFINE_FIELDS(AwsSigningAuthPlugin,
                         {"environment_credentials", &T::AWSEnvironmentCredentials, OmitEmpty},
                         {"metadata_credentials", &T::AWSMetadataCredentials, OmitEmpty},
                         {"web_identity_credentials", &T::AWSWebIdentityCredentials, OmitEmpty},
                         {"profile_credentials", &T::AWSProfileCredentials, OmitEmpty},
                         {"service", &T::AWSService, OmitEmpty});

// With no OmitEmpty here, all five keys are written, empty or not. The key "id_token_path" is
// bound to IdentityTokenPath.
TARQO_JSON_DEFINE_FIELDS(GcpMetadataAuthPlugin,
                         {"access_token_path", &T::AccessTokenPath},
                         {"audience", &T::Audience},
                         {"endpoint", &T::Endpoint},
                         {"id_token_path", &T::IdentityTokenPath},
                         {"scopes", &T::Scopes});

// As in the table above, empty values are written too, so an unused "object_id" or "client_id"
// still appears.
TARQO_JSON_DEFINE_FIELDS(AzureManagedIdentitiesAuthPlugin,
                         {"endpoint", &T::Endpoint},
                         {"api_version", &T::APIVersion},
                         {"resource", &T::Resource},
                         {"object_id", &T::ObjectID},
                         {"client_id", &T::ClientID},
                         {"mi_res_id", &T::MiResID});

// One key for each way to authenticate. Empty ones are left out, so the keys that appear show
// which ways are configured.
TARQO_JSON_DEFINE_FIELDS(ServiceCredentials,
                         {"bearer", &T::Bearer, OmitEmpty},
                         {"oauth2", &T::OAuth2, OmitEmpty},
                         {"client_tls", &T::ClientTLS, OmitEmpty},
                         {"s3_signing", &T::S3Signing, OmitEmpty},
                         {"gcp_metadata", &T::GCPMetadata, OmitEmpty},
                         {"azure_managed_identity", &T::AzureManagedIdentity, OmitEmpty},
                         {"plugin", &T::Plugin, OmitEmpty});

// "name" and "url" are the fixed part of a declaration; the other keys appear only when filled.
TARQO_JSON_DEFINE_FIELDS(OpaConfigServiceDeclaration,
                         {"name", &T::Name},
                         {"url", &T::URL},
                         {"headers", &T::Headers, OmitEmpty},
                         {"allow_insecure_tls", &T::AllowInsecureTLS, OmitEmpty},
                         {"response_header_timeout_seconds", &T::ResponseHeaderTimeoutSeconds, OmitEmpty},
                         {"tls", &T::TLS, OmitEmpty},
                         {"credentials", &T::Credentials, OmitEmpty},
                         {"type", &T::Type, OmitEmpty},
                         {"keys", &T::Keys, OmitEmpty});

// Only "service" is written without a value; "resource" and the other settings drop out when
// empty.
TARQO_JSON_DEFINE_FIELDS(OpaConfigBundleDeclaration,
                         {"service", &T::Service},
                         {"resource", &T::Resource, OmitEmpty},
                         {"signing", &T::Signing, OmitEmpty},
                         {"persist", &T::Persist, OmitEmpty},
                         {"size_limit_bytes", &T::SizeLimitBytes, OmitEmpty},
                         {"polling", &T::Polling, OmitEmpty});

// "services" stays in the output when empty, while "bundles" is left out.
TARQO_JSON_DEFINE_FIELDS(ExternalBundleConfig,
                         {"services", &T::Services},
                         {"bundles", &T::Bundles, OmitEmpty});

// AwsEnvironmentCredentialService has no fields to list, so its table is written by hand with an
// empty list and the type's name. The parameter is unnamed because its value is not used; its type
// alone selects this overload.
const json::Fields<AwsEnvironmentCredentialService>& JsonFields(const AwsEnvironmentCredentialService*) {
  // The static is set up once, on the first call, and C++ guarantees this even when several
  // threads call at the same time. The table is never deleted, so the returned reference stays
  // valid while other statics are destroyed at exit.
  static const auto* fields = new json::Fields<AwsEnvironmentCredentialService>("AwsEnvironmentCredentialService", {});
  return *fields;
}

}  // namespace tarqo::apis::systems::v1
