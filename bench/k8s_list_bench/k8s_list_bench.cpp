// One poll of the Kubernetes resources data source over 10,000 pods served by
// the fake API server (discovery, the list, every pod applied to the dataset,
// the poll's deep copy), beside `kubectl get pods -A -o json > /dev/null`
// against the same server.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../spawn.h"
#include "json/decode.h"
#include "plugin/kubernetes/resources/dataset.h"
#include "plugin/kubernetes/resources/test_cluster.h"

namespace {

using namespace tarqo;

constexpr int kPods = 10000;

std::string Pod(int i) {
  std::string n = std::to_string(i);
  std::string ns = "ns-" + std::to_string(i % 50);
  return R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"pod-)" + n + R"(","namespace":")" + ns +
         R"(","uid":"0b7a2f4e-5d1c-4c1e-9a55-)" + std::to_string(100000000000 + i) +
         R"(","labels":{"app":"web","tier":"frontend","pod-template-hash":"5d8f7c9b4"},)"
         R"("annotations":{"kubectl.kubernetes.io/restartedAt":"2024-01-01T00:00:00Z"},)"
         R"("ownerReferences":[{"apiVersion":"apps/v1","kind":"ReplicaSet","name":"web-5d8f7c9b4","controller":true}],)"
         R"("creationTimestamp":"2024-01-01T00:00:00Z"},)"
         R"("spec":{"nodeName":"node-)" + std::to_string(i % 20) +
         R"(","containers":[{"name":"app","image":"registry.local/web:1.2.3","ports":[{"containerPort":8080,"protocol":"TCP"}],)"
         R"("resources":{"limits":{"cpu":"500m","memory":"256Mi"},"requests":{"cpu":"100m","memory":"128Mi"}},)"
         R"("env":[{"name":"MODE","value":"production"},{"name":"LOG_LEVEL","value":"info"}]}],)"
         R"("restartPolicy":"Always","serviceAccountName":"default"},)"
         R"("status":{"phase":"Running","podIP":"10.1.)" + std::to_string(i / 250) + "." + std::to_string(i % 250) +
         R"(","conditions":[{"type":"Ready","status":"True"}],)"
         R"("containerStatuses":[{"name":"app","ready":true,"restartCount":0,"image":"registry.local/web:1.2.3"}]}})";
}

// Loads all the pods, then writes a kubeconfig for the server into a fresh directory, which
// kubectl also gets as its HOME.
struct Fixture {
  Fixture() : cluster(fakes::FakeKubeAPIServer::Options{.fixture = false}) {
    for (int i = 0; i < kPods; i++) cluster.fake.Put(Pod(i));
    // A writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/k8s_list_bench.XXXXXX";
    home = mkdtemp(tmpl);
    kubeconfig = home + "/config";
    FILE* f = std::fopen(kubeconfig.c_str(), "w");
    std::string text = cluster.fake.KubeConfigYAML();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  resources::testing::Cluster cluster;
  std::string home, kubeconfig;
};

// Built on first use and kept until the process ends, so both benchmarks talk to the same server.
Fixture& Fix() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_DataSourcePoll(benchmark::State& state) {
  // Called ahead of the loop to keep loading the pods out of the timing.
  Fix();
  plugin::Config config;
  config.Set("selectors", plugin::Value(json::File(*json::DecodeText(R"({"*": null, "pods": ""})"))));
  size_t pods = 0;
  for (auto _ : state) {
    // A new dataset each round, so that no poll profits from what an earlier one had loaded.
    auto d = resources::dataset::newDataset(*resources::parseFieldSelectors(config), {}, {},
                                            std::make_shared<resources::loggingStatusReporter>(), nullptr);
    if (!d.ok()) {
      state.SkipWithError(d.error().Message().c_str());
      break;
    }
    // The caller holds the dataset's lock across Poll. Counting happens after the unlock, on the
    // copy the poll returned.
    std::mutex* m = (*d)->Locker();
    m->lock();
    auto r = (*d)->Poll(Background());
    m->unlock();
    if (!r.ok() || !r->data) {
      state.SkipWithError("the poll gave no document");
      break;
    }
    // Reset each round, so the counter reports the last poll and not a sum. The document nests
    // pods by namespace and then by name; a full poll counts 50 times 200.
    pods = 0;
    json::Object byNs = r->data->at("").AsJson().AsObject().Value("pods").AsObject();
    for (const std::string& ns : byNs.Names()) pods += static_cast<size_t>(byNs.Value(ns).AsObject().Len());
    (*d)->Stop();
  }
  state.counters["pods"] = static_cast<double>(pods);
}

void BM_KubectlGetPodsJSON(benchmark::State& state) {
  Fixture& f = Fix();
  // getenv gives null when PATH is unset, and a std::string must not be built from null, hence the
  // fallback.
  const char* path = std::getenv("PATH");
  bench::SpawnEach(state, {"kubectl", "get", "pods", "-A", "-o", "json"},
                   {"KUBECONFIG=" + f.kubeconfig, "HOME=" + f.home, std::string("PATH=") + (path ? path : "/usr/bin:/bin")},
                   0, true);
}

// Wall time, because kubectl does its work in a child process, which the benchmark thread's CPU
// time would miss.
BENCHMARK(BM_DataSourcePoll)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KubectlGetPodsJSON)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
