#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "cli/archive.h"
#include "fakes/file_size_limit.h"
#include "services/tarqo-cli/cmd/get/internal.h"
#include "utils/confined.h"
#include "utils/fsops.h"
#include "utils/paths.h"
#include "utils/tar/limits.h"
#include "utils/testing/signals.h"

namespace tarqo::get {
namespace {

namespace fs = std::filesystem;

struct Entry {
  Entry(std::string name, unsigned type = AE_IFREG, std::string data = "", std::string link = "")
      : name(std::move(name)), type(type), data(std::move(data)), link(std::move(link)) {}
  std::string name;
  unsigned type;
  std::string data;
  std::string link;  // symbolic or hard link target
};

la_ssize_t Append(archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

std::string TarGz(const std::vector<Entry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, Append, nullptr);
  for (const Entry& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_filetype(ae, e.type);
    archive_entry_set_perm(ae, e.type == AE_IFDIR ? 0755 : 0644);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(ae, e.link.c_str());
    if (e.type == AE_IFREG && !e.link.empty()) archive_entry_set_hardlink(ae, e.link.c_str());
    if (e.type == AE_IFREG && e.link.empty()) archive_entry_set_size(ae, static_cast<la_int64_t>(e.data.size()));
    archive_write_header(a, ae);
    if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class UnpackTest : public ::testing::Test {
 protected:
  UnpackTest() {
    tarqo::testing::HandledSignalsAtDefault();  // some tests signal themselves
    char tmpl[] = "/tmp/tarqo-unpack-XXXXXX";
    base_ = mkdtemp(tmpl);
    out_ = base_ / "out";
    fs::create_directories(out_);
  }
  ~UnpackTest() override { fs::remove_all(base_); }
  fs::path base_, out_;
};

// Every file and folder below a path, with the files' contents.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = e.path().lexically_relative(root).string();
    out[rel] = e.is_symlink() ? "->" : e.is_directory() ? "/" : Read(e.path());
  }
  return out;
}

TEST_F(UnpackTest, DirectoriesAndFiles) {
  std::string pkg = TarGz({{".", AE_IFDIR},
                           {"a.rego", AE_IFREG, "package a\n"},
                           {"policies", AE_IFDIR},
                           {"policies/p.rego", AE_IFREG, "package p\n"},
                           {"policies/link", AE_IFLNK, "", "/etc/passwd"},
                           {"policies/hard", AE_IFREG, "", "a.rego"}});
  mode_t old = umask(022);
  Error err = Unpack(pkg, out_.string());
  umask(old);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Read(out_ / "a.rego"), "package a\n");
  EXPECT_EQ(Read(out_ / "policies/p.rego"), "package p\n");
  EXPECT_EQ(fs::status(out_ / "a.rego").permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(out_ / "policies").permissions(), fs::perms(0755));
  // Links of either kind are not unpacked.
  EXPECT_FALSE(fs::exists(fs::symlink_status(out_ / "policies/link")));
  EXPECT_FALSE(fs::exists(out_ / "policies/hard"));

  // Again into the same folder: its folders are kept, the package's files
  // replaced whole, other files left alone.
  std::ofstream(out_ / "a.rego") << "a much longer text than before\n";
  std::ofstream(out_ / "policies/mine.rego") << "package mine\n";
  ASSERT_FALSE(Unpack(pkg, out_.string()));
  EXPECT_EQ(Tree(out_), (std::map<std::string, std::string>{{"a.rego", "package a\n"},
                                                            {"policies", "/"},
                                                            {"policies/mine.rego", "package mine\n"},
                                                            {"policies/p.rego", "package p\n"}}));

