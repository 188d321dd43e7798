// The decision-log path and the local manager's evaluation.
//
// "log/20000": 20,000 decisions with 2 KB inputs logged through the
// decision-log plugin (event, a three-path mask rule, encoding) and
// uploaded in gzip chunks to a loopback receiver that only answers 200;
// "encode-gzip/20000": the same events only encoded and gzipped as one
// stream (goal: log within 2x of it).
// "aci/manager" evaluates data.framework.mount_overlay of the shared
// rego-bench set through the manager's evaluation function;
// "aci/prepared" through the engine's prepared query on the same store
// (goal: within 1.2x).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "agent/logs.h"
#include "agent/plugins.h"
#include "agent/runtime.h"
#include "fakes/agent/agent_service.h"
#include "nethttp/testing/loopback.h"
#include "rego/evaluation/rego.h"
#include "rego/value/value_json.h"
#include "services/tarqo-cli/api/opa/opa.h"
#include "utils/gzip/gzip.h"

namespace {

namespace fs = std::filesystem;
using rego::Value;

constexpr int kDecisions = 20000;

// Builds one decision's input as JSON text. The fixed fields come first, then items are appended
// until the text has reached 2,000 bytes. The size is tested before an item is added, so the
// result overshoots by at most about one item and the closing brackets. The same i gives the same
// text.
std::string Input(int i) {
  std::string s = R"({"user": "user-)" + std::to_string(i) + R"(", "password": "pw-)" + std::to_string(i) +
                  R"(", "ssn": "123-45-)" + std::to_string(i % 10000) + R"(", "items": [)";
  int k = 0;
  while (s.size() < 2000) {
    if (k) s += ",";
    s += R"({"id": )" + std::to_string(i * 31 + k) + R"(, "name": "item-)" + std::to_string(k) + R"(", "ok": true})";
    k++;
  }
  return s + "]}";
}

std::vector<agent::logs::Info> Decisions() {
  std::vector<agent::logs::Info> out;
  for (int i = 0; i < kDecisions; i++) {
    agent::logs::Info d;
    // Adding i to a twelve-digit base keeps the last group at twelve digits, so i = 5 ends in
    // 100000000005 and the id keeps the length of a UUID.
    d.decisionID = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
    d.bundles["systems/s1"] = {"r1"};
    d.path = "rules/main";
    d.input = *rego::ParseJSONValue(Input(i));
    // The token here, and the password and ssn that Input writes, are the fields named by the mask
    // rule in BM_Log; renaming one would leave its mask without a target.
    d.results = *rego::ParseJSONValue(R"({"allowed": true, "token": "t"})");
    d.remoteAddr = "tarqo/bench";
    d.timestamp = tarqo::Time::Unix(1700000000 + i, 0);
    d.metrics.Add("timer_server_handler_ns", 1000 + i);
    out.push_back(std::move(d));
  }
  return out;
}

// Built on the first call and kept for the life of the process, so both benchmarks work on the
// same events. They call it ahead of their timing loops, which keeps the parsing of 20,000 inputs
// out of the figures.
const std::vector<agent::logs::Info>& AllDecisions() {
  static auto* d = new std::vector<agent::logs::Info>(Decisions());
  return *d;
}

