#include "services/tarqo-cli/api/opa/opa.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "fakes/agent/agent_service.h"
#include "fakes/service.h"
#include "nethttp/client.h"
#include "nethttp/io.h"
#include "rego/value/value_json.h"
#include "utils/osfile.h"

extern char** environ;

namespace tarqo::opa {
namespace {

namespace fs = std::filesystem;
using rego::Value;

constexpr const char* kRules = R"(package rules
main = {"allowed": input.user == "alice", "user": input.user}
)";
constexpr const char* kLogRules = R"(package system.log
mask["/input/password"]
mask[{"op": "upsert", "path": "/input/ssn", "value": "***"}]
drop { input.input.drop }
)";
constexpr const char* kDiscovery = R"({"discovery": {
  "bundles": {"systems/sys1": {"service": "tarqo", "resource": "/bundles/systems/sys1"}},
  "decision_logs": {"service": "tarqo", "reporting": {"min_delay_seconds": 1, "max_delay_seconds": 1}},
  "default_decision": "rules/main"}})";
// The inputs of the decisions compared with the reference agent's.
const char* const kInputs[] = {R"({"user": "alice", "password": "pw", "ssn": "123"})", R"({"user": "bob", "drop": true})",
                               R"({"user": "bob", "items": [1, 2, 3]})"};

std::string TempDir() {
  std::string t = (fs::temp_directory_path() / "opa_test_XXXXXX").string();
  return mkdtemp(t.data());
}

// The loopback service of one system and an agent configuration shaped like
// the one rendered for a system's agents (bearer token, discovery by prefix).
struct Fixture {
  fakes::AgentService svc;
  std::string dir = TempDir();
  std::string configFile = dir + "/opa-conf.yaml";
  std::string cacheDir = dir + "/cache";

  Fixture() {
    svc.SetBundle("/v1/systems/sys1/discovery", fakes::BundleArchive({}, kDiscovery, "d1"), "\"ed\"");
    svc.SetBundle("/v1/bundles/systems/sys1",
                  fakes::BundleArchive({{"/rules/rules.rego", kRules}, {"/system/log/log.rego", kLogRules}}, "{}", "r1"),
                  "\"e1\"");
    WriteConfig("services:\n"
                "  - name: tarqo\n"
                "    url: " + svc.URL() + "/v1\n"
                "    credentials:\n"
                "      bearer:\n"
                "        token: secret-token\n"
                "labels:\n"
                "  system-id: sys1\n"
                "  system-type: custom\n"
                "discovery:\n"
                "  name: discovery\n"
                "  service: tarqo\n"
                "  prefix: /systems/sys1\n");
  }
  ~Fixture() {
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir, ec);
  }

  void WriteConfig(const std::string& text) { std::ofstream(configFile) << text; }

  std::unique_ptr<Manager> NewRun(bool offline = false, std::string cache = "-") {
    auto rt = agent::NewRuntime({configFile, "", {}});
    EXPECT_TRUE(rt.ok()) << rt.error().Message();
    if (!rt.ok()) return nullptr;
    return NewManager(std::shared_ptr<agent::Runtime>(std::move(*rt)), offline, cache == "-" ? cacheDir : cache);
  }

  std::vector<fakes::RecordedRequest> Gets() const {
    std::vector<fakes::RecordedRequest> out;
    for (const auto& r : svc.Requests())
      if (r.method == "GET") out.push_back(r);
    return out;
  }
};

// Runs the effective configuration's bundles and the query of rules/main.
struct AgentRun {
  std::unique_ptr<Manager> m;
  DiscoveryConfig disco;
  std::map<std::string, Bundle> bundles;
};

AgentRun Discovered(Fixture& f, bool offline = false) {
  AgentRun r;
  r.m = f.NewRun(offline);
  auto d = Discover(Background(), *r.m, "rules/main");
  EXPECT_TRUE(d.ok()) << d.error().Message();
  if (!d.ok()) return r;
  r.disco = *d;
  auto b = r.disco.GetBundles(Background());
  EXPECT_TRUE(b.ok()) << b.error().Message();
  if (b.ok()) r.bundles = std::move(*b);
  return r;
}