  // Folders that the archive does not list are made; of two entries of one
  // name the later one counts.
  ASSERT_FALSE(Unpack(TarGz({{"deep/dir/file.txt", AE_IFREG, "one"}, {"deep/dir/file.txt", AE_IFREG, "two"}}),
                      out_.string()));
  EXPECT_EQ(Read(out_ / "deep/dir/file.txt"), "two");
}

// A package that cannot be unpacked whole writes nothing at all, whichever
// of its entries is at fault.
TEST_F(UnpackTest, AllOrNothing) {
  std::ofstream(out_ / "file") << "mine";
  fs::create_directories(out_ / "dir");
  const std::string root = out_.string();
  const struct {
    std::vector<Entry> entries;
    std::string error;
  } cases[] = {
      {{{"ok.txt", AE_IFREG, "x"}, {"new/ok.txt", AE_IFREG, "x"}, {"../escape.txt", AE_IFREG, "evil"}},
       "the destination file path "},
      {{{"ok.txt", AE_IFREG, "x"}, {"file/sub.txt", AE_IFREG, "x"}}, "mkdir " + root + "/file: not a directory"},
      {{{"ok.txt", AE_IFREG, "x"}, {"file", AE_IFDIR}}, "mkdir " + root + "/file: not a directory"},
      {{{"ok.txt", AE_IFREG, "x"}, {"dir", AE_IFREG, "x"}}, "open " + root + "/dir: is a directory"},
      {{{"ok.txt", AE_IFREG, "x"}, {"both", AE_IFREG, "x"}, {"both/x", AE_IFREG, "x"}},
       root + "/both is both a file and a folder in the package"},
      {{{"ok.txt", AE_IFREG, "x"}, {"both2", AE_IFDIR}, {"both2", AE_IFREG, "x"}},
       root + "/both2 is both a file and a folder in the package"},
      // Under a name of the tool's working folders, which the next run
      // would take for its own: at any depth, of any kind.
      {{{"ok.txt", AE_IFREG, "x"}, {".tarqo-unpack-aaaaaaaa/x", AE_IFREG, "x"}},
       "package file '.tarqo-unpack-aaaaaaaa/x': .tarqo-unpack-aaaaaaaa is a name kept for the tool's working "
       "folders"},
      {{{"ok.txt", AE_IFREG, "x"}, {"lib/.tarqo-unpack-0000abcd", AE_IFDIR}},
       "package file 'lib/.tarqo-unpack-0000abcd/': .tarqo-unpack-0000abcd is a name kept for the tool's working "
       "folders"},
      {{{"ok.txt", AE_IFREG, "x"}, {"./.x.tarqo-staging-abcdefgh", AE_IFLNK, "", "/etc"}},
       "package file './.x.tarqo-staging-abcdefgh': .x.tarqo-staging-abcdefgh is a name kept for the tool's "
       "working folders"},
  };
  for (const auto& c : cases) {
    Error err = Unpack(TarGz(c.entries), root);
    ASSERT_TRUE(err) << c.error;
    EXPECT_EQ(err.Message().substr(0, c.error.size()), c.error);
    EXPECT_EQ(Tree(out_), (std::map<std::string, std::string>{{"dir", "/"}, {"file", "mine"}})) << c.error;
  }
  // A cut archive is found before anything is written.
  std::string pkg = TarGz({{"ok.txt", AE_IFREG, "x"}, {"a", AE_IFREG, std::string(100000, 'a')}});
  EXPECT_TRUE(Unpack(pkg.substr(0, pkg.size() / 2), root));
  EXPECT_TRUE(Unpack("not a gzip stream", root));
  EXPECT_EQ(Tree(out_), (std::map<std::string, std::string>{{"dir", "/"}, {"file", "mine"}}));

  // A write that fails half-way (the file size limit here) takes back the
  // files and folders made before it.
  Error err;
  {
    fakes::ScopedFileSizeLimit limit(1000);
    ASSERT_TRUE(limit.ok());
    err = Unpack(TarGz({{"file", AE_IFREG, "theirs"},
                        {"new/ok.txt", AE_IFREG, "x"},
                        {"new/big", AE_IFREG, std::string(5000, 'b')}}),
                 root);
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "write " + root + "/new/big: file too large");
  EXPECT_EQ(Tree(out_), (std::map<std::string, std::string>{{"dir", "/"}, {"file", "mine"}}));
}

// Only folders the tool marked as its own are taken for what a killed run
// left: the user's folders of such a name, and those of earlier versions,
// stay with all they hold.
TEST_F(UnpackTest, OnlyMarkedWorkingFoldersAreRemoved) {
  const std::vector<std::string> lookAlikes = {".tarqo-unpack-myfiles1", ".tarqo-unpack-abcd1234"};
  for (const std::string& name : lookAlikes) {
    fs::create_directories(out_ / name);
    std::ofstream(out_ / name / "mine.txt") << "mine";
  }
  std::string killedName;
  {
    Fd dirfd(open(out_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto killed = fsops::MakeLockedIn(dirfd.get(), out_.string(), ".tarqo-unpack-", 0700);
    ASSERT_TRUE(killed.ok()) << killed.error().Message();
    killed->onSignal.Release();
    std::ofstream(out_ / killed->name / "0") << "staged";
    killedName = killed->name;
  }  // its lock let go, as a killed run's is

  ASSERT_FALSE(Unpack(TarGz({{"a.rego", AE_IFREG, "package a\n"}}), out_.string()));
  std::map<std::string, std::string> want{{"a.rego", "package a\n"}};
  for (const std::string& name : lookAlikes) {
    want[name] = "/";
    want[name + "/mine.txt"] = "mine";
  }
  EXPECT_EQ(Tree(out_), want);
  EXPECT_FALSE(fs::exists(out_ / killedName));
}

// Any number of files in one folder: each is written beside its place under
// a name of its own, and none of those names is left.
TEST_F(UnpackTest, AnyNumberOfFilesInOneFolder) {
  std::vector<Entry> entries{{"policies", AE_IFDIR}};
  for (int i = 0; i < 1500; i++) entries.push_back({"policies/p" + std::to_string(i) + ".rego", AE_IFREG, "package p\n"});
  ASSERT_FALSE(Unpack(TarGz(entries), out_.string()));
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(out_ / "policies")) {
    EXPECT_EQ(e.path().filename().string().rfind(".tarqo-unpack-", 0), std::string::npos) << e.path();
    files++;
  }
  EXPECT_EQ(files, 1500u);
  EXPECT_EQ(Read(out_ / "policies/p1499.rego"), "package p\n");
}

// What a package unpacks to is bounded, each member and all of them,
// before anything is written: a megabyte that inflates to a gibibyte is
// refused at its header. A gzip stream whose last member is empty reads whole.
TEST_F(UnpackTest, WhatAPackageUnpacksToIsBounded) {
  std::ofstream(out_ / "mine.txt") << "mine";
  Error err = Unpack(clitest::ZeroBomb("lib/big.rego", int64_t{1} << 30), out_.string());
  EXPECT_EQ(err.Message(), "package file 'lib/big.rego' exceeded max size (268435456 bytes)");
  EXPECT_EQ(Tree(out_), (std::map<std::string, std::string>{{"mine.txt", "mine"}}));

  // A sparse member declared huge, and a hundred thousand empty members.
  err = Unpack(clitest::GzipOfRepeats(clitest::GnuSparseTar("big.rego", int64_t{6} << 30), "", 0, ""), out_.string());
  EXPECT_EQ(err.Message(), "package file 'big.rego' exceeded max size (268435456 bytes)");
  err = Unpack(clitest::GzipOfRepeats("", clitest::TarHeader("m", 0), 100001, std::string(1024, '\0')), out_.string());
  EXPECT_EQ(err.Message(), "package exceeded max number of files (100000)");
  EXPECT_EQ(Tree(out_), (std::map<std::string, std::string>{{"mine.txt", "mine"}}));

  const int64_t member = tar::MaxMemberBytes(), whole = tar::MaxUnpackedBytes(), files = tar::MaxMembers();
  tar::MaxMemberBytes() = 1000;
  tar::MaxUnpackedBytes() = 2500;
  tar::MaxMembers() = 3;
  const std::string k(1000, 'k');
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::string error;  // empty: accepted
  } cases[] = {
      {"files at the bound, directories besides", {{"d", AE_IFDIR}, {"a"}, {"d/e", AE_IFDIR}, {"d/b"}, {"c"}}, ""},
      {"a file past it", {{"a"}, {"b"}, {"d", AE_IFDIR}, {"c"}, {"x", AE_IFLNK, "", "a"}}, "package exceeded max number of files (3)"},
      {"a member at the bound", {{"a.rego", AE_IFREG, k}}, ""},
      {"a member past it", {{"a.rego", AE_IFREG, "x"}, {"b/c.rego", AE_IFREG, k + "c"}}, "package file 'b/c.rego' exceeded max size (1000 bytes)"},
      {"all at the bound", {{"a", AE_IFREG, k}, {"b", AE_IFREG, k}, {"c", AE_IFREG, k.substr(500)}}, ""},
      {"all past it", {{"a", AE_IFREG, k}, {"b", AE_IFREG, k}, {"c", AE_IFREG, k.substr(499)}}, "package exceeded max size (2500 bytes)"},
      {"one name again and again", {{"a", AE_IFREG, k}, {"a", AE_IFREG, k}, {"a", AE_IFREG, k}}, "package exceeded max size (2500 bytes)"},
  };
  for (const Case& c : cases) {
    fs::remove_all(out_);
    fs::create_directories(out_);
    err = Unpack(TarGz(c.entries), out_.string());
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.error) << c.name;
      EXPECT_TRUE(Tree(out_).empty()) << c.name;
    }
  }
  tar::MaxMemberBytes() = member;
  tar::MaxUnpackedBytes() = whole;
  tar::MaxMembers() = files;

  fs::remove_all(out_);
  fs::create_directories(out_);
  ASSERT_FALSE(Unpack(TarGz({{"a.rego", AE_IFREG, "a"}}) + clitest::GzipOfRepeats("", "", 0, ""), out_.string()));
  EXPECT_EQ(Tree(out_), (std::map<std::string, std::string>{{"a.rego", "a"}}));
}

