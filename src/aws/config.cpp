/*
 * Turns one set of settings into AWS service clients. Without a database URL, a client is built in
 * steps: a check of the settings, an endpoint from the override or the region, a credential chain,
 * a session, then the client. With a database URL, S3, DynamoDB and application autoscaling use
 * local implementations instead, and the first two get their connection URLs from a process-wide
 * channel. A detached producer thread feeds that channel and, where IAM authentication applies,
 * signs a token for each URL. The key service is chosen separately, by key ID and key owner.
 */
#include "aws/config.h"

#include <errno.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "aws/applicationautoscaling/dummy.h"
#include "aws/dynamodb/dynamodb.h"
#include "aws/kms/dummy.h"
#include "aws/s3/s3.h"
#include "awssdk/dynamodb/client.h"
#include "awssdk/endpoints.h"
#include "awssdk/rds.h"
#include "awssdk/remote.h"
#include "awssdk/stscreds.h"
#include "cmd/cmd.h"
#include "log/log.h"
#include "nethttp/curl_transport.h"
#include "utils/redact.h"
#include "utils/sprintf.h"

namespace tarqo::aws {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Proxies come from the environment (libcurl reads it); the rest are the
// client's dial, keep-alive, idle and expect-continue settings. The TLS
// handshake shares the 30 s connect limit: libcurl has no limit of its own
// for it.
std::shared_ptr<nethttp::Client> HTTPClient() {
  // Built once and shared by the configurations made here, so they use one transport and its limit
  // of 100 connections. The pointer is never deleted, so detached threads can still use the client
  // while the process exits.
  static auto* client = new std::shared_ptr<nethttp::Client>([] {
    nethttp::CurlTransport::Options o;
    o.connectTimeout = std::chrono::seconds(30);
    o.keepAlive = std::chrono::seconds(30);
    o.maxConnections = 100;
    o.maxConnectionAge = std::chrono::seconds(90);
    o.expectContinueTimeout = std::chrono::seconds(1);
    return std::make_shared<nethttp::Client>(std::make_shared<nethttp::CurlTransport>(o));
  }());
  return *client;
}

bool HasScheme(const std::string& endpoint) { return endpoint.find("://") != std::string::npos; }

}  // namespace

std::string ProgramName() { return program_invocation_short_name; }

const std::vector<std::pair<std::string, std::string Config::*>>& Config::SettingsKeys() {
  static const auto* keys = new std::vector<std::pair<std::string, std::string Config::*>>{
      {"db-url", &Config::DatabaseURL},
      {"account-id", &Config::AccountId},
      {"region", &Config::Region},
      {"resource-prefix", &Config::ResourcePrefix},
      {"role", &Config::Role},
      {"aas-endpoint", &Config::AASEndpoint},
      {"dynamodb-endpoint", &Config::DynamoDBEndpoint},
      {"ecr-endpoint", &Config::ECREndpoint},
      {"kms-endpoint", &Config::KMSEndpoint},
      {"route53-endpoint", &Config::Route53Endpoint},
      {"s3-endpoint", &Config::S3Endpoint},
      {"ses-endpoint", &Config::SESEndpoint},
      {"sqs-endpoint", &Config::SQSEndpoint},
      {"sts-endpoint", &Config::STSEndpoint},
  };
  return *keys;
}

Error Config::validate() const {
  if (Region.empty() && DatabaseURL.empty()) return Errorf("%s: you must specify --aws-region", ProgramName());
  return {};
}

