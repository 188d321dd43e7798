// The git layer and the tree digest, each beside a peer in the same run:
//   NewRepository cloning a generated repository (2,000 commits, 20,000
//   files, about 100 MB) from the loopback http-backend, beside `git clone`,
//   and from the tests' sshd (BM_NewRepositorySSHClone);
//   CheckFilesLimit on 100,000 files, beside `git ls-tree -r`;
//   the tree digest of a 40 MB JSON tree, beside a fresh SHA-256 state per
//   scalar over its tagged bytes (the least the digest has to hash).
// Goals: clone and file count within 1.5x of their peers, the digest within 2x.
//
// Hostile repositories, each refused before its checkout writes a file
// (run one alone, --benchmark_filter, for its own peak_MB):
//   hostile/deep: checking out a commit 100,000 levels deep (a 3.7 MB
//     pack), once a crash of the recursive walk (20,000 levels took 450 MB).
//     It is indexed into a working copy here: git's own pack-objects cannot
//     serve it;
//   hostile/wide_head: a pull request's head of 150,000 files (a few hundred
//     KB of pack) checked out by CheckoutRef, once 10 GB;
//   hostile/zero_blob: a blob of 1 GiB of zeros in a 1 MB pack, once
//     written out at 1.07 GB of peak memory.
//   hostile/long_names: a clone whose main names a file below 2,000 folders
//     of 65,535-byte names (131 MB of trees in a pack of 600 KB, served as
//     written: git's own pack-objects runs out of memory over them), once
//     out of memory at 4 GB in libgit2's checkout;
//   hostile/long_files: Commit::Files of such a commit with 1,000 files at
//     the bottom, once std::bad_alloc at 5.9 GB;
//   hostile/repeated_patch: Commit::Patch against three levels of 1,000
//     entries that all name one tree (a billion paths in 7 KB), once out of
//     memory after a minute;
//   hostile/delta_2g, hostile/unnamed_deltas, hostile/commit_1g: a server
//     answering upload-pack with a pack of one delta to 2 GiB, of 32 deltas
//     to 256 MiB that no commit names, of a commit of 1 GiB; once 2 GB and
//     17 s, minutes, and 2 GB and 85 s (the clone succeeding);
//   hostile/ssh_delta_2g, hostile/ssh_unnamed_deltas, hostile/ssh_commit_1g:
//     the same packs from an SSH server (a forced command of the tests'
//     sshd); through libgit2's own SSH client the deltas once took 16 GB
//     and 64 s.
//   hostile/refs_200k, hostile/ssh_refs_200k: a remote advertising 200,000
//     branches (of one commit), refused before a reference is written;
//     refs_200k_unbounded clones the same with the bound lifted, as every
//     clone did before (loose references and a reflog each: disk_MB);
//   hostile/ssh_endless_refs: an SSH remote whose command writes
//     reference pkt-lines for ever, refused at the default byte budget
//     (256 MiB), once 4.27 GB and 63 s (its 2 GiB bound);
//   deadline/refs_99k, deadline/files_99k: clones under a caller's deadline
//     (3 s, 1 s) that spend it writing 99,000 references or checking out
//     99,000 files, once ended only when done.
// Goals: deep and wide_head under 1 s, zero_blob under 10 s (the fetch
// inflates the 1 GiB once to check its id), each under 200 MB of peak memory;
// the others under 1 s and 200 MB past their setup, but long_names under
// 5 s (the fetch inflates the 131 MB of trees, to count them and to index
// them, before the walk refuses the first name), ssh_endless_refs within
// 3 x the budget of peak memory (as over HTTP), the deadlines within 0.5 s
// of theirs, nothing left on disk by any.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <filesystem>
#include <fstream>
#include <string>

#include "cli/archive.h"
#include "crypto/digest.h"
#include "crypto/test_tree.h"
#include "fakes/git/git_servers.h"
#include "fakes/git/packs.h"
#include "features/flag.h"
#include "git/auth.h"
#include "git/libgit.h"
#include "git/repository.h"
#include "git/transport.h"
#include "json/decode.h"
#include "utils/context.h"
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

