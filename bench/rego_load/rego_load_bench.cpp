// Loading a large data file and counting it, side by side with the reference
// engine's `opa eval -d FILE 'count(data.resources)'` (found as --opa PATH,
// $OPA, ~/go/bin/opa or on PATH):
//
//   rego_load_bench [--objects N] [--runs N] [--opa PATH] [--no-compare]
//   rego_load_bench --folder [--files N] [--runs N] [--opa PATH] [--no-compare]
//   rego_load_bench --strings [--megabytes N] [--runs N] [--opa PATH] [--no-compare]
//
// Writes a data file of N (600,000) small objects (texts, a labels object,
// an array of three port numbers, a float; about 97 MB) into a temporary
// folder, then starts both engines one after the other, --runs (5) times
// each, and prints the median wall clock, the median CPU time (user and
// system) and the largest peak resident memory of each, and their ratios.
// Our side is this program run again as `--load PATH QUERY`, which does what
// rego_eval does with `-d PATH QUERY`: LoadPaths, compile, prepare, evaluate.
// The goal: loading at least 3 times faster than the reference, at most 0.75
// of its peak memory. Peak memory does not depend on the machine's load; the
// times do, which is why the runs alternate and medians are kept.
//
// --folder: a folder of N (20,000) data files "d/<i>/data.json", a small
// object each, loaded as `-d DIR` loads it and counted (count(data.d)) by
// both engines. Each file is merged in place, so the time grows with N: when
// each file copied the members merged before it, 20,000 files took 167 s
// (5,000 took 3.8 s) where the reference takes 8 s. Goal: linear, within
// the reference's time; first run 0.95 s and 30 MB, the reference 1.19 s
// and 64 MB (load 7 on 8 cores).
//
// --strings: the string built-ins on one long string. An input file
// {"s": "..."} of N (100) MB of text, ASCII with two-, three- and four-byte
// runes among it and spaces at both ends, is evaluated by both engines
// (ours as `--eval FILE QUERY`, what rego_eval does with `-i FILE QUERY`;
// theirs as `opa eval -i FILE QUERY`) with `true` (reading alone) and
// count, substring, trim, trim_space, strings.reverse and indexof on it,
// each result counted so that the output stays small. The goal: no built-in
// takes more than 1.5 times the peak memory of reading alone.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "../reference.h"
#include "../timing.h"
#include "rego/bundle/bundle.h"
#include "rego/bundle/load_paths.h"
#include "rego/evaluation/rego.h"
#include "rego/evaluation/store.h"
#include "rego/syntax/parser.h"
#include "rego/value/value_json.h"
#include "utils/osfile.h"

namespace fs = std::filesystem;
using namespace rego;

namespace {

constexpr const char* kQuery = "count(data.resources)";

// The data file: {"resources": [...]} with n objects like
// {"id":"res-0000042","name":"resource-42","kind":"service",
//  "labels":{"env":"prod","team":"team-42","tier":"backend"},
//  "ports":[80,443,8042],"weight":0.316571}
bool WriteData(const fs::path& path, int n) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  static const char* envs[] = {"prod", "staging", "dev", "test"};
  uint64_t seed = 42;
  std::fputs("{\"resources\":[", f);
  for (int i = 0; i < n; i++) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    double weight = static_cast<double>(seed >> 11) / 9007199254740992.0;
    std::fprintf(f,
                 "%s{\"id\":\"res-%07d\",\"name\":\"resource-%d\",\"kind\":\"service\","
                 "\"labels\":{\"env\":\"%s\",\"team\":\"team-%d\",\"tier\":\"backend\"},"
                 "\"ports\":[80,443,%d],\"weight\":%.6f}",
                 i ? "," : "", i, i, envs[i % 4], i % 50, 8000 + i % 1000, weight);
  }
  std::fputs("]}\n", f);
  return std::fclose(f) == 0;
}

// What rego_eval does with `-d PATH QUERY`, the result on standard output.
int Load(const std::string& path, const std::string& query) {
  auto loaded = bundle::LoadPaths({path});
  if (!loaded.problems.empty()) {
    std::cerr << loaded.problems[0].message << "\n";
    return 1;
  }
  auto parsed = ParseModules(loaded.modules);
  if (!parsed.ok()) return 1;
  CompilerOptions co;
  co.pathConflict = bundle::DataPathConflict(loaded.data);
  auto compiler = std::make_shared<Compiler>(std::move(co));
  if (compiler->Compile(std::move(*parsed))) return 1;
  auto pq = PreparedEvalQuery::Prepare(compiler, query, QueryOptions{});
  if (!pq.ok()) return 1;
  InMemoryStore store(std::move(loaded.data));
  EvalParams p;
  p.store = &store;
  auto rs = pq->Eval(p);
  if (!rs.ok() || rs->size() != 1 || (*rs)[0].expressions.empty()) return 1;
  std::cout << ToJSON((*rs)[0].expressions[0].value) << "\n";
  return 0;
}