TEST_F(UnpackTest, NamesLeavingTheRootAreRefused) {
  fs::create_directories(base_ / "out2");
  for (const std::string name : {"../x", "../out2/x", "a/../../x"}) {
    Error err = Unpack(TarGz({{name, AE_IFREG, "evil"}}), out_.string());
    ASSERT_TRUE(err) << name;
    EXPECT_EQ(err.Message().rfind("the destination file path ", 0), 0u) << err.Message();
    EXPECT_NE(err.Message().find("is not within the base directory \"" + out_.string() + "\""), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(base_ / "x"));
  EXPECT_FALSE(fs::exists(base_ / "out2/x"));
  // An absolute name stays below the root.
  ASSERT_FALSE(Unpack(TarGz({{"/abs.txt", AE_IFREG, "x"}}), out_.string()));
  EXPECT_TRUE(fs::exists(out_ / "abs.txt"));
}

TEST_F(UnpackTest, NothingIsWrittenThroughSymbolicLinks) {
  fs::path outside = base_ / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "f") << "keep";
  fs::create_directory_symlink(outside, out_ / "dirlink");
  fs::create_symlink(outside / "f", out_ / "filelink");
  // The error names the link in the way.
  const std::pair<Entry, std::string> cases[] = {
      {{"dirlink/f", AE_IFREG, "evil"}, "dirlink"},
      {{"dirlink/new", AE_IFREG, "evil"}, "dirlink"},
      {{"dirlink/sub", AE_IFDIR}, "dirlink"},
      {{"dirlink", AE_IFDIR}, "dirlink"},
      {{"filelink", AE_IFREG, "evil"}, "filelink"},
  };
  for (const auto& [entry, link] : cases) {
    Error err = Unpack(TarGz({{"ok.txt", AE_IFREG, "x"}, entry}), out_.string());
    ASSERT_TRUE(err) << entry.name;
    EXPECT_EQ(err.Message(), "refusing to write through the symbolic link " + (out_ / link).string());
  }
  EXPECT_EQ(Read(outside / "f"), "keep");
  EXPECT_FALSE(fs::exists(outside / "new"));
  EXPECT_FALSE(fs::exists(outside / "sub"));
  EXPECT_FALSE(fs::exists(out_ / "ok.txt"));
}