// A login to the tests' sshd with a key of its own: the server runs the
// command for it, when one is given.
std::shared_ptr<git::AuthMethod> SSHLogin(const std::string& command = "") {
  fakes::SSHServer& sshd = fakes::SSHServer::Shared();
  const Context known = features::WithOverride(BenchContext(), "GIT_SSH_KNOWN_FINGERPRINTS",
                                               json::String(sshd.HostFingerprint()));
  auto auth = git::NewSSHAuthForUser(known, sshd.User(), sshd.NewClientKey("", command), "");
  return auth.ok() ? *auth : nullptr;
}

// Clones the repository into a fresh folder, again and again.
void Clones(benchmark::State& state, const std::string& url, const std::shared_ptr<git::AuthMethod>& auth) {
  git::InitTransports();
  for (auto _ : state) {
    std::string dir = TempDir("clone");
    {
      git::RepositoryOptions options;
      options.URL = url;
      options.Auth = auth;
      options.Directory = dir;
      auto r = git::NewRepository(BenchContext(), options);
      if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
    }
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
}

void BM_NewRepositoryClone(benchmark::State& state) { Clones(state, BigRepository(), nullptr); }
BENCHMARK(BM_NewRepositoryClone)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same over SSH, from the tests' sshd.
void BM_NewRepositorySSHClone(benchmark::State& state) {
  BigRepository();
  static const std::shared_ptr<git::AuthMethod> login = SSHLogin();
  Clones(state, fakes::SSHServer::Shared().URL("big"), login);
}
BENCHMARK(BM_NewRepositorySSHClone)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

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

// ---- Hostile repositories ----

using fakes::PackWriter;
using fakes::TreeEntry;

std::string HostileRepo(const std::string& name) {
  std::string repo = GitHTTPServer::Shared().Repos().Path(name);
  std::filesystem::remove_all(repo);
  Sh("git init -q --bare -b main " + repo);
  return repo;
}

// A working copy whose branch "deep" holds one file below 100,000 folders.
struct Deep {
  std::string dir;
  git::Hash commit;
};
const Deep& DeepWorkingCopy() {
  static const Deep* deep = [] {
    auto* out = new Deep{TempDir("deep") + "/w", {}};
    Sh("git init -q -b main " + out->dir);
    PackWriter p;
    std::string id = p.Add(fakes::kPackTree, TreeEntry("100644", "f", p.Add(fakes::kPackBlob, "x")));
    for (int i = 0; i < 100000; i++) id = p.Add(fakes::kPackTree, TreeEntry("40000", "d", id));
    std::string commit = fakes::Hex(p.Commit(id));
    p.Write(out->dir + "/.git", "refs/heads/deep", commit);
    out->commit = git::HashFromHex(commit);
    return out;
  }();
  return *deep;
}

// A small main, and a pull request's head of 150 folders that each name
// one tree of 1,000 empty files.
const std::string& WideHeadRepository() {
  static const std::string* url = [] {
    std::string repo = HostileRepo("wide-bench");
    PackWriter p;
    std::string blob = p.Add(fakes::kPackBlob, "");
    std::string files, dirs;
    for (int i = 0; i < 1000; i++) files += TreeEntry("100644", "f" + std::to_string(1000 + i), blob);
    std::string sub = p.Add(fakes::kPackTree, files);
    for (int i = 0; i < 150; i++) dirs += TreeEntry("40000", "d" + std::to_string(100 + i), sub);
    std::string head = fakes::Hex(p.Commit(p.Add(fakes::kPackTree, dirs)));
    std::string main =
        fakes::Hex(p.Commit(p.Add(fakes::kPackTree, TreeEntry("100644", "a", p.Add(fakes::kPackBlob, "a")))));
    p.Write(repo, "refs/pull/1/head", head);
    Sh("git --git-dir=" + repo + " update-ref refs/heads/main " + main);
    return new std::string(GitHTTPServer::Shared().URL() + "/wide-bench.git");
  }();
  return *url;
}

// One file of 1 GiB of zeros: a zlib stream of repeated deflate blocks.
const std::string& ZeroBlobRepository() {
  static const std::string* url = [] {
    std::string repo = HostileRepo("zero-bench");
    const uint64_t size = uint64_t{1} << 30;
    const std::string zeros(65536, '\0');
    const std::string block = tarqo::clitest::DeflateBlocks(zeros, false);
    std::string z("\x78\x01", 2);
    uLong adler = adler32(0, nullptr, 0);
    const uLong chunk = adler32(1, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size()));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    std::string head = "blob " + std::to_string(size) + '\0';
    EVP_DigestUpdate(ctx, head.data(), head.size());
    for (uint64_t i = 0; i < size / zeros.size(); i++) {
      z += block;
      adler = adler32_combine(adler, chunk, static_cast<z_off_t>(zeros.size()));
      EVP_DigestUpdate(ctx, zeros.data(), zeros.size());
    }
    z += tarqo::clitest::DeflateBlocks("", true);
    for (int b = 3; b >= 0; b--) z += static_cast<char>(adler >> (8 * b) & 0xff);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, md, &n);
    EVP_MD_CTX_free(ctx);
    PackWriter p;
    p.Raw(fakes::kPackBlob, size, z);
    std::string blob(reinterpret_cast<char*>(md), n);
    p.Write(repo, "refs/heads/main",
            fakes::Hex(p.Commit(p.Add(fakes::kPackTree, TreeEntry("100644", "zeros", blob)))));
    return new std::string(GitHTTPServer::Shared().URL() + "/zero-bench.git");
  }();
  return *url;
}