// What rego_eval does with `-i FILE QUERY`, the result's value on standard
// output.
int EvalInput(const std::string& file, const std::string& query) {
  auto text = tarqo::ReadFile(file);
  if (!text.ok()) return 1;
  auto input = ParseJSONInput(*text);
  if (!input.ok()) return 1;
  text = std::string();
  auto compiler = std::make_shared<Compiler>(CompilerOptions{});
  if (compiler->Compile({})) return 1;
  auto pq = PreparedEvalQuery::Prepare(compiler, query, QueryOptions{});
  if (!pq.ok()) return 1;
  EvalParams p;
  p.input = std::move(*input);
  auto rs = pq->Eval(p);
  if (!rs.ok() || rs->size() != 1 || (*rs)[0].expressions.empty()) return 1;
  std::cout << ToJSON((*rs)[0].expressions[0].value) << "\n";
  return 0;
}

// The string of --strings: about `bytes` bytes of text whose runes are of
// every length, between two spaces at each end.
bool WriteString(const fs::path& path, size_t bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const std::string piece = "lorem ipsum dolor sit amet, caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 ";
  std::fputs("{\"s\": \"  ", f);
  for (size_t n = 0; n < bytes; n += piece.size()) std::fwrite(piece.data(), 1, piece.size(), f);
  std::fputs("  \"}\n", f);
  return std::fclose(f) == 0;
}

struct Run {
  bool ok = false;
  double wallMs = 0;
  double cpuMs = 0;
  double peakMB = 0;
};

