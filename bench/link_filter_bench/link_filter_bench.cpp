// Keep/skip decisions of the bundle filters of the kubernetes and envoy
// system types over 20,000 generated bundle paths, beside
// `git check-ignore --no-index --stdin` given the same patterns (as a
// .gitignore) and the same paths, in one run. Goal: faster than git per path.
// (git decides by its last-match rule and link by its own, so the answers may
// differ; the count of differing paths is shown for information.)
//
//   build/bench/link_filter_bench/link_filter_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "services/tarqo-cli/cmd/link/content/files.h"
#include "services/tarqo-cli/cmd/link/content/types.h"

namespace {

namespace fs = std::filesystem;
using tarqo::link::content::FindSupportedSystemType;
using tarqo::link::content::PathFilter;

constexpr int kPaths = 20000;

// Paths like those of a system's bundle: top-level areas of the filters,
// policy packages, tests, data files, at depths 1 to 7.
const std::vector<std::string>& Paths() {
  static const auto* paths = [] {
    std::mt19937 rng(7);
    auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
    const std::vector<std::string> tops{"admission_control", "application", "global", "library", "main",
                                        "metadata",          "self",        "stacks", "tarqo",   "policy",
                                        "system",            "completions", "x"};
    const std::vector<std::string> mids{"com.tarqo.kubernetes.validating", "com.tarqo.kubernetes.mutating",
                                        "rules", "test", "log", "ingress", "egress", "v1", "lib", "util"};
    const std::vector<std::string> files{"rules.rego", "data.json", "mask.rego", "test_x.rego", ".manifest",
                                         "a.rego", "b.yaml", "policy.rego"};
    auto* out = new std::vector<std::string>;
    for (int i = 0; i < kPaths; i++) {
      std::string p = pick(tops);
      for (int d = 0, n = static_cast<int>(rng() % 6); d < n; d++) p += "/" + pick(mids);
      p += "/" + pick(files);
      out->push_back(std::move(p));
    }
    return out;
  }();
  return *paths;
}

void Filter(benchmark::State& state, const std::string& type) {
  auto filter = PathFilter::New(FindSupportedSystemType(type)->Filter);
  const auto& paths = Paths();
  size_t kept = 0;
  for (auto _ : state) {
    kept = 0;
    for (const std::string& p : paths) kept += filter->Keep(p);
    benchmark::DoNotOptimize(kept);
  }
  state.SetItemsProcessed(state.iterations() * kPaths);  // paths per second
  state.counters["kept"] = static_cast<double>(kept);
}

// Runs git check-ignore in a scratch repository; returns the paths it reports ignored.
std::set<std::string> GitCheckIgnore(const fs::path& repo, const std::string& input) {
  int in[2], out[2];
  if (pipe(in) || pipe(out)) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    if (chdir(repo.c_str()) != 0) _exit(127);
    execlp("git", "git", "check-ignore", "--no-index", "--stdin", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  // Feed and read at once, so that neither pipe fills up; the writing end
  // never blocks, or git and this loop would wait on each other.
  fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK);
  std::string got;
  size_t sent = 0;
  fd_set r, w;
  bool writing = true;
  while (true) {
    FD_ZERO(&r);
    FD_ZERO(&w);
    FD_SET(out[0], &r);
    if (writing) FD_SET(in[1], &w);
    if (select(std::max(in[1], out[0]) + 1, &r, writing ? &w : nullptr, nullptr, nullptr) < 0) break;
    if (writing && FD_ISSET(in[1], &w)) {
      ssize_t n = write(in[1], input.data() + sent, std::min<size_t>(65536, input.size() - sent));
      if (n > 0) sent += static_cast<size_t>(n);
      if ((n < 0 && errno != EAGAIN) || sent == input.size()) {
        close(in[1]);
        writing = false;
      }
    }
    if (FD_ISSET(out[0], &r)) {
      char buf[65536];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  close(out[0]);
  if (writing) close(in[1]);
  int st;
  waitpid(pid, &st, 0);
  std::set<std::string> ignored;
  size_t start = 0;
  while (start < got.size()) {
    size_t nl = got.find('\n', start);
    if (nl == std::string::npos) nl = got.size();
    ignored.insert(got.substr(start, nl - start));
    start = nl + 1;
  }
  return ignored;
}

void Git(benchmark::State& state, const std::string& type) {
  char tmpl[] = "/tmp/link-filter-bench-XXXXXX";
  fs::path repo = mkdtemp(tmpl);
  if (std::system(("git init -q " + repo.string()).c_str()) != 0) {
    state.SkipWithError("git init failed");
    return;
  }
  {
    std::ofstream gi(repo / ".gitignore");
    for (const std::string& p : FindSupportedSystemType(type)->Filter) gi << p << "\n";
  }
  std::string input;
  for (const std::string& p : Paths()) input += p + "\n";
  std::set<std::string> ignored;
  for (auto _ : state) ignored = GitCheckIgnore(repo, input);
  auto filter = PathFilter::New(FindSupportedSystemType(type)->Filter);
  size_t differ = 0, kept = 0;
  for (const std::string& p : Paths()) {
    bool gitKeeps = ignored.count(p) == 0;
    kept += gitKeeps;
    differ += filter->Keep(p) != gitKeeps;
  }
  state.SetItemsProcessed(state.iterations() * kPaths);
  state.counters["kept"] = static_cast<double>(kept);
  state.counters["differ_from_link"] = static_cast<double>(differ);
  fs::remove_all(repo);
}

}  // namespace

BENCHMARK_CAPTURE(Filter, kubernetes, std::string("kubernetes"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Git, kubernetes, std::string("kubernetes"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Filter, envoy, std::string("envoy"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Git, envoy, std::string("envoy"))->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