// 2,000 folders of 65,535-byte names down to a tree of `files` empty files.
std::string LongNamesCommit(PackWriter& p, int files) {
  std::string entries;
  const std::string blob = p.Add(fakes::kPackBlob, "");
  for (int i = 0; i < files; i++) entries += TreeEntry("100644", "f" + std::to_string(1000 + i), blob);
  std::string id = p.Add(fakes::kPackTree, entries);
  for (int i = 0; i < 2000; i++) id = p.Add(fakes::kPackTree, TreeEntry("40000", std::string(65535, 'a' + i % 26), id));
  return fakes::Hex(p.Commit(id));
}

std::string HostilePackRepository(const std::string& name, const std::string& pack, const std::string& commit = "");

// git's own pack-objects runs out of memory over these trees: the pack is
// served as it was written.
const std::string& LongNamesRepository() {
  static const std::string* url = [] {
    PackWriter p;
    std::string commit = LongNamesCommit(p, 1);
    p.Write(HostileRepo("long-bench"), "refs/heads/main", commit);
    return new std::string(HostilePackRepository("long-bench", p.Bytes(), commit));
  }();
  return *url;
}

// A working copy and a commit of it that the bench reads.
struct Local {
  std::shared_ptr<git::Repository> repo;
  std::shared_ptr<git::Commit> commit, other;
};

Local OpenLocal(const std::string& dir, const std::string& commit, const std::string& other) {
  Local l;
  auto r = git::PlainOpenDetect(dir);
  if (!r.ok()) return l;
  l.repo = *r;
  auto c = l.repo->Commit(BenchContext(), "", commit);
  if (c.ok()) l.commit = *c;
  auto o = other.empty() ? c : l.repo->Commit(BenchContext(), "", other);
  if (o.ok()) l.other = *o;
  return l;
}

const Local& LongFiles() {
  static const Local* local = [] {
    std::string dir = TempDir("long") + "/w";
    Sh("git init -q -b main " + dir);
    PackWriter p;
    std::string commit = LongNamesCommit(p, 1000);
    p.Write(dir + "/.git", "refs/heads/long", commit);
    return new Local(OpenLocal(dir, commit, ""));
  }();
  return *local;
}

