/*
 * Checks the tree walk, ReadDir and the rules for working folder names against real files and
 * literal names. Each WalkTest case builds a small tree in its own temporary folder, and Run turns
 * the walk into lines of text, so one comparison covers order, kinds and errors. The name tests
 * touch no files.
 */
#include "utils/fsops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tarqo::fsops {
namespace {

namespace fs = std::filesystem;

class WalkTest : public ::testing::Test {
 protected:
  WalkTest() {
    char tmpl[] = "/tmp/fsops-walk-XXXXXX";
    // mkdtemp fills in the X characters of tmpl in place, and root keeps a copy of the result.
    root = mkdtemp(tmpl);
  }
  ~WalkTest() override {
    // Locked folders opened again on the way, links left as they are.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      // The permissions are restored before the iterator's next step, which is when it opens the
      // folder. Errors go to ec, since a destructor must not throw.
      if (it->symlink_status(ec).type() == fs::file_type::directory) {
        fs::permissions(it->path(), fs::perms::owner_all, ec);
      }
    }
    fs::remove_all(root, ec);
  }
  void File(const std::string& rel) {
    fs::create_directories(fs::path(root + "/" + rel).parent_path());
    std::ofstream(root + "/" + rel) << "x";
  }
  void Link(const std::string& target, const std::string& rel) {
    fs::create_directories(fs::path(root + "/" + rel).parent_path());
    // The target is stored as written and resolves from the link's own folder, so ".." at "a/up"
    // leads to the root.
    fs::create_directory_symlink(target, root + "/" + rel);
  }
  // Each entry as "path kind" (dir, file, link, other) or "path error: text",
  // paths relative to the root; and the walk's result.
  std::pair<std::vector<std::string>, Error> Run(WalkOptions options = {},
                                                 const std::function<Error(const WalkEntry&)>& also = {}) {
    std::vector<std::string> seen;
    Error err = Walk(
        root,
        [&](const WalkEntry& e) -> Error {
          std::string rel = e.path == root ? "." : e.path.substr(root.size() + 1);
          if (e.err) {
            std::string text = e.err.Message();
            // Only the root with its slash is erased, so a message that names the root itself
            // keeps the full path.
            for (size_t at; (at = text.find(root + "/")) != std::string::npos;) text.erase(at, root.size() + 1);
            seen.push_back(rel + " error: " + text);
          } else {
            // The directory and file tests come before the link test, so a followed link shows as
            // "dir (link)" and one not followed as "link".
            seen.push_back(rel + (e.isDir ? " dir" : e.isRegular ? " file" : e.isLink ? " link" : " other") +
                           (e.isLink && (e.isDir || e.isRegular) ? " (link)" : ""));
          }
          return also ? also(e) : Error();
        },
        options);
    return {seen, err};
  }
  std::string root;
};

TEST_F(WalkTest, LexicalOrderDirectoriesFirstLinksNotFollowed) {
  // Made out of order, so the expected list holds only if the walk sorts.
  File("b/2.txt");
  File("a.txt");
  File("b/1.txt");
  Link("b", "c");
  mkfifo((root + "/fifo").c_str(), 0600);
  auto [seen, err] = Run();
  EXPECT_FALSE(err);
  EXPECT_EQ(seen, (std::vector<std::string>{". dir", "a.txt file", "b dir", "b/1.txt file", "b/2.txt file",
                                            "c link", "fifo other"}));
}

// A link loop (to a folder above, or to itself) is an entry with an error
// naming it, and the walk ends; a link that leads nowhere is a plain link.
TEST_F(WalkTest, FollowedLinksNeverLoop) {
  File("a/x.rego");
  Link("..", "a/up");
  Link("../a", "a/same");
  Link("self", "self");
  Link("missing", "dangling");
  // b leads to a, which is walked in full a second time: a has left the chain by then. Inside b
  // the chain holds the same folder under the name b, so the errors name b and not a.
  Link("a", "b");
  auto [seen, err] = Run({.followLinks = true});
  EXPECT_FALSE(err);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      ". dir",
                      "a dir",
                      "a/same error: a/same leads back to a: a symbolic link loop",
                      "a/up error: a/up leads back to " + root + ": a symbolic link loop",
                      "a/x.rego file",
                      "b dir (link)",
                      "b/same error: b/same leads back to b: a symbolic link loop",
                      "b/up error: b/up leads back to " + root + ": a symbolic link loop",
                      "b/x.rego file",
                      "dangling link",
                      "self error: stat self: too many levels of symbolic links",
                  }));
}

