/*
 * Checks the content code on real files: most tests use the ContentTest fixture, which gives each
 * one a temporary folder, while the filter and type lookups need no disk. Files and Read turn a
 * folder's outcome into plain values, so a test can show both what was written and that nothing
 * else was left behind. BundleSyncTest adds a fake service and points the process-wide client at
 * it, so a sync runs from the bundle list to the swapped folder. An Error is true when it holds a
 * failure, hence ASSERT_FALSE(call) means the call succeeded. Lowered unpack limits are also
 * process-wide and have to be put back by the test that changes them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/archive.h"
#include "fakes/service.h"
#include "services/tarqo-cli/api/client.h"
#include "services/tarqo-cli/cmd/link/content/bundle.h"
#include "services/tarqo-cli/cmd/link/content/files.h"
#include "services/tarqo-cli/cmd/link/content/types.h"
#include "utils/ferrors/ferrors.h"
#include "utils/tar/limits.h"

namespace tarqo::link::content {
namespace {

namespace fs = std::filesystem;
using clitest::Dir;
using clitest::File;
using clitest::Hardlink;
using clitest::Symlink;
using clitest::TarEntry;
using clitest::TarGz;

// A file that can't be opened reads as an empty string, so a missing file shows up as a content
// mismatch and not as an exception.
std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Relative paths of the regular files below dir, sorted.
std::vector<std::string> Files(const fs::path& dir) {
  std::vector<std::string> out;
  // The directory iterator would throw on a missing folder; an empty list lets the caller's
  // comparison report it.
  if (!fs::exists(dir)) return out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    // is_regular_file follows a link to its target, so links need the second test to stay out of
    // the list. The iterator does not descend into linked folders by default either.
    if (e.is_regular_file() && !e.is_symlink()) out.push_back(fs::relative(e.path(), dir).string());
  }
  // Directory order is unspecified, and the tests compare whole vectors.
  std::sort(out.begin(), out.end());
  return out;
}

class ContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/link-content-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A folder below the test's own, made and opened for writing the tool's output.
  ConfinedDir Out(const std::string& rel) {
    fs::create_directories(dir_ / rel);
    return std::move(*ConfinedDir::Open((dir_ / rel).string(), LinksBelow::Replace));
  }
  void Write(const std::string& rel, const std::string& text) {
    fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // tested code looks.
    std::ofstream(p) << text;
  }
  fs::path dir_;
};

// Pairs of paths show that each system type has its own patterns: x/data.json is dropped for
// envoy, while admission_control/data.json is kept for kubernetes. Under system/log, kubernetes
// keeps mask.rego but not other.rego.
TEST(Filter, SupportedTypes) {
  struct Case {
    const char* type;
    const char* path;
    bool keep;
  } cases[] = {
      {"envoy", "policy/ingress/rules.rego", true},
      {"envoy", ".manifest", false},
      {"envoy", "main/main.rego", false},
      {"envoy", "x/data.json", false},
      {"envoy", "test/ingress_test.rego", true},
      {"kubernetes", "admission_control/data.json", true},
      {"kubernetes", "policy/other.rego", false},
      {"kubernetes", "policy/com.tarqo.kubernetes.validating/rules/rules.rego", true},
      {"kubernetes", "system/log/mask.rego", true},
      {"kubernetes", "system/log/other.rego", false},
      {"terraform", "policy/aws/x.rego", true},
      {"terraform", "stacks/s/x.rego", false},
      {"entitlements", "completions/x.rego", false},
      {"custom", "global/x.rego", false},
      {"custom", "policy/x.rego", true},
  };
  for (const Case& c : cases) {
    IncludeFilter f = SystemTypeFilesFilter(c.type);
    // The filter takes the absolute path first and the relative one second; the decision rests on
    // the relative one, so the /abs/ folder needn't exist.
    EXPECT_EQ(f("/abs/" + std::string(c.path), c.path), c.keep) << c.type << " " << c.path;
  }
}

TEST(Filter, UnknownTypeWarnsAndKeepsAll) {
  testing::internal::CaptureStderr();
  IncludeFilter f = SystemTypeFilesFilter("nope");
  // Without patterns there is nothing to skip, so even .manifest, which the envoy filter drops, is
  // kept.
  EXPECT_TRUE(f("/a/.manifest", ".manifest"));
  // The capture spans both making the filter and using it, so this also shows that the warning is
  // printed once and the kept path adds no line.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning! Unknown system type \"nope\" provided! No filter applied to bundle.\n"
            "This will likely cause problems.\n");
  // The bracket is never closed, so the second pattern can't be parsed. One bad pattern fails the
  // whole filter, although the first is fine.
  EXPECT_FALSE(PathFilter::New({"ok", "[bad"}).ok());
}

TEST_F(ContentTest, CopyFilesFiltersTransformsAndSkipsLinks) {
  Write("src/a.rego", "a");
  Write("src/skip/b.rego", "b");
  Write("src/doc.yaml", "y");
  Write("secret", "credentials");
  // If the copy followed this link, link.rego.out would appear in the list below with the secret's
  // text in it.
  fs::create_symlink(dir_ / "secret", dir_ / "src/link.rego");
  Write("out/keep.txt", "old");
  // rfind with position 0 can match only at the start, so this keeps every path that doesn't begin
  // with skip/.
  IncludeFilter include = [](const std::string&, const std::string& rel) { return rel.rfind("skip/", 0) != 0; };
  // Changes both the path and the text, so one copy shows that the target name comes from the
  // transform and not from the source. A single read of 64 bytes covers these one-letter files.
  ContentTransform upper = [](const std::string& rel, Reader& file) -> Result<Transformed> {
    char buf[64];
    auto n = file.Read(buf, sizeof buf);
    std::string text = n.ok() ? std::string(buf, *n) : "";
    for (char& c : text) c = static_cast<char>(toupper(c));
    return Transformed{rel + ".out", text};
  };
  ASSERT_FALSE(CopyFiles((dir_ / "src").string(), Out("out"), include, upper));
  // keep.txt was there before and survives, because CopyFiles adds to its target and doesn't clear
  // it. The yaml file is copied too: only the include function selects files.
  EXPECT_EQ(Files(dir_ / "out"), (std::vector<std::string>{"a.rego.out", "doc.yaml.out", "keep.txt"}));
  EXPECT_EQ(Read(dir_ / "out/a.rego.out"), "A");

  // A transform that returns no content is an error, which is different from returning an empty
  // string for an empty file.
  ContentTransform none = [](const std::string& rel, Reader&) -> Result<Transformed> {
    return Transformed{rel, std::nullopt};
  };
  Error err = CopyFiles((dir_ / "src").string(), Out("out2"), nullptr, none);
  ASSERT_TRUE(err);
  // The null include lets every regular file through, and the error names a.rego, the first one
  // the walk reaches.
  EXPECT_EQ(err.Message(), "filtering file a.rego resulted in a non-existent reader");

  err = CopyFiles((dir_ / "missing").string(), Out("out3"), nullptr, nullptr);
  ASSERT_TRUE(err);
  // The walk reports the missing root as an entry with an error, so the root and the entry's path
  // are the same here and the path appears three times.
  EXPECT_EQ(err.Message(), "could not walk \"" + (dir_ / "missing").string() + "\" on \"" +
                               (dir_ / "missing").string() + "\": lstat " + (dir_ / "missing").string() +
                               ": no such file or directory");
}

TEST_F(ContentTest, WriteFileNamesWhatBlocksIt) {
  Write("blocker", "x");
  ConfinedDir root = Out(".");
  Error err = WriteFile(root, "blocker/sub/f", "data");
  ASSERT_TRUE(err);
  // The outer message names the whole folder that was wanted, the inner one the component that
  // stopped it: blocker is a regular file, so nothing can be made below it.
  EXPECT_EQ(err.Message(), "unable to create directories " + (dir_ / "blocker/sub").string() + ": mkdir " +
                               (dir_ / "blocker").string() + ": not a directory");
  // The path is cleaned as text before any folder is opened: y/.. cancels out and x/f is left, so
  // y need not exist.
  ASSERT_FALSE(WriteFile(root, "x/./y/../f", "data"));
  EXPECT_EQ(Read(dir_ / "x/f"), "data");
  // This cleans to ../f, one level above the root, which would put the file beside the test's
  // folder.
  err = WriteFile(root, "x/../../f", "data");
  ASSERT_TRUE(err);
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "f"));
}

// Links below the folder written into, as a cloned project can carry them:
// the tool's own output replaces them, the user's folders refuse them, and
// nothing outside is ever written. A write cut short leaves the old file.
TEST_F(ContentTest, WritesNeverFollowLinksBelowTheRoot) {
  // Each target is traced from the folder that holds the link: from root/policy/ingress, three
  // steps up reach the test's folder and victim.txt, and from root/policy, two steps up reach
  // outside.
  struct Case {
    std::string name;
    LinksBelow links;
    std::string link, to;  // below root, and where it leads (relative to the link's folder)
    bool onlyNew;
    std::string error;  // empty: written
  } cases[] = {
      {"file link in the output", LinksBelow::Replace, "policy/ingress/rules.rego", "../../../victim.txt", false, ""},
      {"folder link in the output", LinksBelow::Replace, "policy/ingress", "../../outside", false, ""},
      {"folder link in the sources", LinksBelow::Refuse, "policy", "../outside", false,
       "unable to create directories ROOT/policy/ingress: refusing to write through the symbolic link ROOT/policy"},
      {"folder link in the sources, new files only", LinksBelow::Refuse, "policy", "../outside", true,
       "unable to create directories ROOT/policy/ingress: refusing to write through the symbolic link ROOT/policy"},
      {"file link in the sources", LinksBelow::Refuse, "policy/ingress/rules.rego", "../../../victim.txt", false,
       "could not create or open file: refusing to write through the symbolic link ROOT/policy/ingress/rules.rego"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case may have replaced its link or left it in place, so the next one starts from an empty
    // tree.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "root");
    fs::create_directories(dir_ / "outside");
    Write("victim.txt", "the user's\n");
    // Only the folders above the link are made; the link itself takes the place of the last
    // component.
    fs::create_directories((dir_ / "root" / c.link).parent_path());
    fs::create_symlink(c.to, dir_ / "root" / c.link);
    auto root = ConfinedDir::Open((dir_ / "root").string(), c.links);
    ASSERT_TRUE(root.ok());
    std::vector<std::string> kept;
    Error err = c.onlyNew ? WriteNewFile(*root, "policy/ingress/rules.rego", "package ingress\n", &kept)
                          : WriteFile(*root, "policy/ingress/rules.rego", "package ingress\n");
    // Checked in every case, written or refused: neither the linked file nor the linked folder may
    // change.
    EXPECT_EQ(Read(dir_ / "victim.txt"), "the user's\n");
    EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
    if (c.error.empty()) {
      ASSERT_FALSE(err) << err.Message();
      // The link itself is gone, and a real file or folder stands at its place with the new text
      // below.
      EXPECT_FALSE(fs::is_symlink(dir_ / "root" / c.link));
      EXPECT_EQ(Read(dir_ / "root/policy/ingress/rules.rego"), "package ingress\n");
    } else {
      std::string want = c.error;
      // Puts the real root in place of each ROOT, one per pass; the folder messages hold it twice.
      for (size_t at; (at = want.find("ROOT")) != std::string::npos;) want.replace(at, 4, (dir_ / "root").string());
      EXPECT_EQ(err.Message(), want);
      EXPECT_TRUE(fs::is_symlink(dir_ / "root" / c.link));
    }
    // Stays empty for the new-files case too, because the folder is refused before the file itself
    // is looked at.
    EXPECT_TRUE(kept.empty());
  }

  // A link where only new files go is the user's: kept and named.
  fs::create_directories(dir_ / "root/a");
  fs::create_symlink("../../victim.txt", dir_ / "root/a/f");
  auto src = ConfinedDir::Open((dir_ / "root").string(), LinksBelow::Refuse);
  std::vector<std::string> kept;
  // The text equals what the link leads to. If the link were followed, the contents would match
  // and nothing would be named, so the entry in kept proves that the link was not read through.
  ASSERT_FALSE(WriteNewFile(*src, "a/f", "the user's\n", &kept));
  EXPECT_EQ(kept, std::vector<std::string>{(dir_ / "root/a/f").string()});
  EXPECT_TRUE(fs::is_symlink(dir_ / "root/a/f"));

  // A source that fails part-way: the old file stays whole, and no
  // temporary file is left beside it.
  struct Failing : Reader {
    // The first read fills the whole buffer and the second fails, so the error arrives when part
    // of the content has already been written to the temporary file.
    int calls = 0;
    Result<size_t> Read(char* buf, size_t n) override {
      if (calls++ > 0) return Error::New("unexpected EOF");
      std::fill_n(buf, n, 'x');
      return n;
    }
  } failing;
  Write("root/old.rego", "old\n");
  Error err = WriteFile(*src, "old.rego", failing);
  EXPECT_EQ(err.Message(), "could not write contents to file: unexpected EOF");
  EXPECT_EQ(Read(dir_ / "root/old.rego"), "old\n");
  // The links left in root by the steps above are not listed by Files, so a forgotten temporary
  // file would be the only extra name.
  EXPECT_EQ(Files(dir_ / "root"), (std::vector<std::string>{"old.rego"}));
}

TEST_F(ContentTest, GatherPolicyFiles) {
  Write("p/test/a_test.rego", "");
  Write("p/policy/test/a_test.rego", "");
  Write("p/policy/x.rego", "");
  Write("p/policy/x.json", "");
  Write("creds", "secret");
  fs::create_symlink(dir_ / "creds", dir_ / "p/leak.rego");
  std::map<std::string, std::string> files;
  ASSERT_FALSE(GatherPolicyFiles((dir_ / "p").string(), false, &files));
  // Only test/ at the top is left out: test/a_test.rego goes, policy/test/a_test.rego stays, and
  // x.json fails on its ending. The link leak.rego is not counted in either run.
  EXPECT_EQ(files.size(), 2u);
  EXPECT_EQ(files["policy/test/a_test.rego"], (dir_ / "p/policy/test/a_test.rego").string());
  EXPECT_TRUE(files.count("policy/x.rego"));
  // The function adds to the map it is given, so entries from the first run would otherwise carry
  // over.
  files.clear();
  ASSERT_FALSE(GatherPolicyFiles((dir_ / "p").string(), true, &files));
  EXPECT_EQ(files.size(), 3u);
  EXPECT_FALSE(files.count("leak.rego"));
}

// The bundle archive cases, each against a previous bundle that must stay
// whole when the archive is refused.
TEST_F(ContentTest, BundleArchives) {
  // The cases are chosen for the path check. A leading slash still lands inside the target, as
  // policy/a.rego. In the sibling case the joined path ends in p/bundle2/x, which begins with the
  // text p/bundle, so a bare prefix comparison would wrongly let it in. In the climbing case a
  // good member comes first, so a partial unpack would show.
  struct Case {
    std::string name;
    std::vector<TarEntry> members;
    std::string error;  // empty: accepted
    std::vector<std::string> files;
  } cases[] = {
      {"plain", {{"/policy/a.rego", File, "a"}, {"data.json", File, "{}"}}, "", {"data.json", "policy/a.rego"}},
      {"dots in a name", {{"a..b.rego", File, "x"}, {"ok.rego", File, "y"}}, "", {"ok.rego"}},
      {"links and dirs",
       {{"dir", Dir, ""}, {"ln", Symlink, "/etc/passwd"}, {"f", File, "z"}, {"hard", Hardlink, "f"}},
       "",
       {"f"}},
      {"climbs out",
       {{"ok.rego", File, "y"}, {"../x", File, "evil"}},
       "unable to sanitize archive path: content filepath is tainted: ../x",
       {}},
      {"sibling",
       {{"../bundle2/x", File, "evil"}},
       "unable to sanitize archive path: content filepath is tainted: ../bundle2/x",
       {}},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_ / "p");
    Write("p/bundle/old.rego", "old");
    std::string target = (dir_ / "p/bundle").string();
    Error err = UnpackBundle(TarGz(c.members), target, true);
    if (c.error.empty()) {
      ASSERT_FALSE(err) << c.name << ": " << err.Message();
      // old.rego is missing from every accepted list, because the new files replace the folder and
      // are not merged into it.
      EXPECT_EQ(Files(target), c.files) << c.name;
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.Message(), c.error) << c.name;
      // Lists from the parent folder, so a staging folder left beside the target would be seen as
      // well.
      EXPECT_EQ(Files(dir_ / "p"), std::vector<std::string>{"bundle/old.rego"}) << c.name;
    }
    EXPECT_FALSE(fs::exists(dir_ / "x")) << c.name;
  }
  std::string target = (dir_ / "p/bundle").string();
  // The target still holds old.rego from the last refused case, and this input fails before any
  // member is read.
  EXPECT_EQ(UnpackBundle("not gzip", target, true).Message(), "could not initialize gzip reader: gzip: invalid header");
  std::string random;
  for (int i = 0; i < 100000; i++) random += static_cast<char>('a' + (i * 7919 % 26));
  std::string cut = TarGz({{"a.rego", File, random}});
  // Half of the stream still yields the member's header, so the failure comes while its bytes are
  // being written and carries the file message, not the gzip one.
  Error err = UnpackBundle(cut.substr(0, cut.size() / 2), target, true);
  ASSERT_TRUE(err);
  // Only the start is compared; rfind with position 0 is a prefix test.
  EXPECT_EQ(err.Message().rfind("unable to write file ", 0), 0u) << err.Message();
  EXPECT_EQ(Files(dir_ / "p"), std::vector<std::string>{"bundle/old.rego"});
}

// What a bundle unpacks to is bounded, each member and all of them, before
// it is written: a megabyte that inflates to a gibibyte is refused at its
// header. A gzip stream whose last member is empty reads whole.
TEST_F(ContentTest, BundleUnpackingIsBounded) {
  const std::string target = (dir_ / "p/bundle").string();
  Write("p/bundle/old.rego", "old");
  // 1 << 30 is 1073741824 bytes, four times the 268435456 allowed for one member.
  Error err = UnpackBundle(clitest::ZeroBomb("policy/big.rego", int64_t{1} << 30), target, true);
  EXPECT_EQ(err.Message(),
            "there was a problem expanding the bundle tar ball: bundle file 'policy/big.rego' exceeded max size "
            "(268435456 bytes)");
  EXPECT_EQ(Files(dir_ / "p"), std::vector<std::string>{"bundle/old.rego"});

  // A sparse member declared huge, and a hundred thousand empty members.
  struct Hostile {
    // The sparse member declares 6 GiB while its archive stays small, so the declared size must be
    // what is checked. The other archive repeats an empty member 100001 times, one more than
    // allowed, and ends with the 1024 zero bytes that close a tar archive.
    std::string name, bundle, error;
  } hostile[] = {
      {"sparse", clitest::GzipOfRepeats(clitest::GnuSparseTar("big.rego", int64_t{6} << 30), "", 0, ""),
       "bundle file 'big.rego' exceeded max size (268435456 bytes)"},
      {"many members", clitest::GzipOfRepeats("", clitest::TarHeader("m", 0), 100001, std::string(1024, '\0')),
       "bundle exceeded max number of files (100000)"},
  };
  for (const Hostile& h : hostile) {
    err = UnpackBundle(h.bundle, target, true);
    EXPECT_EQ(err.Message(), "there was a problem expanding the bundle tar ball: " + h.error) << h.name;
    EXPECT_EQ(Files(dir_ / "p"), std::vector<std::string>{"bundle/old.rego"}) << h.name;
  }

  // These functions return references to process-wide limits. The old values are saved here and
  // restored after the loop, so the checks in between use EXPECT: a failing ASSERT would return
  // early and leave the small limits to later tests.
  const int64_t member = tar::MaxMemberBytes(), whole = tar::MaxUnpackedBytes(), files = tar::MaxMembers();
  tar::MaxMemberBytes() = 1000;
  tar::MaxUnpackedBytes() = 2500;
  tar::MaxMembers() = 3;
  // The sizes sit right at the limits: k is 1000 bytes, k.substr(500) is 500 and makes 2500 in
  // all, while k.substr(499) is 501 and makes 2501, one too many. k + "c" is 1001, one past the
  // limit for a member.
  const std::string k(1000, 'k');
  // Directories don't count as files: three files and two directories pass a limit of three. A
  // member skipped for the dots in its name still counts towards the size limits, so skipping is
  // no way round them.
  struct Case {
    std::string name;
    std::vector<TarEntry> members;
    std::string error;  // empty: accepted
  } cases[] = {
      {"files at the bound, directories besides",
       {{"d", Dir, ""}, {"a", File, ""}, {"d/e", Dir, ""}, {"d/b", File, ""}, {"c", File, ""}}, ""},
      {"a file past it", {{"a", File, ""}, {"b", File, ""}, {"c.rego", File, ""}, {"d", File, ""}},
       "bundle exceeded max number of files (3)"},
      {"a member at the bound", {{"a.rego", File, k}}, ""},
      {"a member past it", {{"a.rego", File, "x"}, {"/b/c.rego", File, k + "c"}}, "bundle file '/b/c.rego' exceeded max size (1000 bytes)"},
      {"a skipped member past it", {{"a..b.rego", File, k + "c"}}, "bundle file 'a..b.rego' exceeded max size (1000 bytes)"},
      {"skipped members count", {{"a..b.rego", File, k}, {"b", File, k}, {"c", File, k.substr(499)}}, "bundle exceeded max size (2500 bytes)"},
      {"all at the bound", {{"a", File, k}, {"b", File, k}, {"c", File, k.substr(500)}}, ""},
      {"all past it", {{"a", File, k}, {"b", File, k}, {"c", File, k.substr(499)}}, "bundle exceeded max size (2500 bytes)"},
  };
  for (const Case& c : cases) {
    // An accepted case replaces old.rego, so each case needs its own previous bundle.
    fs::remove_all(dir_ / "p");
    Write("p/bundle/old.rego", "old");
    err = UnpackBundle(TarGz(c.members), target, true);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), "there was a problem expanding the bundle tar ball: " + c.error) << c.name;
      EXPECT_EQ(Files(dir_ / "p"), std::vector<std::string>{"bundle/old.rego"}) << c.name;
    }
  }
  tar::MaxMemberBytes() = member;
  tar::MaxUnpackedBytes() = whole;
  tar::MaxMembers() = files;

  // Gzip members may be joined end to end and decompress as one stream, so a member with no data
  // at the end must not be taken for a cut-off archive.
  const std::string emptyMember = clitest::GzipOfRepeats("", "", 0, "");
  err = UnpackBundle(TarGz({{"a.rego", File, "a"}}) + emptyMember, target, true);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Files(target), std::vector<std::string>{"a.rego"});
}

class BundleSyncTest : public ContentTest {
 protected:
  void SetUp() override {
    // The override replaces the base version, so it has to be called here; without it the
    // temporary folder would not be made.
    ContentTest::SetUp();
    // Each test has its own fake service, so the shared client is set anew before every test.
    api::GlobalClient() = *api::Client::New(fake_.URL());
  }
  fakes::FakeService fake_;
};

TEST_F(BundleSyncTest, SyncReplacesTheBundleOrLeavesIt) {
  // The context entry comes first and has the higher version. Sync must still pick by id, which is
  // why the download below is for policy/3.
  fake_.On("GET", "/v1/systems/s1/bundles",
           fakes::Reply{200, R"({"result":[{"id":"context","version":9},{"id":"policy","version":3}]})"});
  // The replies are used in order, one for each download: a good archive, one with a member that
  // climbs out, and a connection dropped in mid-body. The single reply for the list serves all
  // three syncs.
  fake_.On("GET", "/v1/systems/s1/bundles/policy/3/bundle",
           std::vector<fakes::Reply>{
               fakes::Reply{200, TarGz({{"new.rego", File, "n"}}), "application/gzip"},
               fakes::Reply{200, TarGz({{"ok.rego", File, "y"}, {"../escape", File, "e"}}), "application/gzip"},
               fakes::Reply::Dropped(200, TarGz({{"big.rego", File, std::string(200000, 'b')}})),
           });
  Write("p/bundle/old.rego", "old");
  std::string target = (dir_ / "p/bundle").string();
  testing::internal::CaptureStdout();
  ASSERT_FALSE(SyncBundles("s1", target, false));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Cleaning previous bundle\nNew bundle synchronized from Tarqo Orrim\n");
  EXPECT_EQ(Files(dir_ / "p/bundle"), std::vector<std::string>{"new.rego"});

  for (const char* what : {"tainted", "dropped"}) {
    Error err = SyncBundles("s1", target, true);
    // Both failures come after new.rego was put in place, so that bundle is now the one that has
    // to survive.
    ASSERT_TRUE(err) << what;
    EXPECT_EQ(Files(dir_ / "p/bundle"), std::vector<std::string>{"new.rego"}) << what;
    EXPECT_EQ(Files(dir_ / "p"), std::vector<std::string>{"bundle/new.rego"}) << what << ": nothing left beside it";
  }

  fake_.On("GET", "/v1/systems/empty/bundles", fakes::Reply{200, R"({"result":[]})"});
  Error err = SyncBundles("empty", target, true);
  EXPECT_EQ(err.Message(), "finding bundle to sync: unable to find the latest bundle for system empty");
  // As finds the typed error although SyncBundles has wrapped it in its own message.
  EXPECT_TRUE(As<BundleNotFoundError>(err));
  fake_.On("GET", "/v1/systems/ctx/bundles", fakes::Reply{200, R"({"result":[{"id":"context"}]})"});
  // A list that has bundles but no policy one gives another message than an empty list.
  // FindLatestBundle is called directly here, so the prefix added by SyncBundles is absent.
  EXPECT_EQ(FindLatestBundle("ctx").error().Message(), "unable to find a valid policy bundle for ctx");
}

TEST(Types, Lookups) {
  auto entry = [](const std::string& name, const std::string& version, const std::string& typeName) {
    SystemTypeLinkWithInfo e;
    // The lookup returns a pointer that is null for an unsupported name, so entries can be made
    // only for supported ones.
    e.Link = *FindSupportedSystemType(name);
    e.Info.SystemType.Name = name;
    e.Info.SystemType.Version = version;
    e.Info.TypeName = typeName;
    return e;
  };
  std::vector<SystemTypeLinkWithInfo> list{entry("envoy", "2.0.0", "template.envoy:2.0"),
                                           entry("envoy", "2.1.0", "template.envoy:2.1"),
                                           entry("kubernetes", "1.0.0", "template.kubernetes:1.0")};
  // Two envoy entries match the name and the 2.1.0 one is returned. The full type name picks one
  // exact entry, so 2.0 can still be reached below.
  EXPECT_EQ(SystemTypeByName(list, "envoy")->Info.TypeName, "template.envoy:2.1");
  // envoy is in the list twice but is offered once.
  EXPECT_EQ(SystemTypeByName(list, "custom").error().Message(),
            "no system type \"custom\" found\n\nAvailable Types:\n\tenvoy\n\tkubernetes");
  EXPECT_EQ(SystemTypeByTypeName(list, "template.envoy:2.0")->Info.SystemType.Version, "2.0.0");
  EXPECT_EQ(SystemTypeByTypeName(list, "x").error().Message(),
            "no system type \"x\" found\n\nAvailable System Types:\n\ttemplate.envoy:2.0\n\ttemplate.envoy:2.1"
            "\n\ttemplate.kubernetes:1.0");

  std::vector<apis::systems::v1::SystemConfig> systems(4);
  systems[0].Id = "old";
  systems[0].SystemParameters.Type = "template.envoy:2.0";
  systems[1].Id = "new";
  systems[1].SystemParameters.Type = "template.envoy:2.1";
  systems[2].Id = "k";
  systems[2].SystemParameters.Type = "template.kubernetes:1.0";
  systems[3].Id = "unknown";
  systems[3].SystemParameters.Type = "template.other:1.0";
  // Systems old and new are both envoy; the one on the newer type is returned.
  EXPECT_EQ(SystemByTypeName(systems, list, "envoy")->System.Id, "new");
  // Names only types that the list knows, so the system on template.other:1.0 is left out.
  EXPECT_EQ(SystemByTypeName(systems, list, "custom").error().Message(),
            "no systems found of type \"custom\"\n\nFound types: \n\tenvoy\n\tkubernetes");
  // linked is both input and output: its type selects the system, and the system found is stored
  // in it.
  LinkedSystem linked{list[2], {}};
  ASSERT_FALSE(SystemBySystemType(systems, linked));
  EXPECT_EQ(linked.System.Id, "k");
  linked.Type.Info.TypeName = "none";
  // This lookup lists the types as the systems state them, so template.other:1.0 does appear,
  // unlike in the search by name.
  EXPECT_EQ(SystemBySystemType(systems, linked).Message(),
            "no systems of system type \"none\"\n\nFound system types:\n\ttemplate.envoy:2.0\n\ttemplate.envoy:2.1"
            "\n\ttemplate.kubernetes:1.0\n\ttemplate.other:1.0");
}

}  // namespace
}  // namespace tarqo::link::content