std::string CaptureStderrOf(const std::function<void()>& f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

// Events without what differs between any two runs.
Value Comparable(const Value& events) {
  std::vector<rego::Term> out;
  for (const auto& e : events.Elems()) {
    std::vector<std::pair<rego::Term, rego::Term>> items;
    for (const auto& [k, v] : e.value.Items()) {
      const std::string& n = k.value.Str();
      if (n == "decision_id" || n == "timestamp" || n == "metrics" || n == "req_id" || n == "requested_by") continue;
      if (n == "labels") {
        std::vector<std::pair<rego::Term, rego::Term>> labels;
        for (const auto& [lk, lv] : v.value.Items())
          if (lk.value.Str() != "id" && lk.value.Str() != "version") labels.emplace_back(lk, lv);
        items.emplace_back(k, rego::Term(Value::Object(std::move(labels))));
        continue;
      }
      items.emplace_back(k, v);
    }
    out.emplace_back(Value::Object(std::move(items)));
  }
  return Value::Array(std::move(out));
}

Value EventsOf(const fakes::AgentService& svc) {
  std::vector<rego::Term> t;
  for (const auto& e : svc.Events()) t.emplace_back(e);
  return Value::Array(std::move(t));
}

// Decisions of the inputs logged through the manager, as vet sends them.
Error LogInputs(AgentRun& r) {
  auto q = r.m->Query(Background(), "rules/main", r.bundles);
  if (!q.ok()) return q.error();
  return r.m->LogDecisions(
      Background(),
      [&](DecisionLogger& logger) {
        for (const char* in : kInputs) {
          if (Error err = logger.Log(Background(), (*q)(*rego::ParseJSONValue(in)))) return err;
        }
        return Error();
      },
      r.disco.config.decisionLogs);
}

TEST(Manager, FetchesCachesEvaluatesAndLogsLikeAnAgent) {
  Fixture f;
  AgentRun r = Discovered(f);
  ASSERT_EQ(r.bundles.size(), 1u);
  EXPECT_EQ(r.disco.config.defaultDecision.value_or(""), "rules/main");
  EXPECT_EQ(r.disco.config.labels.at("system-id"), "sys1");
  auto gets = f.Gets();
  ASSERT_EQ(gets.size(), 2u);
  for (const auto& g : gets) {
    EXPECT_EQ(g.Header("Authorization"), "Bearer secret-token");
    EXPECT_EQ(g.Header("User-Agent").rfind("tarqo/", 0), 0u);
    EXPECT_FALSE(g.HasHeader("If-None-Match"));
  }
  EXPECT_EQ(gets[0].path, "/v1/systems/sys1/discovery");
  EXPECT_EQ(gets[1].path, "/v1/bundles/systems/sys1");
  // The cache's layout: one directory per service address and resource, one file named by the ETag.
  std::string entry = f.cacheDir + "/bundles/s" + nethttp::PathEscape(f.svc.URL() + "/v1/p/bundles/systems/sys1");
  EXPECT_TRUE(fs::is_regular_file(entry + "/%22e1%22.tar.gz")) << entry;
  struct stat st;
  ASSERT_EQ(stat(entry.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0750, 0u);

  // The query's decision record.
  auto q = r.m->Query(Background(), "rules/main", r.bundles);
  ASSERT_TRUE(q.ok()) << q.error().Message();
  Decision d = (*q)(*rego::ParseJSONValue(R"({"user": "alice"})"));
  EXPECT_EQ(d.path, "rules/main");
  ASSERT_TRUE(d.results);
  EXPECT_EQ(rego::ToJSON(*d.results), R"({"allowed":true,"user":"alice"})");
  EXPECT_EQ(d.bundles.at("systems/sys1").revision, "r1");
  EXPECT_EQ(d.remoteAddr.rfind("tarqo/", 0), 0u);
  EXPECT_EQ(d.decisionID.size(), 36u);
  EXPECT_GT(d.metrics.values.at("timer_server_handler_ns"), 0);
  EXPECT_FALSE(d.error);

  // Decisions leave through the bundle's drop and mask rules, as the reference agent sends them.
  ASSERT_FALSE(LogInputs(r));
  ASSERT_TRUE(f.svc.WaitForEvents(2));
  for (const auto& p : f.svc.RequestsTo("POST", "/v1/logs")) EXPECT_EQ(p.Header("Authorization"), "Bearer secret-token");
  auto sample = ReadFile("testdata/agent_sample.json");
  ASSERT_TRUE(sample.ok()) << sample.error().Message();
  Value want = Comparable(*rego::ParseJSONValue(*sample));
  Value got = Comparable(EventsOf(f.svc));
  EXPECT_EQ(rego::ToJSON(got), rego::ToJSON(want));
  EXPECT_EQ(rego::ToJSON(Comparable(EventsOf(f.svc))).find("\"pw\""), std::string::npos);

  // A second run asks with the cached ETags and uses the cache on 304.
  f.svc.SetLogsStatuses({200});
  size_t before = f.svc.Requests().size();
  AgentRun again = Discovered(f);
  auto all = f.Gets();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[2].Header("If-None-Match"), "\"ed\"");
  EXPECT_EQ(all[3].Header("If-None-Match"), "\"e1\"");
  EXPECT_EQ(again.bundles.at("systems/sys1").manifest.revision, "r1");
  EXPECT_EQ(f.svc.Requests().size(), before + 2);

  // Offline: no request at all, decisions not sent.
  AgentRun offline = Discovered(f, true);
  EXPECT_EQ(offline.bundles.size(), 1u);
  ASSERT_FALSE(LogInputs(offline));
  EXPECT_EQ(f.svc.Requests().size(), before + 2);
}

TEST(Manager, LookupService) {
  Fixture f;
  struct Case {
    std::string services, name, want, error;
  } cases[] = {
      {"[{name: a, url: 'http://127.0.0.1:1'}, {name: b, url: 'http://127.0.0.1:2'}]", "", "", "more than one service is defined"},
      {"[]", "", "", "more than one service is defined"},
      {"[{name: a, url: 'http://127.0.0.1:1'}]", "", "a", ""},
      {"[{name: a, url: 'http://127.0.0.1:1'}]", "b", "", "service name \"b\" not found"},
      {"[{name: a, url: 'http://127.0.0.1:1'}, {name: b, url: 'http://127.0.0.1:2'}]", "b", "b", ""},
  };
  for (const auto& c : cases) {
    f.WriteConfig("services: " + c.services + "\n");
    auto m = f.NewRun();
    auto got = m->lookupService(c.name);
    EXPECT_EQ(got.ok() ? *got : got.error().Message(), c.error.empty() ? c.want : c.error) << c.services;
  }
  // A bundle source that names no service, with two services.
  f.WriteConfig("services: [{name: a, url: 'http://127.0.0.1:1'}, {name: b, url: 'http://127.0.0.1:2'}]\n"
                "bundles: {x: {resource: /x}}\n");
  auto m = f.NewRun();
  auto d = Discover(Background(), *m, "");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->GetBundles(Background()).error().Message(), "more than one service is defined");
  f.WriteConfig("services: [{name: a, url: 'http://127.0.0.1:1'}]\n");
  EXPECT_EQ(Discover(Background(), *f.NewRun(), "")->GetBundles(Background()).error().Message(),
            "invalid discovery bundle config");
  f.WriteConfig("services: [{name: a, url: 'http://127.0.0.1:1'}]\ndiscovery: {resource: /d}\n");
  EXPECT_EQ(Discover(Background(), *f.NewRun(), "").error().Message(), "discovery configuration names no decision");
}

