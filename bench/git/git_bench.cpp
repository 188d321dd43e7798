// The git layer and the tree digest, each beside a peer in the same run:
//   NewRepository cloning a generated repository (2,000 commits, 20,000
//   files, about 100 MB) from the loopback http-backend, beside `git clone`;
//   CheckFilesLimit on 100,000 files, beside `git ls-tree -r`;
//   the tree digest of a 40 MB JSON tree, beside a fresh SHA-256 state per
//   scalar over its tagged bytes (the least the digest has to hash).
// Goals: clone and file count within 1.5x of their peers, the digest within 2x.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "crypto/digest.h"
#include "crypto/test_tree.h"
#include "fakes/git/git_servers.h"
#include "features/flag.h"
#include "git/libgit.h"
#include "git/repository.h"
#include "git/transport.h"
#include "json/decode.h"
#include "json/value.h"

namespace {

using namespace tarqo;
using fakes::GitHTTPServer;
using fakes::Sh;

std::string TempDir(const char* what) { return fakes::TempDir(std::string("tarqo-git-bench-") + what + "-"); }

// Incompressible bytes, so that the pack is as large as the files.
struct Noise {
  uint64_t x = 88172645463325252ull;
  void Fill(std::string& out, size_t n) {
    out.resize(n);
    for (size_t i = 0; i < n; i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      for (size_t k = 0; k < 8 && i + k < n; k++) out[i + k] = static_cast<char>(x >> (8 * k));
    }
  }
};

// 20,000 files of 4 KiB in 200 directories, then 1,999 commits that each
// rewrite 5 files with 2 KiB: about 100 MB of packed objects.
const std::string& BigRepository() {
  static const std::string* url = [] {
    GitHTTPServer& server = GitHTTPServer::Shared();
    std::string repo = server.Repos().Path("big");
    Sh("git init -q --bare -b main " + repo);
    std::string stream = TempDir("stream") + "/import";
    {
      std::ofstream out(stream, std::ios::binary);
      Noise noise;
      std::string data;
      auto file = [&](int i, size_t size) {
        noise.Fill(data, size);
        out << "M 100644 inline d" << i % 200 << "/f" << i << "\ndata " << size << "\n" << data << "\n";
      };
      for (int c = 0; c < 2000; c++) {
        out << "commit refs/heads/main\ncommitter t <t@x> " << 1700000000 + c << " +0000\ndata 2\nc\n";
        if (c == 0) {
          for (int i = 0; i < 20000; i++) file(i, 4096);
        } else {
          for (int k = 0; k < 5; k++) file((c * 7919 + k * 4001) % 20000, 2048);
        }
        out << "\n";
      }
    }
    Sh("git --git-dir=" + repo + " fast-import --quiet < " + stream);
    std::filesystem::remove_all(std::filesystem::path(stream).parent_path());
    return new std::string(server.URL() + "/big.git");
  }();
  return *url;
}

Context BenchContext() {
  return features::WithOverride(Context(), "NET_EGRESS_ALLOW_CIDRS",
                                json::NewArraySlice({json::String("127.0.0.0/8")}));
}

void BM_NewRepositoryClone(benchmark::State& state) {
  git::InitTransports();
  const std::string& url = BigRepository();
  for (auto _ : state) {
    std::string dir = TempDir("clone");
    {
      git::RepositoryOptions options;
      options.URL = url;
      options.Directory = dir;
      auto r = git::NewRepository(BenchContext(), options);
      if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
    }
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_NewRepositoryClone)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_GitCLIClone(benchmark::State& state) {
  const std::string& url = BigRepository();
  for (auto _ : state) {
    std::string dir = TempDir("cli");
    Sh("git clone -q " + url + " " + dir + "/w");
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_GitCLIClone)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// 100 directories naming one tree of 1,000 empty files.
struct ManyFiles {
  std::string repo, commit;
};
const ManyFiles& Many() {
  static const ManyFiles* m = [] {
    auto* out = new ManyFiles;
    out->repo = GitHTTPServer::Shared().Repos().Path("many-bench");
    Sh("git init -q --bare -b main " + out->repo);
    std::string git = "git --git-dir=" + out->repo + " ";
    std::string blob = Sh(git + "hash-object -w --stdin < /dev/null");
    std::string list = TempDir("list") + "/l";
    Sh("awk 'BEGIN { for (i = 0; i < 1000; i++) printf \"100644 blob " + blob + "\\tf%04d\\n\", i }' > " + list);
    std::string sub = Sh(git + "mktree < " + list);
    Sh("awk 'BEGIN { for (i = 0; i < 100; i++) printf \"040000 tree " + sub + "\\td%03d\\n\", i }' > " + list);
    std::string root = Sh(git + "mktree < " + list);
    out->commit = Sh("GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@x GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@x " + git +
                     "commit-tree " + root + " -m many");
    std::filesystem::remove_all(std::filesystem::path(list).parent_path());
    return out;
  }();
  return *m;
}

void BM_CheckFilesLimit(benchmark::State& state) {
  git::InitTransports();
  const ManyFiles& m = Many();
  git_repository* raw = nullptr;
  if (git::lg::G().git_repository_open(&raw, m.repo.c_str()) != 0) return state.SkipWithError("open failed");
  git::Hash commit = git::HashFromHex(m.commit);
  for (auto _ : state) {
    if (Error err = git::CheckFilesLimit(raw, commit)) state.SkipWithError(err.Message().c_str());
  }
  git::lg::G().git_repository_free(raw);
}
BENCHMARK(BM_CheckFilesLimit)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GitLsTree(benchmark::State& state) {
  const ManyFiles& m = Many();
  std::string cmd = "git --git-dir=" + m.repo + " ls-tree -r " + m.commit + " > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("git ls-tree failed");
  }
}
BENCHMARK(BM_GitLsTree)->Unit(benchmark::kMillisecond)->UseRealTime();

// 4 directories of 10 files of about 1 MB of JSON each: lists of objects
// of texts, numbers, booleans, nulls and short lists.
struct JsonTree {
  crypto::testtree::Tree tree;
  std::vector<crypto::testtree::Node> files, dirs;
  crypto::testtree::Node root{json::File(), {}, true};
  int64_t bytes = 0;
};
const JsonTree& Documents() {
  static const JsonTree* t = [] {
    auto* out = new JsonTree;
    out->files.reserve(40);
    for (int f = 0; f < 40; f++) {
      std::string text = "[";
      for (int i = 0; text.size() < (1 << 20); i++) {
        if (i) text += ",";
        std::string n = std::to_string(i * 37 + f);
        text += R"({"name":"item-)" + n + R"(","size":)" + n + R"(.5,"on":)" + (i % 2 ? "true" : "false") +
                R"(,"tags":["a","b",null],"owner":{"id":)" + n + R"(,"team":"policy authors"}})";
      }
      text += "]";
      out->bytes += static_cast<int64_t>(text.size());
      out->files.push_back({*json::DecodeText(text), {}, false});
    }
    out->dirs.assign(4, {json::File(), {}, true});
    for (int f = 0; f < 40; f++) out->dirs[f % 4].children["file" + std::to_string(f) + ".json"] = &out->files[f];
    for (int d = 0; d < 4; d++) out->root.children["d" + std::to_string(d)] = &out->dirs[d];
    return out;
  }();
  return *t;
}

void BM_TreeDigest(benchmark::State& state) {
  const JsonTree& t = Documents();
  for (auto _ : state) {
    auto d = crypto::HashTree(crypto::HashKind::SHA256, t.tree, &t.root, nullptr);
    if (!d.ok()) state.SkipWithError(d.error().Message().c_str());
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(state.iterations() * t.bytes);
}
BENCHMARK(BM_TreeDigest)->Unit(benchmark::kMillisecond)->UseRealTime();

// A fresh SHA-256 state per scalar over its tag and bytes, nothing else.
void HashScalars(EVP_MD_CTX* ctx, const json::File& v, unsigned char* out) {
  static const EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  auto one = [&](std::string_view tag, std::string_view bytes) {
    EVP_DigestInit_ex(ctx, sha256, nullptr);
    EVP_DigestUpdate(ctx, tag.data(), tag.size());
    EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, out, &n);
  };
  switch (v.kind()) {
    case json::Kind::Array: {
      json::Array a = v.AsArray();
      for (int64_t i = 0; i < a.Len(); i++) HashScalars(ctx, a.At(i), out);
      break;
    }
    case json::Kind::Object: {
      json::Object o = v.AsObject();
      for (const auto& n : o.Names()) HashScalars(ctx, o.valueImpl(n), out);
      break;
    }
    case json::Kind::String: one("string", v.AsJson().Text()); break;
    case json::Kind::Float: one("number", v.AsJson().Text()); break;
    case json::Kind::Bool: one("boolean", v.AsJson().BoolValue() ? "true" : "false"); break;
    default: one("null", ""); break;
  }
}

void BM_ScalarSHA256(benchmark::State& state) {
  const JsonTree& t = Documents();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char out[EVP_MAX_MD_SIZE];
  for (auto _ : state) {
    for (const auto& f : t.files) HashScalars(ctx, f.content, out);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * t.bytes);
}
BENCHMARK(BM_ScalarSHA256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
