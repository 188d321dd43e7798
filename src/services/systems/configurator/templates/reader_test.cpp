// Reading stored types: listing and its default selection, the cached
// getter, package export and the assets of a type.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <thread>

#include "services/systems/configurator/templates/store_testing.h"
#include "services/systems/configurator/templates/template_parameters.h"

namespace tarqo::templates {
namespace {

using testing::Files;
using testing::Manifest;
using testing::Status;
using testing::TypeStore;

// One archive member copied out of libarchive, so it stays usable after the archive is freed.
struct Entry {
  std::string name;
  bool dir;
  int mode;
  int64_t mtime;
  std::string data;
};

// Unpacks with libarchive rather than the project's own tar code, so the tests check that another
// reader understands the output. Sorting by name frees them from the order in which the folder was
// walked.
std::vector<Entry> Untar(const std::string& gz) {
  std::vector<Entry> out;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_memory(a, gz.data(), gz.size()), ARCHIVE_OK);
  archive_entry* e;
  // Ends at the first result other than OK, so a damaged archive shows up as missing entries and
  // not as an error of its own.
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    // The path belongs to the entry, which the next header call reuses, so it is copied into the
    // string here.
    Entry x{archive_entry_pathname(e), archive_entry_filetype(e) == AE_IFDIR,
            static_cast<int>(archive_entry_perm(e)), archive_entry_mtime(e), ""};
    char buf[4096];
    // Reads until zero or a negative error code. The data must be taken before moving on to the
    // next header.
    for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;) x.data.append(buf, static_cast<size_t>(n));
    out.push_back(std::move(x));
  }
  archive_read_free(a);
  std::sort(out.begin(), out.end(), [](const Entry& x, const Entry& y) { return x.name < y.name; });
  return out;
}

// Reduces types to "name@version", so that one comparison checks selection and order together.
std::vector<std::string> Versions(const std::vector<SystemType>& types) {
  std::vector<std::string> out;
  for (const auto& t : types) out.push_back(t.Manifest.Name + "@" + t.Manifest.Version);
  return out;
}

TEST(Reader, ListAndDefaultSelection) {
  TypeStore s;
  // Imported out of order, so the sorted result cannot come from the order of import.
  for (const char* v : {"1.0.0", "2.1.0", "1.2.0"}) ASSERT_TRUE(s.Import({{"manifest.yaml", Manifest("envoy", v)}}).ok());
  ASSERT_TRUE(s.Import({{"manifest.yaml", Manifest("envoy", "2.0.0", "abstract: true\n")}}).ok());
  ASSERT_TRUE(s.Import({{"manifest.yaml", Manifest("apigw", "0.1.0")}}).ok());

  auto all = s.controller->List(s.ctx, true);
  ASSERT_TRUE(all.ok()) << all.error().Message();
  EXPECT_EQ(Versions(*all), (std::vector<std::string>{"apigw@0.1.0", "envoy@2.1.0", "envoy@2.0.0", "envoy@1.2.0",
                                                      "envoy@1.0.0"}));
  auto selected = s.controller->List(s.ctx, false);
  // One envoy per major version: 2.1.0 for 2 and 1.2.0 for 1. The abstract 2.0.0 and the older
  // 1.0.0 are gone.
  EXPECT_EQ(Versions(*selected), (std::vector<std::string>{"apigw@0.1.0", "envoy@2.1.0", "envoy@1.2.0"}));

  // An empty store lists nothing.
  TypeStore empty;
  EXPECT_TRUE(empty.controller->List(empty.ctx, false)->empty());
}