TEST(Manager, DownloadFailures) {
  Fixture f;
  fakes::DroppingServer dead;
  f.svc.SetJSON("/v1/unauthorized", 401, "{}");
  f.svc.SetJSON("/v1/broken", 500, "{}");
  f.svc.SetBundle("/v1/unchanged", "", "\"x\"");
  f.svc.SetBundle("/v1/garbage", "not an archive", "");
  f.WriteConfig("services:\n  - {name: tarqo, url: '" + f.svc.URL() + "/v1'}\n  - {name: dead, url: '" + dead.URL() + "'}\n");
  auto m = f.NewRun(false, "");
  auto err = [&](const std::string& service, const std::string& resource, const std::string& etag = "") {
    auto b = etag.empty() ? m->GetBundle(Background(), service, resource, nullptr)
                          : [&]() -> Result<Bundle> {
                              auto d = m->downloadBundle(Background(), service, resource, nullptr, etag);
                              if (!d.ok()) return d.error();
                              return Error::New(*d ? "bundle" : "not modified");
                            }();
    return b.ok() ? std::string("ok") : b.error().Message();
  };
  EXPECT_EQ(err("tarqo", "/unauthorized"),
            "failed to download bundle: server replied with 401 not authorized when querying path: \"/unauthorized\"");
  EXPECT_EQ(err("tarqo", "/missing"),
            "failed to download bundle: server replied with 404 not found when querying path: \"/missing\"");
  EXPECT_EQ(err("tarqo", "/broken"),
            "failed to download bundle: server replied with HTTP Code 500 when querying path: \"/broken\"");
  EXPECT_EQ(err("tarqo", "/unchanged", "\"x\""), "not modified");
  EXPECT_EQ(err("dead", "/b").rfind("failed to download bundle: request failed: ", 0), 0u) << err("dead", "/b");
  EXPECT_NE(err("tarqo", "/garbage"), "ok");

  // 304 without a cache entry.
  auto nm = f.NewRun(false, "");
  class Fixed : public bundlesCache {
   public:
    std::pair<std::optional<Bundle>, std::string> get(const std::string&, const std::string&,
                                                      const VerificationConfig*) override {
      return {std::nullopt, "\"x\""};
    }
    void put(const std::string&, const std::string&, const Bundle&, const std::string&) override {}
  };
  nm->bundlesCache_ = std::make_unique<Fixed>();
  EXPECT_EQ(nm->GetBundle(Background(), "tarqo", "/unchanged", nullptr).error().Message(),
            "server responded with empty bundle /unchanged");
}