void BM_Log(benchmark::State& state) {
  nethttp::testing::LoopbackServer receiver;
  receiver.server().Post(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  // cpp-httplib closes a kept-alive connection after this many requests; a high limit keeps
  // reconnects out of the measured uploads.
  receiver.server().set_keep_alive_max_count(100000);
  receiver.Start();
  auto m = agent::Manager::New("services: [{name: tarqo, url: '" + receiver.URL() + "/v1'}]\nlabels: {system-id: s1}",
                               "bench", nullptr);
  // The mask[...] rule heads are the older Rego form of a partial set, hence V0 below. The two
  // bare paths ask for the field to be erased, the upsert object for its value to be replaced.
  auto c = rego::CompileModules({{"log.rego", R"(package system.log
mask["/input/password"]
mask["/result/token"]
mask[{"op": "upsert", "path": "/input/ssn", "value": "***"}]
)"}},
                                rego::RegoVersion::V0);
  if (!m.ok() || !c.ok()) {
    state.SkipWithError("setup failed");
    return;
  }
  (*m)->SetCompiler(*c);
  const auto& decisions = AllDecisions();
  auto cfg = agent::logs::ParseConfig(*rego::ParseJSONValue(R"({"service": "tarqo"})"), (*m)->Services(), {});
  for (auto _ : state) {
    // A fresh plugin for each iteration lets the uploaded count be compared with one pass over the
    // decisions. Making and destroying it is part of the measured time.
    agent::logs::Plugin p(**cfg, m->get());
    for (const auto& d : decisions) (void)p.Log(tarqo::Background(), d);
    if (tarqo::Error err = p.Trigger(tarqo::Background())) state.SkipWithError(err.Message().c_str());
    // Catches events that were dropped or still waiting after Trigger; without the check a run
    // that sent too little would pass for a fast one.
    if (p.GetStats().uploaded != decisions.size()) state.SkipWithError("not all uploaded");
  }
}
// Wall time is reported, since the work includes waiting for the receiver, which this thread's CPU
// time would leave out.
BENCHMARK(BM_Log)->Name("log/20000")->Unit(benchmark::kMillisecond)->UseRealTime();

// Appends to a string it does not own, so the string has to outlive the writer.
class StringWriter final : public tarqo::Writer {
 public:
  explicit StringWriter(std::string* out) : out_(out) {}
  tarqo::Error Write(std::string_view data) override {
    out_->append(data);
    return {};
  }

 private:
  std::string* out_;
};

void BM_EncodeGzip(benchmark::State& state) {
  const auto& decisions = AllDecisions();
  std::map<std::string, std::string> labels = {{"id", "bench"}, {"system-id", "s1"}, {"version", "x"}};
  for (auto _ : state) {
    std::string out;
    StringWriter sw(&out);
    auto [w, release] = tarqo::gzip::GetWriter(sw);
    (void)w->Write("[");
    bool first = true;
    for (const auto& d : decisions) {
      if (!first) (void)w->Write(",");
      first = false;
      (void)w->Write(agent::logs::EncodeEvent(agent::logs::Event(d, labels)));
    }
    (void)w->Write("]");
    (void)release();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EncodeGzip)->Name("encode-gzip/20000")->Unit(benchmark::kMillisecond)->UseRealTime();

// A file that can't be opened gives an empty string, not an error.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

fs::path AciDir() { return fs::path(TARQO_SHARED_DIR) / "rego-bench" / "aci"; }

struct Aci {
  std::shared_ptr<agent::Runtime> runtime;
  std::unique_ptr<tarqo::opa::Manager> manager;
  tarqo::opa::EvalFunc eval;
  std::optional<rego::PreparedEvalQuery> prepared;
  std::shared_ptr<rego::Store> store;
  Value input;
};

// Loads the policy set once, on the first call. The pointer is non-null even after a failure: the
// early returns print a message and hand back the struct as far as it was filled, and each
// benchmark tests the field it needs.
Aci* LoadAci() {
  static Aci* aci = [] {
    auto* a = new Aci();
    if (!fs::exists(AciDir())) {
      std::cerr << "shared folder " << AciDir() << " is absent\n";
      return a;
    }
    std::map<std::string, std::string> modules;
    for (const char* f : {"api.rego", "policy.rego", "framework.rego"}) modules["/" + std::string(f)] = Read(AciDir() / f);
    rego::bundle::ReaderOptions ro;
    ro.regoVersion = rego::RegoVersion::V0;
    auto b = rego::bundle::Read(tarqo::fakes::BundleArchive(modules, Read(AciDir() / "data.json"), "r1"), ro);
    if (!b.ok()) {
      std::cerr << "aci: " << b.error().Message() << "\n";
      return a;
    }
    a->input = *rego::ParseJSONValue(Read(AciDir() / "input.json"));
    a->runtime = std::make_shared<agent::Runtime>();
    a->runtime->manager = std::move(*agent::Manager::New("{}", "bench", nullptr));
    a->manager = tarqo::opa::NewManager(a->runtime, true, "");
    auto q = a->manager->Query(tarqo::Background(), "framework/mount_overlay", {{"aci", *b}});
    if (!q.ok()) {
      std::cerr << "aci: " << q.error().Message() << "\n";
      return a;
    }
    a->eval = *q;
    // Store and compiler are taken after Query has been handed the bundle, and from the same
    // manager, so the prepared query works on the loaded policy and data.
    a->store = a->runtime->manager->Store();
    auto pq = rego::PreparedEvalQuery::Prepare(a->runtime->manager->GetCompiler(), "data.framework.mount_overlay");
    if (pq.ok()) a->prepared = std::move(*pq);
    return a;
  }();
  return aci;
}

void BM_AciManager(benchmark::State& state) {
  Aci* a = LoadAci();
  if (!a->eval) return state.SkipWithError("aci set not loaded");
  for (auto _ : state) {
    auto d = a->eval(a->input);
    if (!d.results) state.SkipWithError("undefined");
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_AciManager)->Name("aci/manager")->Unit(benchmark::kMicrosecond);

void BM_AciPrepared(benchmark::State& state) {
  Aci* a = LoadAci();
  if (!a->prepared) return state.SkipWithError("aci set not loaded");
  for (auto _ : state) {
    rego::EvalParams p;
    p.input = a->input;
    p.store = a->store.get();
    auto rs = a->prepared->Eval(p);
    if (!rs.ok() || rs->empty()) state.SkipWithError("undefined");
    benchmark::DoNotOptimize(rs);
  }
}
BENCHMARK(BM_AciPrepared)->Name("aci/prepared")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
