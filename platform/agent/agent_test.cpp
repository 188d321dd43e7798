/*
 * Runs the agent's configuration, REST clients, decision logs, logger and runtime against fake
 * HTTP services inside the test process. YAML text becomes a Manager, which owns the labels and
 * the clients that the other parts use. The decision log tests hand decisions to a logs::Plugin
 * with Log, push them out with Trigger, the periodic loop or Stop, and then compare what the fake
 * service received with the plugin's own counters. Environment variables and temporary files are
 * set up before the code that reads them and are undone by scope or by unlink.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>

#include "agent/config.h"
#include "agent/logging.h"
#include "agent/logs.h"
#include "agent/plugins.h"
#include "agent/rest.h"
#include "agent/runtime.h"
#include "agent/sections.h"
#include "fakes/agent/agent_service.h"
#include "utils/testing/scoped_env.h"
#include "fakes/service.h"
#include "nethttp/io.h"
#include "rego/evaluation/rego.h"
#include "rego/value/value_json.h"

namespace agent {
namespace {

using rego::Value;

std::string Json(const Value& v) { return rego::ToJSON(v); }

// Records a failure and returns null instead of ending the test, since gtest's ASSERT macros
// cannot be used in a function that returns a value. The caller has to check the pointer before
// using it.
std::unique_ptr<Manager> MustManager(const std::string& yaml, std::string id = "rt-1") {
  auto m = Manager::New(yaml, id, nullptr);
  EXPECT_TRUE(m.ok()) << m.error().Message();
  return m.ok() ? std::move(*m) : nullptr;
}

// A document that does not parse is recorded as a failure and comes back as a default Value, so
// the test runs on and may report further failures that follow from the first.
Value Parse(const std::string& yaml) {
  auto v = detail::ParseDocument(yaml);
  EXPECT_TRUE(v.ok()) << v.error().Message();
  return v.ok() ? *v : Value();
}

TEST(Config, ServicesListOrMapLabelsAndEnvironment) {
  // Has to stand before ExpandEnv, which replaces ${AGENT_TEST_TOKEN} with the value found at that
  // moment and notes the variable's name in refs.
  tarqo::testing::ScopedEnv env({{"AGENT_TEST_TOKEN", "s3cr3t"}});
  std::set<std::string> refs;
  std::string yaml = ExpandEnv(R"(
services:
  - name: b
    url: http://127.0.0.1:1/v1
    credentials: {bearer: {token: "${AGENT_TEST_TOKEN}"}}
  - name: a
    url: http://127.0.0.1:2
labels: {system-id: s1}
default_decision: rules/main
keys: {k1: {key: secret, algorithm: HS256}}
extra_section: {x: 1}
)", &refs);
  EXPECT_EQ(refs, std::set<std::string>{"AGENT_TEST_TOKEN"});
  auto parsed = ParseConfig(yaml, "rt-1");
  ASSERT_TRUE(parsed.ok());
  // ParseConfig sees text that is already expanded and cannot tell which values came from
  // variables, so the names are carried over by hand. The checks on Info further down expect the
  // token to be missing from the reported environment too.
  parsed->envReferences = refs;
  auto made = Manager::FromConfig(std::move(*parsed), "rt-1", nullptr);
  ASSERT_TRUE(made.ok());
  auto m = std::move(*made);
  ASSERT_TRUE(m);
  // The list form keeps the order in which the services were written, b before a.
  EXPECT_EQ(m->Services(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(m->Client("b")->Config().bearer->token, "s3cr3t");
  // The manager adds "id" and "version" to the one label the configuration sets.
  EXPECT_EQ(m->Labels(), (std::map<std::string, std::string>{{"id", "rt-1"}, {"system-id", "s1"}, {"version", std::string(Version())}}));
  EXPECT_EQ(m->GetConfig().defaultDecision.value_or(""), "rules/main");
  EXPECT_EQ(m->PublicKeys().at("k1").algorithm, "HS256");

  // The map form comes in name order; an absent default decision stays absent.
  auto m2 = MustManager("services: {z: {url: 'http://127.0.0.1:1'}, y: {url: 'http://127.0.0.1:2'}}");
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->Services(), (std::vector<std::string>{"y", "z"}));
  EXPECT_FALSE(m2->GetConfig().defaultDecision);

  // Runtime information: the configuration without credentials or keys.
  std::string info = Json(m->Info());
  // Not even in the environment: the configuration read the token from there.
  EXPECT_EQ(info.find("s3cr3t"), std::string::npos) << info;
  // This is the value of key k1, spelled differently from the token above, so each of the two
  // searches stands for its own leak.
  EXPECT_EQ(info.find("secret"), std::string::npos) << info;
  EXPECT_EQ(info.find("credentials"), std::string::npos) << info;
  const rego::Term* cfg = m->Info().Get(Value::String("config"));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(Json(cfg->value.Get(Value::String("services"))->value),
            R"([{"name":"b","url":"http://127.0.0.1:1/v1"},{"name":"a","url":"http://127.0.0.1:2"}])");
  // A section the agent has no use for is still reported as part of the configuration.
  EXPECT_TRUE(cfg->value.Get(Value::String("extra_section")));
  EXPECT_EQ(m->Info().Get(Value::String("version"))->value.Str(), Version());
  EXPECT_TRUE(m->Info().Get(Value::String("env"))->value.Get(Value::String("PATH")));
}

// Each text needs to occur somewhere in the message, not to equal it. The last case has an empty
// text, which is found in any message, so there the refusal itself is what counts.
TEST(Config, Refused) {
  struct Case {
    const char* yaml;
    const char* error;
  } cases[] = {
      {"labels: {a: [1]}", "labels"},
      {"services: [{name: s, url: 'http://127.0.0.1:1', credentials: {oauth2: {token_url: x}}}]", "\"oauth2\""},
      {"services: [{name: s, url: 'http://127.0.0.1:1', credentials: {client_tls: {cert: x}}}]", "\"client_tls\""},
      {"services: [{name: s, url: 'http://127.0.0.1:1', credentials: {s3_signing: {metadata_credentials: {}}}}]",
       "\"metadata_credentials\""},
      {"services: [{name: s, url: 'http://127.0.0.1:1', credentials: {bearer: {token: a}, s3_signing: "
       "{environment_credentials: {}}}}]",
       "only one kind"},
      {"services: [{name: s, url: 'http://127.0.0.1:1'}, {name: s, url: 'http://127.0.0.1:2'}]", "defined twice"},
      {"services: [{url: 'http://127.0.0.1:1'}]", "service name must not be empty"},
      {"keys: {k: {algorithm: RS256}}", "no keys provided for key ID k"},
      {"keys: {k: {key: x, algorithm: NOPE}}", "unsupported algorithm 'NOPE'"},
      {"default_decision: [1]", "default_decision"},
      {"services: [", ""},
  };
  for (const auto& c : cases) {
    auto m = Manager::New(c.yaml, "id", nullptr);
    ASSERT_FALSE(m.ok()) << c.yaml;
    EXPECT_NE(m.error().Message().find(c.error), std::string::npos) << c.yaml << " -> " << m.error().Message();
  }
}

TEST(Sections, ParsedAndChecked) {
  std::vector<std::string> services = {"s", "t"};
  KeyConfigs keys = {{"k", {"secret", "HS256", ""}}};
  auto d = ParseDiscoveryConfig(Parse("{name: disco, prefix: /systems/x, service: s, signing: {keyid: k}}"), services, keys);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->value().prefix.value_or(""), "/systems/x");
  EXPECT_EQ(d->value().signing->keyID, "k");
  // An absent section is no error: the result is a success holding no value, unlike a section that
  // is present but wrong.
  EXPECT_FALSE(ParseDiscoveryConfig(std::nullopt, services, keys)->has_value());

  auto b = ParseBundlesConfig(Parse("{one: {service: s}, two: {resource: /x/y.tar.gz}}"), services, keys);
  ASSERT_TRUE(b.ok()) << b.error().Message();
  // Without a resource the path is built from the bundle's name, "one" giving "bundles/one"; a
  // resource that is given is kept as written.
  EXPECT_EQ(b->value().at("one").resource, "bundles/one");
  EXPECT_EQ(b->value().at("two").resource, "/x/y.tar.gz");
  // A bundle without a service keeps the empty name at this stage, while the decision log section
  // below takes "s", the first of the configured services.
  EXPECT_EQ(b->value().at("two").service, "");
  auto old = ParseBundleConfig(Parse("{name: authz, service: t}"), services, keys);
  ASSERT_TRUE(old.ok());
  // The older single-bundle section ends in the same map as the newer one, keyed by its name
  // field, so later code handles one shape.
  EXPECT_EQ(old->value().at("authz").resource, "bundles/authz");

  auto l = logs::ParseConfig(Parse("{reporting: {min_delay_seconds: 1, max_delay_seconds: 2}}"), services, {});
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->value().service, "s");
  EXPECT_EQ(l->value().resource, "/logs");
  EXPECT_EQ(l->value().maskDecision, "/system/log/mask");
  EXPECT_EQ(l->value().dropDecision, "/system/log/drop");
  EXPECT_EQ(l->value().reporting.uploadSizeLimitBytes, 32768);
  // The partition name is appended to the default resource: "/logs" and "p" give "/logs/p".
  EXPECT_EQ(logs::ParseConfig(Parse("{partition_name: p}"), services, {})->value().resource, "/logs/p");
  // Without services, console or plugin there is nothing to send decisions to.
  EXPECT_FALSE(logs::ParseConfig(Parse("{}"), {}, {})->has_value());
  EXPECT_TRUE(logs::ParseConfig(Parse("{console: true}"), {}, {})->has_value());

  // Unlike the configuration cases above, these compare the whole message, so a change of wording
  // in a parser shows up here. The section's name picks the parser that gets the raw text.
  struct Case {
    std::string section, raw, error;
  } bad[] = {
      {"discovery", "{service: s}", "missing required discovery.resource field"},
      {"discovery", "{name: d, service: nope}", "invalid configuration for discovery service: service name \"nope\" not found"},
      {"discovery", "{name: d, signing: {keyid: zz}}", "invalid configuration for discovery service: key id zz not found"},
      {"bundles", "{b: {service: nope}}", "invalid configuration for bundle \"b\": service name \"nope\" not found"},
      {"bundles", "{b: {polling: {min_delay_seconds: 10}}}",
       "invalid configuration for bundle \"b\": polling configuration missing 'max_delay_seconds'"},
      {"decision_logs", "{service: nope}", "invalid service name \"nope\" in decision_logs"},
      {"decision_logs", "{plugin: p}", "invalid plugin name \"p\" in decision_logs"},
      {"decision_logs", "{reporting: {min_delay_seconds: 10}}",
       "reporting configuration missing 'max_delay_seconds' in decision_logs"},
      {"decision_logs", "{reporting: {min_delay_seconds: 10, max_delay_seconds: 5}}",
       "max reporting delay must be >= min reporting delay in decision_logs"},
      {"decision_logs", "{reporting: {buffer_type: foo}}", "invalid buffer type \"foo\", expected \"event\" or \"size\""},
  };
  for (const auto& c : bad) {
    tarqo::Error err;
    if (c.section == "discovery") err = ParseDiscoveryConfig(Parse(c.raw), services, keys).error();
    if (c.section == "bundles") err = ParseBundlesConfig(Parse(c.raw), services, keys).error();
    if (c.section == "decision_logs") err = logs::ParseConfig(Parse(c.raw), services, {}).error();
    EXPECT_EQ(err.Message(), c.error) << c.raw;
  }
}

TEST(Rest, CredentialsAndHeaders) {
  tarqo::fakes::FakeService svc;
  svc.On("GET", "/v1/x", tarqo::fakes::Reply(200, "{}"));
  char tokenFile[] = "/tmp/agent_token_XXXXXX";
  int fd = mkstemp(tokenFile);
  ASSERT_GE(fd, 0);
  close(fd);
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // next request reads it. Opening truncates, so "second" fully replaces "first". The line end
  // written here must not reach the header: "Token first" is expected without it.
  auto writeToken = [&](const char* t) { std::ofstream(tokenFile) << t << "\n"; };
  writeToken("first");
  tarqo::testing::ScopedEnv env({{"AWS_ACCESS_KEY_ID", "AKID"}, {"AWS_SECRET_ACCESS_KEY", "sk"}, {"AWS_REGION", "eu-west-1"},
                               {"AWS_SESSION_TOKEN", ""}});
  // One URL ends in a slash and the other does not; joined with "/x", both must arrive as "/v1/x",
  // or the count of three requests below fails.
  auto m = MustManager("services:\n"
                       "  - {name: path, url: '" + svc.URL() + "/v1/', headers: {X-Team: a},"
                       " credentials: {bearer: {token_path: '" + std::string(tokenFile) + "', scheme: Token}}}\n"
                       "  - {name: s3, url: '" + svc.URL() + "/v1', credentials: {s3_signing: {environment_credentials: {}}}}\n");
  ASSERT_TRUE(m);
  // The error is checked without leaving the lambda, so the response is touched just when there is
  // one, and its body is closed after each call.
  auto call = [&](const rest::Client& c) {
    auto r = c.Do(tarqo::Background(), "GET", "/x");
    EXPECT_TRUE(r.ok()) << r.error().Message();
    if (r.ok()) (void)(*r)->body->Close();
  };
  const rest::Client* pathClient = m->Client("path");
  // A header set to an empty value is left out of the request rather than sent empty, which the
  // check on If-None-Match below relies on.
  call(pathClient->WithHeader("If-None-Match", "").WithHeader("User-Agent", "tarqo/test"));
  writeToken("second");  // read again for every request
  call(*pathClient);
  call(*m->Client("s3"));
  auto reqs = svc.RequestsTo("GET", "/v1/x");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Token first");
  EXPECT_FALSE(reqs[0].HasHeader("If-None-Match"));
  EXPECT_EQ(reqs[0].Header("User-Agent"), "tarqo/test");
  EXPECT_EQ(reqs[0].Header("X-Team"), "a");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Token second");
  // rfind with position 0 can match at the start alone, so this is a prefix test; the rest of the
  // signature changes with the time of the request.
  EXPECT_EQ(reqs[2].Header("Authorization").rfind("AWS4-HMAC-SHA256 Credential=AKID/", 0), 0u) << reqs[2].Header("Authorization");
  EXPECT_TRUE(reqs[2].HasHeader("X-Amz-Date"));

  // A credential that cannot be had sends nothing.
  unlink(tokenFile);
  svc.ClearRequests();
  EXPECT_FALSE(pathClient->Do(tarqo::Background(), "GET", "/x").ok());
  // Shadows the key ID set earlier in this test. The manager is already built, so the failure
  // shows that the credentials are read for each request, and that an empty variable counts as not
  // set.
  tarqo::testing::ScopedEnv noKey({{"AWS_ACCESS_KEY_ID", ""}});
  auto r = m->Client("s3")->Do(tarqo::Background(), "GET", "/x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "no AWS_ACCESS_KEY_ID set in environment");
  // Covers both failed calls above, since the record was cleared before the first of them.
  EXPECT_TRUE(svc.Requests().empty());
}

// A signed request fails rather than leave its service's origin, and the
// other listener receives nothing of it; other requests follow the redirect
// without the service's credentials and headers.
TEST(Rest, SignedRequestsStayWithTheirOrigin) {
  tarqo::fakes::FakeService svc, other;
  other.On("GET", "/x", tarqo::fakes::Reply(200, "{}"));
  tarqo::fakes::Reply moved(302, "", "text/plain");
  moved.headers = {{"Location", other.URL() + "/x"}};
  // Both services of the configuration point at this address, so the signed and the plain request
  // get the same redirect and differ just in how the client treats it.
  svc.On("GET", "/v1/x", moved);
  tarqo::testing::ScopedEnv env({{"AWS_ACCESS_KEY_ID", "AKID"}, {"AWS_SECRET_ACCESS_KEY", "sk"}, {"AWS_REGION", "eu-west-1"},
                               {"AWS_SESSION_TOKEN", "session"}});
  auto m = MustManager("services:\n"
                       "  - {name: s3, url: '" + svc.URL() + "/v1', credentials: {s3_signing: {environment_credentials: {}}}}\n"
                       "  - {name: bearer, url: '" + svc.URL() + "/v1', headers: {X-Api-Key: k},"
                       " credentials: {bearer: {token: t}}}\n");
  ASSERT_TRUE(m);
  auto signed_ = m->Client("s3")->Do(tarqo::Background(), "GET", "/x");
  ASSERT_FALSE(signed_.ok());
  EXPECT_EQ(signed_.error().Message(),
            "Get \"" + other.URL() + "/x\": refusing to follow a redirect of a signed request to another origin (" +
                svc.URL() + " → " + other.URL() + ")");
  EXPECT_TRUE(other.Requests().empty());

  auto plain = m->Client("bearer")->Do(tarqo::Background(), "GET", "/x");
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  (void)(*plain)->body->Close();
  auto got = other.RequestsTo("GET", "/x");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].HasHeader("Authorization"));
  EXPECT_FALSE(got[0].HasHeader("X-Api-Key"));
  // One signed and one plain request: the signed one does go out to its own service, and it is the
  // step to the other origin that is refused.
  EXPECT_EQ(svc.RequestsTo("GET", "/v1/x").size(), 2u);
}

// A manager whose active policies hold drop and mask rules, logging to the service.
struct LogFixture {
  // Declared before the manager so that it is destroyed after it: members go in reverse order, and
  // the manager's clients never outlive the server they point at.
  tarqo::fakes::AgentService svc;
  std::unique_ptr<Manager> manager;

  // Without rules the manager gets no compiler, and events go out exactly as logged, which the
  // tests that measure sizes or count deliveries need.
  explicit LogFixture(bool withRules = true) {
    manager = MustManager("services: [{name: tarqo, url: '" + svc.URL() + "/v1'}]\nlabels: {system-id: s1}\n");
    if (!withRules) return;
    // A plain path in mask erases the field, while an object with "upsert" sets it. The path
    // "/input/absent" matches nothing and must leave no trace in the event. In the drop rule the
    // outer input is the whole event and the inner one the decision's own input. Rule bodies
    // without "if" need the V0 syntax chosen below.
    auto c = rego::CompileModules({{"log.rego", R"(package system.log
mask["/input/password"]
mask["/input/absent"]
mask[{"op": "upsert", "path": "/input/ssn", "value": "***"}]
mask["/result/token"]
drop { input.input.drop }
)"}},
                                  rego::RegoVersion::V0);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    manager->SetCompiler(*c);
  }

  logs::Config Config(const std::string& raw = "{}") {
    auto c = logs::ParseConfig(Parse(raw), manager->Services(), {});
    EXPECT_TRUE(c.ok() && c->has_value());
    return **c;
  }
};

// The timestamp, metrics and result are fixed, so events differ just by id and input and their
// encoded text can be compared byte for byte. Second 1700000000 with 5 nanoseconds encodes as
// 2023-11-14T22:13:20.000000005Z.
logs::Info Decision(const std::string& id, const std::string& inputJSON) {
  logs::Info d;
  d.decisionID = id;
  d.bundles["sys"] = {"r1"};
  d.path = "rules/main";
  d.input = *rego::ParseJSONValue(inputJSON);
  d.results = *rego::ParseJSONValue(R"({"allowed": true, "token": "t"})");
  d.remoteAddr = "tarqo/dev";
  d.timestamp = tarqo::Time::Unix(1700000000, 5);
  d.metrics.Add("timer_server_handler_ns", 42);
  return d;
}

TEST(DecisionLogs, EventsDroppedMaskedAndUploaded) {
  LogFixture f;
  logs::Plugin p(f.Config(), f.manager.get());
  auto ctx = tarqo::Background();
  // The number is above the largest signed 64-bit integer, 9223372036854775807, and must come out
  // digit for digit, not rounded through a double.
  ASSERT_FALSE(p.Log(ctx, Decision("d1", R"({"user": "alice", "password": "pw", "n": 12345678901234567890})")));
  // A decision dropped by rule is not an error for the caller of Log.
  ASSERT_FALSE(p.Log(ctx, Decision("d2", R"({"drop": true})")));
  ASSERT_FALSE(p.Trigger(ctx));
  auto events = f.svc.Events();
  ASSERT_EQ(events.size(), 1u);
  // The input had no "ssn": the upsert creates it and lists it under "masked", while the removed
  // password and token appear under "erased" by path alone.
  EXPECT_EQ(logs::EncodeEvent(events[0]),
            R"({"labels":{"id":"rt-1","system-id":"s1","version":")" + std::string(Version()) +
                R"("},"decision_id":"d1","bundles":{"sys":{"revision":"r1"}},"path":"rules/main",)"
                R"("input":{"n":12345678901234567890,"ssn":"***","user":"alice"},"result":{"allowed":true},)"
                R"("erased":["/input/password","/result/token"],"masked":["/input/ssn"],"requested_by":"tarqo/dev",)"
                R"("timestamp":"2023-11-14T22:13:20.000000005Z","metrics":{"timer_server_handler_ns":42}})");
  auto post = f.svc.RequestsTo("POST", "/v1/logs");
  ASSERT_EQ(post.size(), 1u);
  EXPECT_EQ(post[0].Header("Content-Encoding"), "gzip");
  EXPECT_EQ(post[0].Header("Content-Type"), "application/json");
  auto st = p.GetStats();
  // Dropped decisions are counted as logged too, so 2 logged splits into 1 dropped by rule and 1
  // uploaded.
  EXPECT_EQ(st.logged, 2u);
  EXPECT_EQ(st.droppedByRule, 1u);
  EXPECT_EQ(st.uploaded, 1u);
}

TEST(DecisionLogs, FailedUploadsRetriedEachEventOnce) {
  LogFixture f;
  // The fake answers uploads with these statuses in turn: the first is refused, the second
  // accepted.
  f.svc.SetLogsStatuses({500, 200});
  logs::Plugin p(f.Config(), f.manager.get());
  auto ctx = tarqo::Background();
  for (int i = 0; i < 3; i++) ASSERT_FALSE(p.Log(ctx, Decision("d" + std::to_string(i), "{}")));
  tarqo::Error err = p.Trigger(ctx);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "log upload failed, server replied with HTTP 500 Internal Server Error");
  // Logged after the failure, so it must come behind d0 to d2, which went back to the buffer in
  // their old order.
  ASSERT_FALSE(p.Log(ctx, Decision("d3", "{}")));
  ASSERT_FALSE(p.Trigger(ctx));
  ASSERT_FALSE(p.Trigger(ctx));  // nothing left
  std::vector<std::string> ids;
  for (const auto& e : f.svc.Events()) ids.push_back(e.Get(Value::String("decision_id"))->value.Str());
  EXPECT_EQ(ids, (std::vector<std::string>{"d0", "d1", "d2", "d3"}));
  // One refused upload and one carrying all four events. The last Trigger finds an empty buffer
  // and sends no request.
  EXPECT_EQ(f.svc.RequestsTo("POST", "/v1/logs").size(), 2u);
}

TEST(DecisionLogs, ChunksWithinTheUploadLimit) {
  LogFixture f;
  const int64_t limit = 2048;
  logs::Plugin p(f.Config("{reporting: {upload_size_limit_bytes: 2048}}"), f.manager.get());
  auto ctx = tarqo::Background();
  std::string big = "{\"blob\": \"";
  uint32_t x = 1;
  // Pseudo-random letters keep gzip from shrinking the text below the limit, as it would a run of
  // one letter. Unsigned arithmetic wraps, so the text is the same on each run: x goes from 1 to
  // 1103527590, whose remainder by 26 is 22, giving "w" first.
  for (int i = 0; i < 10000; i++) big += char('a' + (x = x * 1103515245 + 12345) % 26);
  big += "\"}";
  for (int i = 0; i < 60; i++) ASSERT_FALSE(p.Log(ctx, Decision("d" + std::to_string(i), R"({"i": )" + std::to_string(i) + "}")));
  ASSERT_FALSE(p.Log(ctx, Decision("huge", big)));  // alone larger than a chunk
  ASSERT_FALSE(p.Trigger(ctx));
  auto posts = f.svc.RequestsTo("POST", "/v1/logs");
  EXPECT_GT(posts.size(), 1u);
  // Content-Length is that of the gzipped body, so the limit holds for the compressed chunk as
  // sent, not for the JSON inside it.
  for (const auto& r : posts) EXPECT_LE(std::stoll(r.Header("Content-Length")), limit);
  auto events = f.svc.Events();
  ASSERT_EQ(events.size(), 60u);
  // Splitting into chunks keeps the order of logging, and the oversized event at the end takes
  // none of the others with it.
  for (int i = 0; i < 60; i++) EXPECT_EQ(events[i].Get(Value::String("decision_id"))->value.Str(), "d" + std::to_string(i));
  EXPECT_EQ(p.GetStats().droppedByLimit, 1u);
}

TEST(DecisionLogs, BufferDropsOldestAtItsLimit) {
  LogFixture f(false);
  // Measures one encoded event to size the buffer. The ids d0 to d4 are equally long and no mask
  // rule changes the events, so all five have this same size.
  std::string one = logs::EncodeEvent(logs::Event(Decision("d0", "{}"), f.manager->Labels()));
  // Room for two events and two bytes more, not for a third: at 400 bytes each the limit would be
  // 802 against 1200 needed. Logging d2, d3 and d4 therefore pushes out d0, d1 and d2 in turn.
  logs::Plugin p(f.Config("{reporting: {buffer_size_limit_bytes: " + std::to_string(one.size() * 2 + 2) + "}}"),
                 f.manager.get());
  auto ctx = tarqo::Background();
  for (int i = 0; i < 5; i++) ASSERT_FALSE(p.Log(ctx, Decision("d" + std::to_string(i), "{}")));
  ASSERT_FALSE(p.Trigger(ctx));
  auto events = f.svc.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Get(Value::String("decision_id"))->value.Str(), "d3");
  EXPECT_EQ(p.GetStats().droppedByLimit, 3u);
}

TEST(DecisionLogs, PeriodicUploadAndStop) {
  LogFixture f;
  logs::PluginOptions opts;
  // Replaces the wait between uploads, so the configured second becomes 20 milliseconds and the
  // test need not sit through it.
  opts.delay = [](int64_t, int64_t) { return tarqo::Duration(std::chrono::milliseconds(20)); };
  logs::Plugin p(f.Config("{reporting: {min_delay_seconds: 1, max_delay_seconds: 1}}"), f.manager.get(), opts);
  auto ctx = tarqo::Background();
  ASSERT_FALSE(p.Start(ctx));
  ASSERT_FALSE(p.Log(ctx, Decision("d0", "{}")));
  // Nothing calls Trigger here, so the event can arrive through the loop begun by Start alone.
  EXPECT_TRUE(f.svc.WaitForEvents(1));
  ASSERT_FALSE(p.Log(ctx, Decision("d1", "{}")));
  auto [sctx, cancel] = tarqo::WithTimeout(ctx, tarqo::Duration(std::chrono::seconds(10)));
  // Whether the loop or the stop itself sends d1 depends on timing; either way it must have been
  // delivered once Stop returns.
  EXPECT_FALSE(p.Stop(sctx));
  cancel();
  EXPECT_EQ(f.svc.Events().size(), 2u);
}

TEST(DecisionLogs, StopWithUnreachableServiceReportsWhatIsLeft) {
  tarqo::fakes::DroppingServer dead;
  auto m = MustManager("services: [{name: tarqo, url: '" + dead.URL() + "'}]");
  ASSERT_TRUE(m);
  auto cfg = logs::ParseConfig(Parse("{}"), m->Services(), {});
  logs::Plugin p(**cfg, m.get());
  auto ctx = tarqo::Background();
  ASSERT_FALSE(p.Start(ctx));
  for (int i = 0; i < 3; i++) ASSERT_FALSE(p.Log(ctx, Decision("d" + std::to_string(i), "{}")));
  // The deadline is what ends this Stop, as no upload can succeed. The bound of 5 seconds below is
  // far wider than 300 milliseconds so that a slow machine does not fail the test.
  auto [sctx, cancel] = tarqo::WithTimeout(ctx, tarqo::Duration(std::chrono::milliseconds(300)));
  auto start = std::chrono::steady_clock::now();
  tarqo::Error err = p.Stop(sctx);
  cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("3 decisions were not delivered", 0), 0u) << err.Message();
  EXPECT_EQ(p.GetStats().undelivered, 3u);
}

// A service down for a moment loses nothing: the stop tries again after
// each failure until its deadline. One that stays down costs the deadline;
// a redirect refused is not asked again.
TEST(DecisionLogs, StopTriesUntilTheServiceIsBackOrTheDeadline) {
  struct Case {
    const char* name;
    // Played in order, one per upload, with the last one repeated: {503} alone refuses every try.
    std::vector<int> statuses;
    std::string redirect;
    int deadlineMs;
    size_t delivered;
  };
  const Case cases[] = {
      {"back after three refusals", {503, 503, 503, 204}, "", 10000, 2},
      {"down throughout", {503}, "", 400, 0},
      {"redirected elsewhere", {200}, "http://127.0.0.1:1/v1/logs", 10000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogFixture f(false);
    f.svc.SetLogsStatuses(c.statuses);
    if (!c.redirect.empty()) f.svc.SetLogsRedirect(c.redirect);
    logs::PluginOptions opts;
    // With 20 milliseconds between tries, the 400 of the "down throughout" case leave room for up
    // to about 20, well over the more than three uploads asked for below.
    opts.retryDelay = tarqo::Duration(std::chrono::milliseconds(20));
    logs::Plugin p(f.Config(), f.manager.get(), opts);
    auto ctx = tarqo::Background();
    ASSERT_FALSE(p.Start(ctx));
    for (int i = 0; i < 2; i++) ASSERT_FALSE(p.Log(ctx, Decision("d" + std::to_string(i), "{}")));
    auto [sctx, cancel] = tarqo::WithTimeout(ctx, tarqo::Duration(std::chrono::milliseconds(c.deadlineMs)));
    tarqo::Error err = p.Stop(sctx);
    // Has to be read before cancel(), which would itself set the context's error and make each
    // stop look as if it had run into its deadline.
    const bool early = !sctx.Err();
    cancel();
    EXPECT_EQ(f.svc.Events().size(), c.delivered);
    // Each of the two decisions is either delivered or counted as undelivered, so the two numbers
    // add up to 2.
    EXPECT_EQ(p.GetStats().undelivered, 2 - c.delivered);
    const size_t posts = f.svc.RequestsTo("POST", "/v1/logs").size();
    if (c.delivered) {
      EXPECT_FALSE(err) << err.Message();
      // Three refusals and the upload that got through, both events travelling in that one
      // request.
      EXPECT_EQ(posts, 4u);
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind("2 decisions were not delivered: ", 0), 0u) << err.Message();
    if (c.redirect.empty()) {
      EXPECT_GT(posts, 3u);  // not three tries and out
      EXPECT_FALSE(early);
    } else {
      // A refused redirect ends the stop at once: one upload is made, and the stop returns with
      // most of its 10 seconds unused.
      EXPECT_EQ(posts, 1u);
      EXPECT_TRUE(early);
    }
  }
}

TEST(Logging, LevelsAndDiscard) {
  logging::Logger l;
  std::vector<std::string> lines;
  l.SetOutput([&](std::string_view s) { lines.emplace_back(s); });
  l.SetLevel(logging::Level::Warn);
  l.Infof("hidden %d", 1);
  // The quotes are escaped once because %q puts them around x and the logger then quotes the whole
  // message.
  l.Errorf("shown %q", "x");
  l.SetLevel(logging::Level::Panic);
  l.Errorf("hidden too");
  // Trace lets the next line through by level, so its absence can be due to Discard and nothing
  // else.
  l.SetLevel(logging::Level::Trace);
  l.Discard();
  l.Tracef("discarded");
  EXPECT_EQ(lines, (std::vector<std::string>{"level=error msg=\"shown \\\"x\\\"\""}));
}

TEST(Runtime, FromAFile) {
  char path[] = "/tmp/agent_conf_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string text = "services: [{name: tarqo, url: 'http://127.0.0.1:1', credentials: {bearer: {token: '${AGENT_TEST_T}'}}}]\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
  close(fd);
  // Set before the runtime is made, because the reference in the file is expanded while the file
  // is loaded.
  tarqo::testing::ScopedEnv env({{"AGENT_TEST_T", "tok"}});
  auto rt = NewRuntime({path, "", {}});
  // The file has been read by now; removing it before the checks leaves nothing behind when one of
  // them ends the test.
  unlink(path);
  ASSERT_TRUE(rt.ok()) << rt.error().Message();
  EXPECT_EQ((*rt)->manager->Client("tarqo")->Config().bearer->token, "tok");
  EXPECT_EQ((*rt)->manager->ID(), (*rt)->id);
  // The length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ((*rt)->id.size(), 36u);
  EXPECT_FALSE(NewRuntime({"/nonexistent/conf.yaml", "", {}}).ok());
}

TEST(Runtime, BrokenFileIsNamed) {
  char path[] = "/tmp/agent_conf_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string text = "services:\n  - name: tarqo\nlabels: [a, b\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
  close(fd);
  auto rt = NewRuntime({path, "", {}});
  unlink(path);
  ASSERT_FALSE(rt.ok());
  EXPECT_EQ(rt.error().Message(), std::string(path) + ": yaml: line 3: did not find expected ',' or ']'");
  // The document's own faults keep their words.
  EXPECT_EQ(ParseConfig("labels: 5\n", "x").error().Message(), "labels must be an object");
}

}  // namespace
}  // namespace agent