Result<awssdk::Config> Config::configNoEndpointOverride(const std::string& region, const std::string& service) const {
  if (Error e = validate()) return e;
  awssdk::Config c;
  c.Region = region;
  c.HTTPClient = HTTPClient();
  // Providers are asked in the order they are pushed: the configured keys, the environment, the
  // web identity token, then the remote source. The configured keys join only when both halves are
  // set, and the token only when both of its variables are.
  std::vector<std::shared_ptr<awssdk::Provider>> chain;
  if (!AccessKey.empty() && !SecretKey.empty())
    chain.push_back(std::make_shared<awssdk::StaticProvider>(
        awssdk::Value{AccessKey, SecretKey, SessionToken, "StaticProvider"}));
  chain.push_back(std::make_shared<awssdk::EnvProvider>());
  std::string tokenFile = Env("AWS_WEB_IDENTITY_TOKEN_FILE"), roleARN = Env("AWS_ROLE_ARN");
  if (!tokenFile.empty() && !roleARN.empty()) {
    // The token is its own proof: the STS client signs nothing, and it asks
    // the STS endpoint, not the endpoint of the service being configured.
    awssdk::Config stsCfg;
    stsCfg.Region = region;
    stsCfg.Endpoint = STSEndpoint;
    stsCfg.HTTPClient = c.HTTPClient;
    stsCfg.Credentials = awssdk::NewStaticCredentials("", "", "");
    auto sess = NewSession({stsCfg});
    if (!sess.ok()) return sess.error();
    chain.push_back(std::make_shared<awssdk::stscreds::WebIdentityRoleProvider>(
        std::make_shared<awssdk::sts::STS>(*sess), roleARN, Env("AWS_ROLE_SESSION_NAME"), tokenFile));
  }
  chain.push_back(awssdk::RemoteProvider(c.HTTPClient));
  c.Credentials = std::make_shared<awssdk::Credentials>(std::make_shared<awssdk::ChainProvider>(std::move(chain)));
  return c;
}

Result<awssdk::Config> Config::config(const std::string& region, const std::string& service,
                                      const std::string& endpointOverride) const {
  if (Error e = validate()) return e;
  std::string endpoint = endpointOverride;
  // An override wins and skips the region lookup, so a custom endpoint also works with a region
  // name that the endpoint table does not know.
  if (endpoint.empty()) {
    auto resolved = awssdk::endpoints::Resolve(service, region);
    if (!resolved.ok())
      return Errorf("%s: you must specify a valid AWS region for --aws-region: %w", ProgramName(), resolved.error());
    endpoint = resolved->URL;
  }
  TARQO_ASSIGN_OR_RETURN(awssdk::Config c, configNoEndpointOverride(region, service));
  c.Endpoint = endpoint;
  return c;
}

// Unlike config, this makes no check, looks up no endpoint and builds no provider chain.
// Credentials stays unset unless both keys are configured.
awssdk::Config Config::PlainConfig(const std::string& region, const std::string&, const std::string& endpoint) const {
  awssdk::Config c;
  c.Region = region;
  c.Endpoint = endpoint;
  if (!AccessKey.empty() && !SecretKey.empty())
    c.Credentials = awssdk::NewStaticCredentials(AccessKey, SecretKey, SessionToken);
  c.HTTPClient = HTTPClient();
  return c;
}

Result<awssdk::Config> Config::S3Config() const {
  TARQO_ASSIGN_OR_RETURN(awssdk::Config c, config(Region, "s3", S3Endpoint));
  // An override without a scheme, such as host:9000, gets plain HTTP; one that names a scheme
  // decides for itself.
  if (!S3Endpoint.empty() && !HasScheme(S3Endpoint)) c.DisableSSL = true;
  // Path style puts the bucket in the URL path, so a custom endpoint needs no DNS name for each
  // bucket.
  c.S3ForcePathStyle = true;
  return c;
}
Result<awssdk::Config> Config::DynamoDBConfig() const { return config(Region, "dynamodb", DynamoDBEndpoint); }
Result<awssdk::Config> Config::SQSConfig() const { return config(Region, "sqs", SQSEndpoint); }
Result<awssdk::Config> Config::SESConfig() const { return config(Region, "email", SESEndpoint); }
Result<awssdk::Config> Config::KMSConfig() const { return config(Region, "kms", KMSEndpoint); }
Result<awssdk::Config> Config::Route53Config() const {
  // Route 53 is a global service whose requests are signed for us-east-1, so another region is
  // refused even when an endpoint override is set.
  if (Region != "us-east-1") return Error::New("route53 available only at us-east-1");
  return config(Region, "route53", Route53Endpoint);
}
Result<awssdk::Config> Config::ApplicationAutoScalingConfig() const {
  return config(Region, "application-autoscaling", AASEndpoint);
}
Result<awssdk::Config> Config::STSConfig() const { return config("us-east-1", "sts", STSEndpoint); }
Result<awssdk::Config> Config::ECRConfig() const { return config(Region, "api.ecr", ECREndpoint); }