// A rename into place that fails after others went through (here: a file
// of another user's in a sticky folder, which only its owner may replace)
// puts back every file the run replaced and removes those it added, so the
// folder is as it was; nothing the run kept aside is left.
TEST_F(UnpackTest, AFailedRenamePutsBackWhatTheRunReplaced) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  fs::create_directories(out_ / "lib");
  std::ofstream(out_ / "a.rego") << "mine a";
  std::ofstream(out_ / "lib/b.rego") << "mine b";
  fs::create_directories(out_ / "shared");
  std::ofstream(out_ / "shared/c.rego") << "theirs";
  for (const char* p : {"shared", "shared/c.rego"}) ASSERT_EQ(chown((out_ / p).c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod((out_ / "shared").c_str(), 01777), 0);
  const auto before = Tree(out_);
  const std::string pkg = TarGz({{"a.rego", AE_IFREG, "new a"},
                                 {"lib/b.rego", AE_IFREG, "new b"},
                                 {"lib/added.rego", AE_IFREG, "added"},
                                 {"fresh/f.rego", AE_IFREG, "fresh"},
                                 {"shared/c.rego", AE_IFREG, "new c"}});
  // In a child that, like any user, may not replace another user's file
  // in a sticky folder.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2];
    if (syscall(SYS_capget, &hdr, data) != 0) _exit(2);
    data[CAP_FOWNER / 32].effective &= ~(1u << (CAP_FOWNER % 32));
    if (syscall(SYS_capset, &hdr, data) != 0) _exit(2);
    std::string msg = Unpack(pkg, out_.string()).Message();
    (void)!write(fds[1], msg.data(), msg.size());
    _exit(0);
  }
  close(fds[1]);
  std::string msg;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) msg.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(msg, "rename " + (out_ / "shared/c.rego").string() + ": operation not permitted");
  EXPECT_EQ(Tree(out_), before);

  // Without the obstacle the same package goes in whole.
  ASSERT_EQ(chmod((out_ / "shared").c_str(), 0755), 0);
  ASSERT_FALSE(Unpack(pkg, out_.string()));
  EXPECT_EQ(Tree(out_), (std::map<std::string, std::string>{{"a.rego", "new a"},
                                                            {"fresh", "/"},
                                                            {"fresh/f.rego", "fresh"},
                                                            {"lib", "/"},
                                                            {"lib/added.rego", "added"},
                                                            {"lib/b.rego", "new b"},
                                                            {"shared", "/"},
                                                            {"shared/c.rego", "new c"}}));
}

// Two versions of one package: B changes every file of A, leaves out some
// and adds others, in new folders too, one of them deep.
struct TwoPackages {
  std::vector<Entry> a, b;
};

const TwoPackages& Packages() {
  static const TwoPackages* p = [] {
    auto* out = new TwoPackages();
    for (int i = 0; i < 240; i++) {
      const std::string name = "lib/d" + std::to_string(i % 6) + "/p" + std::to_string(i) + ".rego";
      if (i < 200) out->a.push_back({name, AE_IFREG, "package a" + std::to_string(i) + "\n"});
      if (i >= 20) out->b.push_back({name, AE_IFREG, "package b" + std::to_string(i) + "\n"});
    }
    out->a.push_back({"top.rego", AE_IFREG, "a"});
    out->b.push_back({"top.rego", AE_IFREG, "b"});
    std::string deep = "new";
    for (int i = 0; i < 60; i++) deep += "/n";
    out->b.push_back({deep + "/deep.rego", AE_IFREG, "deep"});
    out->b.push_back({"new/n/side.rego", AE_IFREG, "side"});
    return out;
  }();
  return *p;
}

