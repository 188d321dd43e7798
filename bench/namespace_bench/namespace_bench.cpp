// The namespace store against the raw commit log it is built on:
//  (a) 10,000 files in 100 directories written in one transaction and read
//      back with LoadFiles, beside the same files written as one snapshot
//      straight into a MockRegistry log and walked (goal: within 4x);
//  (b) one file of that namespace changed, beside the full write (goal: at
//      least 10x faster).
// Prints the median of a few runs of each and the ratios.
#include <benchmark/benchmark.h>

#include "../timing.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "json/collections.h"
#include "storage/commitlog/mocks/mock_registry.h"
#include "storage/namespace2/namespace2.h"
#include "types/types.h"

namespace {

using namespace tarqo;

constexpr int kDirs = 100, kPerDir = 100;

std::string Name(int d, int f) { return "dir" + std::to_string(d) + "/file" + std::to_string(f) + ".rego"; }
std::string Body(int d, int f) { return "package dir" + std::to_string(d) + "\nallow { input.n == " + std::to_string(f) + " }\n"; }

using bench::Measure;
using bench::Median;

std::map<std::string, std::any> Files() {
  std::map<std::string, std::any> m;
  for (int d = 0; d < kDirs; d++) {
    for (int f = 0; f < kPerDir; f++) m[Name(d, f)] = Body(d, f);
  }
  return m;
}

}  // namespace

int main() {
  const Context ctx = WithTenant(Context(), "bench");
  const auto files = Files();
  const int runs = 5;
  std::vector<double> store, raw, change, full;
  for (int run = 0; run < runs; run++) {
    // (a) the store: one transaction, then LoadFiles of every file.
    auto registry = commitlog::mocks::NewMockRegistry();
    auto ns = *namespace2::NewNamespaceProvider(registry)->Open(ctx);
    store.push_back(Measure([&] {
      auto tx = namespace2::NewTransaction(ns);
      (void)tx->Write(ctx, fs::BuildFileTree(files), "");
      fs::TreeResult w = tx->Commit(ctx, "");
      if (w.error) std::fprintf(stderr, "write: %s\n", w.error.Message().c_str());
      fs::TreeResult r = ns->Read(ctx, nullptr);
      std::vector<fs::FilePtr> all;
      (void)r.tree->Walk([&](const fs::FileTreePtr& n, const fs::Path&) {
        if (n->File()->FileType() == fs::FileTypeFile) all.push_back(n->File());
        return Error();
      });
      namespace2::LoadFiles(ctx, all, 0);
      size_t bytes = 0;
      for (const auto& f : all) bytes += (*fs::StringContents(ctx, f).value()).size();
      benchmark::DoNotOptimize(bytes);
    }));
    full.push_back(store.back());

    // The raw log: the same files as one snapshot, then walked.
    auto plain = commitlog::mocks::NewMockRegistry();
    raw.push_back(Measure([&] {
      auto tree = json::NewCollections();
      for (const auto& [name, body] : files) tree->WriteBlob(name, json::NewBlob(std::any_cast<std::string>(body)));
      auto snap = tree->Prepare(tarqo::Time());
      (void)plain->Append(ctx, "bench", "raw", 0, std::nullopt, snap, tarqo::Time(), {});
      auto read = (*(*plain->Begin("bench", commitlog::HeadRevision()))->Snapshot(ctx, "raw", tarqo::Time())).data;
      size_t bytes = 0;
      read->Walk([&](const json::Resource& r) {
        if (r.Kind() == json::KindBlob) bytes += r.Blob().Value().size();
        return true;
      });
      benchmark::DoNotOptimize(bytes);
    }));

    // (b) one file of the namespace changed.
    change.push_back(Measure([&] {
      fs::TreeResult w = ns->Write(ctx, fs::BuildFileTree({{Name(42, 7), std::string("package dir42\n# changed\n")}}), "");
      if (w.error) std::fprintf(stderr, "change: %s\n", w.error.Message().c_str());
    }));
  }
  const double a = Median(store), b = Median(raw), c = Median(change), d = Median(full);
  std::printf("(a) store write + LoadFiles of %d files: %.1f ms; raw snapshot write + walk: %.1f ms; ratio %.2fx (goal <= 4x)\n",
              kDirs * kPerDir, a, b, a / b);
  std::printf("(b) one file changed: %.2f ms; full write: %.1f ms; %.1fx faster (goal >= 10x)\n", c, d, d / c);
  return 0;
}