// main of one file, and three levels of 1,000 entries naming one tree.
const Local& Repeated() {
  static const Local* local = [] {
    std::string dir = TempDir("repeated") + "/w";
    Sh("git init -q -b main " + dir);
    PackWriter p;
    std::string id = p.Add(fakes::kPackTree, "");
    for (int level = 0; level < 3; level++) {
      std::string entries;
      for (int i = 0; i < 1000; i++) entries += TreeEntry("40000", "e" + std::to_string(1000 + i), id);
      id = p.Add(fakes::kPackTree, entries);
    }
    std::string repeated = fakes::Hex(p.Commit(id));
    std::string main =
        fakes::Hex(p.Commit(p.Add(fakes::kPackTree, TreeEntry("100644", "a", p.Add(fakes::kPackBlob, "a")))));
    p.Write(dir + "/.git", "refs/heads/repeated", repeated);
    Sh("git -C " + dir + " update-ref refs/heads/main " + main);
    return new Local(OpenLocal(dir, main, repeated));
  }();
  return *local;
}

// A repository whose upload-pack answers are the pack given; its main is
// the commit, or a commit of its own when none is given.
std::string HostilePackRepository(const std::string& name, const std::string& pack, const std::string& commit) {
  static auto* answers = new std::map<std::string, std::string>();
  GitHTTPServer& server = GitHTTPServer::Shared();
  if (commit.empty()) server.Repos().Commit(name, "main", {{"a", "1"}});
  (*answers)["/" + name + ".git/git-upload-pack"] = fakes::UploadPackAnswer(pack);
  server.SetHook([](const fakes::HTTPRequestRecord& r) -> std::optional<fakes::HTTPHookReply> {
    auto it = answers->find(r.path);
    if (it == answers->end()) return std::nullopt;
    return fakes::HTTPHookReply{200, it->second, {{"Content-Type", "application/x-git-upload-pack-result"}}};
  });
  return server.URL() + "/" + name + ".git";
}

// A blob and, on it, `count` deltas to `result` bytes each (1 + result
// bytes of instructions: a copy of the blob's byte, again and again).
std::string DeltasPack(int count, uint64_t result) {
  std::string copies;
  for (uint64_t left = result; left > 0;) {
    const uint64_t n = std::min<uint64_t>(left, 0xffffff);
    copies += static_cast<char>(0x80 | 0x10 | 0x20 | 0x40);  // offset 0, a three-byte size
    copies += static_cast<char>(n & 0xff);
    copies += static_cast<char>(n >> 8 & 0xff);
    copies += static_cast<char>(n >> 16 & 0xff);
    left -= n;
  }
  PackWriter p;
  const uint64_t base = p.Offset();
  p.Add(fakes::kPackBlob, std::string(1 << 24, 'x'));
  for (int i = 0; i < count; i++) p.OfsDelta(base, fakes::DeltaData(1 << 24, result, copies));
  return p.Bytes();
}

// A commit whose message inflates to 1 GiB from about 1 MB: its zlib
// stream is one deflate block of 64 KiB again and again.
std::string LargeCommitPack() {
  PackWriter p;
  const std::string tree = p.Add(fakes::kPackTree, TreeEntry("100644", "a", p.Add(fakes::kPackBlob, "a")));
  const std::string head = "tree " + fakes::Hex(tree) + "\ncommitter t <t@x> 1700000000 +0000\n\n";
  const std::string chunk(65536, 'm');
  std::string z("\x78\x01", 2);
  z += tarqo::clitest::DeflateBlocks(head, false);
  const std::string block = tarqo::clitest::DeflateBlocks(chunk, false);
  for (int i = 0; i < (1 << 30) / 65536; i++) z += block;
  z += tarqo::clitest::DeflateBlocks("", true);
  p.Raw(fakes::kPackCommit, head.size() + (uint64_t{1} << 30), z);
  return p.Bytes();
}

void PeakMB(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_MB"] = static_cast<double>(usage.ru_maxrss) / 1024;
}

