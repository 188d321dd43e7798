/*
 * Maps the decision export settings to their JSON keys, from the innermost records up to the
 * exporter that holds them. Plain fields are written even when empty, and those marked OmitEmpty
 * vanish, so a reader can tell a setting that was not given and apply its default.
 */
#include "apis/workspace/v1/workspace.h"

#include "json/record.h"

namespace tarqo::apis::workspace::v1 {

using json::OmitEmpty;

TARQO_JSON_DEFINE_FIELDS(S3Config,
                         {"url", &T::URL},
                         {"endpoint", &T::Endpoint},
                         {"region", &T::Region},
                         {"access_keys", &T::AccessKeys},
                         {"role_arn", &T::RoleARN});

// Embed lifts the bucket's "url", "endpoint" and the rest to this level instead of nesting them
// under a key.
TARQO_JSON_DEFINE_FIELDS(S3DecisionConfig,
                         {json::Embed, &T::S3Config},
                         {"decision_format", &T::DecisionFormat, OmitEmpty},
                         {"file_format", &T::FileFormat, OmitEmpty});

TARQO_JSON_DEFINE_FIELDS(KafkaPlain, {"user", &T::User});

// "insecure_skip_verify" has no OmitEmpty, so false is spelled out in the output.
TARQO_JSON_DEFINE_FIELDS(KafkaTls,
                         {"rootca", &T::RootCA},
                         {"client_cert", &T::ClientCert, OmitEmpty},
                         {"insecure_skip_verify", &T::InsecureSkipVerify});

TARQO_JSON_DEFINE_FIELDS(KafkaClientCredentials,
                         {"token_endpoint", &T::TokenEndpoint},
                         {"client_id", &T::ClientID},
                         {"scopes", &T::Scopes});

TARQO_JSON_DEFINE_FIELDS(KafkaUserManaged, {"token", &T::Token});

TARQO_JSON_DEFINE_FIELDS(KafkaOAuth,
                         {"token_provider", &T::TokenProvider},
                         {"client_credentials", &T::ClientCredentials, OmitEmpty},
                         {"user_managed", &T::UserManaged, OmitEmpty});

// Version is optional: OmitEmpty drops it when unset, but a set 0 is written. The difference
// matters, since absent means 1.
TARQO_JSON_DEFINE_FIELDS(KafkaSasl,
                         {"mechanism", &T::Mechanism},
                         {"version", &T::Version, OmitEmpty},
                         {"plain", &T::Plain, OmitEmpty},
                         {"oauth", &T::OAuth, OmitEmpty});

// The optional numbers follow the same rule: MaxRetries set to 0 is written, while an unset one
// leaves the default of 3 to apply. "brokers" is written as [] when there are none.
TARQO_JSON_DEFINE_FIELDS(KafkaConfig,
                         {"authentication", &T::Authentication},
                         {"brokers", &T::Brokers},
                         {"topic", &T::Topic},
                         {"required_acks", &T::RequiredAcks},
                         {"version", &T::Version, OmitEmpty},
                         {"idempotent", &T::Idempotent},
                         {"compression", &T::Compression, OmitEmpty},
                         {"max_retries", &T::MaxRetries, OmitEmpty},
                         {"max_message_size", &T::MaxMessageSize, OmitEmpty},
                         {"timeout", &T::Timeout, OmitEmpty},
                         {"tls", &T::Tls, OmitEmpty},
                         {"plain", &T::Plain, OmitEmpty},
                         {"sasl", &T::Sasl, OmitEmpty});

// Either destination is left out when unset, but "interval" is written even when empty, where it
// stands for 30s.
TARQO_JSON_DEFINE_FIELDS(DecisionExporterConfig,
                         {"s3_decisions", &T::S3DecisionsConfig, OmitEmpty},
                         {"kafka", &T::KafkaConfig, OmitEmpty},
                         {"interval", &T::Interval});

}  // namespace tarqo::apis::workspace::v1