Result<std::shared_ptr<awssdk::Session>> NewSession(const std::vector<awssdk::Config>& cfgs) {
  auto s = awssdk::NewSession(cfgs);
  if (!s.ok()) return Errorf("failed to create AWS session: %w", s.error());
  return s;
}

namespace {

Result<std::shared_ptr<awssdk::ServiceClient>> Plain(const Result<awssdk::Config>& cfg, const char* service) {
  if (!cfg.ok()) return cfg.error();
  TARQO_ASSIGN_OR_RETURN(auto sess, NewSession({*cfg}));
  return std::make_shared<awssdk::ServiceClient>(service, sess);
}

}  // namespace

Result<std::shared_ptr<awssdk::ServiceClient>> Config::SQS() const { return Plain(SQSConfig(), "sqs"); }
Result<std::shared_ptr<awssdk::ServiceClient>> Config::SES() const { return Plain(SESConfig(), "email"); }
Result<std::shared_ptr<awssdk::ServiceClient>> Config::Route53() const { return Plain(Route53Config(), "route53"); }
Result<std::shared_ptr<awssdk::ServiceClient>> Config::ECR() const { return Plain(ECRConfig(), "api.ecr"); }

Result<std::shared_ptr<awssdk::sts::STS>> Config::STS() const {
  TARQO_ASSIGN_OR_RETURN(awssdk::Config cfg, STSConfig());
  TARQO_ASSIGN_OR_RETURN(auto sess, NewSession({cfg}));
  return std::make_shared<awssdk::sts::STS>(sess);
}

Result<std::shared_ptr<awssdk::applicationautoscaling::ApplicationAutoScalingAPI>> Config::ApplicationAutoScaling()
    const {
  using API = awssdk::applicationautoscaling::ApplicationAutoScalingAPI;
  // The dummy needs no session or credentials, so this path returns before the settings are
  // checked.
  if (!DatabaseURL.empty())
    return std::shared_ptr<API>(std::make_shared<applicationautoscaling::DummyApplicationAutoScaling>());
  TARQO_ASSIGN_OR_RETURN(awssdk::Config cfg, ApplicationAutoScalingConfig());
  TARQO_ASSIGN_OR_RETURN(auto sess, NewSession({cfg}));
  return std::shared_ptr<API>(std::make_shared<awssdk::applicationautoscaling::ApplicationAutoScaling>(sess));
}

namespace {

// The emulation of one kind for cfg's database URL: made once, by the first
// call, on the first URL of the channel. Later calls share it; its handle
// takes fresh URLs from the channel when it reopens.
template <class T, class Open>
Result<std::shared_ptr<T>> Emulation(const Config& cfg, const std::shared_ptr<common::URLChannel>& urls, Open open) {
  // These statics exist once per template instance, so S3 and DynamoDB each have their own lock
  // and map.
  static std::mutex mu;
  static auto* made = new std::map<std::string, std::shared_ptr<T>>();
  // The lock is held through Receive and open, so callers that arrive during the first opening
  // wait for it and then find the finished entry instead of opening a second one.
  std::lock_guard l(mu);
  if (auto it = made->find(cfg.DatabaseURL); it != made->end()) return it->second;
  std::optional<std::string> url = urls->Receive();
  // No URL arrives once the channel is closed, as it is when the producer ends with an error. The
  // message shows the configured URL with its password masked.
  if (!url) return Errorf("%s: invalid URL to the SQL database: %s", ProgramName(), RedactURL(cfg.DatabaseURL));
  // Opened for the process, not for the request: the handle's watchers of
  // the pool limits live as long as the emulation.
  Result<std::shared_ptr<T>> impl = open(Background(), *url);
  // A failure is not stored, so the next call takes another URL and tries again.
  if (!impl.ok()) return Errorf("%s: unable to initialize the SQL database: %w", ProgramName(), impl.error());
  made->emplace(cfg.DatabaseURL, *impl);
  return impl;
}

}  // namespace

Result<std::shared_ptr<awssdk::s3::S3API>> Config::S3(const Context& ctx) const {
  // The channel, and with it the producer thread, is asked for only when there is a database URL.
  if (DatabaseURL.empty()) return S3(ctx, nullptr);
  return S3(ctx, DatabaseURLs(ctx));
}

