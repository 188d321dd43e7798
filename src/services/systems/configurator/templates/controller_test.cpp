// Import and deletion of stored types: scanners, the file handler's checks,
// the store layout in both modes, conflicts and failures, and deletion.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli/archive.h"
#include "services/systems/configurator/templates/store_testing.h"
#include "utils/sprintf.h"

namespace tarqo::templates {
namespace {

using testing::Files;
using testing::Manifest;
using testing::Status;
using testing::StubInfoProvider;
using testing::TypeStore;

// One member for each way a file is treated: manifest, checked policy, library module, asset, and
// a file that is merely stored. Tests copy it and change single entries.
const Files kEnvoy = {
    {"manifest.yaml", Manifest("envoy", "2.1.0")},
    {"policies/rules/rules.rego", "package rules\n\nallow := true\n"},
    {"typelib/lib/util.rego", "package lib\n\nok := true\n"},
    {"assets/config.yaml", "id: {{ .ID }}\n"},
    {"notes.txt", "kept as is"},
};

// The "<ok>" marker makes an unexpected success show up as a plain text difference instead of
// reading an error that is not there.
std::string Message(const Result<SystemType>& r) { return r.ok() ? "<ok>" : r.error().Message(); }

TEST(Import, StoreLayoutInPolicyManagerMode) {
  // The flag selects the mode: false keeps type libraries in the policy manager, true in the
  // versioned policy store.
  TypeStore s(false);
  auto st = s.Import(kEnvoy);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  // The patch number of 2.1.0 is not part of the identity.
  EXPECT_EQ(st->Id(), "envoy:2.1");
  // The whole set is compared, so a file too many fails the test as well as one too few.
  EXPECT_EQ(s.Paths(), (std::set<std::string>{"system-types/manifests/envoy:2.1",
                                               "system-types/packages/envoy/2.1/assets/config.yaml",
                                               "system-types/packages/envoy/2.1/manifest.yaml",
                                               "system-types/packages/envoy/2.1/notes.txt",
                                               "system-types/packages/envoy/2.1/policies/rules/rules.rego",
                                               "system-types/packages/envoy/2.1/typelib/lib/util.rego"}));
  EXPECT_EQ(s.Text("system-types/packages/envoy/2.1/notes.txt"), "kept as is");
  // The package has its manifest in YAML while the stored record is JSON; the quoted key tells the
  // two apart.
  EXPECT_NE(s.Text("system-types/manifests/envoy:2.1").find("\"name\":\"envoy\""), std::string::npos);
  // The returned type reads the package held in memory.
  auto exists = st->AssetExists(s.ctx, "config.yaml", false);
  ASSERT_TRUE(exists.ok());
  EXPECT_TRUE(*exists);
  // "typelib/lib/util.rego" turns up as package "lib" below the type's library path.
  auto ids = s.pm->List(s.ctx, "acme", {"global/systemtypes/envoy:2.1"});
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, std::vector<std::string>{"global/systemtypes/envoy:2.1/lib"});
}

// The new root (its folder replacing contents) and the library's new logs
// below it go in one namespace write: every file is kept.
TEST(Import, LibraryPublishedIntoReadOnlyRootInVersionedMode) {
  TypeStore s(true);
  auto st = s.Import(kEnvoy);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  // The root is created and marked read-only during the import, and the library still has to get
  // into it.
  EXPECT_NE(s.Text("policies/global/systemtypes/envoy:2.1/root.json").find("\"read_only\":true"), std::string::npos)
      << s.Text("policies/global/systemtypes/envoy:2.1/root.json");
  // The module's path within the root starts after "typelib/".
  EXPECT_TRUE(s.Paths().contains("policies/global/systemtypes/envoy:2.1/published/master/files/lib/util.rego"));
  // The library must live in one place only, so the policy manager holds nothing in this mode.
  auto ids = s.pm->List(s.ctx, "acme", {"global/systemtypes/envoy:2.1"});
  EXPECT_TRUE(ids->empty());
}

TEST(Import, SecondImportConflictsAndOverwriteReplacesFolder) {
  for (bool versioned : {false, true}) {
    SCOPED_TRACE(versioned ? "versioned" : "policy manager");
    TypeStore s(versioned);
    ASSERT_TRUE(s.Import(kEnvoy).ok());
    // Taken before the refused imports, to show below that they changed no path.
    const auto before = s.Paths();
    // 2.1.5 conflicts just as 2.1.0 does, because both are stored as 2.1.
    for (const char* version : {"2.1.0", "2.1.5"}) {
      Files again = kEnvoy;
      again["manifest.yaml"] = Manifest("envoy", version);
      auto r = s.Import(again);
      EXPECT_EQ(Status(r.error()), 409);
      EXPECT_EQ(Message(r), "Conflict: system template package envoy:2.1.* already exists");
    }
    EXPECT_EQ(s.Paths(), before);

    // Leaves out notes.txt and the library on purpose: what is not in the new package must vanish,
    // not only what is in it appear.
    Files next = {{"manifest.yaml", Manifest("envoy", "2.1.5", "title: Next\n")}, {"other.txt", "new"}};
    auto replaced = s.Import(next, true);
    ASSERT_TRUE(replaced.ok()) << Message(replaced);
    auto paths = s.Paths();
    EXPECT_FALSE(paths.contains("system-types/packages/envoy/2.1/notes.txt"));
    EXPECT_TRUE(paths.contains("system-types/packages/envoy/2.1/other.txt"));
    // Only the full version in the manifest shows which patch is stored, since the paths are the
    // same for both.
    EXPECT_NE(s.Text("system-types/manifests/envoy:2.1").find("2.1.5"), std::string::npos);
    // The new package has no library: the former one is gone.
    EXPECT_TRUE(s.pm->List(s.ctx, "acme", {"global/systemtypes/envoy:2.1"})->empty());
    // In policy manager mode this path never existed; the check matters for the versioned round.
    EXPECT_FALSE(paths.contains("policies/global/systemtypes/envoy:2.1/published/master/files/lib/util.rego"));
  }
}

TEST(Import, PackageErrors) {
  // Each case is a whole package with its expected status and exact message. Errors raised during
  // the scan carry the "Invalid parameters" prefix twice, once of their own and once from the
  // wrapping by the import.
  const struct {
    const char* what;
    Files files;
    int status;
    std::string message;
  } cases[] = {
      {"no manifest", {{"policies/a/b.rego", "package a\n"}}, 400,
       "Invalid parameters: manifest file is missing in the template package"},
      {"manifest under ./", {{"./manifest.yaml", Manifest("envoy", "2.1.0")}}, 400,
       "Invalid parameters: manifest file is missing in the template package"},
      {"manifest in a hidden folder", {{".hidden/manifest.yaml", Manifest("envoy", "2.1.0")}}, 400,
       "Invalid parameters: manifest file is missing in the template package"},
      {"conflicting policy path",
       {{"manifest.yaml", Manifest("envoy", "2.1.0")},
        {"policies/a/b.rego", "package a\n"},
        {"policies/a/b.rego.template", "package a\n"}},
       400, "Invalid parameters: error reading the package: Invalid parameters: conflicting policy path policies/a/b.rego"},
      {"plain rego directly in policies",
       {{"manifest.yaml", Manifest("envoy", "2.1.0")}, {"policies/x.rego", "package x\n"}}, 400,
       "Invalid parameters: error reading the package: Invalid parameters: invalid policy path policies/x.rego"},
      {"bad manifest", {{"manifest.yaml", "kind: Other\n"}}, 400,
       "Invalid parameters: error reading the package: Invalid parameters: unsupported or missing package kind Other"},
      {"prototype without provider", {{"manifest.yaml", Manifest("envoy", "2.1.0", "prototype: template.base:1.0\n")}},
       404, "Resource not found: unknown system type template.base:1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh store for each case, so that the emptiness check below speaks of this import alone.
    TypeStore s;
    auto r = s.Import(c.files);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(Status(r.error()), c.status);
    EXPECT_EQ(r.error().Message(), c.message);
    // These failures come before the first write, so not even part of a package may be stored.
    EXPECT_TRUE(s.Paths().empty());
  }

  // A template at the same place is accepted; typelib beside policies is no conflict.
  TypeStore s;
  // "policies/x.rego" was refused above for its place, but as a template it passes. The two
  // "a/b.rego" files have different folders in their keys, so they do not conflict.
  auto ok = s.Import({{"manifest.yaml", Manifest("envoy", "2.1.0")},
                      {"policies/x.rego.template", "package x\n"},
                      {"policies/a/b.rego", "package a\n"},
                      {"typelib/a/b.rego", "package a\n"}});
  EXPECT_TRUE(ok.ok()) << Message(ok);
}

TEST(Import, PrototypeAndDependencies) {
  const std::string head = "prototype: template.base:1.0\ndependencies:\n  - type: template.req:1.0\n"
                           "  - type: template.opt:1.0\n    optional: true\n";
  // The optional type is left unknown to the provider, so the import succeeds only if it is not
  // required.
  auto info = std::make_shared<StubInfoProvider>(std::set<std::string>{"template.base:1.0", "template.req:1.0"});
  info->libraries["main"] = {v1::LibraryReference{"global.base.lib"}};

  // Without policies of its own the type takes the prototype's libraries.
  TypeStore s;
  auto st = s.Import({{"manifest.yaml", Manifest("envoy", "2.1.0", head)}}, false, info);
  ASSERT_TRUE(st.ok()) << Message(st);
  EXPECT_EQ(st->Manifest.Libraries.at("main")[0].Namespace, "global.base.lib");
  // The prototype is asked for first, then the required dependency. The optional type does not
  // appear, so it was not even looked up.
  EXPECT_EQ(info->asked, (std::vector<std::string>{"template.base:1.0", "template.req:1.0"}));
  // The inherited libraries must be in the stored manifest too, not only in the returned type.
  EXPECT_NE(s.Text("system-types/manifests/envoy:2.1").find("global.base.lib"), std::string::npos);

  // One policy template keeps its own (none).
  TypeStore s2;
  // The prototype is still named and found; the single template under "policies/" is what stops
  // its libraries from being taken.
  auto own = s2.Import({{"manifest.yaml", Manifest("envoy", "2.1.0", head)}, {"policies/p/a.rego.template", "package p\n"}},
                       false, info);
  ASSERT_TRUE(own.ok()) << Message(own);
  EXPECT_TRUE(own->Manifest.Libraries.empty());

  // A required dependency the provider does not know: its error unchanged.
  auto missing = std::make_shared<StubInfoProvider>(std::set<std::string>{"template.base:1.0"});
  TypeStore s3;
  auto r = s3.Import({{"manifest.yaml", Manifest("envoy", "2.1.0", head)}}, false, missing);
  EXPECT_EQ(Message(r), "Resource not found: unknown system type template.req:1.0");
}

TEST(Import, FailedCommitLeavesNothingInVersionedMode) {
  TypeStore s(true);
  // The only write is the transaction's commit, after the library upload.
  auto failing = std::make_shared<testing::FailingWriter>(s.ns, 0);
  auto r = s.Controller(failing)->Create(s.ctx, *testing::ScannerOf(kEnvoy), false, nullptr);
  // The failure is no write conflict, so Create passes its message on unchanged.
  EXPECT_EQ(Message(r), "disk on fire");
  EXPECT_TRUE(s.Paths().empty());
}

TEST(Import, Scanners) {
  // The process id keeps test processes that run at the same time out of each other's folder.
  const std::string dir = ::testing::TempDir() + "scanner-" + std::to_string(::getpid());
  // Clears what an earlier run with the same process id may have left.
  std::filesystem::remove_all(dir);
  for (const auto& [name, text] : Files{{"manifest.yaml", Manifest("envoy", "2.1.0")}, {".git/HEAD", "ref"}}) {
    std::filesystem::create_directories(std::filesystem::path(dir + "/" + name).parent_path());
    std::ofstream(dir + "/" + name) << text;
  }
  // One link to a file and one to a directory, since following either would bring content from
  // outside the folder into the package.
  std::filesystem::create_symlink("/etc/passwd", dir + "/passwd");
  std::filesystem::create_directory_symlink("/etc", dir + "/etc");

  // A folder stores hidden files; links are not followed.
  TypeStore s;
  // The odd "/./" ending checks that names are still relative to the folder: the manifest is
  // recognised only by its exact name.
  ASSERT_TRUE(s.controller->Create(s.ctx, *NewFileScanner(dir + "/./"), false, nullptr).ok());
  EXPECT_EQ(s.Paths(), (std::set<std::string>{"system-types/manifests/envoy:2.1",
                                               "system-types/packages/envoy/2.1/.git/HEAD",
                                               "system-types/packages/envoy/2.1/manifest.yaml"}));

  // An archive with the same files skips the hidden one.
  const std::string archive = dir + ".tgz";
  // The temporary stream closes at the end of this statement, so the archive is complete on disk
  // before the scanner opens it.
  std::ofstream(archive) << testing::Tarball({{"manifest.yaml", Manifest("envoy", "2.1.0")}, {".git/HEAD", "ref"}});
  TypeStore s2;
  ASSERT_TRUE(s2.controller->Create(s2.ctx, *NewFileScanner(archive), false, nullptr).ok());
  // The two are the manifest record and the package's own manifest.yaml; .git/HEAD would be a
  // third.
  EXPECT_EQ(s2.Paths().size(), 2u);

  // A missing path, an uncompressed tar and an oversized package fail the scan.
  auto missing = s2.controller->Create(s2.ctx, *NewFileScanner(dir + "/nothing"), true, nullptr);
  EXPECT_EQ(Message(missing), "Invalid parameters: error reading the package: stat " + dir +
                                  "/nothing: No such file or directory");
  // A well-formed tar without gzip around it, so compression is the one thing lacking.
  StringWriter plain;
  tar::TarWriter tw(&plain);
  ASSERT_FALSE(tw.Header("manifest.yaml", false, 3));
  ASSERT_FALSE(tw.Data("abc"));
  ASSERT_FALSE(tw.Close());
  auto raw = s2.controller->Create(s2.ctx, *NewFileStreamScanner(std::make_shared<StringReader>(plain.out)), true, nullptr);
  // Only the prefix is compared; the rest is the wording of the archive reader.
  EXPECT_TRUE(Message(raw).starts_with("Invalid parameters: error reading the package: ")) << Message(raw);
  EXPECT_EQ(Status(raw.error()), 400);

  // The limit is a setting shared by the whole process. It is lowered for one import and put back
  // before the result is checked, so later tests see the usual value.
  const int64_t saved = MaxPackageSize();
  MaxPackageSize() = 4096;
  // The 8192 bytes of the one file are twice the lowered limit.
  auto big = s2.Import({{"manifest.yaml", Manifest("envoy", "2.1.0")}, {"big.bin", std::string(8192, 'x')}}, true);
  MaxPackageSize() = saved;
  EXPECT_TRUE(Message(big).starts_with("Invalid parameters: error reading the package: ")) << Message(big);
  std::filesystem::remove_all(dir);
  std::filesystem::remove(archive);
}

// What a package's members expand to is bounded apart from its archive's
// bytes, from each member's header before any of it is read: a sparse
// member declared at gigabytes is a few hundred bytes of package, and a
// hundred thousand empty members compress to a few bytes each. Directories
// are not counted as files.
TEST(Import, ArchiveMembersExpandWithinTheUnpackBudget) {
  using clitest::GzipOfRepeats;
  // Two zero blocks of 512 bytes mark the end of a tar archive.
  const std::string end(1024, '\0');
  auto gzip = [](const std::string& tar) { return GzipOfRepeats(tar, "", 0, ""); };
  // Type '5' is a directory entry. The literal is split after the zero byte because "\000" would
  // be read as one octal escape and lose the version digits.
  const std::string dir = clitest::TarBlock("d/", 0, '5', std::string("ustar\0" "00", 8), [](auto&) {});
  struct Case {
    std::string name, package, error;
    // Stays 0 for the size cases: a member refused by its header must not reach the handler.
    int files = 0;  // passed to the handler
  } cases[] = {
      {"a sparse member declared at 6 GiB", gzip(clitest::GnuSparseTar("big.rego", int64_t{6} << 30)),
       "package file 'big.rego' exceeded max size (268435456 bytes)"},
      {"a header saying 3000 MiB",
       GzipOfRepeats(clitest::TarHeader("big.rego", int64_t{3000} << 20), std::string(65536, '\0'), 16, ""),
       "package file 'big.rego' exceeded max size (268435456 bytes)"},
      {"100,001 empty files", GzipOfRepeats("", clitest::TarHeader("m", 0), 100001, end),
       "package exceeded max number of files (100000)", 100000},
      {"100,000 files and as many directories",
       GzipOfRepeats("", clitest::TarHeader("m", 0) + dir, 100000, end), "", 100000},
  };
  // The scanner is run directly, without an import, so the count is exactly what it passed on. In
  // the second case the header declares 3000 MiB but only 16 times 65536 bytes, 1 MiB, follow, so
  // the refusal cannot have waited for the data. In the third the handler gets 100000 files and
  // the next one ends the scan.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int files = 0;
    Error err = NewFileStreamScanner(std::make_shared<StringReader>(c.package))->Scan([&](const std::string&, std::string_view) {
      files++;
      return Error();
    });
    // Success is compared as an empty text, which lets the last case share this check: 200,000
    // entries pass because half of them are directories.
    EXPECT_EQ(err ? err.Message() : "", c.error);
    EXPECT_EQ(files, c.files);
  }
}

// The templates of one package share one budget of output and steps: each
// of these is within the bounds of one template, all of them together are
// not. The import is refused with an error naming the budget before the
// rest are made, and stores nothing.
TEST(Import, TemplatesOfAPackageShareOneBudget) {
  // Each rendering puts out about 4,000,000 bytes. Sixteen make about 64,000,000, still below
  // 67,108,864; the seventeenth goes over, so twenty are enough.
  const std::string big = "{{ indent 4000000 \"x\" }}";
  std::string libraries = "libraries:\n";
  for (int i = 0; i < 20; i++) libraries += Sprintf("  l%d:\n    - namespace: '%sN'\n", i, big);
  // Texts made and dropped cost steps: a step for every 16 bytes.
  const std::string dropped = "{{ $x := indent 4000000 \"x\" }}{{ $x = indent 4000000 \"x\" }}{{ $x = indent 4000000 \"x\" }}";
  Files library = {{"manifest.yaml", Manifest("envoy", "2.1.0")}};
  // Each file declares a package of its own, so the library has no clash that could fail first.
  for (int i = 0; i < 20; i++) library[Sprintf("typelib/l%d/m.rego.template", i)] = Sprintf("package l%d\n%s", i, dropped);
  const struct {
    const char* what;
    Files files;
    std::string error;
  } cases[] = {
      {"library namespaces of the manifest", {{"manifest.yaml", Manifest("envoy", "2.1.0", libraries)}},
       "templates together exceeded their budget of 67108864 bytes of output"},
      {"type library files", library, "templates together exceeded their budget of 10000000 execution steps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TypeStore s;
    auto r = s.Import(c.files);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(Status(r.error()), 400);
    // Searched for rather than compared whole, since the message also carries the prefixes of the
    // steps it passed through.
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
    EXPECT_TRUE(s.Paths().empty());
  }
}

// A package stream whose read throws: the exception does not unwind through
// libarchive, which calls the read, but comes out of the scan once
// libarchive has returned.
TEST(Import, AStreamThatThrowsEndsTheScanWithItsException) {
  // Serves the start of a real archive once and throws on the next read, so the failure comes
  // after reading has begun.
  class Throwing final : public Reader {
   public:
    explicit Throwing(std::string data) : data_(std::move(data)) {}
    Result<size_t> Read(char* buf, size_t n) override {
      // The gzip header, then the failure inside libarchive's reading.
      if (served_) throw std::runtime_error("the stream failed");
      served_ = true;
      // Twelve bytes cover the 10-byte gzip header and little more, so the archive reader has to
      // ask again and meets the exception.
      size_t k = std::min<size_t>(n, 12);
      std::copy_n(data_.data(), k, buf);
      return k;
    }

   private:
    std::string data_;
    bool served_ = false;
  };
  auto reader = std::make_shared<Throwing>(testing::Tarball({{"manifest.yaml", Manifest("envoy", "2.1.0")}}));
  try {
    (void)NewFileStreamScanner(reader)->Scan([](const std::string&, std::string_view) { return Error(); });
    // Reached if the scan returns normally, which would mean that the exception was swallowed or
    // turned into an error value.
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    // The text shows that it is the reader's own exception that comes out, not another one raised
    // on the way.
    EXPECT_STREQ(e.what(), "the stream failed");
  }
}

TEST(Delete, RefusalsAndRemoval) {
  for (bool versioned : {false, true}) {
    SCOPED_TRACE(versioned ? "versioned" : "policy manager");
    TypeStore s(versioned);
    // The provider must know envoy, or the types that refer to it could not be imported.
    auto info = std::make_shared<StubInfoProvider>(std::set<std::string>{"template.envoy:2.1"});
    ASSERT_TRUE(s.Import(kEnvoy).ok());
    // One type inherits, one depends and one depends optionally. "zeta" is imported before "alpha"
    // so that the sorted order in the message differs from the import order.
    for (const auto& [name, extra] : std::vector<std::pair<std::string, std::string>>{
             {"zeta", "prototype: template.envoy:2.1\n"},
             {"alpha", "dependencies:\n  - type: template.envoy:2.1\n"},
             {"opt", "dependencies:\n  - type: template.envoy:2.1\n    optional: true\n"}}) {
      ASSERT_TRUE(s.Import({{"manifest.yaml", Manifest(name, "1.0.0", extra)}}, false, info).ok()) << name;
    }
    auto unused = [](const Context&, const std::string&) -> Result<bool> { return false; };
    // Stands for a type in use by a system.
    auto used = [](const Context&, const std::string&) -> Result<bool> { return true; };
    // Differs in patch from the imported 2.1.0, so every deletion with it also checks that the
    // patch is ignored.
    const auto v21 = *semver::Parse("2.1.9");

    // The checker says unused, so the refusal can come only from the other types; "opt" must not
    // be among those named.
    Error err = s.controller->Delete(s.ctx, "envoy", v21, unused);
    EXPECT_EQ(Status(err), 409);
    EXPECT_EQ(err.Message(),
              "Conflict: cannot delete system type template.envoy:2.1 that has other types inheriting or depending on "
              "it. Conflicted types: [template.alpha:1.0, template.zeta:1.0]");
    // A version that is not stored is reported without its patch, as 3.0.
    EXPECT_EQ(s.controller->Delete(s.ctx, "envoy", *semver::Parse("3.0.0"), unused).Message(),
              "Resource not found: package for type template.envoy:3.0 is not found");
    // Nothing refers to "opt", so the request gets past the dependents and is stopped by the
    // checker.
    EXPECT_EQ(s.controller->Delete(s.ctx, "opt", *semver::Parse("1.0.0"), used).Message(),
              "Conflict: cannot delete template system type template.opt:1.0: type is used by one of the systems or "
              "stacks");

    // Removing the dependents clears the way; an optional dependent stays.
    ASSERT_FALSE(s.controller->Delete(s.ctx, "zeta", *semver::Parse("1.0.0"), unused));
    ASSERT_FALSE(s.controller->Delete(s.ctx, "alpha", *semver::Parse("1.0.0"), unused));
    ASSERT_FALSE(s.controller->Delete(s.ctx, "envoy", v21, unused));
    // Searching for the name in any position covers the manifest, the package folder and the
    // policy files at once. The path of "opt" does not contain it, although its manifest refers to
    // envoy.
    for (const auto& p : s.Paths()) {
      EXPECT_EQ(p.find("envoy"), std::string::npos) << p;
    }
    EXPECT_TRUE(s.Paths().contains("system-types/manifests/opt:1.0"));
    EXPECT_TRUE(s.pm->List(s.ctx, "acme", {"global/systemtypes/envoy:2.1"})->empty());
    if (versioned) {
      // The root is asked for through the roots controller as well, so its removal is checked by
      // listing and not just by path.
      auto roots = policies::NewRootsController(s.ctx, s.ns)->List(s.ctx, "");
      ASSERT_TRUE(roots.ok());
      EXPECT_FALSE(roots->contains("global/systemtypes/envoy:2.1"));
    }
  }
}

}  // namespace
}  // namespace tarqo::templates
