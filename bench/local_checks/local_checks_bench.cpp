// Local policy checks beside the engine alone.
//
// "check/runCheck": one run of a check over 1,000 Kubernetes documents (10
// files of 100) on a kubernetes:v2 bundle served from loopback: system,
// discovery and bundle fetched, documents split and translated, evaluated,
// findings made, every decision logged (mask rule, event, upload task).
// "check/prepared": the engine's prepared query evaluating the same 1,000
// admission reviews on the same compiled bundle (goal: runCheck within 2x).
// With the yaml-cpp reader, on a busy machine: runCheck 468 ms (441 ms of
// CPU), prepared 32 ms; goal for the libyaml reader and what came with it:
// runCheck at least 3x faster than that. The libyaml reader: about 166 ms
// (2.8x). Then decisions encoded without key copies and in runs, the event's
// names shared and manifests read on flat stacks: runCheck's own
// instructions 518M -> 454M per run (-12%, callgrind, first run).
//
// "vet/dry-run": vet --dry-run of 5,000 JSON files over the shared
// rego-bench set (query framework/mount_overlay, an object result read
// through the system's decision mappings): files collected and loaded,
// discovery, bundles, compilation, evaluation and verdicts.
// "vet/prepared": the prepared query evaluating the same 5,000 inputs on
// the same compiled bundle (goal: dry run within 1.5x).
//
// "check/files/linkCycle/N": the file search of a check whose pattern has N
// "*/" segments over a repository of one a.yaml and three links to ".":
// every folder is entered once per segment, so the time grows with N (the
// walk that entered each link again took 3^N paths: 118,098 files at ten
// segments in 34 s, and past a minute at twelve).
//
//   build/bench/local_checks/local_checks_bench [--benchmark_repetitions=5]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/runtime.h"
#include "fakes/agent/agent_service.h"
#include "http/url_factory.h"
#include "json/decode.h"
#include "json/regoast/ast.h"
#include "rego/bundle/bundle.h"
#include "rego/evaluation/rego.h"
#include "services/github-check-worker/kubernetes/kubernetes.h"
#include "services/github-check-worker/worker/internal.h"
#include "services/tarqo-cli/cmd/vet/vet.h"
#include "utils/sprintf.h"

namespace {

namespace fs = std::filesystem;
using namespace tarqo;

constexpr int kFiles = 10;
constexpr int kDocsPerFile = 100;
constexpr int kVetFiles = 5000;

constexpr const char* kPolicy = R"(package policy["com.tarqo.kubernetes.validating"].main

obj := input.request.object

main = {"outcome": {"allowed": count(deny) == 0, "system": {
  "enforced": [{"allowed": false, "message": m} | deny[m]],
  "monitored": [{"message": m} | warn[m]]}}}

containers[c] { c := obj.spec.template.spec.containers[_] }

deny[msg] {
  obj.spec.replicas > 5
  msg := sprintf("%s: too many replicas", [obj.metadata.name])
}

deny[msg] {
  c := containers[_]
  not startswith(c.image, "registry.example.com/")
  msg := sprintf("%s: image %s from an untrusted registry", [obj.metadata.name, c.image])
}

deny[msg] {
  c := containers[_]
  c.securityContext.privileged
  msg := sprintf("%s: container %s is privileged", [obj.metadata.name, c.name])
}

deny[msg] {
  c := containers[_]
  not c.resources.limits.memory
  msg := sprintf("%s: container %s has no memory limit", [obj.metadata.name, c.name])
}

warn[msg] {
  not obj.metadata.labels.owner
  msg := sprintf("%s: no owner label", [obj.metadata.name])
}

warn[msg] {
  c := containers[_]
  endswith(c.image, ":latest")
  msg := sprintf("%s: container %s uses latest", [obj.metadata.name, c.name])
}
)";

constexpr const char* kMask = R"(package system.log

mask["/input/request/object/metadata/annotations"]
)";

std::string Deployment(int i) {
  return Sprintf(R"(apiVersion: apps/v1
kind: Deployment
metadata:
  name: app-%d
  namespace: team-%d
  labels: {owner: team-%d, tier: web}
  annotations: {note: "internal %d"}
spec:
  replicas: %d
  template:
    spec:
      containers:
        - name: web
          image: registry.example.com/web:%s
          resources: {limits: {memory: 256Mi, cpu: 500m}}
        - name: sidecar
          image: %s/proxy:1.2
          securityContext: {privileged: %s}
)",
                 i, i % 7, i % 3, i, i % 9, i % 4 ? "1.0" : "latest", i % 5 ? "registry.example.com" : "docker.io",
                 i % 11 ? "false" : "true");
}

