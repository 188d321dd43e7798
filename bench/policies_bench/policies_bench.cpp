// The versioned policy store over a store of 200 roots of 50 files each:
//  (a) a tree view restricted to one root's line (FilterPoliciesByPath) and
//      a walk of that root, beside the same view of the whole store and the
//      same walk (goal: at least 10x faster with the filter);
//  (b) one Upsert of 100 files, beside 100 upserts of one file each (goal:
//      at least 10x faster in one call).
// Prints the median of a few runs of each and the ratios.
#include <benchmark/benchmark.h>

#include "../timing.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "services/policies/v2/controller.h"
#include "services/policies/v2/tree_view.h"
#include "storage/commitlog/mocks/mock_registry.h"
#include "storage/namespace2/namespace2.h"
#include "types/types.h"

namespace {

using namespace tarqo;

constexpr int kRoots = 200, kFiles = 50, kUpsert = 100;

std::string Root(int r) {
  char b[16];
  std::snprintf(b, sizeof b, "r%03d", r);
  return b;
}

using bench::Measure;
using bench::Median;

// The store as upserts leave it: a descriptor per root, each overlay's files
// folder a log of its own.
std::shared_ptr<fs::NamespaceReadWriter> Fill(const Context& ctx) {
  auto ns = *namespace2::NewNamespaceProvider(commitlog::mocks::NewMockRegistry())->Open(ctx);
  std::map<std::string, std::any> m;
  for (int r = 0; r < kRoots; r++) {
    const std::string root = "policies/" + Root(r);
    m[root + "/root.json"] = json::Json(json::NewObject({{"read_only", json::Bool(false)}}));
    m[root + "/published/master/files"] = std::any(fs::NewDirectory()->WithMetadataKey("commit_log_root", true));
    for (int f = 0; f < kFiles; f++) {
      m[root + "/published/master/files/f" + std::to_string(f) + ".rego"] =
          "package " + Root(r) + "\nallow { input.n == " + std::to_string(f) + " }\n";
    }
  }
  fs::TreeResult w = ns->Write(ctx, fs::BuildFileTree(m), "fill");
  if (w.error) std::fprintf(stderr, "fill: %s\n", w.error.Message().c_str());
  return ns;
}

int Walk(const Context& ctx, fs::NamespaceReader& ns, bool filtered) {
  fs::Path root = fs::NewPath(Root(kRoots / 2));
  std::vector<std::function<bool(const fs::Path&)>> filters;
  if (filtered) filters.push_back(policies::FilterPoliciesByPath(root));
  auto view = policies::NewPolicyTreeView(ctx, ns, filters);
  if (!view.ok()) std::fprintf(stderr, "view: %s\n", view.error().Message().c_str());
  int n = 0;
  Error err = (*view)->WalkPolicies(ctx, root, [&](const policies::PolicyFilePtr&) { return n++, Error(); }, {});
  if (err || n != kFiles) std::fprintf(stderr, "walk: %d files %s\n", n, err.Message().c_str());
  return n;
}

}  // namespace

int main() {
  const Context ctx = WithTenant(Context(), "bench");
  const int runs = 5;
  std::vector<double> filtered, whole, one, many;
  auto ns = Fill(ctx);
  for (int run = 0; run < runs; run++) {
    filtered.push_back(Measure([&] { benchmark::DoNotOptimize(Walk(ctx, *ns, true)); }));
    whole.push_back(Measure([&] { benchmark::DoNotOptimize(Walk(ctx, *ns, false)); }));
  }
  for (int run = 0; run < runs; run++) {
    auto c = policies::NewController(ctx, ns);
    const std::string root = Root(run);
    policies::PoliciesCommit commit;
    commit.PolicyOverlayID = {"published", ""};
    for (int f = 0; f < kUpsert; f++) {
      commit.Payload["n" + std::to_string(f) + ".rego"].Content = "package " + root + "\nnew := " + std::to_string(f) + "\n";
    }
    one.push_back(Measure([&] {
      if (Error err = c->Upsert(ctx, root, commit, {})) std::fprintf(stderr, "upsert: %s\n", err.Message().c_str());
    }));
    const std::string other = Root(kRoots - 1 - run);
    many.push_back(Measure([&] {
      for (int f = 0; f < kUpsert; f++) {
        policies::PoliciesCommit single;
        single.PolicyOverlayID = commit.PolicyOverlayID;
        single.Payload["n" + std::to_string(f) + ".rego"].Content = "package " + other + "\nnew := " + std::to_string(f) + "\n";
        if (Error err = c->Upsert(ctx, other, single, {})) std::fprintf(stderr, "upsert: %s\n", err.Message().c_str());
      }
    }));
  }
  const double a = Median(filtered), b = Median(whole), c = Median(one), d = Median(many);
  std::printf("(a) view + walk of one root of %d x %d files: filtered %.2f ms, whole store %.1f ms: %.1fx faster (goal >= 10x)\n",
              kRoots, kFiles, a, b, b / a);
  std::printf("(b) one upsert of %d files %.1f ms, %d upserts of one file %.1f ms: %.1fx faster (goal >= 10x)\n", kUpsert,
              c, kUpsert, d, d / c);
  return 0;
}