// A signal at any moment of an unpack leaves all of the old package or all
// of the new one, and nothing of the run's own: before the last file is in
// place the run takes back every file (and folder) it put in, after it none.
// Where the signal reaches another thread, this one goes on until its next
// step, which waits for the clean-up.
TEST_F(UnpackTest, ASignalLeavesAllOfTheOldPackageOrAllOfTheNew) {
  // The death tests run the program anew, up to their statement: the new
  // run finds the same folder through the environment.
  if (!std::getenv("TARQO_TEST_UNPACK_DIR")) setenv("TARQO_TEST_UNPACK_DIR", out_.c_str(), 1);
  const fs::path out = std::getenv("TARQO_TEST_UNPACK_DIR");
  const std::string pkgA = TarGz(Packages().a), pkgB = TarGz(Packages().b);
  fs::remove_all(out);
  fs::create_directories(out);
  ASSERT_FALSE(Unpack(pkgA, out.string()));
  std::ofstream(out / "mine.txt") << "mine";
  auto treeA = Tree(out);
  ASSERT_FALSE(Unpack(pkgB, out.string()));
  auto treeB = Tree(out);
  const size_t files = Packages().b.size();  // each placed in a step of its own
  enum When { Staged, Placed, Kept, OtherThread };
  const struct Case {
    const char* name;
    int sig;
    When when;
    size_t at;
    bool newOne;  // all of B left, else all of A
  } cases[] = {
      {"while writing", SIGTERM, Staged, 100, false},
      {"after the first file", SIGHUP, Placed, 1, false},
      {"half-way", SIGTERM, Placed, files / 2, false},
      {"after the last file", SIGINT, Placed, files, false},
      {"all handed back", SIGTERM, Kept, 0, true},
      {"half-way, on another thread", SIGTERM, OtherThread, files / 2, false},
  };
  std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out);
    fs::create_directories(out);
    ASSERT_FALSE(Unpack(pkgA, out.string()));
    std::ofstream(out / "mine.txt") << "mine";
    auto run = [&] {
      std::thread other;
      bool fired = false;
      auto fire = [&] {
        fired = true;
        if (c.when != OtherThread) {
          raise(c.sig);
          return;
        }
        // The signal can only reach the other thread; this one goes on.
        other = std::thread([] {
          for (;;) pause();
        });
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, c.sig);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        kill(getpid(), c.sig);
      };
      UnpackSeam& seam = UnpackTestSeam();
      seam.staged = [&](size_t n) {
        if (c.when == Staged && n == c.at) fire();
      };
      seam.placed = [&](size_t n) {
        if ((c.when == Placed || c.when == OtherThread) && n == c.at) fire();
      };
      seam.kept = [&] {
        if (c.when == Kept) fire();
      };
      (void)Unpack(pkgB, out.string());
      // Where the run outlived the signal, its end waits for the clean-up.
      while (fired) pause();
      std::exit(0);
    };
    EXPECT_EXIT(run(), ::testing::KilledBySignal(c.sig), "");
    auto left = Tree(out);
    if (c.when == OtherThread) {
      EXPECT_TRUE(left == treeA || left == treeB);
    } else {
      EXPECT_EQ(left, c.newOne ? treeB : treeA);
    }
  }
  GTEST_FLAG_SET(death_test_style, style);
  unsetenv("TARQO_TEST_UNPACK_DIR");
}

// Runs fn in a child process, which ends at the first seam that says so
// by SIGKILL, or exits 0 when it gets through.
int InChild(const std::function<void()>& fn) {
  pid_t pid = fork();
  if (pid == 0) {
    fn();
    _exit(0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFSIGNALED(st) ? -WTERMSIG(st) : WEXITSTATUS(st);
}

// The run's working folders in a folder.
std::vector<std::string> WorkingFolders(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(".tarqo-unpack-", 0) == 0) out.push_back(e.path().filename());
  }
  return out;
}