// A server that sends its headers and then a byte now and then ends the
// download at the idle limit; one that keeps sending, at the overall limit.
// The system's record is fetched under the same limits.
TEST(Manager, SlowDownloadsEnd) {
  Fixture f;
  fakes::FakeService slow;
  const auto stalled = fakes::Reply::Streamed({"x", -1, false, std::chrono::seconds(5)});
  const auto trickle = fakes::Reply::Streamed({"x", -1, false, std::chrono::milliseconds(20)});
  slow.On("GET", "/stalled", stalled);
  slow.On("GET", "/trickle", trickle);
  slow.On("GET", "/v1/systems/sys1", std::vector<fakes::Reply>{stalled, trickle});
  f.WriteConfig("services:\n  - {name: slow, url: '" + slow.URL() + "'}\nlabels: {system-id: sys1}\n");
  auto m = f.NewRun(false, "");
  auto get = [&](const std::string& resource) {
    auto b = m->GetBundle(Background(), "slow", resource, nullptr);
    return b.ok() ? std::string("ok") : b.error().Message();
  };
  auto system = [&] {
    auto s = m->GetSystem(Background());
    return s.ok() ? std::string("ok") : s.error().Message();
  };
  m->downloadIdleTimeout = 200 * Millisecond;
  EXPECT_EQ(get("/stalled"), "failed to download bundle: no data received for 200ms");
  EXPECT_EQ(system(), "no data received for 200ms");
  m->downloadIdleTimeout = 30 * Second;
  m->downloadTimeout = 300 * Millisecond;
  EXPECT_EQ(get("/trickle"), "failed to download bundle: the download took longer than 300ms");
  EXPECT_EQ(system(), "the download took longer than 300ms");
  EXPECT_EQ(slow.Requests().size(), 4u);
}

TEST(Manager, CacheEntries) {
  Fixture f;
  f.WriteConfig("services: [{name: tarqo, url: '" + f.svc.URL() + "/v1'}]\n");
  std::string archive = fakes::BundleArchive({{"/p/p.rego", "package p\nx = 1\n"}}, "{}", "r1");
  std::string entry = f.cacheDir + "/bundles/s" + nethttp::PathEscape(f.svc.URL() + "/v1/p/b");
  auto files = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(entry)) out.push_back(e.path().filename().string());
    return out;
  };
  auto get = [&](bool offline = false) {
    auto b = f.NewRun(offline)->GetBundle(Background(), "", "/b", nullptr);
    return b.ok() ? b->manifest.revision : b.error().Message();
  };

  // No ETag: stored as ".tar.gz", downloaded again without If-None-Match.
  f.svc.SetBundle("/v1/b", archive, "");
  EXPECT_EQ(get(), "r1");
  EXPECT_EQ(files(), std::vector<std::string>{".tar.gz"});
  EXPECT_EQ(get(), "r1");
  auto gets = f.Gets();
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_FALSE(gets[1].HasHeader("If-None-Match"));

  // A new ETag replaces the entry whole.
  f.svc.SetBundle("/v1/b", fakes::BundleArchive({{"/p/p.rego", "package p\nx = 2\n"}}, "{}", "r2"), "W/\"2\"");
  EXPECT_EQ(get(), "r2");
  EXPECT_EQ(files(), std::vector<std::string>{"W%2F%222%22.tar.gz"});
  EXPECT_EQ(get(true), "r2");

  // A truncated archive is a silent miss.
  std::string file = entry + "/W%2F%222%22.tar.gz";
  auto bytes = *ReadFile(file);
  std::ofstream(file, std::ios::trunc) << bytes.substr(0, bytes.size() / 2);
  EXPECT_EQ(CaptureStderrOf([&] { EXPECT_EQ(get(true), "bunble /b is not available"); }), "");
  // Two files in an entry are a miss too.
  EXPECT_EQ(get(), "r2");
  std::ofstream(entry + "/other.tar.gz") << bytes;
  EXPECT_EQ(get(true), "bunble /b is not available");

  // An unreachable service with a cached bundle: a warning, the cache used.
  fs::remove(entry + "/other.tar.gz");
  fakes::DroppingServer dead;
  f.WriteConfig("services: [{name: tarqo, url: '" + dead.URL() + "'}]\n");
  std::string deadEntry = f.cacheDir + "/bundles/s" + nethttp::PathEscape(dead.URL() + "/p/b");
  fs::create_directories(deadEntry);
  fs::copy_file(file, deadEntry + "/x.tar.gz");
  std::string warning = CaptureStderrOf([&] { EXPECT_EQ(get(), "r2"); });
  EXPECT_EQ(warning.rfind("Cannot download bundle /b: request failed: ", 0), 0u) << warning;
  EXPECT_NE(warning.find(". Using cached version instead\n"), std::string::npos) << warning;
}