// A getter keeps the manifests of the moment it was made, while the package files of its types are
// read live.
TEST(Reader, GetterSnapshotAndCache) {
  TypeStore s;
  ASSERT_TRUE(s.Import({{"manifest.yaml", Manifest("envoy", "2.1.3")}, {"assets/a.txt", "x"}}).ok());
  auto getter = s.controller->Getter(s.ctx);
  ASSERT_TRUE(getter.ok());
  // Asks for patch 7 and gets the stored 2.1.3, since only major and minor select a type.
  auto t = (*getter)->Get(s.ctx, "envoy", *semver::Parse("2.1.7"));
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->Manifest.Version, "2.1.3");
  // Package files come through the live view.
  EXPECT_TRUE(*t->AssetExists(s.ctx, "a.txt", false));

  // Imported after the getter was made, so the old getter reports it missing while a fresh Get on
  // the controller finds it.
  ASSERT_TRUE(s.Import({{"manifest.yaml", Manifest("later", "1.0.0")}}).ok());
  auto later = (*getter)->Get(s.ctx, "later", *semver::Parse("1.0.0"));
  EXPECT_EQ(later.error().Message(), "Resource not found: package for type template.later:1.0 is not found");
  EXPECT_EQ(Status(later.error()), 404);
  EXPECT_TRUE(s.controller->Get(s.ctx, "later", *semver::Parse("1.0.0")).ok());

  // One getter shared by several tasks gives the same type to each.
  std::vector<std::thread> threads;
  // Sized up front so that each thread writes its own slot. No lock is needed, and the vector
  // never moves while they run.
  std::vector<std::string> seen(8);
  for (size_t i = 0; i < seen.size(); i++) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, i] {
      auto r = (*getter)->Get(s.ctx, "envoy", *semver::Parse("2.1.0"));
      seen[i] = r.ok() ? r->Manifest.Version : r.error().Message();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(seen, std::vector<std::string>(8, "2.1.3"));
}

TEST(Reader, Export) {
  TypeStore s;
  // 226 characters in all, more than the 100 that the name field of a tar header holds, so the
  // writer has to store the path in some longer form.
  const std::string longName = "typeassets/" + std::string(120, 'd') + "/" + std::string(90, 'f') + ".txt";
  ASSERT_TRUE(s.Import({{"manifest.yaml", Manifest("envoy", "2.1.0")}, {"policies/p/a.rego", "package p\n"},
                        {longName, "deep"}})
                  .ok());
  // Patch 4 was never imported. The package is found by 2.1, as with the getter.
  auto bytes = s.controller->Export(s.ctx, "envoy", *semver::Parse("2.1.4"));
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  auto entries = Untar(*bytes);
  std::vector<std::string> names;
  for (const auto& e : entries) {
    names.push_back(e.name);
    EXPECT_EQ(e.mode, e.dir ? 0755 : 0644) << e.name;
    // The time is taken once for the whole archive, so every entry must match the first.
    EXPECT_EQ(e.mtime, entries[0].mtime);
  }
  // The folders have entries of their own although only files were imported, and the root has
  // none.
  EXPECT_EQ(names, (std::vector<std::string>{"manifest.yaml", "policies", "policies/p", "policies/p/a.rego",
                                             "typeassets", "typeassets/" + std::string(120, 'd'), longName}));
  EXPECT_EQ(entries.back().data, "deep");
  EXPECT_EQ(entries[0].data, Manifest("envoy", "2.1.0"));

  // The lookup uses 2.2, but the message repeats the full version, including the pre-release part.
  auto missing = s.controller->Export(s.ctx, "envoy", *semver::Parse("2.2.0-rc.1"));
  EXPECT_EQ(missing.error().Message(), "Resource not found: package envoy:2.2.0-rc.1 is not found");
}