// A run killed outright leaves each file whole, the old one or the new one,
// every file of the user's still there, and its working folder: the next run
// removes it, however many there are; a working folder another run still
// holds stays.
TEST_F(UnpackTest, WhatAKilledRunLeavesTheNextOneRemoves) {
  const std::string pkgA = TarGz(Packages().a), pkgB = TarGz(Packages().b);
  ASSERT_FALSE(Unpack(pkgA, out_.string()));
  std::ofstream(out_ / "mine.txt") << "mine";
  const auto treeA = Tree(out_);
  std::map<std::string, std::string> versions;  // every version of every file, A's and B's
  for (const auto& [rel, what] : treeA) versions[rel + "=" + what];
  fs::create_directories(base_ / "b");
  ASSERT_FALSE(Unpack(pkgB, (base_ / "b").string()));
  for (const auto& [rel, what] : Tree(base_ / "b")) versions[rel + "=" + what];
  // Kills while writing, half-way and once all files are in.
  const struct {
    int staged, placed;
    bool kept;
  } kills[] = {{100, 0, false}, {0, 111, false}, {0, 0, true}};
  for (const auto& k : kills) {
    EXPECT_EQ(InChild([&] {
                UnpackSeam& seam = UnpackTestSeam();
                seam.staged = [&](size_t n) {
                  if (static_cast<int>(n) == k.staged) raise(SIGKILL);
                };
                seam.placed = [&](size_t n) {
                  if (static_cast<int>(n) == k.placed) raise(SIGKILL);
                };
                seam.kept = [&] {
                  if (k.kept) raise(SIGKILL);
                };
                (void)Unpack(pkgB, out_.string());
              }),
              -SIGKILL);
    // Each kill leaves one working folder, which the next run removes first.
    EXPECT_EQ(WorkingFolders(out_).size(), 1u);
    for (const auto& [rel, what] : treeA) {
      EXPECT_TRUE(fs::exists(out_ / rel)) << rel;
    }
    for (const auto& [rel, what] : Tree(out_)) {
      if (rel.rfind(".tarqo-unpack-", 0) == 0) continue;
      EXPECT_TRUE(versions.count(rel + "=" + what)) << rel;
    }
  }
  ASSERT_FALSE(Unpack(pkgB, out_.string()));
  auto treeB = Tree(base_ / "b");
  treeB["mine.txt"] = "mine";
  for (const auto& [rel, what] : treeA) {
    if (!treeB.count(rel)) treeB[rel] = what;  // A's files that B leaves out stay
  }
  EXPECT_EQ(Tree(out_), treeB);

  // Two runs into one folder at once: the second leaves the first one's
  // working folder alone, and each file ends whole.
  int toChild[2], fromChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(fromChild), 0);
  std::vector<Entry> c = Packages().b;
  for (Entry& e : c) e.data = "c " + e.name;
  const std::string pkgC = TarGz(c);
  pid_t pid = fork();
  if (pid == 0) {
    UnpackTestSeam().placed = [&](size_t n) {
      if (n != 111) return;
      char b = 'p';
      if (write(fromChild[1], &b, 1) != 1 || read(toChild[0], &b, 1) != 1) _exit(3);
    };
    _exit(Unpack(pkgA, out_.string()) ? 1 : 0);
  }
  char b = 0;
  ASSERT_EQ(read(fromChild[0], &b, 1), 1);
  const auto first = WorkingFolders(out_);
  ASSERT_EQ(first.size(), 1u);
  Error err = Unpack(pkgC, out_.string());
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(WorkingFolders(out_), first);
  ASSERT_EQ(write(toChild[1], "g", 1), 1);
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) close(fd);
  EXPECT_EQ(WorkingFolders(out_), std::vector<std::string>{});
  for (const auto& [rel, what] : Tree(out_)) {
    if (what == "/") continue;
    EXPECT_TRUE(treeA.count(rel) || treeB.count(rel)) << rel;
    const bool fromA = treeA.count(rel) && treeA.at(rel) == what;
    EXPECT_TRUE(fromA || what == "c " + rel || (rel == "mine.txt" && what == "mine")) << rel << ": " << what;
  }
}