// Clones the repository, whose checkout must be refused.
void RefusedClone(benchmark::State& state, const std::string& url,
                  const std::shared_ptr<git::AuthMethod>& auth = nullptr) {
  git::InitTransports();
  for (auto _ : state) {
    std::string dir = TempDir("hostile");
    git::RepositoryOptions options;
    options.URL = url;
    options.Auth = auth;
    options.Directory = dir;
    auto r = git::NewRepository(BenchContext(), options);
    if (r.ok() || r.error().Message().find("invalid git repository") == std::string::npos) {
      state.SkipWithError(r.ok() ? "the checkout was not refused" : r.error().Message().c_str());
      break;
    }
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  PeakMB(state);
}

void BM_HostileDeep(benchmark::State& state) {
  git::InitTransports();
  const Deep& deep = DeepWorkingCopy();
  git_repository* raw = nullptr;
  if (git::lg::G().git_repository_open(&raw, deep.dir.c_str()) != 0) return state.SkipWithError("open failed");
  for (auto _ : state) {
    Error err = git::lg::CheckoutTree(raw, deep.commit, false, Context());
    if (err.Message().find("invalid git repository") == std::string::npos) {
      state.SkipWithError(err ? err.Message().c_str() : "the checkout was not refused");
      break;
    }
  }
  git::lg::G().git_repository_free(raw);
  PeakMB(state);
}
BENCHMARK(BM_HostileDeep)->Name("hostile/deep")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_HostileZeroBlob(benchmark::State& state) { RefusedClone(state, ZeroBlobRepository()); }
BENCHMARK(BM_HostileZeroBlob)->Name("hostile/zero_blob")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_HostileWideHead(benchmark::State& state) {
  git::InitTransports();
  const std::string& url = WideHeadRepository();
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = TempDir("wide");
    git::RepositoryOptions options;
    options.URL = url;
    options.Directory = dir;
    auto r = git::NewRepository(BenchContext(), options);
    state.ResumeTiming();
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    Error err = (*r)->CheckoutRef(BenchContext(), "refs/pull/1/head");
    if (err.Message().find("invalid git repository") == std::string::npos) {
      state.SkipWithError(err ? err.Message().c_str() : "the checkout was not refused");
      break;
    }
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  PeakMB(state);
}
BENCHMARK(BM_HostileWideHead)->Name("hostile/wide_head")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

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

void BM_HostileLongNames(benchmark::State& state) { RefusedClone(state, LongNamesRepository()); }
BENCHMARK(BM_HostileLongNames)->Name("hostile/long_names")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Reads of a hostile commit, refused.
void RefusedRead(benchmark::State& state, const Local& l, const std::function<Error(const Local&)>& read) {
  if (!l.commit || !l.other) return state.SkipWithError("cannot open the working copy");
  for (auto _ : state) {
    Error err = read(l);
    if (err.Message().find("invalid git repository") == std::string::npos) {
      state.SkipWithError(err ? err.Message().c_str() : "the read was not refused");
      break;
    }
  }
  PeakMB(state);
}

void BM_HostileLongFiles(benchmark::State& state) {
  git::InitTransports();
  RefusedRead(state, LongFiles(), [](const Local& l) { return l.commit->Files("").error(); });
}
BENCHMARK(BM_HostileLongFiles)->Name("hostile/long_files")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_HostileRepeatedPatch(benchmark::State& state) {
  git::InitTransports();
  RefusedRead(state, Repeated(), [](const Local& l) { return l.commit->Patch(*l.other).error(); });
}
BENCHMARK(BM_HostileRepeatedPatch)
    ->Name("hostile/repeated_patch")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

void BM_HostileDelta2G(benchmark::State& state) {
  static const std::string url = HostilePackRepository("delta-bench", DeltasPack(1, uint64_t{2} << 30));
  RefusedClone(state, url);
}
BENCHMARK(BM_HostileDelta2G)->Name("hostile/delta_2g")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_HostileUnnamedDeltas(benchmark::State& state) {
  static const std::string url = HostilePackRepository("deltas-bench", DeltasPack(32, uint64_t{256} << 20));
  RefusedClone(state, url);
}
BENCHMARK(BM_HostileUnnamedDeltas)
    ->Name("hostile/unnamed_deltas")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

void BM_HostileCommit1G(benchmark::State& state) {
  static const std::string url = HostilePackRepository("commit-bench", LargeCommitPack());
  RefusedClone(state, url);
}
BENCHMARK(BM_HostileCommit1G)->Name("hostile/commit_1g")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The three packs above from an SSH server.
struct HostileSSH {
  std::string url;
  std::shared_ptr<git::AuthMethod> login;
};
HostileSSH HostileSSHRemote(const std::string& pack) {
  const std::string commit(40, 'c');
  return {fakes::SSHServer::Shared().URL("hostile"),
          SSHLogin(fakes::UploadPackCommand(commit, fakes::UploadPackAnswer(pack)))};
}

void BM_HostileSSHDelta2G(benchmark::State& state) {
  static const HostileSSH remote = HostileSSHRemote(DeltasPack(1, uint64_t{2} << 30));
  RefusedClone(state, remote.url, remote.login);
}
BENCHMARK(BM_HostileSSHDelta2G)
    ->Name("hostile/ssh_delta_2g")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

void BM_HostileSSHUnnamedDeltas(benchmark::State& state) {
  static const HostileSSH remote = HostileSSHRemote(DeltasPack(32, uint64_t{256} << 20));
  RefusedClone(state, remote.url, remote.login);
}
BENCHMARK(BM_HostileSSHUnnamedDeltas)
    ->Name("hostile/ssh_unnamed_deltas")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

void BM_HostileSSHCommit1G(benchmark::State& state) {
  static const HostileSSH remote = HostileSSHRemote(LargeCommitPack());
  RefusedClone(state, remote.url, remote.login);
}
BENCHMARK(BM_HostileSSHCommit1G)
    ->Name("hostile/ssh_commit_1g")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// ---- References, deadlines, and what SSH reads before a pack ----

// What the files and folders below dir take on disk, as du counts it.
double DiskMB(const std::string& dir) {
  std::error_code ec;
  uint64_t blocks = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != decltype(it)(); it.increment(ec)) {
    struct stat st;
    if (lstat(it->path().c_str(), &st) == 0) blocks += static_cast<uint64_t>(st.st_blocks);
  }
  return static_cast<double>(blocks) * 512 / 1e6;
}

