// Reading a 10 MB stream of Kubernetes manifests.
//
// "yaml/events": libyaml's parser alone, every event taken and dropped; the
// limit for any reader on it.
// "yaml/json": the stream read into the JSON document model (ParseAll).
// Goal: within 1.5x of yaml/events. The yaml-cpp reader that came before
// read this stream at 1.8 MB/s (6.5 s), against 21 MB/s of yaml/events in
// the same run (a busy machine). The first libyaml reader: 1.18x to 1.67x
// of yaml/events; with nodes in arena chunks, one flat stack of items and
// the resolution fast paths: 567 ms against 420 ms (1.35x, medians of 7 at
// a load of 14 on 8 cores), 1.22x in instructions (2806M against 2295M).
// "yaml/rego": each document read into a Rego value by the reference rules
// (as the check worker reads manifests).
//
//   build/bench/yaml_read/yaml_read_bench --benchmark_repetitions=7
#include <benchmark/benchmark.h>
#include <yaml.h>

#include <string>
#include <vector>

#include "rego/value/value_yaml.h"
#include "yaml/yaml.h"

namespace {

std::string Manifest(int i) {
  const std::string n = std::to_string(i);
  return "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: app-" + n + "\n  namespace: team-" +
         std::to_string(i % 7) + "\n  labels:\n    app.kubernetes.io/name: app-" + n +
         "\n    tier: web\n  annotations:\n    note: \"internal " + n +
         "\"\nspec:\n  replicas: " + std::to_string(i % 9) +
         "\n  selector:\n    matchLabels: {app: app-" + n +
         "}\n  template:\n    metadata:\n      labels:\n        app: app-" + n +
         "\n    spec:\n      containers:\n        - name: web\n          image: registry.example.com/web:1." +
         std::to_string(i % 13) +
         "\n          args: [\"--port=8080\", \"--verbose\"]\n          ports:\n            - containerPort: 8080\n"
         "              protocol: TCP\n          env:\n            - name: MODE\n              value: production\n"
         "            - name: RATIO\n              value: \"0.5\"\n          resources:\n            limits: {memory: 256Mi, cpu: 500m}\n"
         "            requests:\n              memory: 128Mi\n              cpu: 0.25\n"
         "          securityContext:\n            privileged: false\n            runAsUser: 1000\n"
         "---\napiVersion: v1\nkind: Service\nmetadata:\n  name: svc-" + n +
         "\nspec:\n  type: ClusterIP\n  ports:\n    - port: 80\n      targetPort: 8080\n  selector:\n    app: app-" + n +
         "\n---\napiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: cfg-" + n +
         "\ndata:\n  config.yaml: |\n    listen: :8080\n    upstreams:\n      - http://backend-" + n +
         ":9000\n    timeout: 30s\n";
}

const std::string& Stream() {
  static const std::string* s = [] {
    auto* out = new std::string();
    for (int i = 0; out->size() < 10 * 1000 * 1000; i++) {
      if (i) *out += "---\n";
      *out += Manifest(i);
    }
    return out;
  }();
  return *s;
}

std::vector<std::string> Documents() {
  std::vector<std::string> docs;
  const std::string& s = Stream();
  size_t from = 0;
  for (;;) {
    size_t at = s.find("\n---\n", from);
    docs.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at + 1 - from));
    if (at == std::string::npos) break;
    from = at + 5;
  }
  return docs;
}

void BM_Events(benchmark::State& state) {
  const std::string& s = Stream();
  for (auto _ : state) {
    yaml_parser_t p;
    yaml_parser_initialize(&p);
    yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(s.data()), s.size());
    size_t events = 0;
    for (bool done = false; !done;) {
      yaml_event_t e;
      if (!yaml_parser_parse(&p, &e)) {
        state.SkipWithError("parse");
        break;
      }
      done = e.type == YAML_STREAM_END_EVENT;
      events++;
      yaml_event_delete(&e);
    }
    yaml_parser_delete(&p);
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_Events)->Name("yaml/events")->Unit(benchmark::kMillisecond);

void BM_Json(benchmark::State& state) {
  const std::string& s = Stream();
  for (auto _ : state) {
    auto docs = yaml::ParseAll(s);
    if (!docs.ok()) state.SkipWithError(docs.error().Message().c_str());
    benchmark::DoNotOptimize(docs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_Json)->Name("yaml/json")->Unit(benchmark::kMillisecond);

void BM_Rego(benchmark::State& state) {
  const std::vector<std::string> docs = Documents();
  for (auto _ : state) {
    for (const std::string& d : docs) {
      auto v = rego::ReadYAMLValue(d, rego::YAMLRules::Reference);
      if (!v.ok()) state.SkipWithError(v.error().Message().c_str());
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Stream().size()));
}
BENCHMARK(BM_Rego)->Name("yaml/rego")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