// An old file that the undo cannot put back (forced here, as on an
// input/output error) is never lost, after a failure as after a signal: the
// other files are back as they were, and it moves beside its place under a
// name of its own; where that name is taken, the working folder stays with
// it, under a name that no later run removes. The error says where it is.
TEST_F(UnpackTest, AnOldFileThatCannotBePutBackIsKept) {
  if (!std::getenv("TARQO_TEST_UNPACK_DIR")) setenv("TARQO_TEST_UNPACK_DIR", out_.c_str(), 1);
  const fs::path out = std::getenv("TARQO_TEST_UNPACK_DIR");
  const std::string oldB("old\0b\xff\n", 8);
  const std::string pkgA = TarGz({{"a.rego", AE_IFREG, "old a"},
                                  {"b.rego", AE_IFREG, oldB},
                                  {"c.rego", AE_IFREG, "old c"},
                                  {"d/e.rego", AE_IFREG, "old e"}});
  // Placed in this order: a, b, c, z, d/e, then d/new fails or a signal comes.
  const std::string pkgB = TarGz({{"a.rego", AE_IFREG, "new a"},
                                  {"b.rego", AE_IFREG, "new b"},
                                  {"c.rego", AE_IFREG, "new c"},
                                  {"z.rego", AE_IFREG, "new z"},
                                  {"d/e.rego", AE_IFREG, "new e"},
                                  {"d/new.rego", AE_IFREG, "new"}});
  const std::string aside = "b.rego.tarqo-not-put-back";
  const struct Case {
    const char* name;
    int sig;         // 0: the last file fails to go in
    bool nameTaken;  // something of the user's is at the name beside b.rego
  } cases[] = {
      {"a failure", 0, false},
      {"a failure, the name beside taken", 0, true},
      {"a signal", SIGTERM, false},
      {"a signal, the name beside taken", SIGINT, true},
  };
  std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out);
    fs::create_directories(out);
    ASSERT_FALSE(Unpack(pkgA, out.string()));
    if (c.nameTaken) std::ofstream(out / aside) << "mine";
    auto expected = Tree(out);
    expected["b.rego"] = "new b";
    if (!c.nameTaken) expected[aside] = oldB;
    auto run = [&]() -> Error {
      PlaceFileTestSeam().putBackFails = "b.rego";
      UnpackTestSeam().placed = [&](size_t n) {
        if (n != 5) return;
        if (c.sig != 0) {
          raise(c.sig);
          for (;;) pause();
        }
        fs::create_directory(out / "d/new.rego");
      };
      Error err = Unpack(pkgB, out.string());
      PlaceFileTestSeam().putBackFails.clear();
      UnpackTestSeam().placed = nullptr;
      return err;
    };
    std::string keptAt;  // where the error says b's old file is
    if (c.sig != 0) {
      EXPECT_EXIT(run(), ::testing::KilledBySignal(c.sig), "");
    } else {
      const std::string err = run().Message();
      expected["d/new.rego"] = "/";
      const std::string head = "rename " + (out / "d/new.rego").string() + ": is a directory; rename " +
                               (out / "b.rego").string() + ": input/output error: its old file is kept at ";
      ASSERT_EQ(err.substr(0, head.size()), head) << err;
      keptAt = err.substr(head.size());
    }
    // What the run kept of its own, left as the undo left it.
    std::vector<fs::path> keptFolders;
    for (const auto& e : fs::directory_iterator(out)) {
      if (e.path().filename().string().rfind(".tarqo-not-put-back-", 0) == 0) keptFolders.push_back(e.path());
    }
    EXPECT_EQ(WorkingFolders(out), std::vector<std::string>{});
    auto left = Tree(out);
    if (c.nameTaken) {
      ASSERT_EQ(keptFolders.size(), 1u);
      if (c.sig == 0) {
        EXPECT_EQ(fs::path(keptAt).parent_path(), keptFolders[0]);
      } else {
        // b's old file is in it, under the name of its entry.
        keptAt = (keptFolders[0] / (fs::exists(keptFolders[0] / "1~") ? "1~" : "1")).string();
      }
      for (auto it = left.begin(); it != left.end();) {
        it = it->first.rfind(keptFolders[0].filename().string(), 0) == 0 ? left.erase(it) : std::next(it);
      }
    } else {
      EXPECT_EQ(keptFolders, std::vector<fs::path>{});
      if (c.sig == 0) {
        EXPECT_EQ(keptAt, (out / aside).string());
      }
      keptAt = (out / aside).string();
    }
    EXPECT_EQ(Read(keptAt), oldB);
    EXPECT_EQ(left, expected);

    // The next run leaves it alone.
    if (c.sig == 0) fs::remove(out / "d/new.rego");
    ASSERT_FALSE(Unpack(pkgB, out.string()));
    EXPECT_EQ(Read(keptAt), oldB);
  }
  GTEST_FLAG_SET(death_test_style, style);
  unsetenv("TARQO_TEST_UNPACK_DIR");
}