class NullUpdater final : public store::CheckUpdater {
 public:
  Error Update(const Context&, const github::UpdateCheckRunOptions&) override { return {}; }
};

struct CheckFixture {
  CheckFixture() {
    char tmpl[] = "/tmp/tarqo-local-checks-XXXXXX";
    dir = mkdtemp(tmpl);
    for (int f = 0; f < kFiles; f++) {
      std::string text;
      for (int d = 0; d < kDocsPerFile; d++) text += (d ? "---\n" : "") + Deployment(f * kDocsPerFile + d);
      fs::create_directories(dir + "/k8s");
      std::ofstream(dir + Sprintf("/k8s/f%02d.yaml", f)) << text;
    }
    svc.SetJSON("/v1/systems/S1", 200, R"({"result": {"id": "S1", "type": "kubernetes:v2", "policies": []}})");
    svc.SetBundle("/v1/systems/S1/discovery",
                  fakes::BundleArchive({}, R"({"discovery": {"bundles": {"systems/S1": {}}}})"), "");
    archive = fakes::BundleArchive({{"/main.rego", kPolicy}, {"/mask.rego", kMask}}, "{}", "r1");
    svc.SetBundle("/v1/bundles/systems/S1", archive, "");
    kubernetes::Register();
  }
  ~CheckFixture() { fs::remove_all(dir); }
  std::string dir;
  std::string archive;
  fakes::AgentService svc;
};

CheckFixture& Check() {
  static CheckFixture* f = new CheckFixture();
  return *f;
}

// Evaluates the prepared query over every input per iteration.
void EvalAll(benchmark::State& state, const rego::PreparedEvalQuery& pq, rego::Store* store,
             const std::vector<rego::Value>& inputs) {
  Context ctx;
  for (auto _ : state) {
    for (const rego::Value& in : inputs) {
      rego::EvalParams p;
      p.ctx = &ctx;
      p.input = in;
      p.store = store;
      auto rs = pq.Eval(p);
      if (!rs.ok() || rs->empty()) state.SkipWithError("no result");
    }
  }
}

void BM_RunCheck(benchmark::State& state) {
  CheckFixture& f = Check();
  auto made = worker::NewCheckWorker(http::MakeTenantURLFactory("", f.svc.URL()), "", "T", nullptr, nullptr,
                                     std::make_shared<NullUpdater>(), 0, std::nullopt, std::nullopt);
  auto* w = static_cast<worker::checkWorker*>(made->get());
  (void)w->logger->Start(Context());
  for (auto _ : state) {
    worker::Annotations annotations;
    worker::Counters counters;
    Error err = w->runCheck(Context(), f.dir, {"k8s/*.yaml"}, "S1", false, &annotations, &counters);
    if (err || counters.checkedFiles != kFiles) state.SkipWithError(err ? err.Message().c_str() : "files");
  }
  auto [ctx, cancel] = WithTimeout(Context(), 30 * Second);
  (void)w->logger->Stop(ctx);
  cancel();
}
BENCHMARK(BM_RunCheck)->Name("check/runCheck")->Unit(benchmark::kMillisecond);

void BM_CheckPrepared(benchmark::State& state) {
  CheckFixture& f = Check();
  rego::bundle::ReaderOptions ro;
  ro.regoVersion = rego::RegoVersion::V0;
  auto b = rego::bundle::Read(f.archive, ro);
  auto activated = rego::bundle::Activate({{"systems/S1", &*b}});
  auto pq = rego::PreparedEvalQuery::Prepare(activated->compiler,
                                             R"(data.policy["com.tarqo.kubernetes.validating"].main.main)");
  kubernetes::k8sTranslator t;
  std::vector<rego::Value> inputs;
  for (int i = 0; i < kFiles * kDocsPerFile; i++) inputs.push_back(t.Input("x.yaml", {"x.yaml", 0, 0, Deployment(i)}, {})->front());
  EvalAll(state, *pq, activated->store.get(), inputs);
}
BENCHMARK(BM_CheckPrepared)->Name("check/prepared")->Unit(benchmark::kMillisecond);

// ---- vet ----

fs::path AciDir() { return fs::path(TARQO_SHARED_DIR) / "rego-bench" / "aci"; }

