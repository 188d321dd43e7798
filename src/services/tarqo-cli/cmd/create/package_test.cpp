/*
 * Packs small directories with PackDirectory and reads the result back with libarchive's own
 * reader, so the tests judge the archive as a consumer would see it. PackTest builds the directory
 * on disk, and List turns the package into plain entries to compare. The cases cover order and
 * metadata, long names, symbolic links and files that are not regular. Failures are checked by
 * their message where the reason matters.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "services/tarqo-cli/cmd/create/create.h"
#include "utils/time.h"

namespace tarqo::create {
namespace {

namespace fs = std::filesystem;

struct Entry {
  std::string name;
  unsigned type;
  int mode;
  int64_t mtime;
  std::string data;
  std::string uname, gname;
  int64_t uid, gid;
};

// Unpacks a package into entries in archive order. The loop ends at the end of the archive and on
// a read error alike, so a damaged package shows up as missing entries or data.
std::vector<Entry> List(const std::string& package) {
  std::vector<Entry> out;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_memory(a, package.data(), package.size()), ARCHIVE_OK);
  archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    // The reader reuses its entry for the next header, so the values are copied out now. An absent
    // owner or group name may be null and becomes "".
    Entry got{archive_entry_pathname(e),
              static_cast<unsigned>(archive_entry_filetype(e)),
              static_cast<int>(archive_entry_perm(e)),
              archive_entry_mtime(e),
              "",
              archive_entry_uname(e) ? archive_entry_uname(e) : "",
              archive_entry_gname(e) ? archive_entry_gname(e) : "",
              archive_entry_uid(e),
              archive_entry_gid(e)};
    char buf[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) got.data.append(buf, static_cast<size_t>(n));
    out.push_back(std::move(got));
  }
  archive_read_free(a);
  return out;
}

// The packed directory is "type" inside base_, not base_ itself, which leaves room beside it for
// targets that lie outside the package.
class PackTest : public ::testing::Test {
 protected:
  PackTest() {
    char tmpl[] = "/tmp/tarqo-pack-XXXXXX";
    base_ = mkdtemp(tmpl);
    dir_ = base_ / "type";
    fs::create_directories(dir_);
  }
  ~PackTest() override { fs::remove_all(base_); }
  fs::path base_, dir_;
};

TEST_F(PackTest, EntriesInLexicalOrder) {
  fs::create_directories(dir_ / "policies");
  fs::create_directories(dir_ / "b");
  std::ofstream(dir_ / "a.rego") << "package a\n";
  std::ofstream(dir_ / "policies/p.rego") << "package p\n";
  // Upper case shows that the order goes by bytes: "B" (0x42) sorts before "a" (0x61).
  std::ofstream(dir_ / "B.txt") << "upper";
  // The mode on disk must not reach the package, where this file is expected as 0644.
  fs::permissions(dir_ / "a.rego", fs::perms(0600));
  // Taken before packing and compared again afterwards, so the shared time must fall between the
  // two clock readings.
  int64_t before = Time::Now().Unix();
  auto pkg = PackDirectory(dir_.string());
  ASSERT_TRUE(pkg.ok()) << pkg.error().Message();
  ASSERT_EQ(pkg->substr(0, 2), "\x1f\x8b");
  std::vector<Entry> entries = List(*pkg);
  std::vector<std::string> names;
  for (const Entry& e : entries) names.push_back(e.name);
  // Directory names carry the tar format's trailing "/".
  EXPECT_EQ(names, (std::vector<std::string>{"./", "B.txt", "a.rego", "b/", "policies/", "policies/p.rego"}));
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.name);
    bool dir = e.name.back() == '/';
    EXPECT_EQ(e.type, dir ? AE_IFDIR : AE_IFREG);
    EXPECT_EQ(e.mode, dir ? 0755 : 0644);
    EXPECT_EQ(e.mtime, entries[0].mtime);
    // No owner is ever set on an entry, so the packages do not tell who built them.
    EXPECT_EQ(e.uname, "");
    EXPECT_EQ(e.gname, "");
    EXPECT_EQ(e.uid, 0);
    EXPECT_EQ(e.gid, 0);
  }
  EXPECT_GE(entries[0].mtime, before);
  EXPECT_LE(entries[0].mtime, Time::Now().Unix());
  EXPECT_EQ(entries[2].data, "package a\n");
  EXPECT_EQ(entries[5].data, "package p\n");

  // An empty directory still gives a valid archive with the root as its one entry.
  auto empty = PackDirectory((dir_ / "b").string());
  ASSERT_TRUE(empty.ok());
  std::vector<Entry> one = List(*empty);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].name, "./");
}

TEST_F(PackTest, LongNamesUseExtendedHeaders) {
  // A plain tar header has 100 bytes for a name without "/", so 150 characters survive only
  // through an extended header.
  std::string longName(150, 'n');
  std::ofstream(dir_ / longName) << "x";
  auto pkg = PackDirectory(dir_.string());
  ASSERT_TRUE(pkg.ok()) << pkg.error().Message();
  std::vector<Entry> entries = List(*pkg);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].name, longName);
}

TEST_F(PackTest, SymbolicLinks) {
  fs::create_directories(dir_ / "sub");
  std::ofstream(dir_ / "sub/real.rego") << "inside";
  std::ofstream(base_ / "secret") << "outside";
  fs::create_symlink("sub/real.rego", dir_ / "alias.rego");
  auto pkg = PackDirectory(dir_.string());
  ASSERT_TRUE(pkg.ok()) << pkg.error().Message();
  std::vector<Entry> entries = List(*pkg);
  // The root, "alias.rego", "sub/" and "sub/real.rego": the link counts as a file of its own, and
  // its target is packed again under its real name.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[1].name, "alias.rego");
  EXPECT_EQ(entries[1].type, AE_IFREG);
  EXPECT_EQ(entries[1].data, "inside");

  // A link out of the directory is not followed.
  fs::create_symlink(base_ / "secret", dir_ / "z.rego");
  auto out = PackDirectory(dir_.string());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Message(),
            "symbolic link " + (dir_ / "z.rego").string() + " leads outside " + dir_.string());
  // Removed first, since one refused link fails the whole package and would decide the cases
  // below.
  fs::remove(dir_ / "z.rego");
  fs::create_symlink("../secret", dir_ / "sub/up.rego");
  EXPECT_FALSE(PackDirectory(dir_.string()).ok());
  fs::remove(dir_ / "sub/up.rego");

  // The root itself may be a link; directories behind links are not entered.
  fs::create_directory_symlink(dir_, base_ / "rootlink");
  auto viaLink = PackDirectory((base_ / "rootlink").string());
  ASSERT_TRUE(viaLink.ok()) << viaLink.error().Message();
  EXPECT_EQ(List(*viaLink).size(), 4u);
  // The target lies inside the root, so the check for links leading outside lets it pass and the
  // folder check has to refuse it.
  fs::create_directory_symlink(dir_ / "sub", dir_ / "subdir");
  auto dirLink = PackDirectory(dir_.string());
  ASSERT_FALSE(dirLink.ok());
  EXPECT_EQ(dirLink.error().Message(), "symbolic link " + (dir_ / "subdir").string() +
                                           " leads to a folder: links to folders are not followed into a package");

  // A root that does not exist fails while its real path is resolved, before an archive is opened.
  auto missing = PackDirectory((base_ / "none").string());
  ASSERT_FALSE(missing.ok());
}

TEST_F(PackTest, SpecialFilesAreRefusedWithoutWaiting) {
  // Opening a pipe for reading normally waits for a writer, and none ever comes here; a plain open
  // would hang the test.
  ASSERT_EQ(mkfifo((dir_ / "pipe").c_str(), 0644), 0);
  auto pkg = PackDirectory(dir_.string());
  ASSERT_FALSE(pkg.ok());
  EXPECT_EQ(pkg.error().Message(), "read " + (dir_ / "pipe").string() + ": not a regular file");
}

}  // namespace
}  // namespace tarqo::create
