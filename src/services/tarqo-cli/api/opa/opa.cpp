#include "services/tarqo-cli/api/opa/opa.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "agent/sections.h"
#include "eval/evaluator.h"
#include "json/mismatch.h"
#include "json/record.h"
#include "nethttp/client.h"
#include "nethttp/io.h"
#include "nethttp/stall.h"
#include "rego/evaluation/rego.h"
#include "rego/value/value_json.h"
#include "utils/build_info.h"
#include "utils/ferrors/ferrors.h"
#include "utils/paths.h"
#include "utils/sprintf.h"
#include "utils/uuid.h"

namespace tarqo::opa {

using rego::Kind;
using rego::Value;

namespace {

constexpr const char* kNotDelivered = "decisions are not sent: the agent configuration has no decision log settings";

void Warn(const std::string& line) { std::cerr << line << "\n"; }

// The runtime's decision-log plugin as a DecisionLogger.
class PluginLogger final : public DecisionLogger {
 public:
  explicit PluginLogger(agent::logs::Plugin* p) : p_(p) {}
  Error Log(const Context& ctx, const Decision& d) override { return p_->Log(ctx, d); }

 private:
  agent::logs::Plugin* p_;
};

std::string TrimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::pair<Value, bool> deepMergeData(const Value& a, const Value& b) {
  Value out;
  bool ok = rego::bundle::MergeData(a, b, &out);
  return {ok ? out : Value(), ok};
}

std::unique_ptr<Manager> NewManager(std::shared_ptr<agent::Runtime> runtime, bool offline, const std::string& cacheDir) {
  auto m = std::make_unique<Manager>();
  m->opaRuntime = std::move(runtime);
  m->Offline = offline;
  if (cacheDir.empty()) m->bundlesCache_ = std::make_unique<noCache>();
  else m->bundlesCache_ = newBundlesCache(TrimSlashes(cacheDir) + "/bundles");
  return m;
}

Result<std::string> Manager::lookupService(const std::string& name) const {
  std::vector<std::string> services = plugins().Services();
  if (!name.empty()) {
    for (const auto& s : services)
      if (s == name) return name;
    return Error::New(Sprintf("service name %q not found", name));
  }
  if (services.size() == 1) return services[0];
  return Error::New("more than one service is defined");
}

Result<Bundle> Manager::GetBundle(const Context& ctx, const std::string& service, const std::string& resource,
                                  const VerificationConfig* verification) {
  auto name = lookupService(service);
  if (!name.ok()) return name.error();
  const agent::rest::Client* client = plugins().Client(*name);
  const std::string& baseURL = client->Config().url;
  auto [cached, etag] = bundlesCache_->get(baseURL, resource, verification);
  if (Offline) {
    if (cached) return std::move(*cached);
    return Error::New(Sprintf("bunble %s is not available", resource));
  }
  auto downloaded = downloadBundle(ctx, *name, resource, verification, etag);
  if (!downloaded.ok()) {
    if (!cached) return Errorf("failed to download bundle: %w", downloaded.error());
    Warn(Sprintf("Cannot download bundle %s: %v. Using cached version instead", resource, downloaded.error()));
    return std::move(*cached);
  }
  if (*downloaded) return std::move(**downloaded);
  if (cached) return std::move(*cached);
  return Error::New(Sprintf("server responded with empty bundle %s", resource));
}

Result<std::optional<Bundle>> Manager::downloadBundle(const Context& ctx, const std::string& service,
                                                      const std::string& resource,
                                                      const VerificationConfig* verification, const std::string& etag) {
  const agent::rest::Client* base = plugins().Client(service);
  if (!base) return Error::New(Sprintf("service name %q not found", service));
  agent::rest::Client client =
      base->WithHeader("User-Agent", "tarqo/" + BuildIdentity()).WithHeader("If-None-Match", etag);
  // A server may answer slowly but not without end.
  nethttp::DownloadDeadlines limits(ctx, downloadTimeout, downloadIdleTimeout);
  auto resp = client.Do(limits.ctx(), "GET", resource);
  if (!resp.ok()) return Errorf("request failed: %w", limits.Explain(resp.error()));
  nethttp::Response& r = **resp;
  struct Closer {
    nethttp::Response& r;
    ~Closer() {
      if (r.body) (void)r.body->Close();
    }
  } closer{r};
  switch (r.statusCode) {
    case 200: {
      if (!r.body) return Error::New("empty response from the server");
      // A bundle that inflates past the answer limit is refused, never held whole.
      nethttp::WatchedReader body = limits.Watch(*r.body);
      auto all = nethttp::ReadAllLimited(body);
      if (all.err) return limits.Explain(all.err);
      limits.Done();
      rego::bundle::ReaderOptions ro;
      ro.regoVersion = rego::RegoVersion::V0;
      std::string url = TrimSlashes(base->Config().url);
      std::string res = resource;
      while (!res.empty() && res.front() == '/') res.erase(0, 1);
      ro.baseURL = TrimSlashes(url + "/" + res);
      ro.verification = verification;
      auto b = rego::bundle::Read(all.data, ro);
      if (!b.ok()) return b.error();
      bundlesCache_->put(base->Config().url, resource, *b, r.header.Get("ETag"));
      return std::optional<Bundle>(std::move(*b));
    }
    case 304:
      return std::optional<Bundle>();
    case 401:
      return Error::New("server replied with 401 not authorized when querying path: \"" + resource + "\"");
    case 404:
      return Error::New("server replied with 404 not found when querying path: \"" + resource + "\"");
    default:
      return Error::New(Sprintf("server replied with HTTP Code %v when querying path: \"%s\"", r.statusCode, resource));
  }
}

Result<EvalFunc> Manager::Query(const Context& ctx, const std::string& queryPath,
                                const std::map<std::string, Bundle>& bundles) {
  // Bundles must not overlap, or one bundle's data and rules would change
  // another's decision. A bundle without roots owns the whole tree, so it
  // can only be activated alone.
  std::map<std::string, const Bundle*> active;
  for (const auto& [name, b] : bundles) active[name] = &b;
  if (Error err = rego::bundle::CheckRootsOverlap(active)) return err;
  Value merged = Value::Object({});
  std::map<std::string, agent::logs::BundleInfo> revisions;
  for (const auto& [name, b] : bundles) {
    auto [out, ok] = deepMergeData(merged, b.data);
    if (!ok) return Error::New("cannot merge bundle data");
    merged = std::move(out);
    revisions[name] = {b.manifest.revision};
  }
  auto dot = eval::PathToDotNotation(queryPath);
  if (!dot.ok()) return dot.error();
  auto store = std::make_shared<rego::InMemoryStore>(merged);

  rego::CompilerOptions co;
  co.pathConflict = rego::bundle::DataPathConflict(merged);
  auto compiler = std::make_shared<rego::Compiler>(co);
  std::map<std::string, rego::Module> modules;
  for (const auto& [name, b] : bundles)
    for (const auto& m : b.modules) modules[rego::bundle::ModuleKey(name, m.path)] = m.parsed;
  if (Error err = compiler->Compile(std::move(modules))) return err;
  auto pq = rego::PreparedEvalQuery::Prepare(compiler, dot->empty() ? "data" : "data." + *dot);
  if (!pq.ok()) return pq.error();

  // Decisions leave through the drop and mask rules of these policies.
  agent::Manager& pm = plugins();
  pm.SetCompiler(compiler);
  pm.SetStore(store);

  auto prepared = std::make_shared<rego::PreparedEvalQuery>(std::move(*pq));
  std::string remote = "tarqo/" + BuildIdentity();
  return EvalFunc([&pm, ctx, prepared, store, revisions, queryPath, remote](const std::optional<Value>& input) {
    Decision d;
    std::optional<Result<rego::ResultSet>> rs;
    {
      rego::ScopedTimer timer(&d.metrics, "timer_server_handler_ns");
      pm.SetStore(store);
      rego::EvalParams p;
      p.ctx = &ctx;
      p.input = input;
      p.store = store.get();
      p.metrics = &d.metrics;
      p.runtime = pm.Info();
      rs = prepared->Eval(p);
    }
    d.timestamp = Time::Now();
    d.input = input;
    d.bundles = revisions;
    d.decisionID = MustNewUUID().String();
    d.remoteAddr = remote;
    d.path = queryPath;
    if (!rs->ok()) {
      d.error = rs->error();
    } else if (!(*rs)->empty() && !(**rs)[0].expressions.empty()) {
      d.results = (**rs)[0].expressions[0].value;
    }
    return d;
  });
}

Error Manager::LogDecisions(const Context& ctx, const std::function<Error(DecisionLogger&)>& f,
                            const std::optional<Value>& decisionLogs) {
  if (Offline) {
    dummyLogger dummy;
    return f(dummy);
  }
  agent::Manager& pm = plugins();
  auto cfg = agent::logs::ParseConfig(decisionLogs, pm.Services(), opaRuntime->manager->GetConfig().PluginNames());
  if (!cfg.ok()) return cfg.error();
  if (!*cfg) {
    Warn(kNotDelivered);
    dummyLogger dummy;
    return f(dummy);
  }
  agent::logs::Plugin plugin(std::move(**cfg), &pm);
  if (Error err = plugin.Start(ctx)) return err;
  PluginLogger logger(&plugin);
  Error err = f(logger);
  auto [stopCtx, cancel] = WithTimeout(ctx, Duration(30 * Second.Nanoseconds()));
  Error stop = plugin.Stop(stopCtx);
  cancel();
  if (!stop) return err;
  // Undelivered decisions are only a warning, unless a redirect would have
  // carried them (and the files they hold) to another origin.
  if (err || !ferrors::As<nethttp::RedirectRefused>(stop)) {
    Warn(stop.Message());
    return err;
  }
  return stop;
}

Result<std::string> Manager::GetSystemID() const {
  auto labels = plugins().Labels();
  auto it = labels.find("system-id");
  if (it == labels.end() || it->second.empty()) return Error::New("no system-id label in OPA config found");
  return it->second;
}

Result<apis::systems::v1::SystemConfig> Manager::GetSystem(const Context& ctx) {
  auto id = GetSystemID();
  if (!id.ok()) return id.error();
  auto service = lookupService("tarqo");
  if (!service.ok()) {
    auto only = lookupService("");
    if (!only.ok()) return service.error();
    service = std::move(only);
  }
  const agent::rest::Client* client = plugins().Client(*service);
  std::string path = "/systems/" + *id;
  std::string url = client->Config().url;
  if (!(url.size() >= 3 && url.compare(url.size() - 3, 3, "/v1") == 0)) path = "/v1" + path;
  // The same deadlines as a bundle's download.
  nethttp::DownloadDeadlines limits(ctx, downloadTimeout, downloadIdleTimeout);
  auto resp = client->Do(limits.ctx(), "GET", path);
  if (!resp.ok()) return limits.Explain(resp.error());
  nethttp::Response& r = **resp;
  nethttp::WatchedReader body = limits.Watch(*r.body);
  auto all = nethttp::ReadAllLimited(body);
  (void)r.body->Close();
  if (r.statusCode != 200) return Error::New(Sprintf("cannot get system config: %s", r.status));
  if (all.err) return limits.Explain(all.err);
  apis::systems::v1::SystemsGetResponse out;
  json::DecodeOptions opts;
  opts.useNumber = true;
  if (Error err = json::Unmarshal(std::string_view(all.data), &out, opts)) {
    return Errorf("unexpected system answer: %w", json::MismatchInWords(err, "the answer"));
  }
  // Another system's record would decide this system's verdicts (and be
  // kept as its mappings).
  if (out.Result.Id != *id) {
    return Errorf("unexpected system answer: asked for system %q, the service answered with system %q", *id,
                  out.Result.Id);
  }
  return std::move(out.Result);
}

Result<DiscoveryConfig> Discover(const Context& ctx, Manager& manager, const std::string& queryPath) {
  agent::Manager& pm = manager.plugins();
  const agent::Config& boot = pm.GetConfig();
  auto d = agent::ParseDiscoveryConfig(boot.discovery, pm.Services(), pm.PublicKeys());
  if (!d.ok()) return d.error();
  if (!*d) return DiscoveryConfig{&manager, boot, queryPath};
  const agent::DiscoveryConfig& dc = **d;
  std::string resource = dc.resource && !dc.resource->empty()
                             ? *dc.resource
                             : JoinPath({dc.prefix.value_or(""), dc.name.value_or("")});
  std::string decision = dc.decision && !dc.decision->empty() ? *dc.decision : dc.name.value_or("");
  if (decision.empty()) return Error::New("discovery configuration names no decision");
  const VerificationConfig* vc = dc.signing ? &*dc.signing : nullptr;
  auto b = manager.GetBundle(ctx, dc.service, resource, vc);
  if (!b.ok()) return b.error();
  std::map<std::string, Bundle> bundles;
  bundles.emplace("discovery", std::move(*b));
  auto query = manager.Query(ctx, decision, bundles);
  if (!query.ok()) return query.error();
  Decision rec = (*query)(std::nullopt);
  if (rec.error) return rec.error;
  std::string raw = rec.results ? rego::ToJSON(*rec.results) : "null";
  auto cfg = agent::ParseConfig(raw, pm.ID());
  if (!cfg.ok()) return cfg.error();
  cfg->labels = boot.labels;
  return DiscoveryConfig{&manager, std::move(*cfg), queryPath};
}

Result<std::map<std::string, Bundle>> DiscoveryConfig::GetBundles(const Context& ctx) const {
  agent::Manager& pm = manager->plugins();
  auto services = pm.Services();
  auto parsed = agent::ParseBundleConfig(config.bundle, services, pm.PublicKeys());
  if (!parsed.ok()) return parsed.error();
  if (!*parsed) {
    parsed = agent::ParseBundlesConfig(config.bundles, services, pm.PublicKeys());
    if (!parsed.ok()) return parsed.error();
  }
  if (!*parsed) return Error::New("invalid discovery bundle config");
  std::map<std::string, Bundle> out;
  for (const auto& [name, src] : **parsed) {
    auto b = manager->GetBundle(ctx, src.service, src.resource, src.signing ? &*src.signing : nullptr);
    if (!b.ok()) return b.error();
    out.emplace(name, std::move(*b));
  }
  return out;
}

}  // namespace tarqo::opa