TEST(Manager, UnusableCacheDirectory) {
  Fixture f;
  f.WriteConfig("services: [{name: tarqo, url: '" + f.svc.URL() + "/v1'}]\n");
  f.svc.SetBundle("/v1/b", fakes::BundleArchive({}, "{}", "r1"), "\"1\"");
  std::ofstream(f.dir + "/file") << "x";
  std::string out = CaptureStderrOf([&] { f.NewRun(false, f.dir + "/file"); });
  EXPECT_EQ(out.rfind("Cannot initialize bundle cache (", 0), 0u) << out;
  EXPECT_NE(out.find("). Caching is disabled.\n"), std::string::npos) << out;

  // An entry that cannot be written: the error printed, the bundle still returned.
  auto m = f.NewRun();
  fs::remove_all(f.cacheDir + "/bundles");
  std::ofstream(f.cacheDir + "/bundles") << "a file where the cache directory was";
  Result<Bundle> b = Error::New("unset");
  std::string printed = CaptureStderrOf([&] { b = m->GetBundle(Background(), "tarqo", "/b", nullptr); });
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ(b->manifest.revision, "r1");
  EXPECT_EQ(printed, "mkdir " + f.cacheDir + "/bundles: not a directory\n");
}

// The cache folder given is the user's choice, and so is any folder above
// it: links there are followed. Below it nothing is written or removed
// through a link: a link at "bundles" is refused naming it (caching off,
// the link and where it leads left alone), an entry or a file in one that
// is a link is replaced, never followed.
TEST(Manager, CacheNeverWritesThroughLinksBelowTheCacheFolder) {
  Fixture f;
  f.WriteConfig("services: [{name: tarqo, url: '" + f.svc.URL() + "/v1'}]\n");
  f.svc.SetBundle("/v1/b", fakes::BundleArchive({{"/p/p.rego", "package p\nx = 1\n"}}, "{}", "r1"), "\"1\"");
  const std::string entryName = "s" + nethttp::PathEscape(f.svc.URL() + "/v1/p/b");
  const std::string elsewhere = f.dir + "/elsewhere";
  auto tree = [](const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      out[e.path().lexically_relative(dir).string()] =
          e.is_symlink() ? "->" : e.is_directory() ? "/" : *ReadFile(e.path());
    }
    return out;
  };
  const std::map<std::string, std::string> planted{{"keep.txt", "mine"},
                                                    {"x.tar.gz", fakes::BundleArchive({}, "{}", "planted")}};
  struct Case {
    const char* name;
    std::string cache;  // --cache
    std::function<void()> prepare;
    std::string printed;      // on the standard error stream, by the manager's making and the fetch
    std::string written;      // the entry folder that gets the bundle ("" when caching is off)
  };
  const std::string cache = f.cacheDir;
  const Case cases[] = {
      {"the cache folder a link", f.dir + "/link",
       [&] {
         fs::create_directories(f.dir + "/real");
         fs::create_directory_symlink("real", f.dir + "/link");
       },
       "", f.dir + "/real/bundles/" + entryName},
      {"a folder above it a link", f.dir + "/up/cache",
       [&] {
         fs::create_directories(f.dir + "/real");
         fs::create_directory_symlink(f.dir + "/real", f.dir + "/up");
       },
       "", f.dir + "/real/cache/bundles/" + entryName},
      {"bundles a link", cache, [&] { fs::create_directory_symlink(elsewhere, cache + "/bundles"); },
       "Cannot initialize bundle cache (refusing to write through the symbolic link " + cache +
           "/bundles). Caching is disabled.\n",
       ""},
      {"an entry a link", cache,
       [&] {
         fs::create_directories(cache + "/bundles");
         fs::create_directory_symlink(elsewhere, cache + "/bundles/" + entryName);
       },
       "", cache + "/bundles/" + entryName},
      {"files in an entry links", cache,
       [&] {
         fs::create_directories(cache + "/bundles/" + entryName);
         fs::create_symlink(elsewhere + "/x.tar.gz", cache + "/bundles/" + entryName + "/x.tar.gz");
         fs::create_directory_symlink(elsewhere, cache + "/bundles/" + entryName + "/sub");
       },
       "", cache + "/bundles/" + entryName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* d : {"/cache", "/real", "/link", "/up", "/elsewhere"}) fs::remove_all(f.dir + d);
    fs::create_directories(cache);
    fs::create_directories(elsewhere);
    for (const auto& [name, text] : planted) std::ofstream(elsewhere + "/" + name) << text;
    c.prepare();
    Result<Bundle> b = Error::New("unset");
    std::string printed =
        CaptureStderrOf([&] { b = f.NewRun(false, c.cache)->GetBundle(Background(), "", "/b", nullptr); });
    ASSERT_TRUE(b.ok()) << b.error().Message();
    EXPECT_EQ(b->manifest.revision, "r1");  // never the planted one
    EXPECT_EQ(printed, c.printed);
    EXPECT_EQ(tree(elsewhere), planted);
    if (!c.written.empty()) {
      EXPECT_FALSE(fs::is_symlink(c.written));
      EXPECT_EQ(tree(c.written).size(), 1u);
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(c.written + "/%221%22.tar.gz")));
    } else {
      EXPECT_TRUE(fs::is_symlink(cache + "/bundles"));
    }
  }

  // A link at "bundles" made after the cache was: the write refuses it too.
  for (const char* d : {"/cache", "/elsewhere"}) fs::remove_all(f.dir + d);
  fs::create_directories(elsewhere);
  auto m = f.NewRun();
  fs::remove_all(cache + "/bundles");
  fs::create_directory_symlink(elsewhere, cache + "/bundles");
  std::string printed = CaptureStderrOf([&] { ASSERT_TRUE(m->GetBundle(Background(), "", "/b", nullptr).ok()); });
  EXPECT_EQ(printed, "refusing to write through the symbolic link " + cache + "/bundles\n");
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// Runs f on a thread of its own where file permissions bind as they bind
// any user: root gives up its power over them for that thread alone.
void BoundByPermissions(const std::function<void()>& f) {
  std::thread([&] {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2];
    ASSERT_EQ(syscall(SYS_capget, &hdr, data), 0);
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
    ASSERT_EQ(syscall(SYS_capset, &hdr, data), 0);
    f();
  }).join();
}

