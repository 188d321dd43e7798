#include "aws/config.h"
#include "aws/session/session.h"
#include "awssdk/arn.h"
#include "config/config.h"
#include "features/table.h"
#include "json/record.h"
#include "utils/sprintf.h"

namespace tarqo::aws {

namespace {

struct customerKeyConfig {
  std::string RoleARN;
  std::string RoleExternalID;
};
TARQO_JSON_FIELDS(customerKeyConfig, {"role_arn", &T::RoleARN}, {"role_external_id", &T::RoleExternalID});

}  // namespace

Result<KMSClient> customerOwnedKey(const Context& ctx, const Config& cfg) {
  std::string key = features::EXTERNAL_KMS_KEY().V(ctx);
  if (key.empty()) return Error::New("EXTERNAL_KMS_KEY is not defined");
  auto keyARN = awssdk::arn::Parse(key);
  if (!keyARN.ok()) return Errorf("failed to parse EXTERNAL_KMS_KEY, must be an ARN: %w", keyARN.error());
  customerKeyConfig kc;
  if (Error e = json::Unmarshal(features::EXTERNAL_KMS_KEY_CONFIG().V(ctx), &kc))
    return Errorf("failed to read customer key configurationd data: %w", e);
  if (kc.RoleARN.empty() || kc.RoleExternalID.empty()) return Error::New("customer role is not configured");
  auto externalID = config::Config("/credentials/tarqo_external_id")->Get();
  if (!externalID.ok()) return Errorf("failed to find tarqo_external_id secret: %w", externalID.error());
  // The operator's own role that customers trust, a deployment setting.
  auto intermediate = config::Settings("kms-intermediate-role-arn");
  if (!intermediate.ok()) return Errorf("failed to find the intermediate role: %w", intermediate.error());
  TARQO_ASSIGN_OR_RETURN(awssdk::Config base, cfg.configNoEndpointOverride(cfg.Region, "kms"));
  std::string tarqoExternalID = *externalID;
  auto sess = session::AssumeRoleChain(
      base, {{*intermediate,
              [tarqoExternalID](awssdk::stscreds::AssumeRoleProvider& p) {
                p.ExternalID = tarqoExternalID;
                p.RoleSessionName = "access";
              }},
             {kc.RoleARN, [kc](awssdk::stscreds::AssumeRoleProvider& p) {
                p.ExternalID = kc.RoleExternalID;
                p.RoleSessionName = "orrim";
              }}});
  if (!sess.ok()) return Errorf("failed to assume role chain: %w", sess.error());
  awssdk::Config region;
  region.Region = keyARN->Region;
  return KMSClient(std::make_shared<awssdk::kms::KMS>(*sess, std::vector<awssdk::Config>{region}));
}

}  // namespace tarqo::aws