std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct VetFixture {
  VetFixture() {
    char tmpl[] = "/tmp/tarqo-vet-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    if (!fs::exists(AciDir())) return;
    ok = true;
    std::map<std::string, std::string> modules;
    for (const char* name : {"api.rego", "policy.rego", "framework.rego"}) modules["/" + std::string(name)] = ReadText(AciDir() / name);
    archive = fakes::BundleArchive(modules, ReadText(AciDir() / "data.json"), "r1");
    svc.SetBundle("/v1/bundles/aci", archive, "e1");
    svc.SetJSON("/v1/systems/ACI", 200, R"({"result": {"id": "ACI", "decision_mappings": {
                   "": {"allowed": {"path": "result.allowed"}}}}})");
    std::ofstream(dir + "/opa-conf.yaml") << "services:\n  tarqo:\n    url: " << svc.URL()
                                          << "/v1\nlabels:\n  system-id: ACI\nbundles:\n  aci:\n    service: tarqo\n"
                                             "    resource: bundles/aci\n";
    const std::string input = ReadText(AciDir() / "input.json");
    fs::create_directories(dir + "/inputs");
    for (int i = 0; i < kVetFiles; i++) std::ofstream(dir + Sprintf("/inputs/%05d.json", i)) << input;
  }
  ~VetFixture() { fs::remove_all(dir); }
  bool ok = false;
  std::string dir;
  std::string archive;
  fakes::AgentService svc;
};

VetFixture& Vet() {
  static VetFixture* f = new VetFixture();
  return *f;
}

void BM_VetDryRun(benchmark::State& state) {
  VetFixture& f = Vet();
  if (!f.ok) {
    state.SkipWithError(("no " + AciDir().string()).c_str());
    return;
  }
  agent::RuntimeParams params;
  params.configFile = f.dir + "/opa-conf.yaml";
  std::shared_ptr<agent::Runtime> runtime = std::move(*agent::NewRuntime(params));
  for (auto _ : state) {
    auto manager = opa::NewManager(runtime, false, "");
    vet::ConfigChecker c = vet::NewConfigChecker(manager.get(), {f.dir + "/inputs"}, "framework/mount_overlay", false, "");
    auto run = c.Run(Context(), true);
    if (!run.ok() || run->first.size() != kVetFiles) state.SkipWithError(run.ok() ? "reports" : run.error().Message().c_str());
  }
}
BENCHMARK(BM_VetDryRun)->Name("vet/dry-run")->Unit(benchmark::kMillisecond);

void BM_VetPrepared(benchmark::State& state) {
  VetFixture& f = Vet();
  if (!f.ok) {
    state.SkipWithError(("no " + AciDir().string()).c_str());
    return;
  }
  rego::bundle::ReaderOptions ro;
  ro.regoVersion = rego::RegoVersion::V0;
  auto b = rego::bundle::Read(f.archive, ro);
  auto activated = rego::bundle::Activate({{"aci", &*b}});
  auto pq = rego::PreparedEvalQuery::Prepare(activated->compiler, "data.framework.mount_overlay");
  std::vector<rego::Value> inputs;
  for (int i = 0; i < kVetFiles; i++) {
    inputs.push_back(json::AST(*json::DecodeText(ReadText(f.dir + Sprintf("/inputs/%05d.json", i)))));
  }
  EvalAll(state, *pq, activated->store.get(), inputs);
}
BENCHMARK(BM_VetPrepared)->Name("vet/prepared")->Unit(benchmark::kMillisecond);

}  // namespace

void BM_LinkCycleFiles(benchmark::State& state) {
  const fs::path repo = fs::temp_directory_path() / ("tarqo-bench-cycle-" + std::to_string(getpid()));
  fs::create_directories(repo);
  std::ofstream(repo / "a.yaml") << "kind: A\n";
  for (const char* link : {"l1", "l2", "l3"}) fs::create_directory_symlink(".", repo / link);
  std::string pattern;
  for (int64_t i = 0; i < state.range(0); i++) pattern += "*/";
  pattern += "a.yaml";
  for (auto _ : state) {
    auto paths = worker::filesMatchingGlob(Context(), repo.string(), {pattern});
    if (!paths.ok() || paths->size() != 1) state.SkipWithError("unexpected matches");
    benchmark::DoNotOptimize(paths);
  }
  fs::remove_all(repo);
}
BENCHMARK(BM_LinkCycleFiles)->Name("check/files/linkCycle")->Arg(4)->Arg(12)->Arg(36)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