// An entry folder an earlier version named with the service URL's password
// that can be neither moved to its new name (taken) nor removed: the error
// names it with the password masked, since the escaped name hides the
// password from maskers of messages.
TEST(Manager, AnOldEntryThatStaysIsNamedWithoutThePassword) {
  Fixture f;
  const std::string bundles = f.cacheDir + "/bundles";
  const std::string url = "http://svcuser:SvcPassw0rd@127.0.0.1:1/v1";
  const std::string old = bundles + "/s" + nethttp::PathEscape(url + "/p/b");
  for (const std::string& d : {bundles + "/s" + nethttp::PathEscape("http://svcuser@127.0.0.1:1/v1/p/b"), old}) {
    fs::create_directories(d);
    std::ofstream(d + "/x.tar.gz") << "x";
  }
  fs::permissions(old, fs::perms::owner_read | fs::perms::owner_exec);
  persistentCache cache(bundles);
  std::string printed = CaptureStderrOf([&] { BoundByPermissions([&] { (void)cache.get(url, "/b", nullptr); }); });
  fs::permissions(old, fs::perms::owner_all);
  EXPECT_EQ(printed, "unlinkat " + bundles + "/s" + nethttp::PathEscape("http://svcuser:xxxxx@127.0.0.1:1/v1/p/b") +
                         "/x.tar.gz: permission denied\n");
}

