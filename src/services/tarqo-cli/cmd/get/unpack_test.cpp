#include <archive.h>
#include <archive_entry.h>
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

#include "cli/archive.h"
#include "fakes/file_size_limit.h"
#include "services/tarqo-cli/cmd/get/internal.h"
#include "utils/tar/limits.h"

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

}  // namespace
}  // namespace tarqo::get
