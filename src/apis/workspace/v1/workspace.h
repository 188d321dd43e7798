// Decision export settings of a workspace or system: an S3 (or compatible)
// bucket or Kafka. Fields documented as "stored in" a secrets path hold the
// name of a stored secret, never the secret itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record_decl.h"

namespace tarqo::apis::workspace::v1 {

// An S3 or S3-compatible bucket ("s3://bucket", "gs://bucket/folder").
struct S3Config {
  std::string URL;
  std::string Endpoint;  // custom or S3-compatible endpoint
  std::string Region;  // "us-east-1" or "auto"
  std::string AccessKeys;  // secret name under /v1/secrets/
  std::string RoleARN;  // role to assume instead of access keys
};
TARQO_JSON_DECLARE_FIELDS(S3Config);

// Decision export to a bucket; the bucket's keys stand at this level.
struct S3DecisionConfig {
  v1::S3Config S3Config;
  std::string DecisionFormat;  // "extended": with computed columns
  std::string FileFormat;  // json, ndjson, json.gz (default), ndjson.gz, json.zst, ndjson.zst
};
TARQO_JSON_DECLARE_FIELDS(S3DecisionConfig);

struct KafkaPlain {
  std::string User;  // secret name under /v1/secrets/
};
TARQO_JSON_DECLARE_FIELDS(KafkaPlain);

struct KafkaTls {
  std::string RootCA;
  std::string ClientCert;  // secret name under /v1/secrets/
  bool InsecureSkipVerify = false;
};
TARQO_JSON_DECLARE_FIELDS(KafkaTls);

struct KafkaClientCredentials {
  std::string TokenEndpoint;
  std::string ClientID;  // secret name under v1/secrets/
  std::string Scopes;  // space separated
};
TARQO_JSON_DECLARE_FIELDS(KafkaClientCredentials);

struct KafkaUserManaged {
  std::string Token;  // the bearer token for Kafka requests
};
TARQO_JSON_DECLARE_FIELDS(KafkaUserManaged);

struct KafkaOAuth {
  std::string TokenProvider;  // "Client-Credentials"
  std::optional<KafkaClientCredentials> ClientCredentials;
  std::optional<KafkaUserManaged> UserManaged;
};
TARQO_JSON_DECLARE_FIELDS(KafkaOAuth);

struct KafkaSasl {
  std::string Mechanism;  // PLAIN, SCRAM-SHA-256, SCRAM-SHA-512, OAUTHBEARER
  std::optional<int64_t> Version;  // 1 when absent; 0 for Azure Event Hub
  std::optional<KafkaPlain> Plain;
  std::optional<KafkaOAuth> OAuth;
};
TARQO_JSON_DECLARE_FIELDS(KafkaSasl);

// Decision export to Kafka.
struct KafkaConfig {
  std::string Authentication;  // OPEN, PLAINTEXT, SASL, TLS
  std::vector<std::string> Brokers;
  std::string Topic;
  std::string RequiredAcks;  // WaitForLocal, WaitForAll
  std::string Version;
  bool Idempotent = false;
  std::string Compression;  // GZIP, SNAPPY, LZ4, ZSTD
  std::optional<int64_t> MaxRetries;  // 3 when absent
  std::optional<int64_t> MaxMessageSize;  // 1000000 when absent
  std::string Timeout;  // "10s" when empty
  std::optional<KafkaTls> Tls;
  std::optional<KafkaPlain> Plain;
  std::optional<KafkaSasl> Sasl;
};
TARQO_JSON_DECLARE_FIELDS(KafkaConfig);

// Where the decisions of a workspace or system are exported to.
struct DecisionExporterConfig {
  std::optional<S3DecisionConfig> S3DecisionsConfig;
  std::optional<v1::KafkaConfig> KafkaConfig;
  std::string Interval;  // S3 export interval in [30s,1h]; "30s" when empty
};
TARQO_JSON_DECLARE_FIELDS(DecisionExporterConfig);

}  // namespace tarqo::apis::workspace::v1