Result<std::shared_ptr<awssdk::s3::S3API>> Config::S3(const Context&, std::shared_ptr<common::URLChannel> urls) const {
  using API = awssdk::s3::S3API;
  if (DatabaseURL.empty()) {
    TARQO_ASSIGN_OR_RETURN(awssdk::Config cfg, S3Config());
    TARQO_ASSIGN_OR_RETURN(auto sess, NewSession({cfg}));
    return std::shared_ptr<API>(std::make_shared<awssdk::s3::S3>(sess));
  }
  // The lambda captures urls by reference, which works because Emulation calls it before returning
  // and does not keep it.
  TARQO_ASSIGN_OR_RETURN(auto impl, Emulation<s3::S3>(*this, urls, [&](const Context& c, const std::string& url) {
                           return s3::NewImpl(c, common::PostgresDialect(), url, false, urls);
                         }));
  return std::shared_ptr<API>(impl);
}

Result<std::shared_ptr<awssdk::dynamodb::DynamoDBAPI>> Config::DynamoDB(const Context& ctx) const {
  if (DatabaseURL.empty()) return DynamoDB(ctx, nullptr);
  return DynamoDB(ctx, DatabaseURLs(ctx));
}

Result<std::shared_ptr<awssdk::dynamodb::DynamoDBAPI>> Config::DynamoDB(
    const Context&, std::shared_ptr<common::URLChannel> urls) const {
  using API = awssdk::dynamodb::DynamoDBAPI;
  if (DatabaseURL.empty()) {
    TARQO_ASSIGN_OR_RETURN(awssdk::Config cfg, DynamoDBConfig());
    TARQO_ASSIGN_OR_RETURN(auto sess, NewSession({cfg}));
    return std::shared_ptr<API>(std::make_shared<awssdk::dynamodb::DynamoDB>(sess));
  }
  TARQO_ASSIGN_OR_RETURN(auto impl,
                         Emulation<dynamodb::DynamoDB>(*this, urls, [&](const Context& c, const std::string& url) {
                           return dynamodb::NewImpl(c, common::PostgresDialect(), url, {}, urls);
                         }));
  return std::shared_ptr<API>(impl);
}

void ValidateCmdFlags(cmdline::Command& command) {
  cmd::InstallPreRunE(command, cmd::RequireStringFlags({"resource-prefix"}));
}

// ---- Database URLs ----

std::string RedactURL(const std::string& raw) { return MaskOneURLPassword(raw); }

namespace {

// One URL for the channel, or an error that ends the producer; fatal ends the process.
struct Made {
  std::string url;
  bool fatal = false;
  Error err;
  const char* what = "";
};

Made MakeURL(const Context& ctx, const Config& cfg) {
  auto u = nethttp::ParseURL(cfg.DatabaseURL);
  if (!u.ok()) {
    // The parse error quotes the URL: mask its password (as %q writes it,
    // a password with a blank or a quote is masked by the free-text rule).
    std::string text = u.error().Message();
    size_t at = text.find(cfg.DatabaseURL);
    if (at != std::string::npos) text.replace(at, cfg.DatabaseURL.size(), RedactURL(cfg.DatabaseURL));
    text = MaskURLPasswords(text);
    return Made{"", true, Error::New(text), "error parsing AWS database URL"};
  }
  // A user already in the URL wins over the configured name. With neither, the URL goes out as it
  // was written.
  if (u->user || cfg.DatabaseUsername.empty()) return Made{cfg.DatabaseURL, false, {}, ""};
  if (!cfg.DatabaseIAMAuth) {
    // With no password configured the field stays nullopt, so the URL carries the user alone and
    // not an empty password.
    nethttp::Userinfo user{cmd::TrimSpace(cfg.DatabaseUsername), std::nullopt};
    if (!cfg.DatabasePassword.empty()) user.password = cmd::TrimSpace(cfg.DatabasePassword);
    u->user = user;
    return Made{u->String(), false, {}, ""};
  }
  std::string host = u->Hostname(), port = u->Port();
  // Passing the host as the override skips the endpoint lookup. Only the credentials of this
  // config are used below, to sign the token.
  auto rdsCfg = cfg.config(cfg.Region, "rds", host);
  if (!rdsCfg.ok()) return Made{"", true, rdsCfg.error(), "error configuring AWS database URL"};
  // The token is signed for host and port together, so a missing port must be filled in: db
  // becomes db:5432. The same string goes into the URL below, which keeps the address dialled
  // equal to the one signed.
  std::string endpoint = Sprintf("%s:%s", host, port.empty() ? std::string("5432") : port);
  auto token = awssdk::rdsutils::BuildAuthToken(ctx, endpoint, cfg.Region, cfg.DatabaseUsername, rdsCfg->Credentials);
  // Not fatal: the producer closes the channel and ends, while the process goes on.
  if (!token.ok()) return Made{"", false, token.error(), "error building AWS database token"};
  nethttp::Values q = u->Query();
  if (q.Has("sslmode") && q.map().at("sslmode").front() == "disable") {
    // The token must not travel in the clear: leave the driver's own TLS mode.
    q.Del("sslmode");
    u->rawQuery = q.Encode();
  }
  u->host = endpoint;
  u->user = nethttp::Userinfo{cfg.DatabaseUsername, *token};
  return Made{u->String(), false, {}, ""};
}

}  // namespace

