// The namespace store against the raw commit log it is built on:
//  (a) 10,000 files in 100 directories written in one transaction and read
//      back with LoadFiles, beside the same files written as one snapshot
//      straight into a MockRegistry log and walked (goal: within 4x);
//  (b) one file of that namespace changed, beside the full write (goal: at
//      least 10x faster);
//  (c) a file of a unique name written and deleted, again and again, in a
//      directory one other file keeps: the catalog stays the size of what
//      the tenant holds, each pair costs what the first did, and so does a
//      write elsewhere afterwards;
//  (d) one name written and deleted again and again in a directory it alone
//      holds: the directory goes with each delete, so each write opens a
//      log; the entries it appends are those a kept log would get.
// Prints the median of a few runs of (a) and (b) and the ratios, and the
// figures of (c) and (d).
#include <benchmark/benchmark.h>

#include "../timing.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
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

// Resident memory of the process in megabytes.
double ResidentMB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * 4096.0 / (1024.0 * 1024.0);
}

// The size of the catalog's index document at the head.
size_t CatalogBytes(commitlog::mocks::MockRegistry& reg, const std::string& tenant) {
  auto tx = *reg.Begin(tenant, commitlog::HeadRevision());
  auto snap = *tx->Snapshot(Context(), "sys/catalog", tarqo::Time());
  auto doc = snap.data->Resource("index.v1");
  return doc ? doc->JSON().String().size() : 0;
}

// Writes and deletes pairs of files in dir/, each pair naming a file
// (unique ones: name(i)); prints the catalog's size and the cost per pair
// along the way, and that of a write elsewhere before and after.
void Pairs(const char* title, int pairs, const std::function<std::string(int)>& name, bool keeper) {
  const Context ctx = WithTenant(Context(), "pairs");
  auto registry = commitlog::mocks::NewMockRegistry();
  auto ns = *namespace2::NewNamespaceProvider(registry)->Open(ctx);
  auto write = [&](const std::map<std::string, std::any>& m) {
    fs::TreeResult w = ns->Write(ctx, fs::BuildFileTree(m), "");
    if (w.error) std::fprintf(stderr, "%s: %s\n", title, w.error.Message().c_str());
  };
  write({{"other/seed", std::string("x")}});
  if (keeper) write({{"dir/keep", std::string("k")}});
  auto elsewhere = [&] {
    std::vector<double> runs;
    for (int i = 0; i < 21; i++) {
      runs.push_back(Measure([&] { write({{"other/file", "v" + std::to_string(i)}}); }));
    }
    return Median(runs);
  };
  const double before = elsewhere();
  const double memory = ResidentMB();
  const int step = pairs / 4;
  double first = 0;
  std::printf("%s:\n", title);
  for (int done = 0; done < pairs; done += step) {
    const double ms = Measure([&] {
      for (int i = done; i < done + step; i++) {
        write({{"dir/" + name(i), std::string("v")}});
        write({{"dir/" + name(i), fs::DeleteFile()}});
      }
    });
    if (done == 0) first = ms / step;
    std::printf("  after %6d pairs: catalog %6zu bytes, %.3f ms a pair (first %d: %.3f), %zu logs\n", done + step,
                CatalogBytes(*registry, "pairs"), ms / step, step, first, registry->Logs("pairs").size());
  }
  std::printf("  a write elsewhere: %.3f ms before, %.3f ms after; resident memory grew %.0f MB "
              "(the test registry keeps every entry)\n",
              before, elsewhere(), ResidentMB() - memory);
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
  Pairs("(c) unique names written and deleted beside a kept file", 20000, [](int i) { return "f" + std::to_string(i); },
        true);
  Pairs("(d) one name written and deleted, emptying its directory", 20000, [](int) { return std::string("f"); }, false);
  return 0;
}
