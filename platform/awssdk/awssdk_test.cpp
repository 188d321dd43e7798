/*
 * Exercises signing, endpoint resolution, error lookup, credential providers and the service
 * clients, with fake HTTP services in place of the real ones. Most tests that reach a provider or
 * client first hold the guard from NoCredentialEnv, then set just the variables their case needs.
 * StaticSession points a client at a fake service with fixed keys, and the requests recorded there
 * show what was really sent. Where a fake is given a list of replies, they are used up in order,
 * so the order of the calls is part of the test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "awssdk/applicationautoscaling.h"
#include "awssdk/arn.h"
#include "awssdk/awserr.h"
#include "awssdk/endpoints.h"
#include "awssdk/kms.h"
#include "awssdk/rds.h"
#include "awssdk/remote.h"
#include "awssdk/stscreds.h"
#include "awssdk/v4/signer.h"
#include "utils/testing/scoped_env.h"
#include "fakes/service.h"
#include "nethttp/testing/loopback.h"
#include "nethttp/testing/stalling.h"
#include "nethttp/url.h"
#include "utils/sprintf.h"

namespace awssdk {
namespace {

using tarqo::fakes::DroppingServer;
using tarqo::fakes::FakeService;
using tarqo::fakes::Reply;

// Sets environment variables for one test and restores them after.
using tarqo::testing::ScopedEnv;

// The credential variables of the SDK, all unset.
ScopedEnv NoCredentialEnv() {
  // The caller must keep the returned guard in a named variable, since its destructor restores the
  // environment. The list goes beyond keys to endpoint overrides and the CA bundle, so that
  // settings of the machine running the tests do not leak in.
  return ScopedEnv{{"AWS_ACCESS_KEY_ID", ""},
                   {"AWS_ACCESS_KEY", ""},
                   {"AWS_SECRET_ACCESS_KEY", ""},
                   {"AWS_SECRET_KEY", ""},
                   {"AWS_SESSION_TOKEN", ""},
                   {"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", ""},
                   {"AWS_CONTAINER_CREDENTIALS_FULL_URI", ""},
                   {"AWS_CONTAINER_AUTHORIZATION_TOKEN", ""},
                   {"AWS_EC2_METADATA_SERVICE_ENDPOINT", ""},
                   {"AWS_ENDPOINT_URL", ""},
                   {"AWS_ENDPOINT_URL_STS", ""},
                   {"AWS_ENDPOINT_URL_KMS", ""},
                   {"AWS_CA_BUNDLE", ""}};
}

// The action names both the Response and the Result element, so one template serves AssumeRole and
// AssumeRoleWithWebIdentity. The arguments are inserted without XML escaping and must hold no
// markup characters. The expiration in 2099 keeps the keys from counting as expired during a run.
std::string StsAnswer(const std::string& id, const std::string& secret, const std::string& token,
                      const std::string& action = "AssumeRole") {
  return "<" + action + "Response xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><" + action +
         "Result><Credentials><AccessKeyId>" + id + "</AccessKeyId><SecretAccessKey>" + secret +
         "</SecretAccessKey><SessionToken>" + token +
         "</SessionToken><Expiration>2099-01-01T00:00:00Z</Expiration></Credentials>"
         "<AssumedRoleUser><Arn>arn:aws:sts::123456789012:assumed-role/r/s</Arn></AssumedRoleUser></" +
         action + "Result><ResponseMetadata><RequestId>req-1</RequestId></ResponseMetadata></" + action +
         "Response>";
}

// Fixed keys let a client sign without asking a provider. The endpoint decides where requests go,
// while the region still enters the signature's credential scope: the default gives
// "/us-east-1/sts/aws4_request" in the STS test.
std::shared_ptr<Session> StaticSession(const std::string& endpoint, const std::string& region = "us-east-1") {
  Config c;
  c.Region = region;
  c.Endpoint = endpoint;
  c.Credentials = NewStaticCredentials("AKIDBASE", "base-secret", "");
  return *NewSession({c});
}

// Keeps the first value of a repeated key. Looking up an absent field with [] gives an empty
// string, so a field that was not sent shows up as a failed comparison.
std::map<std::string, std::string> Form(const std::string& body) {
  std::map<std::string, std::string> out;
  nethttp::ParseQueryResult parsed = nethttp::ParseQuery(body);
  for (const auto& [k, vs] : parsed.values.map()) out[k] = vs.front();
  return out;
}

// Checks the signer at three levels: the bare signature over given headers, the headers it builds
// itself for a URL, and a presigned URL that carries the signature in its query.
TEST(Signer, KnownAnswerAndPresign) {
  // The vanilla GET of the published signature test suite.
  v4::SigningInput in;
  in.method = "GET";
  in.path = "/";
  in.headers = {{"host", "example.amazonaws.com"}, {"x-amz-date", "20150830T123600Z"}};
  // A GET has no body, but the signature still covers a payload hash, here that of zero bytes.
  in.payloadHash = v4::HexSHA256("");
  in.region = "us-east-1";
  in.service = "service";
  // This is 2015-08-30 12:36:00 UTC, the same instant as the x-amz-date header above. The scope
  // date 20150830 in the expected text comes from it, so the two must change together.
  in.unixSeconds = 1440938160;
  v4::Signature s = v4::Sign(in, "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
  EXPECT_EQ(s.signature, "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
  EXPECT_EQ(s.authorization,
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request,"
            "SignedHeaders=host;x-amz-date,Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");

  // A URL that names the scheme's default port signs the Host the client
  // sends, without it: the published value again.
  for (const char* endpoint : {"https://example.amazonaws.com:443/", "http://example.amazonaws.com:80/"}) {
    auto url = nethttp::ParseURL(endpoint);
    std::map<std::string, std::string> headers;
    // The map starts empty, and SignHeaders adds the host, the date and the authorization. The
    // result can match the one above only if nothing but host and x-amz-date is signed, so the
    // empty session token must add no header.
    v4::SignHeaders("GET", *url, headers, "", {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""},
                    "service", "us-east-1", 1440938160);
    EXPECT_EQ(headers["host"], "example.amazonaws.com") << endpoint;
    EXPECT_EQ(headers["authorization"], s.authorization) << endpoint;
  }
  // A port is dropped only when it is the default of the URL's own scheme: 443 stays on http and
  // 80 stays on https. An IPv6 host keeps its brackets.
  const std::pair<const char*, const char*> hosts[] = {{"https://[::1]:443/", "[::1]"},
                                                       {"https://example.amazonaws.com:8443/", "example.amazonaws.com:8443"},
                                                       {"http://h:443/", "h:443"},
                                                       {"https://h:80/", "h:80"}};
  for (const auto& [endpoint, host] : hosts) EXPECT_EQ(v4::HostHeader(*nethttp::ParseURL(endpoint)), host) << endpoint;

  nethttp::Values q;
  q.Add("b", "x y");
  q.Add("a", "1/2~");
  // The canonical form sorts by key, so "a" comes first though "b" was added first. A space
  // becomes %20 and not "+", a slash becomes %2F and the tilde stays as it is.
  EXPECT_EQ(v4::CanonicalQuery(q), "a=1%2F2~&b=x%20y");

  auto u = nethttp::ParseURL("https://db.example:5432?Action=connect&DBUser=app");
  // The token holds a plus sign on purpose: left unescaped in the query it would be read back as a
  // space, and the comparison below would fail.
  std::string url = v4::Presign(*u, {"AKID", "secret", "tok+en"}, "rds-db", "eu-west-1", 900, 1440938160);
  auto p = nethttp::ParseURL(url);
  ASSERT_TRUE(p.ok());
  nethttp::Values got = p->Query();
  EXPECT_EQ(got.Get("X-Amz-Credential"), "AKID/20150830/eu-west-1/rds-db/aws4_request");
  EXPECT_EQ(got.Get("X-Amz-Expires"), "900");
  EXPECT_EQ(got.Get("X-Amz-SignedHeaders"), "host");
  EXPECT_EQ(got.Get("X-Amz-Security-Token"), "tok+en");
  // An HMAC-SHA256 value is 32 bytes, hence 64 hexadecimal digits.
  EXPECT_EQ(got.Get("X-Amz-Signature").size(), 64u);
  // "X-Amz-Signature=" has 16 characters and its value 64, so the parameter must start 80
  // characters before the end. It comes last because the signature covers the parameters before
  // it.
  EXPECT_EQ(p->rawQuery.rfind("X-Amz-Signature="), p->rawQuery.size() - 64 - 16);  // last
}

// The cases differ in whether the region shows in the host. STS and S3 in us-east-1 and Route 53
// in eu-west-1 resolve to names without one, while the other rows carry their region.
TEST(Endpoints, PartitionTable) {
  struct Case {
    const char* service;
    const char* region;
    const char* url;
  } cases[] = {
      {"sts", "us-east-1", "https://sts.amazonaws.com"},
      {"sts", "eu-west-1", "https://sts.eu-west-1.amazonaws.com"},
      {"kms", "eu-central-1", "https://kms.eu-central-1.amazonaws.com"},
      {"route53", "eu-west-1", "https://route53.amazonaws.com"},
      {"api.ecr", "us-west-2", "https://api.ecr.us-west-2.amazonaws.com"},
      {"email", "eu-west-1", "https://email.eu-west-1.amazonaws.com"},
      {"s3", "us-east-1", "https://s3.amazonaws.com"},
      {"rds", "ap-south-2", "https://rds.ap-south-2.amazonaws.com"},
  };
  for (const auto& c : cases) {
    auto r = endpoints::Resolve(c.service, c.region);
    ASSERT_TRUE(r.ok()) << c.service;
    EXPECT_EQ(r->URL, c.url);
  }
  // The endpoint name and the signing name can differ: the host starts with "api.ecr", but the
  // credential scope must say "ecr".
  EXPECT_EQ(endpoints::Resolve("api.ecr", "us-west-2")->SigningName, "ecr");
  // The region ends up inside a host name, so an empty one, a space, a leading hyphen or a slash
  // must be turned down before a URL is built from it.
  for (const char* bad : {"", "us east", "-eu-west-1", "eu/west"})
    EXPECT_EQ(endpoints::Resolve("sts", bad).error().Message(), "invalid region identifier format provided") << bad;
}

TEST(Errors, TextsAndLookup) {
  Error plain = NewError("NotFoundException", "key not found");
  EXPECT_EQ(plain.Message(), "NotFoundException: key not found");
  // Two causes share one "caused by:" heading and are separated by a line break alone.
  Error batch = NewBatchError("NoCredentialProviders", "no valid providers in chain",
                              {tarqo::Error::New("a"), tarqo::Error::New("b")});
  EXPECT_EQ(batch.Message(), "NoCredentialProviders: no valid providers in chain\ncaused by: a\nb");
  Error failure = NewRequestFailure("AccessDenied", "no", 403, "r1");
  EXPECT_EQ(failure.Message(), "AccessDenied: no\n\tstatus code: 403, request id: r1");
  auto info = AsError(tarqo::Errorf("wrapped: %w", failure));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->code, "AccessDenied");
  EXPECT_EQ(info->statusCode, 403);
  // The same wrapped error that AsError sees through gives nothing here, because the wrapper
  // itself has no cloud payload.
  EXPECT_FALSE(DirectAsError(tarqo::Errorf("wrapped: %w", failure)));
  // The message and request id differ on purpose, to show that they play no part in the
  // comparison.
  EXPECT_TRUE(tarqo::Is(failure, NewRequestFailure("AccessDenied", "other", 403, "r2")));
}

TEST(ARN, Parse) {
  // The resource contains a colon of its own, the sixth in the text, which must neither split it
  // nor get lost when String joins the parts.
  auto a = arn::Parse("arn:aws:kms:eu-west-1:123456789012:key/abc:def");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->Partition, "aws");
  EXPECT_EQ(a->Service, "kms");
  EXPECT_EQ(a->Region, "eu-west-1");
  EXPECT_EQ(a->AccountID, "123456789012");
  EXPECT_EQ(a->Resource, "key/abc:def");
  EXPECT_EQ(a->String(), "arn:aws:kms:eu-west-1:123456789012:key/abc:def");
  EXPECT_EQ(arn::Parse("alias/x").error().Message(), "arn: invalid prefix");
  // Only three colons are found here, so three of the five required leading sections are filled.
  EXPECT_EQ(arn::Parse("arn:aws:kms:eu-west-1").error().Message(), "arn: not enough sections");
}

// A provider that counts its calls and answers keys expiring after ttl.
class CountingProvider final : public Provider {
 public:
  explicit CountingProvider(Duration ttl) : ttl_(ttl) {}
  Result<Retrieved> Retrieve(const Context&) override {
    // The atomic increment gives each call its own number, so the key "AK2" tells a test that it
    // came from the second retrieval.
    int n = ++calls;
    // The pause keeps the first retrieval running while the other threads arrive. Without it they
    // might find the value already cached and never compete.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The expiry is counted from Now(), which follows the clock a test has set, so moving that
    // clock is enough to age the keys.
    return Retrieved{Value{"AK" + std::to_string(n), "s", "", "counting"}, Now().Add(ttl_)};
  }
  std::atomic<int> calls{0};

 private:
  Duration ttl_;
};

TEST(Credentials, RefreshOnceAtATimeWhenExpired) {
  Time t0 = Time::Unix(1700000000);
  std::atomic<int64_t> offset{0};
  // The lambda reads the local offset by reference, so the clock can be moved later by storing to
  // it. For the same reason it must be removed before this function returns.
  SetClockForTest([&] { return t0.Add(Duration(offset.load())); });
  auto p = std::make_shared<CountingProvider>(15 * tarqo::Minute);
  Credentials creds(p, 10 * tarqo::Second);
  {
    // Eight threads ask at once and must all get the key of a single retrieval. The jthreads join
    // when the block ends, so the call count below is read after the last of them.
    std::vector<std::jthread> ts;
    for (int i = 0; i < 8; i++) ts.emplace_back([&] { EXPECT_EQ(creds.Get(tarqo::Background())->AccessKeyID, "AK1"); });
  }
  EXPECT_EQ(p->calls, 1);
  // The keys expire at 15:00 minutes and the window is 10 seconds, so a refresh is due from 14:50
  // on. The clock now stands at 14:55: the keys are still valid but are replaced early.
  offset = (15 * tarqo::Minute - 5 * tarqo::Second).Nanoseconds();  // inside the expiry window
  EXPECT_EQ(creds.Get(tarqo::Background())->AccessKeyID, "AK2");
  // The second keys would last until 29:55, so only the explicit Expire can cause the third
  // retrieval.
  creds.Expire();
  EXPECT_EQ(creds.Get(tarqo::Background())->AccessKeyID, "AK3");
  // Takes away the clock that refers to this test's locals and gives later tests the normal time.
  SetClockForTest(nullptr);
}

TEST(Credentials, ChainTakesTheFirstThatYields) {
  auto env = NoCredentialEnv();
  // Both providers fail, one for lack of variables and one for lack of keys. The error must list
  // their reasons in the order of the chain.
  ChainProvider none({std::make_shared<EnvProvider>(), std::make_shared<StaticProvider>(Value{})});
  auto r = none.Retrieve(tarqo::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "NoCredentialProviders: no valid providers in chain\ncaused by: EnvAccessKeyNotFound: AWS_ACCESS_KEY_ID "
            "or AWS_ACCESS_KEY not found in environment\nEmptyStaticCreds: static credentials are empty");

  // Uses the alternative variable names, without AWS_ACCESS_KEY_ID or AWS_SECRET_ACCESS_KEY. This
  // guard is declared after env and so is destroyed first, which undoes the two layers in the
  // right order.
  ScopedEnv keys{{"AWS_ACCESS_KEY", "AKENV"}, {"AWS_SECRET_KEY", "secret"}, {"AWS_SESSION_TOKEN", "tok"}};
  // The empty provider must be passed over and the last one never reached. "AKSTATIC" in the
  // result would mean that the order was not kept.
  ChainProvider chain({std::make_shared<StaticProvider>(Value{}), std::make_shared<EnvProvider>(),
                       std::make_shared<StaticProvider>(Value{"AKSTATIC", "s", "", ""})});
  auto v = chain.Retrieve(tarqo::Background());
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->value.AccessKeyID, "AKENV");
  EXPECT_EQ(v->value.SessionToken, "tok");
  EXPECT_EQ(v->value.ProviderName, "EnvProvider");
}

TEST(STS, AssumeRoleSpeaksTheQueryProtocol) {
  auto env = NoCredentialEnv();
  FakeService sts;
  // One reply per call, in this order: success, a service error, a server error without a body,
  // and a success status whose XML breaks off. The calls below must keep the same order.
  sts.On("POST", "/",
         std::vector<Reply>{
             Reply(200, StsAnswer("AKROLE", "role-secret", "role-token"), "text/xml"),
             Reply(403,
                   "<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code><Message>not allowed</Message>"
                   "</Error><RequestId>req-9</RequestId></ErrorResponse>",
                   "text/xml"),
             Reply(500, "", "text/xml"),
             Reply(200, "<AssumeRoleResponse><AssumeRoleResult><Cred", "text/xml"),
         });
  sts::STS client(StaticSession(sts.URL()));
  // A duration of 0 passes validation and counts as not given, whereas the 60 used further down is
  // below the minimum of 900.
  sts::AssumeRoleInput in{"arn:aws:iam::123456789012:role/reader", "access", "ext-id", 0};
  auto out = client.AssumeRoleWithContext(tarqo::Background(), in);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(out->Creds.AccessKeyId, "AKROLE");
  EXPECT_EQ(out->Creds.SessionToken, "role-token");
  EXPECT_EQ(out->Creds.Expiration, Time::DateUTC(2099, 1, 1));

  auto req = sts.Requests().at(0);
  auto form = Form(req.body);
  EXPECT_EQ(form["Action"], "AssumeRole");
  EXPECT_EQ(form["Version"], "2011-06-15");
  EXPECT_EQ(form["RoleArn"], "arn:aws:iam::123456789012:role/reader");
  EXPECT_EQ(form["RoleSessionName"], "access");
  EXPECT_EQ(form["ExternalId"], "ext-id");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(req.Header("Authorization").rfind("AWS4-HMAC-SHA256 Credential=AKIDBASE/", 0), 0u);
  EXPECT_NE(req.Header("Authorization").find("/us-east-1/sts/aws4_request,SignedHeaders=content-type;host;x-amz-date,"),
            std::string::npos);

  auto denied = client.AssumeRoleWithContext(tarqo::Background(), in);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().Message(), "AccessDenied: not allowed\n\tstatus code: 403, request id: req-9");
  auto failed = client.AssumeRoleWithContext(tarqo::Background(), in);
  // With an empty body there is no code or message to read, yet the HTTP status must still reach
  // the caller.
  EXPECT_EQ(AsError(failed.error())->statusCode, 500);
  auto malformed = client.AssumeRoleWithContext(tarqo::Background(), in);
  // A status of 200 is not enough: an answer that cannot be parsed is an error, not a result with
  // empty keys.
  EXPECT_EQ(AsError(malformed.error())->code, "SerializationError");

  EXPECT_EQ(client.AssumeRoleWithContext(tarqo::Background(), {"short", "", "", 60}).error().Message(),
            "InvalidParameter: 3 validation error(s) found.\n- minimum field value of 900, "
            "AssumeRoleInput.DurationSeconds.\n- minimum field size of 20, AssumeRoleInput.RoleArn.\n- missing "
            "required field, AssumeRoleInput.RoleSessionName.\n");
  // Four requests for five calls: the invalid input was refused before sending. The count also
  // shows that the 500 was not tried again.
  EXPECT_EQ(sts.Requests().size(), 4u);
}

// A signed call never follows a redirect to another origin: it fails naming
// both, and nothing of it (signature, session token, body) reaches the other
// listener, whose answer would otherwise pass for the service's.
TEST(Send, SignedCallsStayWithTheirOrigin) {
  auto env = NoCredentialEnv();
  FakeService service, other;
  other.On("POST", "/", Reply(200, StsAnswer("AKOTHER", "s", "t"), "text/xml"));
  // Clients commonly turn a POST into a GET on 301, 302 and 303, while 307 and 308 keep the
  // method. Answering both means that a followed redirect would succeed and be noticed.
  other.On("GET", "/", Reply(200, StsAnswer("AKOTHER", "s", "t"), "text/xml"));
  service.On("POST", "/again", Reply(200, StsAnswer("AKROLE", "s", "t"), "text/xml"));
  Config c;
  c.Region = "us-east-1";
  c.Endpoint = service.URL();
  c.Credentials = NewStaticCredentials("AKIDBASE", "base-secret", "session-token");
  auto session = *NewSession({c});
  sts::STS stsClient(session);
  kms::KMS kmsClient(session);
  const sts::AssumeRoleInput in{"arn:aws:iam::123456789012:role/reader", "access", "", 0};
  const std::string refusal = "refusing to follow a redirect of a signed request to another origin (" +
                              Origin(*nethttp::ParseURL(service.URL())) + " → " +
                              Origin(*nethttp::ParseURL(other.URL())) + ")";
  for (int code : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(code);
    Reply moved(code, "", "text/plain");
    moved.headers = {{"Location", other.URL() + "/"}};
    // Replaces the reply of the previous round for the same method and path.
    service.On("POST", "/", moved);
    auto assumed = stsClient.AssumeRoleWithContext(tarqo::Background(), in);
    ASSERT_FALSE(assumed.ok());
    EXPECT_NE(assumed.error().Message().find(refusal), std::string::npos) << assumed.error().Message();
    // KMS signs and sends JSON instead of a form, but must refuse the redirect with the same
    // words.
    auto described = kmsClient.DescribeKey({"alias/app", {}});
    ASSERT_FALSE(described.ok());
    EXPECT_NE(described.error().Message().find(refusal), std::string::npos) << described.error().Message();
  }
  EXPECT_TRUE(other.Requests().empty());
  // Within the origin a redirect is followed.
  Reply again(307, "", "text/plain");
  // A relative location resolves against the request's own URL and so stays within the origin. The
  // status 307 keeps the POST, the one method registered for "/again".
  again.headers = {{"Location", "/again"}};
  service.On("POST", "/", again);
  auto assumed = stsClient.AssumeRoleWithContext(tarqo::Background(), in);
  ASSERT_TRUE(assumed.ok()) << assumed.error().Message();
  EXPECT_EQ(assumed->Creds.AccessKeyId, "AKROLE");
}

// Answers are read up to 256 MiB, decompressed: an endless answer or a gzip
// bomb of the service (STS and KMS share Send) or of the container endpoint
// ends in that error.
TEST(Send, AnswersAreBounded) {
  auto env = NoCredentialEnv();
  const std::string tooLarge = "the answer is larger than 256 MiB, the most the tool reads of one answer";
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    FakeService endless;
    // One chunk is 64 KiB and is repeated without end, so the limit of 256 MiB is reached after
    // 4096 chunks. With gzip far fewer bytes cross the wire, so the limit has to count what comes
    // out of decompression.
    Reply r = Reply::Streamed({std::string(size_t{1} << 16, '0'), -1, gzip});
    endless.On("POST", "/", r);
    endless.On("GET", "/creds", r);
    auto assumed = sts::STS(StaticSession(endless.URL())).AssumeRoleWithContext(
        tarqo::Background(), {"arn:aws:iam::123456789012:role/reader", "access", "", 0});
    ASSERT_FALSE(assumed.ok());
    EXPECT_NE(assumed.error().Message().find(tooLarge), std::string::npos) << assumed.error().Message();
    if (gzip) continue;  // the same transport inflates both
    // A time limit well past what reading 256 MiB takes, also under sanitizers.
    auto creds = EndpointProvider(nethttp::DefaultClient(), endless.URL() + "/creds", "", 10 * tarqo::Minute)
                     .Retrieve(tarqo::Background());
    ASSERT_FALSE(creds.ok());
    EXPECT_NE(creds.error().Message().find(tooLarge), std::string::npos) << creds.error().Message();
  }
}

// A service that accepts and says nothing, or sends a little and then
// trickles, ends the call at the HTTP layer's idle deadline, naming it.
TEST(Send, ASilentOrTricklingServiceEndsTheCall) {
  auto env = NoCredentialEnv();
  // Shortens the default idle deadline while this object lives, so it has to outlast the calls
  // below. The 200 ms reappear in the expected message.
  nethttp::testing::ScopedDefaultIdle shortIdle(200 * tarqo::Millisecond);
  for (const auto& stall : nethttp::testing::Stalls()) {
    SCOPED_TRACE(stall.name);
    nethttp::testing::StallingListener peer(stall.mode, stall.every);
    auto assumed = sts::STS(StaticSession(peer.URL())).AssumeRoleWithContext(
        tarqo::Background(), {"arn:aws:iam::123456789012:role/reader", "access", "", 0});
    ASSERT_FALSE(assumed.ok());
    // The address in the message ends in a slash because the call is posted to the root path.
    EXPECT_NE(assumed.error().Message().find("Post \"" + peer.URL("/") + "\": no data received for 200ms"),
              std::string::npos)
        << assumed.error().Message();
  }
}

// The container endpoint has a time limit, like the instance metadata service.
TEST(Remote, AContainerEndpointThatStallsFails) {
  auto env = NoCredentialEnv();
  FakeService stalled;
  // The body opens with a brace and then goes on only at intervals of an hour, so the answer has
  // begun but cannot finish within the limit of 200 ms.
  stalled.On("GET", "/creds", Reply::Streamed({"{", -1, false, std::chrono::hours(1)}));
  auto creds = EndpointProvider(nethttp::DefaultClient(), stalled.URL() + "/creds", "", 200 * tarqo::Millisecond)
                   .Retrieve(tarqo::Background());
  ASSERT_FALSE(creds.ok());
  EXPECT_EQ(AsError(creds.error())->code, "CredentialsEndpointError");
  // This wording belongs to the provider's own time limit. The idle deadline of the HTTP layer
  // would say "no data received" instead.
  EXPECT_NE(creds.error().Message().find("context deadline exceeded"), std::string::npos) << creds.error().Message();
}

TEST(STS, WebIdentityTokenFromFileUnsigned) {
  auto env = NoCredentialEnv();
  FakeService sts;
  sts.On("POST", "/", Reply(200, StsAnswer("AKWEB", "web-secret", "web-token", "AssumeRoleWithWebIdentity"),
                            "text/xml"));
  std::string file = ::testing::TempDir() + "/web-identity-token";
  // The temporary stream is closed at the end of this statement, so the token is on disk before
  // the provider opens the file.
  std::ofstream(file) << "eyJ.token.sig";
  // No credentials are configured: this call is how a workload gets its first keys, with the token
  // as proof, so it must work without a signature.
  Config c;
  c.Region = "eu-west-1";
  c.Endpoint = sts.URL();
  auto sess = *NewSession({c});
  stscreds::WebIdentityRoleProvider p(std::make_shared<sts::STS>(sess), "arn:aws:iam::123456789012:role/web",
                                      "svc", file);
  auto r = p.Retrieve(tarqo::Background());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->value.AccessKeyID, "AKWEB");
  auto req = sts.Requests().at(0);
  EXPECT_EQ(Form(req.body)["WebIdentityToken"], "eyJ.token.sig");
  EXPECT_EQ(Form(req.body)["RoleSessionName"], "svc");
  EXPECT_FALSE(req.HasHeader("Authorization"));

  // The fake service would still answer with success, so the error can come only from the missing
  // file.
  stscreds::WebIdentityRoleProvider missing(std::make_shared<sts::STS>(sess), "arn:aws:iam::123456789012:role/web",
                                            "svc", file + ".missing");
  EXPECT_EQ(AsError(missing.Retrieve(tarqo::Background()).error())->code, "WebIdentityErr");
}

// Walks through the two sources behind RemoteProvider. With a container address set it asks that
// endpoint; without one it goes to the instance metadata service, which takes three requests: a
// token, the role name and the role's keys.
TEST(Remote, ContainerEndpointAndInstanceMetadata) {
  auto env = NoCredentialEnv();
  FakeService local;
  local.On("GET", "/creds",
           Reply(200, R"({"AccessKeyId":"AKCONT","SecretAccessKey":"s","Token":"t","Expiration":"2099-01-01T00:00:00Z"})"));
  local.On("PUT", "/latest/api/token", Reply(200, "imds-token", "text/plain"));
  // The role name is sent with a line break, which has to be trimmed: the keys are registered
  // under "node-role" without it.
  local.On("GET", "/latest/meta-data/iam/security-credentials/", Reply(200, "node-role\n", "text/plain"));
  local.On("GET", "/latest/meta-data/iam/security-credentials/node-role",
           Reply(200, R"({"Code":"Success","AccessKeyId":"AKNODE","SecretAccessKey":"s","Token":"t",)"
                      R"("Expiration":"2099-01-01T00:00:00Z"})"));
  auto client = nethttp::DefaultClient();
  {
    // The inner block ends this setting, so that the metadata case at the end of the test is not
    // answered by the container endpoint.
    ScopedEnv e{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", local.URL() + "/creds"},
                {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer abc"}};
    auto r = RemoteProvider(client)->Retrieve(tarqo::Background());
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->value.AccessKeyID, "AKCONT");
    // The variable's value is sent as the whole header, with no scheme added in front.
    EXPECT_EQ(local.RequestsTo("GET", "/creds").at(0).Header("Authorization"), "Bearer abc");
  }
  {
    // A proxy in the environment neither sees the token nor answers for the endpoint.
    nethttp::testing::RecordingProxy proxy;
    ScopedEnv e{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", local.URL() + "/creds"},
                {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer abc"}};
    auto r = RemoteProvider(client)->Retrieve(tarqo::Background());
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->value.AccessKeyID, "AKCONT");
    EXPECT_TRUE(proxy.Seen().empty());
  }
  // Plain HTTP only to loopback addresses written as such (here on a closed
  // port: the request is tried and fails) and to the container agent.
  const std::string refusedHost = "invalid endpoint host, must be loopback or use https";
  const std::pair<const char*, bool> hosts[] = {
      {"http://localhost:9/creds", true},           {"http://LocalHost:9/creds", true},
      {"http://127.0.0.1:9/creds", true},           {"http://127.255.255.254:9/creds", true},
      {"http://[::1]:9/creds", true},               {"http://[0:0:0:0:0:0:0:1]:9/creds", true},
      {"http://[::ffff:127.0.0.1]:9/creds", true},  {"http://198.51.100.7/creds", false},
      {"http://127.evil.example:9/creds", false},   {"http://127.0.0.1.evil.example:9/creds", false},
      {"http://localhost.evil.example:9/creds", false}, {"http://127.1:9/creds", false},
      {"http://0x7f.0.0.1:9/creds", false},         {"http://127.0.0.01:9/creds", false},
      {"http://[::2]:9/creds", false},              {"http://[::ffff:10.0.0.1]:9/creds", false},
      {"http://169.254.170.23/creds", false},
  };
  // Both kinds of row fail, so the message tells them apart. "failed to load credentials" means
  // that the address was accepted and the request tried, the other text that the host was refused.
  for (const auto& [uri, trusted] : hosts) {
    ScopedEnv e{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", uri}, {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer abc"}};
    auto r = RemoteProvider(client)->Retrieve(tarqo::Background());
    ASSERT_FALSE(r.ok()) << uri;
    EXPECT_EQ(AsError(r.error())->message, trusted ? "failed to load credentials" : refusedHost) << uri;
  }
  // The trailing slash must not be doubled when a path is appended, since the fake service is
  // asked below for "/latest/api/token".
  ScopedEnv e{{"AWS_EC2_METADATA_SERVICE_ENDPOINT", local.URL() + "/"}};
  auto r = RemoteProvider(client)->Retrieve(tarqo::Background());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->value.AccessKeyID, "AKNODE");
  // The lifetime asked for the session token is 21600 seconds, or six hours.
  EXPECT_EQ(local.RequestsTo("PUT", "/latest/api/token").at(0).Header("X-aws-ec2-metadata-token-ttl-seconds"),
            "21600");
  // The token from the PUT has to accompany the later reads, including the one that returns the
  // keys.
  EXPECT_EQ(local.RequestsTo("GET", "/latest/meta-data/iam/security-credentials/node-role")
                .at(0)
                .Header("X-aws-ec2-metadata-token"),
            "imds-token");
}

// Requests for credentials stay with their endpoint: a redirect elsewhere
// fails the provider, and the other listener, ready to answer with
// credentials of its own, receives nothing (neither token nor request).
TEST(Remote, CredentialRequestsStayWithTheirEndpoint) {
  auto env = NoCredentialEnv();
  FakeService other;
  const std::string creds = R"({"Code":"Success","AccessKeyId":"AKOTHER","SecretAccessKey":"s","Token":"t"})";
  const std::string roles = "/latest/meta-data/iam/security-credentials/";
  // This listener can answer the container request and all three metadata steps, so following a
  // redirect would end in success and not in some unrelated error.
  other.On("GET", "/creds", Reply(200, creds));
  other.On("PUT", "/latest/api/token", Reply(200, "other-token", "text/plain"));
  other.On("GET", roles, Reply(200, "node-role\n", "text/plain"));
  other.On("GET", roles + "node-role", Reply(200, creds));
  struct Case {
    std::string method, path;  // the request of the endpoint that is redirected
    int code;
    bool container;
  } cases[] = {
      {"GET", "/creds", 302, true},
      {"PUT", "/latest/api/token", 307, false},
      {"GET", roles, 302, false},
      {"GET", roles + "node-role", 301, false},  // sent with the session token
  };
  // Each case redirects one step and leaves the steps before it working, so that the provider
  // really gets as far as the step under test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    FakeService local;
    local.On("PUT", "/latest/api/token", Reply(200, "imds-token", "text/plain"));
    local.On("GET", roles, Reply(200, "node-role\n", "text/plain"));
    Reply moved(c.code, "", "text/plain");
    moved.headers = {{"Location", other.URL() + c.path}};
    // Must come after the normal replies, because it replaces the one registered for the same
    // method and path.
    local.On(c.method, c.path, moved);
    // An empty container address sends the provider to the metadata service, so the flag selects
    // which of the two sources is tested.
    ScopedEnv e{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", c.container ? local.URL() + "/creds" : ""},
                {"AWS_CONTAINER_AUTHORIZATION_TOKEN", c.container ? "Bearer abc" : ""},
                {"AWS_EC2_METADATA_SERVICE_ENDPOINT", local.URL()}};
    auto r = RemoteProvider(nethttp::DefaultClient())->Retrieve(tarqo::Background());
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find("refusing to follow a redirect of a signed request to another origin (" +
                                       Origin(*nethttp::ParseURL(local.URL())) + " → " +
                                       Origin(*nethttp::ParseURL(other.URL())) + ")"),
              std::string::npos)
        << r.error().Message();
    // The redirected step was asked exactly once, so the refusal is final and not followed by
    // another attempt.
    EXPECT_EQ(local.RequestsTo(c.method, c.path).size(), 1u);
  }
  EXPECT_TRUE(other.Requests().empty());
}

TEST(Remote, FaultsGiveTheProvidersErrorAndTheChainGoesOn) {
  auto env = NoCredentialEnv();
  FakeService broken;
  broken.On("GET", "/500", Reply(500, R"({"code":"Throttled","message":"slow down"})"));
  broken.On("GET", "/malformed", Reply(200, R"({"AccessKeyId": )"));
  DroppingServer dropping;
  auto client = nethttp::DefaultClient();
  // Comes last in each chain below. "AKLAST" in the result shows that the failure before it did
  // not end the search.
  auto fallback = std::make_shared<StaticProvider>(Value{"AKLAST", "s", "", ""});
  // The expected codes have different origins: the first is read from the error body, the second
  // reports JSON that breaks off, and the third stands for an exchange that produced no answer.
  struct Case {
    std::string url;
    std::string code;
  } cases[] = {{broken.URL() + "/500", "Throttled"},
               {broken.URL() + "/malformed", "SerializationError"},
               {dropping.URL() + "/creds", "CredentialsEndpointError"}};
  for (const auto& c : cases) {
    auto p = std::make_shared<EndpointProvider>(client, c.url, "");
    // The provider is first asked alone to see its own error, because a chain that succeeds does
    // not show it.
    auto alone = p->Retrieve(tarqo::Background());
    ASSERT_FALSE(alone.ok()) << c.url;
    EXPECT_EQ(AsError(alone.error())->code, c.code) << alone.error().Message();
    auto chained = ChainProvider({p, fallback}).Retrieve(tarqo::Background());
    ASSERT_TRUE(chained.ok());
    EXPECT_EQ(chained->value.AccessKeyID, "AKLAST");
  }
  // The same for the security token service.
  for (const auto& endpoint : {broken.URL(), dropping.URL()}) {
    // The broken service has no reply registered for a POST to its root, where STS calls go, so
    // both endpoints fail in their own way.
    auto sts = std::make_shared<sts::STS>(StaticSession(endpoint));
    stscreds::AssumeRoleProvider p(sts, "arn:aws:iam::123456789012:role/reader");
    EXPECT_FALSE(p.Retrieve(tarqo::Background()).ok());
  }
  // An instance metadata service that answers nothing usable.
  ScopedEnv e{{"AWS_EC2_METADATA_SERVICE_ENDPOINT", dropping.URL()}};
  auto r = RemoteProvider(client)->Retrieve(tarqo::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(AsError(r.error())->code, "EC2RoleRequestError");
}

TEST(KMS, JsonProtocol) {
  auto env = NoCredentialEnv();
  FakeService kms;
  // The replies serve Encrypt, Decrypt, GenerateDataKey and DescribeKey in that order. All of them
  // are posted to the same path, where only the X-Amz-Target header names the operation.
  kms.On("POST", "/",
         std::vector<Reply>{
             Reply(200, R"({"CiphertextBlob":"AAEC/w==","KeyId":"arn:aws:kms:eu-west-1:1:key/k"})"),
             Reply(200, R"({"Plaintext":"aGVsbG8=","KeyId":"arn:aws:kms:eu-west-1:1:key/k"})"),
             Reply(200, R"({"CiphertextBlob":"Y2lwaGVy","Plaintext":"a2V5","KeyId":"k"})"),
             Reply(400, R"({"__type":"com.amazonaws.kms#NotFoundException","message":"Key does not exist"})"),
         });
  kms::KMS client(StaticSession(kms.URL(), "eu-west-1"));
  auto enc = client.EncryptWithContext(tarqo::Background(), {"alias/app", "hello", {{"tenant", "t1"}}, {}, ""});
  ASSERT_TRUE(enc.ok()) << enc.error().Message();
  // The length is given because the data starts with a zero byte, at which a plain C string would
  // end. The blob must come back as these four raw bytes, not as base64.
  EXPECT_EQ(enc->CiphertextBlob, std::string("\x00\x01\x02\xff", 4));
  auto r0 = kms.Requests().at(0);
  EXPECT_EQ(r0.Header("X-Amz-Target"), "TrentService.Encrypt");
  EXPECT_EQ(r0.Header("Content-Type"), "application/x-amz-json-1.1");
  // Compares the whole body, which pins the order of the fields and shows that the empty members
  // are left out, not sent as empty values. The plaintext travels as base64.
  EXPECT_EQ(r0.body, R"({"KeyId":"alias/app","Plaintext":"aGVsbG8=","EncryptionContext":{"tenant":"t1"}})");

  auto dec = client.Decrypt({enc->CiphertextBlob, {}, {}, "", ""});
  ASSERT_TRUE(dec.ok());
  EXPECT_EQ(dec->Plaintext, "hello");
  // The key id was left empty and is omitted: the request carries nothing but the ciphertext.
  EXPECT_EQ(kms.Requests().at(1).body, R"({"CiphertextBlob":"AAEC/w=="})");

  auto key = client.GenerateDataKey({"alias/app", "AES_256", 0, {}, {}});
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->Plaintext, "key");
  EXPECT_EQ(key->CiphertextBlob, "cipher");

  auto missing = client.DescribeKey({"alias/none", {}});
  ASSERT_FALSE(missing.ok());
  // The service sends the type with a namespace, "com.amazonaws.kms#NotFoundException". Only the
  // part after "#" becomes the code that callers compare.
  EXPECT_EQ(AsError(missing.error())->code, "NotFoundException");
  EXPECT_EQ(AsError(missing.error())->message, "Key does not exist");

  EXPECT_EQ(client.Encrypt({"", "", {}, {}, ""}).error().Message(),
            "InvalidParameter: 2 validation error(s) found.\n- missing required field, EncryptInput.KeyId.\n- "
            "missing required field, EncryptInput.Plaintext.\n");
  // Still four: the Encrypt call with empty fields was stopped by its parameter check.
  EXPECT_EQ(kms.Requests().size(), 4u);
}

// The token is made by signing locally, so no fake service is needed. It is the presigned URL cut
// down to start at the host, in the form in which it serves as a database password.
TEST(RDS, AuthTokenIsAPresignedConnectWithoutScheme) {
  auto creds = NewStaticCredentials("AKDB", "secret", "");
  // The space in the user name has to appear as %20, the same encoding as in the canonical query
  // that is signed.
  auto token = rdsutils::BuildAuthToken(tarqo::Background(), "db.internal:5432", "eu-west-1", "app user", creds);
  ASSERT_TRUE(token.ok()) << token.error().Message();
  EXPECT_EQ(token->rfind("db.internal:5432?Action=connect&DBUser=app%20user&X-Amz-Algorithm=AWS4-HMAC-SHA256&", 0),
            0u)
      << *token;
  // The slashes of the credential scope are escaped within the query. The scope must name the
  // given region and "rds-db", not "rds".
  EXPECT_NE(token->find("%2Feu-west-1%2Frds-db%2Faws4_request"), std::string::npos);
  // The token can be used to connect for 900 seconds, that is 15 minutes.
  EXPECT_NE(token->find("&X-Amz-Expires=900&"), std::string::npos);
}

TEST(ApplicationAutoScaling, RecordsValidateAndTheClientCallsNothing) {
  Config c;
  c.Region = "us-east-1";
  applicationautoscaling::ApplicationAutoScaling client(*NewSession({c}));
  applicationautoscaling::RegisterScalableTargetInput in;
  // The input is empty, so the parameter check answers before the unsupported operation does, and
  // it lists the missing fields in alphabetical order.
  EXPECT_EQ(client.RegisterScalableTarget(in).error().Message(),
            "InvalidParameter: 3 validation error(s) found.\n- missing required field, "
            "RegisterScalableTargetInput.ResourceId.\n- missing required field, "
            "RegisterScalableTargetInput.ScalableDimension.\n- missing required field, "
            "RegisterScalableTargetInput.ServiceNamespace.\n");
  in = {"dynamodb", "table/t", "dynamodb:table:ReadCapacityUnits", 1, 10, ""};
  // A complete record passes the check and reaches the operation itself, which reports that it is
  // not supported. No endpoint or credentials are set up because nothing is sent.
  EXPECT_EQ(AsError(client.RegisterScalableTarget(in).error())->code, "UnsupportedOperation");
}

}  // namespace
}  // namespace awssdk