// The detached thread outlives this call, so it holds copies of the context, the settings and the
// channel pointer. Send returns true only once a receiver has taken the URL, and this paces the
// loop: one URL is on offer, and the next is made after it is gone. When Send returns false the
// channel was closed, and the thread ends.
void StartURLProducer(const Context& ctx, const Config& cfg, std::shared_ptr<common::URLChannel> ch) {
  std::thread([ctx, cfg, ch] {
    while (true) {
      Made m = MakeURL(ctx, cfg);
      if (m.err) {
        // Closing wakes a waiting Receive with no value, so an Emulation call gets an error
        // instead of waiting for a URL that will not come. It must precede Fatal, which ends the
        // process.
        ch->Close();
        if (m.fatal) log::Fatal(ctx).Err(m.err).Msg(m.what);
        log::Error(ctx).Err(m.err).Msg(m.what);
        return;
      }
      if (!ch->Send(std::move(m.url))) return;
    }
  }).detach();
}

std::shared_ptr<common::URLChannel> Config::DatabaseURLs(const Context& ctx) const {
  static std::once_flag once;
  // The first call starts the one producer of the process; later calls only fetch the channel.
  std::call_once(once, [&] { StartURLProducer(ctx, *this, common::ProcessDatabaseURLs()); });
  return common::ProcessDatabaseURLs();
}

// ---- Key service clients ----

Result<KMSClient> Config::KMSSession(const awssdk::Config& cfg) const {
  TARQO_ASSIGN_OR_RETURN(auto sess, NewSession({cfg}));
  return KMSClient(std::make_shared<awssdk::kms::KMS>(sess));
}

// An empty key ID or the zero key ARN selects the dummy before any configuration is built, so that
// path works without a region or credentials.
Result<KMSClient> Config::KMS(const std::string& keyID) const {
  if (keyID.empty() || keyID == kms::kZeroKeyARN) return KMSClient(std::make_shared<kms::DummyKMS>());
  TARQO_ASSIGN_OR_RETURN(awssdk::Config cfg, KMSConfig());
  return KMSSession(cfg);
}

// The dummy is chosen once, when the factory is made, and then ignores the owner. Otherwise the
// owner decides on each call which client is built, and an unknown owner is an error.
KMSFactory Config::KMSClientFactory() const {
  if (KMSKeyID.empty() || KMSKeyID == kms::kZeroKeyARN || KMSKeyID == kms::kZeroKeyID)
    return [](const Context&, const KMSOwner&) -> Result<KMSClient> { return KMSClient(std::make_shared<kms::DummyKMS>()); };
  // Captures a copy of the whole Config, so the function stays valid after the object it came from
  // is gone.
  return [cfg = *this](const Context& ctx, const KMSOwner& owner) -> Result<KMSClient> {
    if (owner == KMSOwnerTarqo) {
      TARQO_ASSIGN_OR_RETURN(awssdk::Config c, cfg.config(cfg.Region, "kms", cfg.KMSEndpoint));
      return cfg.KMSSession(c);
    }
    if (owner == KMSOwnerExternal) return customerOwnedKey(ctx, cfg);
    return Errorf("unknown kms key owner %q", owner);
  };
}

}  // namespace tarqo::aws
