// The cloud client configuration of the back end: region, credentials,
// per-service endpoint overrides and, optionally, a Postgres database URL.
// From it come the client configurations, sessions and clients of the cloud
// services, the key service clients, and the process's channel of fresh
// database URLs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "aws/common/urls.h"
#include "awssdk/applicationautoscaling.h"
#include "awssdk/config.h"
#include "awssdk/dynamodb/dynamodb.h"
#include "awssdk/kms.h"
#include "awssdk/s3/s3.h"
#include "awssdk/sts.h"

namespace cmdline {
class Command;
}

namespace tarqo::aws {

// Who owns a key: the deployment ("tarqo") or a customer ("external").
using KMSOwner = std::string;
inline constexpr const char* KMSOwnerTarqo = "tarqo";
inline constexpr const char* KMSOwnerExternal = "external";

using KMSClient = std::shared_ptr<awssdk::kms::KMSAPI>;
using KMSFactory = std::function<Result<KMSClient>(const Context&, const KMSOwner&)>;

struct Config {
  std::string DatabaseURL;
  std::string DatabaseUsername;
  std::string DatabasePassword;  // secret
  bool DatabaseIAMAuth = false;
  std::string AccountId;
  std::string Region;
  std::string ResourcePrefix;
  bool IRSAEnabled = false;
  std::string Role;
  std::string AASEndpoint;
  std::string DynamoDBEndpoint;
  std::string ECREndpoint;
  std::string KMSEndpoint;
  std::string Route53Endpoint;
  std::string S3Endpoint;
  std::string SESEndpoint;
  std::string SQSEndpoint;
  std::string STSEndpoint;
  std::string AccessKey;     // secret
  std::string SecretKey;     // secret
  std::string SessionToken;  // secret
  std::string KMSKeyID;

  // The settings keys of the fields the host's settings fill ("db-url", "region", ...).
  static const std::vector<std::pair<std::string, std::string Config::*>>& SettingsKeys();

  // "%s: you must specify --aws-region" (program file name) for an empty
  // region, unless a database URL is set.
  Error validate() const;
  // A client configuration: the region, the endpoint (the override, else the
  // partition's for the region), the credential chain and the HTTP client.
  Result<awssdk::Config> config(const std::string& region, const std::string& service,
                                const std::string& endpointOverride) const;
  // The same without an endpoint: the client resolves it.
  Result<awssdk::Config> configNoEndpointOverride(const std::string& region, const std::string& service) const;
  // A plain configuration: region, endpoint as given, static keys when both
  // are set, the HTTP client; no chain, no region check.
  awssdk::Config PlainConfig(const std::string& region, const std::string& service,
                             const std::string& endpoint) const;

  Result<awssdk::Config> S3Config() const;
  Result<awssdk::Config> DynamoDBConfig() const;
  Result<awssdk::Config> SQSConfig() const;
  Result<awssdk::Config> SESConfig() const;
  Result<awssdk::Config> KMSConfig() const;
  // "route53 available only at us-east-1" in any other region.
  Result<awssdk::Config> Route53Config() const;
  Result<awssdk::Config> ApplicationAutoScalingConfig() const;
  // Always in "us-east-1".
  Result<awssdk::Config> STSConfig() const;
  Result<awssdk::Config> ECRConfig() const;

  Result<std::shared_ptr<awssdk::ServiceClient>> SQS() const;
  Result<std::shared_ptr<awssdk::ServiceClient>> SES() const;
  Result<std::shared_ptr<awssdk::ServiceClient>> Route53() const;
  Result<std::shared_ptr<awssdk::sts::STS>> STS() const;
  Result<std::shared_ptr<awssdk::ServiceClient>> ECR() const;
  // Object storage and key-value tables: without a database URL the cloud
  // clients; with one, their emulations on the SQL database, one of each
  // kind per database URL for the process, opened by the first call on the
  // first URL of DatabaseURLs ("%s: invalid URL to the SQL database: %s"
  // once the channel is closed, "%s: unable to initialize the SQL database:
  // %w" when the database cannot be set up). The handles reopen from the
  // same channel.
  Result<std::shared_ptr<awssdk::s3::S3API>> S3(const Context& ctx) const;
  Result<std::shared_ptr<awssdk::dynamodb::DynamoDBAPI>> DynamoDB(const Context& ctx) const;
  // The same with the URLs taken from `urls` instead of the process's channel.
  Result<std::shared_ptr<awssdk::s3::S3API>> S3(const Context& ctx, std::shared_ptr<common::URLChannel> urls) const;
  Result<std::shared_ptr<awssdk::dynamodb::DynamoDBAPI>> DynamoDB(const Context& ctx,
                                                                  std::shared_ptr<common::URLChannel> urls) const;
  // With a database URL, the client that does nothing (no network, no region check).
  Result<std::shared_ptr<awssdk::applicationautoscaling::ApplicationAutoScalingAPI>> ApplicationAutoScaling() const;

  // Key service clients. KMS: the pass-through service for an empty key id
  // or the all-zero key ARN, else a client of the service.
  Result<KMSClient> KMS(const std::string& keyID) const;
  Result<KMSClient> KMSSession(const awssdk::Config& cfg) const;
  // By owner; always the pass-through service when KMSKeyID names no real key.
  KMSFactory KMSClientFactory() const;

  // The process's channel of database URLs; the first call starts the
  // producer with this configuration and ctx.
  std::shared_ptr<common::URLChannel> DatabaseURLs(const Context& ctx) const;
};

// Installs the required-flag check of "resource-prefix" on the command's pre-run.
void ValidateCmdFlags(cmdline::Command& command);

// A session of the configurations; "failed to create AWS session: %w".
Result<std::shared_ptr<awssdk::Session>> NewSession(const std::vector<awssdk::Config>& cfgs);

// The key service of the customer's key (EXTERNAL_KMS_KEY), reached through
// the intermediate role (setting "kms-intermediate-role-arn") and the
// customer's role.
Result<KMSClient> customerOwnedKey(const Context& ctx, const Config& cfg);

// Feeds ch with database URLs made from cfg until it is closed; returns at
// once (the producer runs on a thread of its own).
void StartURLProducer(const Context& ctx, const Config& cfg, std::shared_ptr<common::URLChannel> ch);

// The URL with any password replaced by "xxxxx" (MaskOneURLPassword): also
// for texts that do not parse, and passwords holding "/", "?", "#",
// blanks or quotes.
std::string RedactURL(const std::string& raw);

// The file name the program was started by, without directories.
std::string ProgramName();

}  // namespace tarqo::aws