TEST(Manager, QueryPreparation) {
  Fixture f;
  f.WriteConfig("services: [{name: tarqo, url: '" + f.svc.URL() + "/v1'}]\n");
  auto m = f.NewRun();
  auto bundle = [](const std::string& data, std::map<std::string, std::string> modules = {}) {
    rego::bundle::ReaderOptions ro;
    ro.regoVersion = rego::RegoVersion::V0;
    return *rego::bundle::Read(fakes::BundleArchive(modules, data), ro);
  };
  auto query = [&](const std::string& path, std::map<std::string, Bundle> bundles) {
    auto q = m->Query(Background(), path, bundles);
    if (!q.ok()) return q.error().Message();
    Decision d = (*q)(std::nullopt);
    if (d.error) return "eval: " + d.error.Message();
    return d.results ? rego::ToJSON(*d.results) : std::string("undefined");
  };
  // Data of bundles with roots of their own merges; data that collides does not.
  auto owning = [&](std::vector<std::string> roots, const std::string& data) {
    Bundle b = bundle(data);
    b.manifest.roots = std::move(roots);
    return b;
  };
  EXPECT_EQ(query("a", {{"x", owning({"a/b"}, R"({"a": {"b": 1}})")}, {"y", owning({"a/c"}, R"({"a": {"c": 2}})")}}),
            R"({"b":1,"c":2})");
  EXPECT_EQ(query("a", {{"x", owning({"a/b"}, R"({"a": {"b": 1}})")}, {"y", owning({"a/c"}, R"({"a": {"b": 1}})")}}),
            "cannot merge bundle data");
  EXPECT_EQ(query("1a/b", {}), "invalid path 1a/b");
  EXPECT_EQ(query("a/b", {{"x", bundle(R"({"a": {"b": 1}})", {{"/a/p.rego", "package a\nb = 2\n"}})}}),
            "1 error occurred: /a/p.rego:2: rego_compile_error: conflicting rule for data path a/b found");
  EXPECT_EQ(query("p/missing", {{"x", bundle("{}", {{"/p/p.rego", "package p\nx = 1\n"}})}}), "undefined");
  EXPECT_EQ(query("p/x", {{"x", bundle("{}", {{"/p/p.rego", "package p\nx = 1\n"}})}}), "1");
  // Bundles whose roots overlap are refused together, a bundle without roots
  // (or with the empty root) overlapping any other; the messages are the
  // reference's (opa eval -b x -b y). A bundle without roots alone owns the
  // whole tree.
  auto rooted = [&](std::optional<std::vector<std::string>> roots, const std::string& path, const std::string& text,
                    const std::string& data = "{}") {
    Bundle b = bundle(data, {{path, text}});
    if (roots) b.manifest.roots = roots;
    return b;
  };
  const std::string reads = "package rules\ndefault allow = false\nallow { data.rules.extra.ok == true }\n";
  Bundle allow = rooted({{"rules"}}, "/rules/a.rego", reads);
  Bundle deny = rooted({{"rules"}}, "/rules/d.rego", "package rules\ndeny = true\n");
  Bundle extra = rooted({{"rules/extra"}}, "/rules/extra/e.rego", "package rules.extra\ne = 1\n");
  Bundle other = rooted({{"other"}}, "/other/o.rego", "package other\nx = 1\n");
  Bundle anyData = bundle(R"({"rules": {"extra": {"ok": true}}})");
  Bundle emptyRoot = anyData;
  emptyRoot.manifest.roots = std::vector<std::string>{""};
  Bundle anyDeny = rooted(std::nullopt, "/rules/d.rego", "package rules\ndeny = true\n");
  const std::string empties = "have overlapping roots and cannot be activated simultaneously because bundle(s) ";
  const std::string anyRoot = " specify empty root paths ('') which overlap with any other bundle root";
  struct Pair {
    const char* name;
    std::map<std::string, Bundle> bundles;
    std::string want;
  };
  const Pair pairs[] = {
      {"the same root", {{"x", allow}, {"y", deny}},
       "detected overlapping roots in manifests for these bundles: [x, y] (root rules is in multiple bundles)"},
      {"nested roots", {{"x", allow}, {"y", extra}},
       "detected overlapping roots in manifests for these bundles: [x, y] (rules overlaps rules/extra)"},
      {"rooted and without roots", {{"x", allow}, {"y", anyData}}, "bundles [x, y] " + empties + "[y]" + anyRoot},
      {"rooted and the empty root", {{"x", allow}, {"y", emptyRoot}}, "bundles [x, y] " + empties + "[y]" + anyRoot},
      {"both without roots", {{"x", anyDeny}, {"y", anyData}}, "bundles [x, y] " + empties + "[x, y]" + anyRoot},
      {"apart", {{"x", allow}, {"y", other}}, R"({"allow":false})"},
      {"alone without roots", {{"x", anyDeny}}, R"({"deny":true})"},
      {"alone with the empty root", {{"y", emptyRoot}}, R"({"extra":{"ok":true}})"},
  };
  for (const Pair& p : pairs) EXPECT_EQ(query("rules", p.bundles), p.want) << p.name;
  auto [merged, ok] = deepMergeData(*rego::ParseJSONValue(R"({"a": {"b": 1}, "c": 1})"),
                                    *rego::ParseJSONValue(R"({"a": {"d": 2}})"));
  EXPECT_TRUE(ok);
  EXPECT_EQ(rego::ToJSON(merged), R"({"a":{"b":1,"d":2},"c":1})");
  EXPECT_FALSE(deepMergeData(*rego::ParseJSONValue(R"({"c": 1})"), *rego::ParseJSONValue(R"({"c": 1})")).second);
}

