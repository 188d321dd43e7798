/*
 * Pins the JSON form of the export settings. One golden record fills both destinations and the
 * nested Kafka records, and an exact string shows which Kafka keys remain when nothing is set.
 */
#include "apis/workspace/v1/workspace.h"

#include <gtest/gtest.h>

#include "apis/testing/golden.h"

namespace tarqo::apis::workspace::v1 {
namespace {

using testing::ExpectGolden;
using testing::Text;

TEST(DecisionExporterConfig, Golden) {
  ExpectGolden(DecisionExporterConfig{}, "exporter_zero");
  DecisionExporterConfig c;
  // The inner braces fill the embedded bucket settings in member order: URL, endpoint, region,
  // access keys, role.
  c.S3DecisionsConfig = S3DecisionConfig{{"s3://bucket/decisions", "https://storage.example.com", "auto", "s3-keys", "arn:aws:iam::1:role/r"},
                                         "extended", "ndjson.gz"};
  KafkaConfig k;
  k.Authentication = "SASL";
  k.Brokers = {"b1:9092", "b2:9092"};
  k.Topic = "decisions";
  k.RequiredAcks = "WaitForAll";
  k.Version = "2.0.0";
  k.Idempotent = true;
  k.Compression = "ZSTD";
  k.MaxRetries = 0;  // set: written even when 0
  k.MaxMessageSize = 2000000;
  k.Timeout = "5s";
  // The line break at the end of the certificate has to come out escaped in the JSON string.
  k.Tls = KafkaTls{"-----BEGIN CERTIFICATE-----\n", "client-cert", false};
  k.Plain = KafkaPlain{"kafka-user"};
  KafkaOAuth oauth{"Client-Credentials", KafkaClientCredentials{"https://idp/token", "kafka-client", "a b"}, KafkaUserManaged{"tok"}};
  // Version is set to 0 here, which must be written and not be taken for an absent value.
  k.Sasl = KafkaSasl{"OAUTHBEARER", 0, KafkaPlain{"u"}, oauth};
  c.KafkaConfig = k;
  c.Interval = "1m";
  ExpectGolden(c, "exporter_filled");
}

TEST(KafkaConfig, DefaultsLeftOut) {
  // No retries set: no "max_retries" (3 applies); "idempotent" is always written.
  EXPECT_EQ(Text(KafkaConfig{}), R"({"authentication":"","brokers":[],"topic":"","required_acks":"","idempotent":false})");
}

}  // namespace
}  // namespace tarqo::apis::workspace::v1
