#include "aws/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "aws/applicationautoscaling/dummy.h"
#include "aws/common/db.h"
#include "aws/kms/dummy.h"
#include "awssdk/awserr.h"
#include "cmdline/command.h"
#include "config/config.h"
#include "utils/testing/scoped_env.h"
#include "fakes/postgres.h"
#include "fakes/service.h"
#include "features/flag.h"
#include "json/decode.h"
#include "nethttp/url.h"

namespace tarqo::aws {
namespace {

using fakes::FakeService;
using fakes::Reply;

using tarqo::testing::ScopedEnv;

// Every credential and endpoint variable of the SDK unset, and instance
// metadata switched off, so that nothing leaves the machine.
class AwsTest : public ::testing::Test {
 protected:
  ScopedEnv env_{{"AWS_ACCESS_KEY_ID", ""},
                 {"AWS_ACCESS_KEY", ""},
                 {"AWS_SECRET_ACCESS_KEY", ""},
                 {"AWS_SECRET_KEY", ""},
                 {"AWS_SESSION_TOKEN", ""},
                 {"AWS_WEB_IDENTITY_TOKEN_FILE", ""},
                 {"AWS_ROLE_ARN", ""},
                 {"AWS_ROLE_SESSION_NAME", ""},
                 {"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", ""},
                 {"AWS_CONTAINER_CREDENTIALS_FULL_URI", ""},
                 {"AWS_EC2_METADATA_DISABLED", "true"},
                 {"AWS_ENDPOINT_URL", ""},
                 {"AWS_ENDPOINT_URL_STS", ""},
                 {"AWS_ENDPOINT_URL_KMS", ""},
                 {"AWS_CA_BUNDLE", ""}};
  void TearDown() override {
    awssdk::SetClockForTest(nullptr);
    config::ResetForTest();
  }
  Context ctx_ = Background();
};

std::string StsAnswer(const std::string& id, const std::string& token, const std::string& action = "AssumeRole") {
  return "<" + action + "Response><" + action + "Result><Credentials><AccessKeyId>" + id +
         "</AccessKeyId><SecretAccessKey>secret-" + id + "</SecretAccessKey><SessionToken>" + token +
         "</SessionToken><Expiration>2099-01-01T00:00:00Z</Expiration></Credentials></" + action + "Result></" +
         action + "Response>";
}

std::string FormValue(const std::string& body, const std::string& key) {
  return nethttp::ParseQuery(body).values.Get(key);
}

TEST_F(AwsTest, RegionAndServiceConfigurations) {
  Config c;
  EXPECT_EQ(c.S3Config().error().Message(), ProgramName() + ": you must specify --aws-region");
  c.Region = "eu west";
  EXPECT_EQ(c.SQSConfig().error().Message(),
            ProgramName() + ": you must specify a valid AWS region for --aws-region: invalid region identifier "
                            "format provided");

  c.Region = "us-west-2";
  EXPECT_EQ(c.Route53Config().error().Message(), "route53 available only at us-east-1");
  EXPECT_EQ(c.ECRConfig()->Endpoint, "https://api.ecr.us-west-2.amazonaws.com");
  EXPECT_EQ(c.SESConfig()->Endpoint, "https://email.us-west-2.amazonaws.com");
  c.Region = "eu-west-1";
  auto sts = c.STSConfig();
  ASSERT_TRUE(sts.ok());
  EXPECT_EQ(sts->Region, "us-east-1");
  EXPECT_EQ(sts->Endpoint, "https://sts.amazonaws.com");
  c.Region = "us-east-1";
  EXPECT_EQ(c.Route53Config()->Endpoint, "https://route53.amazonaws.com");

  c.S3Endpoint = "objects.local:9000";
  auto s3 = c.S3Config();
  EXPECT_EQ(s3->Endpoint, "objects.local:9000");
  EXPECT_EQ(s3->DisableSSL, true);
  EXPECT_EQ(s3->S3ForcePathStyle, true);
  c.S3Endpoint = "https://objects.local";
  EXPECT_FALSE(c.S3Config()->DisableSSL);

  // The plain form: no chain and no region check; static keys only as a pair.
  Config plain;
  plain.AccessKey = "AKONLY";
  EXPECT_FALSE(plain.PlainConfig("", "s3", "http://x").Credentials);
  plain.SecretKey = "s";
  EXPECT_TRUE(plain.PlainConfig("", "s3", "http://x").Credentials);

  // With a database URL an empty region passes, and auto scaling is the
  // client that does nothing.
  Config sql;
  sql.DatabaseURL = "postgres://u@db/app";
  EXPECT_TRUE(sql.configNoEndpointOverride("", "s3").ok());
  auto aas = sql.ApplicationAutoScaling();
  ASSERT_TRUE(aas.ok());
  EXPECT_NE(dynamic_cast<applicationautoscaling::DummyApplicationAutoScaling*>(aas->get()), nullptr);
  EXPECT_TRUE((*aas)->PutScalingPolicy({}).ok());

  EXPECT_EQ(Config::SettingsKeys().size(), 14u);
  EXPECT_EQ(Config::SettingsKeys().front().first, "db-url");
  EXPECT_EQ(Config::SettingsKeys().back(), (std::pair<std::string, std::string Config::*>{"sts-endpoint",
                                                                                           &Config::STSEndpoint}));
}

TEST_F(AwsTest, SessionFailureIsWrapped) {
  ScopedEnv e{{"AWS_CA_BUNDLE", "/nonexistent/ca.pem"}};
  Config c;
  c.Region = "us-east-1";
  auto r = c.SQS();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("failed to create AWS session: LoadCustomCABundleError: ", 0), 0u);
}

TEST_F(AwsTest, CredentialChainOrder) {
  FakeService sts;
  sts.On("POST", "/", Reply(200, StsAnswer("AKWEB", "web-token", "AssumeRoleWithWebIdentity"), "text/xml"));
  std::string tokenFile = ::testing::TempDir() + "/aws-web-token";
  std::ofstream(tokenFile) << "token-from-file";

  Config c;
  c.Region = "eu-west-1";
  c.STSEndpoint = sts.URL();
  auto id = [&] {
    auto cfg = c.configNoEndpointOverride(c.Region, "kms");
    EXPECT_TRUE(cfg.ok());
    auto v = cfg->Credentials->Get(ctx_);
    return v.ok() ? v->AccessKeyID : v.error().Message();
  };
  EXPECT_EQ(id().rfind("NoCredentialProviders: no valid providers in chain", 0), 0u);
  {
    ScopedEnv web{{"AWS_WEB_IDENTITY_TOKEN_FILE", tokenFile}, {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/web"}};
    EXPECT_EQ(id(), "AKWEB");
    EXPECT_EQ(FormValue(sts.Requests().at(0).body, "WebIdentityToken"), "token-from-file");
    ScopedEnv keys{{"AWS_ACCESS_KEY_ID", "AKENV"}, {"AWS_SECRET_ACCESS_KEY", "s"}};
    EXPECT_EQ(id(), "AKENV");
    c.AccessKey = "AKSTATIC";
    c.SecretKey = "s";
    EXPECT_EQ(id(), "AKSTATIC");
  }
  EXPECT_EQ(sts.Requests().size(), 1u);
}

TEST_F(AwsTest, DatabaseURLsWithUserAndPassword) {
  struct Case {
    std::string url, user, password, want;
  } cases[] = {
      {"postgres://db.example:5432/app?sslmode=disable", " u ", " p ",
       "postgres://u:p@db.example:5432/app?sslmode=disable"},
      {"postgres://db.example/app", "\tu", "", "postgres://u@db.example/app"},
      // A URL that names its user is sent exactly as configured.
      {"postgres://owner:pw@db.example/app?b=2&a=1", "u", "p", "postgres://owner:pw@db.example/app?b=2&a=1"},
      {"postgres://db.example/app?b=2&a=1", "", "", "postgres://db.example/app?b=2&a=1"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.DatabaseURL = c.url;
    cfg.DatabaseUsername = c.user;
    cfg.DatabasePassword = c.password;
    auto ch = std::make_shared<common::URLChannel>();
    StartURLProducer(ctx_, cfg, ch);
    EXPECT_EQ(ch->Receive(), c.want);
    EXPECT_EQ(ch->Receive(), c.want);
    ch->Close();
  }
}

TEST_F(AwsTest, DatabaseURLsWithIAMTokens) {
  // Each clock reading is one second later, so every token shows when it was made.
  std::atomic<int64_t> tick{0};
  Time t0 = Time::DateUTC(2030, 1, 2, 3, 4, 0);
  awssdk::SetClockForTest([&] { return t0.Add(Second * tick++); });
  Config cfg;
  cfg.Region = "eu-west-1";
  cfg.AccessKey = "AKDB";
  cfg.SecretKey = "s";
  cfg.DatabaseIAMAuth = true;
  cfg.DatabaseUsername = "iam_user";
  cfg.DatabaseURL = "postgres://db.example/app?sslmode=disable&application_name=svc";
  auto ch = std::make_shared<common::URLChannel>();
  StartURLProducer(ctx_, cfg, ch);
  std::vector<std::string> dates;
  for (int i = 0; i < 2; i++) {
    auto raw = ch->Receive();
    ASSERT_TRUE(raw);
    auto u = nethttp::ParseURL(*raw);
    ASSERT_TRUE(u.ok()) << *raw;
    EXPECT_EQ(u->host, "db.example:5432");
    EXPECT_EQ(u->rawQuery, "application_name=svc");
    ASSERT_TRUE(u->user && u->user->password);
    EXPECT_EQ(u->user->username, "iam_user");
    const std::string& token = *u->user->password;
    EXPECT_EQ(token.rfind("db.example:5432?Action=connect&DBUser=iam_user&", 0), 0u) << token;
    dates.push_back(nethttp::ParseURL("https://" + token)->Query().Get("X-Amz-Date"));
    // The producer makes the next URL only once this one was taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  ch->Close();
  EXPECT_EQ(dates[0], "20300102T030400Z");
  EXPECT_EQ(dates[1], "20300102T030401Z");
}

TEST_F(AwsTest, TokenFailureClosesTheChannelAndReopenFails) {
  Config cfg;  // no keys anywhere: the token cannot be signed
  cfg.Region = "eu-west-1";
  cfg.DatabaseIAMAuth = true;
  cfg.DatabaseUsername = "iam_user";
  cfg.DatabaseURL = "postgres://db.example:6543/app";
  auto ch = std::make_shared<common::URLChannel>();
  StartURLProducer(ctx_, cfg, ch);
  EXPECT_EQ(ch->Receive(), std::nullopt);
  EXPECT_TRUE(ch->Closed());

  auto db = common::DB::NewDB(ctx_, common::PostgresDialect(), "postgres://u@127.0.0.1:1/app", ch);
  ASSERT_TRUE(db.ok());
  auto tx = (*db)->CloseAndReopen(ctx_);
  ASSERT_FALSE(tx.ok());
  EXPECT_EQ(awssdk::DirectAsError(tx.error())->code, "InternalError");
  EXPECT_EQ(awssdk::DirectAsError(tx.error())->message, "unable to obtain new database URL");
}

TEST_F(AwsTest, UnparsableDatabaseURLEndsTheProcessWithoutItsPassword) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Config cfg;
  cfg.DatabaseURL = "postgres://u:hunter2@db.example:port/app";
  EXPECT_EXIT(
      {
        auto ch = std::make_shared<common::URLChannel>();
        StartURLProducer(ctx_, cfg, ch);
        (void)ch->Receive();
        std::this_thread::sleep_for(std::chrono::seconds(5));
      },
      ::testing::ExitedWithCode(1), "postgres://u:xxxxx@db.example:port/app.*error parsing AWS database URL");
  // A password holding "/": nothing of it is in the line ("Q" is only in it).
  cfg.DatabaseURL = "postgres://u:p/ssQQQ@db:5432/x";
  EXPECT_EXIT(
      {
        auto ch = std::make_shared<common::URLChannel>();
        StartURLProducer(ctx_, cfg, ch);
        (void)ch->Receive();
        std::this_thread::sleep_for(std::chrono::seconds(5));
      },
      ::testing::ExitedWithCode(1), "^[^Q]*parse URL ending in [^Q]*@db:5432/x[^Q]*error parsing AWS database URL[^Q]*$");
  EXPECT_EQ(RedactURL("postgres://u:hunter2@db.example/app"), "postgres://u:xxxxx@db.example/app");
  EXPECT_EQ(RedactURL("postgres://u:p/ssW0rd@db:5432/x"), "postgres://u:xxxxx@db:5432/x");
  EXPECT_EQ(RedactURL("postgres://u@db.example/app"), "postgres://u@db.example/app");
}

TEST_F(AwsTest, ProcessChannelIsStartedOnce) {
  Config cfg;
  cfg.DatabaseURL = "postgres://first@db.example/app";
  auto ch = cfg.DatabaseURLs(ctx_);
  Config other;
  other.DatabaseURL = "postgres://second@db.example/app";
  EXPECT_EQ(other.DatabaseURLs(ctx_), ch);
  EXPECT_EQ(ch->Receive(), "postgres://first@db.example/app");
  EXPECT_EQ(ch->Receive(), "postgres://first@db.example/app");
}

// SQL mode: one emulation of each kind per database URL, opened on the first
// URL the channel hands out.
TEST_F(AwsTest, SqlModeOpensEachEmulationOncePerDatabaseURL) {
  std::string why;
  auto* pg = fakes::Postgres::Shared(&why);
  ASSERT_NE(pg, nullptr) << why;
  std::string url = pg->NewDatabase("sqlmode", &why);
  ASSERT_FALSE(url.empty()) << why;
  Config cfg;
  cfg.DatabaseURL = url;
  auto ch = std::make_shared<common::URLChannel>();
  StartURLProducer(ctx_, cfg, ch);

  auto objects = cfg.S3(ctx_, ch);
  ASSERT_TRUE(objects.ok()) << objects.error().Message();
  awssdk::s3::PutObjectInput put;
  put.Bucket = "b";
  put.Key = "k";
  put.Body = nethttp::NewBytesReader("v");
  ASSERT_TRUE((*objects)->PutObject(put).ok());
  auto again = cfg.S3(ctx_, ch);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), objects->get());

  auto tables = cfg.DynamoDB(ctx_, ch);
  ASSERT_TRUE(tables.ok()) << tables.error().Message();
  EXPECT_FALSE((*tables)->ListTablesPages({}, [](const awssdk::dynamodb::ListTablesOutput&, bool) { return true; }));
  EXPECT_EQ(cfg.DynamoDB(ctx_, ch)->get(), tables->get());
  ch->Close();
}

TEST_F(AwsTest, SqlModeFailures) {
  Config cfg;
  cfg.DatabaseURL = "postgres://app:hunter2@127.0.0.1:1/none";
  auto closed = std::make_shared<common::URLChannel>();
  closed->Close();
  const std::string invalid =
      ProgramName() + ": invalid URL to the SQL database: postgres://app:xxxxx@127.0.0.1:1/none";
  EXPECT_EQ(cfg.S3(ctx_, closed).error().Message(), invalid);
  EXPECT_EQ(cfg.DynamoDB(ctx_, closed).error().Message(), invalid);

  // Nothing listens on port 1: the schema cannot be made, and nothing is kept.
  auto ch = std::make_shared<common::URLChannel>();
  StartURLProducer(ctx_, cfg, ch);
  for (int i = 0; i < 2; i++) {
    auto r = cfg.S3(ctx_, ch);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message().rfind(ProgramName() + ": unable to initialize the SQL database: InternalError", 0),
              0u)
        << r.error().Message();
    EXPECT_EQ(r.error().Message().find("hunter2"), std::string::npos);
  }
  ch->Close();

  // Without a database URL: the configuration's errors, else the cloud clients.
  Config cloud;
  EXPECT_EQ(cloud.S3(ctx_).error().Message(), ProgramName() + ": you must specify --aws-region");
  EXPECT_EQ(cloud.DynamoDB(ctx_).error().Message(), ProgramName() + ": you must specify --aws-region");
  cloud.Region = "eu-west-1";
  auto client = cloud.S3(ctx_);
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(awssdk::AsError((*client)->GetObject({}).error())->code, "UnsupportedOperation");
  auto tables = cloud.DynamoDB(ctx_);
  ASSERT_TRUE(tables.ok());
  EXPECT_EQ(awssdk::AsError((*tables)->ListTables({}).error())->code, "UnsupportedOperation");
}

TEST_F(AwsTest, KeyServiceChoices) {
  Config c;
  c.Region = "eu-west-1";
  auto isDummy = [](const Result<KMSClient>& k) {
    return k.ok() && dynamic_cast<kms::DummyKMS*>(k->get()) != nullptr;
  };
  auto isReal = [](const Result<KMSClient>& k) {
    return k.ok() && dynamic_cast<awssdk::kms::KMS*>(k->get()) != nullptr;
  };
  EXPECT_TRUE(isDummy(c.KMS("")));
  EXPECT_TRUE(isDummy(c.KMS(kms::kZeroKeyARN)));
  EXPECT_TRUE(isReal(c.KMS(kms::kZeroKeyID)));  // the bare id does not count here
  EXPECT_TRUE(isReal(c.KMS("alias/app")));

  // No key: the factory never reads the customer key's flags.
  Context broken = features::WithOverride(ctx_, "EXTERNAL_KMS_KEY", json::String("not-an-arn"));
  for (const char* id : {"", kms::kZeroKeyID, kms::kZeroKeyARN}) {
    c.KMSKeyID = id;
    EXPECT_TRUE(isDummy(c.KMSClientFactory()(broken, KMSOwnerExternal))) << id;
  }
  c.KMSKeyID = "alias/app";
  auto factory = c.KMSClientFactory();
  EXPECT_TRUE(isReal(factory(ctx_, KMSOwnerTarqo)));
  EXPECT_EQ(factory(ctx_, "other").error().Message(), "unknown kms key owner \"other\"");
  EXPECT_EQ(factory(broken, KMSOwnerExternal).error().Message(),
            "failed to parse EXTERNAL_KMS_KEY, must be an ARN: arn: invalid prefix");
}

TEST_F(AwsTest, CustomerKeyErrors) {
  Config c;
  c.Region = "eu-west-1";
  const std::string key = "arn:aws:kms:eu-central-1:111122223333:key/k1";
  Context withKey = features::WithOverride(ctx_, "EXTERNAL_KMS_KEY", json::String(key));
  auto withConfig = [&](const char* text) {
    return features::WithOverride(withKey, "EXTERNAL_KMS_KEY_CONFIG", *json::DecodeText(text));
  };
  EXPECT_EQ(customerOwnedKey(ctx_, c).error().Message(), "EXTERNAL_KMS_KEY is not defined");
  EXPECT_EQ(customerOwnedKey(withKey, c).error().Message(), "customer role is not configured");
  EXPECT_EQ(customerOwnedKey(withConfig(R"({"role_arn":"arn:aws:iam::111122223333:role/c"})"), c).error().Message(),
            "customer role is not configured");
  EXPECT_EQ(customerOwnedKey(withConfig(R"({"role_arn":7})"), c).error().Message().rfind(
                "failed to read customer key configurationd data: ", 0),
            0u);
  auto full = withConfig(R"({"role_arn":"arn:aws:iam::111122223333:role/c","role_external_id":"cust"})");
  EXPECT_EQ(customerOwnedKey(full, c).error().Message().rfind("failed to find tarqo_external_id secret: ", 0), 0u);
}

TEST_F(AwsTest, CustomerKeyThroughTwoAssumedRoles) {
  FakeService sts, kmsFake;
  sts.On("POST", "/", std::vector<Reply>{Reply(200, StsAnswer("AKROLE1", "token1"), "text/xml"),
                                         Reply(200, StsAnswer("AKROLE2", "token2"), "text/xml")});
  kmsFake.On("POST", "/", Reply(200, R"({"CiphertextBlob":"c2VhbGVk","KeyId":"k1"})"));
  ScopedEnv endpoints{{"AWS_ENDPOINT_URL_STS", sts.URL()}, {"AWS_ENDPOINT_URL_KMS", kmsFake.URL()}};
  config::SetValue("/credentials/tarqo_external_id", "tq-ext");
  config::SetValue("/settings/kms-intermediate-role-arn", "arn:aws:iam::999988887777:role/intermediate");

  Config c;
  c.Region = "eu-west-1";
  c.AccessKey = "AKBASE";
  c.SecretKey = "base-secret";
  c.KMSKeyID = "arn:aws:kms:eu-west-1:999988887777:key/own";
  Context ctx = features::WithOverride(ctx_, "EXTERNAL_KMS_KEY",
                                       json::String("arn:aws:kms:eu-central-1:111122223333:key/k1"));
  ctx = features::WithOverride(
      ctx, "EXTERNAL_KMS_KEY_CONFIG",
      *json::DecodeText(R"({"role_arn":"arn:aws:iam::111122223333:role/customer","role_external_id":"cust-ext"})"));
  auto client = c.KMSClientFactory()(ctx, KMSOwnerExternal);
  ASSERT_TRUE(client.ok()) << client.error().Message();
  EXPECT_TRUE(sts.Requests().empty());  // roles are assumed on first use

  auto out = (*client)->EncryptWithContext(ctx, {"arn:aws:kms:eu-central-1:111122223333:key/k1", "x", {}, {}, ""});
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(out->CiphertextBlob, "sealed");

  auto calls = sts.Requests();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(FormValue(calls[0].body, "RoleSessionName"), "access");
  EXPECT_EQ(FormValue(calls[0].body, "RoleArn"), "arn:aws:iam::999988887777:role/intermediate");
  EXPECT_EQ(FormValue(calls[0].body, "ExternalId"), "tq-ext");
  EXPECT_NE(calls[0].Header("Authorization").find("Credential=AKBASE/"), std::string::npos);
  EXPECT_EQ(FormValue(calls[1].body, "RoleSessionName"), "orrim");
  EXPECT_EQ(FormValue(calls[1].body, "RoleArn"), "arn:aws:iam::111122223333:role/customer");
  EXPECT_EQ(FormValue(calls[1].body, "ExternalId"), "cust-ext");
  EXPECT_NE(calls[1].Header("Authorization").find("Credential=AKROLE1/"), std::string::npos);
  EXPECT_EQ(calls[1].Header("X-Amz-Security-Token"), "token1");

  // The key service is asked in the key's region with the customer role's keys.
  auto k = kmsFake.Requests().at(0);
  EXPECT_NE(k.Header("Authorization").find("Credential=AKROLE2/"), std::string::npos);
  EXPECT_NE(k.Header("Authorization").find("/eu-central-1/kms/aws4_request"), std::string::npos);
}

TEST_F(AwsTest, ValidateCmdFlagsRequiresTheResourcePrefix) {
  cmdline::Command command;
  std::string prefix;
  command.Use = "serve";
  command.Flags().String(&prefix, "resource-prefix", "", "", "");
  ValidateCmdFlags(command);
  ASSERT_TRUE(command.PreRun);
  ASSERT_TRUE(command.Flags().Set("resource-prefix", "  ").ok());
  EXPECT_EQ(command.PreRun(command, {}).Message(), "--resource-prefix flag must be specified");
  ASSERT_TRUE(command.Flags().Set("resource-prefix", "dev").ok());
  EXPECT_FALSE(command.PreRun(command, {}));
}

}  // namespace
}  // namespace tarqo::aws