TEST(Manager, LogDecisionsOnEveryPath) {
  Fixture f;
  AgentRun r = Discovered(f);
  auto q = r.m->Query(Background(), "rules/main", r.bundles);
  ASSERT_TRUE(q.ok());
  // The function fails after one decision: the plugin still delivers it.
  Error err = r.m->LogDecisions(
      Background(),
      [&](DecisionLogger& l) {
        (void)l.Log(Background(), (*q)(*rego::ParseJSONValue(R"({"user": "carol"})")));
        return Error::New("stopped");
      },
      r.disco.config.decisionLogs);
  EXPECT_EQ(err.Message(), "stopped");
  ASSERT_EQ(f.svc.Events().size(), 1u);

  // No decision log settings: one line says so, the run goes on.
  int calls = 0;
  std::string printed = CaptureStderrOf([&] {
    EXPECT_FALSE(r.m->LogDecisions(Background(), [&](DecisionLogger&) { calls++; return Error(); }, std::nullopt));
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(printed, "decisions are not sent: the agent configuration has no decision log settings\n");
  EXPECT_EQ(r.m->LogDecisions(Background(), [&](DecisionLogger&) { return Error(); },
                              *rego::ParseJSONValue(R"({"service": "nope"})"))
                .Message(),
            "invalid service name \"nope\" in decision_logs");
}

TEST(Manager, SystemRecord) {
  Fixture f;
  f.svc.SetJSON("/v1/systems/sys1", 200, R"({"result": {"id": "sys1", "name": "one", "metrics": {"n": 12345678901234567890}}})");
  f.svc.SetJSON("/api/v1/systems/sys1", 200, R"({"result": {"id": "sys1", "name": "under-api"}})");
  f.svc.SetJSON("/v1/systems/sys2", 200, R"({"result": {"id": "VICTIM", "name": "another"}})");
  f.svc.SetJSON("/v1/systems/sys3", 200, R"({"result": {"name": "nameless"}})");
  struct Case {
    std::string services, labels, want;
  } cases[] = {
      {"[{name: tarqo, url: '" + f.svc.URL() + "/v1'}]", "{system-id: sys1}", "one"},
      {"[{name: other, url: '" + f.svc.URL() + "/api'}]", "{system-id: sys1}", "under-api"},
      {"[{name: tarqo, url: '" + f.svc.URL() + "'}, {name: x, url: 'http://127.0.0.1:1'}]", "{system-id: sys1}", "one"},
      {"[{name: a, url: '" + f.svc.URL() + "'}, {name: b, url: 'http://127.0.0.1:1'}]", "{system-id: sys1}",
       "service name \"tarqo\" not found"},
      {"[{name: tarqo, url: '" + f.svc.URL() + "'}]", "{}", "no system-id label in OPA config found"},
      {"[{name: tarqo, url: '" + f.svc.URL() + "'}]", "{system-id: other}", "cannot get system config: 404 Not Found"},
      // The record of another system (or of none) is not this system's.
      {"[{name: tarqo, url: '" + f.svc.URL() + "'}]", "{system-id: sys2}",
       "unexpected system answer: asked for system \"sys2\", the service answered with system \"VICTIM\""},
      {"[{name: tarqo, url: '" + f.svc.URL() + "'}]", "{system-id: sys3}",
       "unexpected system answer: asked for system \"sys3\", the service answered with system \"\""},
  };
  for (const auto& c : cases) {
    f.WriteConfig("services: " + c.services + "\nlabels: " + c.labels + "\n");
    auto s = f.NewRun()->GetSystem(Background());
    EXPECT_EQ(s.ok() ? s->SystemParameters.Name : s.error().Message(), c.want) << c.services;
  }
}

// Records what the reference agent sends for the same configuration and
// inputs (set TARQO_RECORD_AGENT_SAMPLE to its executable).
TEST(Manager, RecordReferenceSample) {
  const char* opaBin = std::getenv("TARQO_RECORD_AGENT_SAMPLE");
  if (!opaBin) GTEST_SKIP() << "TARQO_RECORD_AGENT_SAMPLE is not set";
  Fixture f;
  int port = 0;
  {
    fakes::DroppingServer probe;
    port = std::stoi(probe.URL().substr(probe.URL().rfind(':') + 1));
  }
  std::string addr = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> args = {opaBin, "run", "--server", "--addr", addr, "-c", f.configFile, "--log-level", "error"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, opaBin, nullptr, nullptr, argv.data(), environ), 0);
  nethttp::Client client;
  auto post = [&](const std::string& path, const std::string& body) {
    auto req = nethttp::MakeRequest(Background(), "POST", "http://" + addr + path, body);
    auto resp = client.Do(*req);
    if (!resp.ok()) return std::string();
    auto all = nethttp::ReadAll(*(*resp)->body);
    return all.data;
  };
  // Until the policies are active, the rule is undefined.
  for (int i = 0; i < 100 && post("/v1/data/rules/main", R"({"input": {"user": "probe", "drop": true}})").find("allowed") == std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (const char* in : kInputs) post("/v1/data/rules/main", std::string(R"({"input": )") + in + "}");
  bool got = f.svc.WaitForEvents(2, 15000);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(got);
  std::string out = "[\n";
  auto events = f.svc.Events();
  for (size_t i = 0; i < events.size(); i++) out += "  " + rego::ToJSON(events[i]) + (i + 1 < events.size() ? ",\n" : "\n");
  out += "]\n";
  std::ofstream sample(std::string(TARQO_SOURCE_DIR) + "/src/services/tarqo-cli/api/opa/testdata/agent_sample.json");
  sample << out;
  ASSERT_TRUE(sample.good());
}

}  // namespace
}  // namespace tarqo::opa