// Starts argv (looked up on PATH), its output to /dev/null, and measures it.
Run Spawn(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  Run r;
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) == 0) {
    int status = 0;
    rusage u{};
    if (wait4(pid, &status, 0, &u) == pid) {
      r.wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
      r.cpuMs = ms(u.ru_utime) + ms(u.ru_stime);
      r.peakMB = static_cast<double>(u.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
      r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
  }
  posix_spawn_file_actions_destroy(&fa);
  return r;
}

// The one result line of a command (its standard output), for the check that
// both engines count the same.
std::string Output(const std::string& cmd) {
  std::string out;
  if (std::FILE* f = popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    pclose(f);
  }
  return out;
}

struct Side {
  std::vector<double> wall, cpu;
  double peakMB = 0;
  void Add(const Run& r) {
    wall.push_back(r.wallMs);
    cpu.push_back(r.cpuMs);
    peakMB = std::max(peakMB, r.peakMB);
  }
};

// The string built-ins of --strings, side by side.
int Strings(size_t megabytes, int runs, std::string opa) {
  static const char* queries[] = {
      "true",
      "count(input.s)",
      "count(substring(input.s, 1, -1))",
      "count(trim(input.s, \" \"))",
      "count(trim_space(input.s))",
      "count(strings.reverse(input.s))",
      "indexof(input.s, \"~\")",
  };
  char dirTemplate[] = "/tmp/rego_strings_bench.XXXXXX";
  if (!mkdtemp(dirTemplate)) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = dirTemplate, file = dir / "input.json";
  if (!WriteString(file, megabytes << 20)) return 1;
  std::printf("input file: a string of %.1f MB\n", static_cast<double>(fs::file_size(file)) / 1e6);
  const std::string self = fs::canonical("/proc/self/exe").string();
  std::printf("%-36s %10s %10s %12s %10s %10s\n", "", "ours ms", "ours MB", "vs reading", "ref ms", "ref MB");
  int status = 0;
  double readMB = 0;
  for (const char* q : queries) {
    // Both engines must give the same answer, or the figures mean nothing.
    const std::string ours = Output("'" + self + "' --eval '" + file.string() + "' '" + q + "'");
    bool withRef = !opa.empty() &&
                   Output("'" + opa + "' eval -f raw -i '" + file.string() + "' '" + q + "'") == ours;
    if (ours.empty()) status = 1;
    if (!opa.empty() && !withRef) std::cerr << q << ": the reference answers otherwise; left out\n";
    Side a, b;
    for (int i = 0; i < runs && status == 0; i++) {
      Run r = Spawn({self, "--eval", file.string(), q});
      if (!r.ok) status = 1;
      a.Add(r);
      if (withRef) b.Add(Spawn({opa, "eval", "-i", file.string(), q}));
    }
    if (status != 0) break;
    if (readMB == 0) readMB = a.peakMB;
    using tarqo::bench::Median;
    std::printf("%-36s %10.0f %10.0f %11.2fx", q, Median(a.wall), a.peakMB, a.peakMB / readMB);
    if (withRef) std::printf(" %10.0f %10.0f\n", Median(b.wall), b.peakMB);
    else std::printf(" %10s %10s\n", "n/a", "n/a");
  }
  fs::remove_all(dir);
  if (status == 0) std::printf("goal: every built-in within 1.5x the peak memory of reading alone\n");
  return status;
}

// The folder of --folder: n files "d/<i>/data.json".
bool WriteFolder(const fs::path& dir, int n) {
  for (int i = 0; i < n; i++) {
    const fs::path sub = dir / "d" / std::to_string(i);
    std::error_code ec;
    fs::create_directories(sub, ec);
    std::FILE* f = std::fopen((sub / "data.json").c_str(), "wb");
    if (!f) return false;
    std::fprintf(f, "{\"id\":%d,\"name\":\"item-%d\"}", i, i);
    if (std::fclose(f) != 0) return false;
  }
  return true;
}

// Both engines load `path` and count with `query` (the count must be
// `want`), one after the other, `runs` times each; the medians and the
// peaks are printed.
int SideBySide(const fs::path& path, const std::string& query, const std::string& want, int runs, std::string opa,
               const char* goal) {
  const std::string self = fs::canonical("/proc/self/exe").string();
  const std::vector<std::string> ours = {self, "--load", path.string(), query};
  const std::vector<std::string> theirs = {opa, "eval", "-d", path.string(), query};
  if (Output("'" + self + "' --load '" + path.string() + "' '" + query + "'").find(want) == std::string::npos) {
    std::cerr << "our count is not " << want << "\n";
    return 1;
  }
  if (!opa.empty() && Output("'" + opa + "' eval -f raw -d '" + path.string() + "' '" + query + "'").find(want) ==
                          std::string::npos) {
    std::cerr << "the reference (" << opa << ") did not count " << want << "; left out\n";
    opa.clear();
  }
  Side a, b;
  for (int i = 0; i < runs; i++) {
    Run r = Spawn(ours);
    if (!r.ok) return 1;
    a.Add(r);
    if (!opa.empty()) b.Add(Spawn(theirs));
  }
  using tarqo::bench::Median;
  std::printf("%-10s %14s %14s %14s\n", "", "wall ms", "cpu ms", "peak RSS MB");
  std::printf("%-10s %14.0f %14.0f %14.0f\n", "ours", Median(a.wall), Median(a.cpu), a.peakMB);
  if (opa.empty()) {
    std::printf("%-10s %14s %14s %14s\n", "reference", "n/a", "n/a", "n/a");
    return 0;
  }
  std::printf("%-10s %14.0f %14.0f %14.0f\n", "reference", Median(b.wall), Median(b.cpu), b.peakMB);
  std::printf("speed: %.2fx faster, cpu %.2fx less; memory: %.2f of the reference's (%s)\n",
              Median(b.wall) / Median(a.wall), Median(b.cpu) / Median(a.cpu), a.peakMB / b.peakMB, goal);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int objects = 600000, files = 20000, runs = 5, megabytes = 100;
  bool compare = true, strings = false, folder = false;
  std::string opa;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--load" && i + 2 < argc) return Load(argv[i + 1], argv[i + 2]);
    if (a == "--eval" && i + 2 < argc) return EvalInput(argv[i + 1], argv[i + 2]);
    if (a == "--objects" && i + 1 < argc) objects = std::atoi(argv[++i]);
    else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--opa" && i + 1 < argc) opa = argv[++i];
    else if (a == "--no-compare") compare = false;
    else if (a == "--strings") strings = true;
    else if (a == "--megabytes" && i + 1 < argc) megabytes = std::max(1, std::atoi(argv[++i]));
    else if (a == "--folder") folder = true;
    else if (a == "--files" && i + 1 < argc) files = std::max(1, std::atoi(argv[++i]));
    else {
      std::cerr << "usage: rego_load_bench [--objects N] [--runs N] [--opa PATH] [--no-compare]\n"
                   "       rego_load_bench --folder [--files N] [--runs N] [--opa PATH] [--no-compare]\n"
                   "       rego_load_bench --strings [--megabytes N] [--runs N] [--opa PATH] [--no-compare]\n";
      return 2;
    }
  }
  if (compare && opa.empty()) opa = tarqo::bench::FindOpa();
  if (!compare) opa.clear();
  if (strings) return Strings(static_cast<size_t>(megabytes), runs, opa);

  char dirTemplate[] = "/tmp/rego_load_bench.XXXXXX";
  if (!mkdtemp(dirTemplate)) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = dirTemplate;
  int status;
  if (folder) {
    double genMs = tarqo::bench::Measure([&] {
      if (!WriteFolder(dir, files)) std::exit(1);
    });
    std::printf("folder: %d data files, written in %.0f ms\n", files, genMs);
    status = SideBySide(dir, "count(data.d)", std::to_string(files), runs, opa, "goal: within the reference's time");
  } else {
    const fs::path file = dir / "data.json";
    double genMs = tarqo::bench::Measure([&] {
      if (!WriteData(file, objects)) std::exit(1);
    });
    std::printf("data file: %d objects, %.1f MB, written in %.0f ms\n", objects,
                static_cast<double>(fs::file_size(file)) / 1e6, genMs);
    status = SideBySide(file, kQuery, std::to_string(objects), runs, opa, "goal: 3x faster, 0.75 of the memory");
  }
  fs::remove_all(dir);
  return status;
}