TEST_F(WalkTest, SkipDirAndErrorsFromTheCallback) {
  File("a/1.txt");
  File("b/2.txt");
  // The conditional returns a copy of SkipDir's error, so the walk has to recognise copies too.
  auto [seen, err] = Run({}, [&](const WalkEntry& e) { return e.path == root + "/a" ? SkipDir() : Error(); });
  EXPECT_FALSE(err);
  EXPECT_EQ(seen, (std::vector<std::string>{". dir", "a dir", "b dir", "b/2.txt file"}));

  auto stopped = Run({}, [&](const WalkEntry& e) { return e.isRegular ? Error::New("stop") : Error(); });
  EXPECT_EQ(stopped.second.Message(), "stop");
  // a/1.txt is the first regular file, and nothing of b may follow it.
  EXPECT_EQ(stopped.first.back(), "a/1.txt file");
}

TEST_F(WalkTest, MissingRemovedOrUnreadableFoldersReachTheCallback) {
  // A missing root is reported once, and what the callback returns becomes the walk's result.
  auto missing = Walk(root + "/none", [](const WalkEntry& e) { return e.err; });
  EXPECT_EQ(missing.Message(), "lstat " + root + "/none: no such file or directory");
  File("a/1.txt");
  File("b/2.txt");
  auto [gone, goneErr] = Run({}, [&](const WalkEntry& e) {
    // The root's entries were already looked at when a is reported, so b still appears as a
    // directory and fails only when it is opened.
    if (e.path == root + "/a") fs::remove_all(root + "/b");
    return Error();
  });
  EXPECT_FALSE(goneErr);
  EXPECT_EQ(gone, (std::vector<std::string>{". dir", "a dir", "a/1.txt file", "b dir",
                                            "b error: open b: no such file or directory"}));
  fs::remove_all(root + "/a");
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  File("locked/x.txt");
  // Looking at the folder needs rights on its parent alone, so it is first reported as a directory
  // and then fails to open.
  chmod((root + "/locked").c_str(), 0);
  auto [seen, err] = Run();
  EXPECT_FALSE(err);
  EXPECT_EQ(seen, (std::vector<std::string>{". dir", "locked dir", "locked error: open locked: permission denied"}));
}

TEST_F(WalkTest, ReadDirTellsWhatLinksLeadTo) {
  File("d/f.txt");
  Link("d", "l");
  auto plain = ReadDir(root);
  ASSERT_TRUE(plain.ok());
  // The sorted order puts d at 0 and l at 1, which the indexes below rely on.
  ASSERT_EQ(plain->size(), 2u);
  EXPECT_TRUE((*plain)[0].isDir);
  EXPECT_TRUE((*plain)[1].isLink && !(*plain)[1].isDir);
  auto followed = ReadDir(root, {.followLinks = true});
  ASSERT_TRUE(followed.ok());
  // Following changes what the entry is said to lead to, but it stays marked as a link.
  EXPECT_TRUE((*followed)[1].isLink && (*followed)[1].isDir);
  EXPECT_EQ(ReadDir(root + "/none").error().Message(), "open " + root + "/none: no such file or directory");
}

// The names of the working folders the tool makes, and nothing that only
// looks like one; a package member is refused by the first such segment.
TEST(WorkingFolders, Names) {
  // The false cases each break one rule, such as a suffix of seven or nine characters, capitals,
  // no leading dot or an empty kind. In ".tarqo-not-put-back-ab12cd34" the kind read backwards is
  // "back", and "tarqo-" does not stand right before it. The mark's own name must not match
  // either.
  const std::pair<const char*, bool> names[] = {
      {".tarqo-unpack-ab12cd34", true},          {".bundle.tarqo-staging-ab12cd34", true},
      {".bundle.tarqo-old-00000000", true},      {".a.b.tarqo-old-zzzzzzzz", true},
      {".tarqo-unpack-ab12cd3", false},          {".tarqo-unpack-ab12cd345", false},
      {".tarqo-unpack-AB12CD34", false},         {"tarqo-unpack-ab12cd34", false},
      {"x.tarqo-unpack-ab12cd34", false},        {".xtarqo-unpack-ab12cd34", false},
      {".tarqo--ab12cd34", false},               {".tarqo-not-put-back-ab12cd34", false},
      {".tarqo-working-folder", false},          {"", false},
  };
  for (const auto& [name, want] : names) EXPECT_EQ(IsWorkingFolderName(name), want) << name;
  // The suffix "x" is too short, so this segment is an ordinary name.
  EXPECT_FALSE(RefuseWorkingFolderName("lib/.tarqo-unpack-x/a.rego"));
  EXPECT_FALSE(RefuseWorkingFolderName("./a/b"));
  // The reserved name is tried as the first, last and middle segment, and after "./", an empty
  // segment and before a closing slash.
  for (const char* member : {".tarqo-unpack-aaaaaaaa/x", "./.tarqo-unpack-aaaaaaaa", "a/.tarqo-unpack-aaaaaaaa/",
                             "/.b.tarqo-staging-aaaaaaaa/c"}) {
    Error err = RefuseWorkingFolderName(member);
    ASSERT_TRUE(err) << member;
    EXPECT_TRUE(err.Message().ends_with(" is a name kept for the tool's working folders")) << err.Message();
  }
}

}  // namespace
}  // namespace tarqo::fsops