// A clone that must fail with an error ending in want, under a caller's
// deadline unless it is zero; the folder it was given must be gone.
void EndedClone(benchmark::State& state, const std::string& url, const std::shared_ptr<git::AuthMethod>& auth,
                const std::string& want, Duration deadline = {}) {
  git::InitTransports();
  for (auto _ : state) {
    const std::string parent = TempDir("ended");
    git::RepositoryOptions options;
    options.URL = url;
    options.Auth = auth;
    options.Directory = parent + "/new";
    auto [ctx, cancel] = deadline > Duration() ? WithTimeout(BenchContext(), deadline) : WithCancel(BenchContext());
    auto r = git::NewRepository(ctx, options);
    cancel();
    state.PauseTiming();
    const bool left = std::filesystem::exists(options.Directory);
    std::filesystem::remove_all(parent);
    state.ResumeTiming();
    if (r.ok() || !r.error().Message().ends_with(want)) {
      state.SkipWithError(r.ok() ? "the clone was not ended" : r.error().Message().c_str());
      break;
    }
    if (left) {
      state.SkipWithError("the clone left its folder");
      break;
    }
  }
  PeakMB(state);
}

// A repository whose main is one commit and which has n more branches at it,
// written into packed-refs at once; its name.
std::string ManyRefsRepository(const std::string& name, int n) {
  GitHTTPServer& server = GitHTTPServer::Shared();
  const std::string commit = server.Repos().Commit(name, "main", {{"a", "1"}});
  std::ofstream out(server.Repos().Path(name) + "/packed-refs");
  out << "# pack-refs with: peeled fully-peeled \n";
  for (int i = 0; i < n; i++) out << commit << " refs/heads/b" << i << "\n";
  return name;
}