// The file name decides an asset's content type, whether it is rendered as a template and the name
// it is handed out under.
TEST(Assets, ContentTypesAndFolders) {
  TypeStore s;
  // The {{ raw }} bodies reveal rendering: they must come back unchanged from the image files. The
  // bytes of tool.bin are written as two literals because E is a hex digit and would otherwise be
  // read as part of the \x7f escape.
  auto st = s.Import({{"manifest.yaml", Manifest("envoy", "2.1.0")},
                      {"assets/config.yaml", "id: {{ .ID }}"},
                      {"assets/config.YAML", "id: {{ .ID }}"},
                      {"assets/page.html", "<p>{{ .ID }}</p>"},
                      {"assets/image.png", "{{ raw }}"},
                      {"assets/pic.webp", "{{ raw }}"},
                      {"assets/bin/tool.bin", "\x7f" "ELF"},
                      {"assets/README", "for {{ .ID }}"},
                      {"typeassets/guide.md", "type {{ .Name }}"}});
  ASSERT_TRUE(st.ok()) << st.error().Message();
  // Carries the id "s1", which makes Asset look in the assets folder and fills {{ .ID }} in the
  // rendered files.
  auto instance = st->TemplateParameters(s.ctx).WithInstanceParameters(s.ctx, st->Manifest.Parameters.System, "s1", {});
  ASSERT_TRUE(instance.ok()) << instance.error().Message();
  const TemplateParameters& params = *instance;
  // Endings are matched by case: config.YAML is plain text where config.yaml is YAML, though both
  // are rendered. A leading slash in the requested name is ignored. The .bin ending is dropped
  // from the file name, so bin/tool.bin is handed out as "tool".
  const struct {
    const char *name, *content, *type, *file;
  } cases[] = {
      {"config.yaml", "id: s1", "application/x-yaml", "config.yaml"},
      {"/config.YAML", "id: s1", "text/plain", "config.YAML"},
      {"page.html", "<p>s1</p>", "application/xml", "page.html"},
      {"image.png", "{{ raw }}", "application/octet-stream", "image.png"},
      {"pic.webp", "{{ raw }}", "image/webp", "pic.webp"},
      {"bin/tool.bin", "\x7f" "ELF", "application/octet-stream", "tool"},
      {"README", "for s1", "text/plain", "README"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = st->Asset(s.ctx, c.name, params);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    // Content holds either a blob or JSON text, so the matching accessor has to be picked first.
    std::string content = r->Content.IsBlob() ? std::string(r->Content.AsBlob().Value())
                                                : std::string(r->Content.AsJson().Text());
    EXPECT_EQ(content, c.content);
    // Exactly the three rendered types come as JSON text, and the others as blobs.
    EXPECT_EQ(r->Content.IsBlob(), std::string_view(c.type) != "application/x-yaml" &&
                                       std::string_view(c.type) != "application/xml" &&
                                       std::string_view(c.type) != "text/plain");
    EXPECT_EQ(r->ContentType, c.type);
    EXPECT_EQ(r->FileName, c.file);
  }

  // Folders come as tarballs, their files handed out as single assets are.
  auto folder = st->Asset(s.ctx, "/", params);
  ASSERT_TRUE(folder.ok()) << folder.error().Message();
  // The root has no name of its own, so only the ending is left. The subfolder below gives
  // "bin.tar.gz".
  EXPECT_EQ(folder->FileName, ".tar.gz");
  EXPECT_EQ(folder->ContentType, "application/gzip");
  std::map<std::string, std::string> files;
  for (const auto& e : Untar(std::string(folder->Content.AsBlob().Value()))) files[e.name] = e.dir ? "<dir>" : e.data;
  EXPECT_EQ(files["bin"], "<dir>");
  // The renaming applies inside the archive as well, under the folder's path.
  EXPECT_EQ(files["bin/tool"], "\x7f" "ELF");
  EXPECT_EQ(files["config.yaml"], "id: s1");
  // Uses count because indexing the map would insert the very key that must be absent.
  EXPECT_EQ(files.count("bin/tool.bin"), 0u);
  auto sub = st->Asset(s.ctx, "bin", params);
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(sub->FileName, "bin.tar.gz");

  // Without an instance id the type's own assets answer.
  auto typeAsset = st->Asset(s.ctx, "guide.md", st->TemplateParameters(s.ctx));
  ASSERT_TRUE(typeAsset.ok()) << typeAsset.error().Message();
  EXPECT_EQ(typeAsset->Content.AsJson().Text(), "type envoy");
  // The last argument picks the folder: true for the type's assets, false for those of an
  // instance. guide.md exists only in the first.
  EXPECT_TRUE(*st->AssetExists(s.ctx, "guide.md", true));
  EXPECT_FALSE(*st->AssetExists(s.ctx, "guide.md", false));

  auto missing = st->Asset(s.ctx, "nothing.txt", params);
  EXPECT_EQ(missing.error().Message(), "Resource not found: invalid asset nothing.txt");
}

}  // namespace
}  // namespace tarqo::templates