// The folders a package makes are bounded, its directory entries and the
// parents of its members alike, before anything is made; a package of
// folders only, and one whose files lie deep, unpack whole within it.
TEST_F(UnpackTest, TheFoldersAPackageMakesAreBounded) {
  std::vector<Entry> onlyFolders;
  std::map<std::string, std::string> folders;
  for (int i = 0; i < 300; i++) {
    const std::string name = "d" + std::to_string(i % 30) + "/e" + std::to_string(i);
    onlyFolders.push_back({name, AE_IFDIR});
    folders[name] = "/";
    folders["d" + std::to_string(i % 30)] = "/";
  }
  onlyFolders.push_back({"d0", AE_IFDIR});
  ASSERT_FALSE(Unpack(TarGz(onlyFolders), out_.string()));
  EXPECT_EQ(Tree(out_), folders);
  fs::remove_all(out_);
  fs::create_directories(out_);

  // Files each 20 folders deep, and one past 32 levels, then beside it
  // again: every folder and file where it belongs.
  std::vector<Entry> deep;
  std::map<std::string, std::string> tree;
  for (int i = 0; i < 50; i++) {
    std::string path = "f" + std::to_string(i);
    tree[path] = "/";
    for (int d = 0; d < 19; d++) tree[path += "/x"] = "/";
    deep.push_back({path + "/p.rego", AE_IFREG, std::to_string(i)});
    tree[path + "/p.rego"] = std::to_string(i);
  }
  std::string chain = "g";
  tree[chain] = "/";
  for (int d = 0; d < 100; d++) {
    tree[chain += "/y"] = "/";
    deep.push_back({chain + "/q.rego", AE_IFREG, "q" + std::to_string(d)});
    tree[chain + "/q.rego"] = "q" + std::to_string(d);
  }
  deep.push_back({"g/z.rego", AE_IFREG, "z"});
  tree["g/z.rego"] = "z";
  ASSERT_FALSE(Unpack(TarGz(deep), out_.string()));
  EXPECT_EQ(Tree(out_), tree);
  // Again over it: each file replaced, folders kept.
  ASSERT_FALSE(Unpack(TarGz(deep), out_.string()));
  EXPECT_EQ(Tree(out_), tree);
  fs::remove_all(out_);
  fs::create_directories(out_);

  const int64_t bound = tar::MaxFolders();
  tar::MaxFolders() = 5;
  const struct Case {
    const char* name;
    std::vector<Entry> entries;
    bool accepted;
  } cases[] = {
      {"five directory entries", {{"a", AE_IFDIR}, {"b", AE_IFDIR}, {"c", AE_IFDIR}, {"a/d", AE_IFDIR}, {"e", AE_IFDIR}, {"a", AE_IFDIR}}, true},
      {"six", {{"a", AE_IFDIR}, {"b", AE_IFDIR}, {"c", AE_IFDIR}, {"a/d", AE_IFDIR}, {"e", AE_IFDIR}, {"f", AE_IFDIR}}, false},
      {"five parents", {{"a/b/c/d/e/f.rego", AE_IFREG, "x"}, {"a/b/g.rego", AE_IFREG, "x"}}, true},
      {"six parents", {{"a/b/c/d/e/f/g.rego", AE_IFREG, "x"}}, false},
      {"both kinds", {{"a/b/c/f.rego", AE_IFREG, "x"}, {"d", AE_IFDIR}, {"e", AE_IFDIR}, {"a/b/c/g", AE_IFDIR}}, false},
  };
  for (const Case& c : cases) {
    fs::remove_all(out_);
    fs::create_directories(out_);
    Error err = Unpack(TarGz(c.entries), out_.string());
    if (c.accepted) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), "package exceeded max number of folders (5)") << c.name;
      EXPECT_TRUE(Tree(out_).empty()) << c.name;
    }
  }
  tar::MaxFolders() = bound;
}

// A name the file system could not take is refused while the package is
// read, whatever its depth, with nothing written: a component over 255
// bytes, a path over 4,096 with the folder's own. Those just within go in.
TEST_F(UnpackTest, NamesTooLongForTheFileSystemAreRefused) {
  const std::string root = out_.string();
  const std::string name255(255, 'n');
  std::string deepFits, deepOver;  // with root and "/", 4,095 bytes and one more
  while (root.size() + 1 + deepFits.size() + 10 <= kMaxPathBytes - 1) deepFits += "d/";
  deepFits += std::string(kMaxPathBytes - 1 - root.size() - 1 - deepFits.size(), 'f');
  deepOver = deepFits + "g";
  std::string veryDeep;
  for (int i = 0; i < 8000; i++) veryDeep += "v/";
  std::vector<Entry> manyDeep;
  for (int i = 0; i < 60; i++) manyDeep.push_back({veryDeep + std::to_string(i), AE_IFREG, "x"});
  const struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string error;  // empty: accepted
  } cases[] = {
      {"a name of 255 bytes", {{"a/" + name255, AE_IFREG, "x"}}, ""},
      {"of 256", {{"ok.rego", AE_IFREG, "x"}, {"a/" + name255 + "m/b", AE_IFREG, "x"}},
       "package file 'a/" + name255 + "m/b': a path component of 256 bytes exceeds the file name limit (255 bytes)"},
      {"a folder's name of 256", {{name255 + "m", AE_IFDIR}},
       "package file '" + name255 + "m/': a path component of 256 bytes exceeds the file name limit (255 bytes)"},
      {"a path of 4,095 bytes", {{deepFits, AE_IFREG, "x"}}, ""},
      {"of 4,096", {{deepOver, AE_IFREG, "x"}},
       "package file '" + deepOver + "': a path of 4096 bytes exceeds the path limit (4096 bytes)"},
      {"60 members 8,000 folders deep", manyDeep,
       "package file '" + manyDeep[0].name + "': a path of " + std::to_string(root.size() + 1 + manyDeep[0].name.size()) +
           " bytes exceeds the path limit (4096 bytes)"},
  };
  for (const Case& c : cases) {
    fs::remove_all(out_);
    fs::create_directories(out_);
    Error err = Unpack(TarGz(c.entries), root);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      EXPECT_TRUE(fs::exists(out_ / c.entries[0].name)) << c.name;
    } else {
      EXPECT_EQ(err.Message(), c.error) << c.name;
      EXPECT_TRUE(Tree(out_).empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace tarqo::get