std::string HTTPRemote(const std::string& name) { return GitHTTPServer::Shared().URL() + "/" + name + ".git"; }

const std::string& Refs200k() {
  static const std::string* name = new std::string(ManyRefsRepository("refs-200k", 200000));
  return *name;
}

const char* const kRefusedRefs = "invalid git repository, maximum # of git refs exceeded (100000)";

void BM_HostileRefs(benchmark::State& state) { EndedClone(state, HTTPRemote(Refs200k()), nullptr, kRefusedRefs); }
BENCHMARK(BM_HostileRefs)->Name("hostile/refs_200k")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_HostileSSHRefs(benchmark::State& state) {
  static const std::shared_ptr<git::AuthMethod> login = SSHLogin();
  EndedClone(state, fakes::SSHServer::Shared().URL(Refs200k()), login, kRefusedRefs);
}
BENCHMARK(BM_HostileSSHRefs)->Name("hostile/ssh_refs_200k")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// What the bound saves: the same clone written out.
void BM_RefsUnbounded(benchmark::State& state) {
  git::InitTransports();
  const int64_t saved = git::MaxFetchedRefs();
  git::MaxFetchedRefs() = int64_t{1} << 40;
  const std::string url = HTTPRemote(Refs200k());
  for (auto _ : state) {
    const std::string dir = TempDir("unbounded");
    git::RepositoryOptions options;
    options.URL = url;
    options.Directory = dir;
    auto r = git::NewRepository(BenchContext(), options);
    state.PauseTiming();
    if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
    state.counters["disk_MB"] = DiskMB(dir);
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  git::MaxFetchedRefs() = saved;
  PeakMB(state);
}
BENCHMARK(BM_RefsUnbounded)
    ->Name("hostile/refs_200k_unbounded")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

void BM_HostileSSHEndlessRefs(benchmark::State& state) {
  // "003a" announces the 58 bytes of "<id> refs/heads/x\n".
  static const std::shared_ptr<git::AuthMethod> login =
      SSHLogin("yes '003a" + std::string(39, '0') + "1 refs/heads/x'");
  EndedClone(state, fakes::SSHServer::Shared().URL("endless"), login, "max content download limit reached");
}
BENCHMARK(BM_HostileSSHEndlessRefs)
    ->Name("hostile/ssh_endless_refs")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

void BM_DeadlineRefs(benchmark::State& state) {
  static const std::string name = ManyRefsRepository("refs-99k", 99000);
  // libgit2 spends the first 2 s in the transfer (its negotiation alone takes
  // 1.5 s of 99,000 wants, with no callback); writing them takes 20 s.
  EndedClone(state, HTTPRemote(name), nullptr, "context deadline exceeded", 3 * Second);
}
BENCHMARK(BM_DeadlineRefs)->Name("deadline/refs_99k")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// 99,000 empty files in 99 folders.
void BM_DeadlineFiles(benchmark::State& state) {
  static const std::string name = [] {
    const std::string repo = HostileRepo("files-99k");
    const std::string stream = TempDir("stream") + "/import";
    {
      std::ofstream out(stream);
      out << "blob\nmark :1\ndata 0\n\ncommit refs/heads/main\ncommitter t <t@x> 1700000000 +0000\ndata 1\nc\n";
      for (int i = 0; i < 99000; i++) out << "M 100644 :1 d" << i % 99 << "/e" << i << "\n";
      out << "\n";
    }
    Sh("git --git-dir=" + repo + " fast-import --quiet < " + stream);
    return std::string("files-99k");
  }();
  EndedClone(state, HTTPRemote(name), nullptr, "context deadline exceeded", Second);
}
BENCHMARK(BM_DeadlineFiles)->Name("deadline/files_99k")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
