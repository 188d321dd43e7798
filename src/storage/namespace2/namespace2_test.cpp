#include "storage/namespace2/namespace2.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "json/collections.h"
#include "json/decode.h"
#include "json/snapshot.h"
#include "storage/commitlog/mocks/mock_registry.h"
#include "storage/namespace/testing/testing.h"
#include "storage/namespace2/fs/filter.h"
#include "storage/namespace2/internal/commitlog/commit_log.h"
#include "storage/namespace2/internal/vostrin/vostrin.h"
#include "storage/namespace2/testing/held_registry.h"
#include "storage/namespace2/testing/random_writes.h"
#include "storage/namespace2/testing/shapes.h"
#include "types/types.h"
#include "utils/testing/on_stack.h"

namespace tarqo::namespace2 {
namespace {

namespace cl = ::tarqo::commitlog;
namespace vostrin = internal::vostrin;
using fs::FilePtr;
using fs::FileTreePtr;

using testing::Writer;

const Context kCtx = WithTenant(Background(), "acme");

struct Store {
  std::shared_ptr<testing::HeldRegistry> reg = std::make_shared<testing::HeldRegistry>();
  std::shared_ptr<fs::NamespaceProvider> provider = NewNamespaceProvider(reg);
  std::shared_ptr<fs::NamespaceReadWriter> ns = *provider->Open(kCtx);

  fs::TreeResult Write(const std::map<std::string, std::any>& m) { return ns->Write(kCtx, fs::BuildFileTree(m), "test"); }
  FileTreePtr Read() {
    fs::TreeResult r = ns->Read(kCtx, nullptr);
    EXPECT_FALSE(r.error) << r.error.Message();
    return r.tree;
  }
  int64_t IndexSeq() { return reg->inner->Resolve("acme", "sys/catalog", cl::HeadRevision()).Seq; }
};

std::string Text(const FileTreePtr& t, const char* path) {
  FilePtr f = t ? t->GetFile(fs::NewPath(path)) : nullptr;
  if (!f) return "<missing>";
  if (!f->Contents()) return "<none>";
  auto v = f->Contents()->Retrieve(kCtx);
  if (!v.ok()) return "<error " + v.error().Message() + ">";
  if (!v->has_value()) return "<empty>";
  if (const auto* b = std::any_cast<fs::Bytes>(&*v)) return std::string(b->begin(), b->end());
  if (const auto* text = std::any_cast<std::string>(&*v)) return *text;
  if (auto j = fs::AsJsonValue(*v)) return j->String();
  return "<other>";
}

TEST(Provider, OpenNeedsATenant) {
  auto provider = NewNamespaceProvider(cl::mocks::NewMockRegistry());
  EXPECT_NE(provider->Open(Background()).error().Message().find("Unable to identify the tenant"), std::string::npos);
  EXPECT_TRUE(provider->OpenReadonly(Background(), fs::HeadRevision()).error());
}

TEST(Provider, WriteAndReadBack) {
  Store s;
  fs::TreeResult w = s.Write({{"a/x.rego", std::string("package a")},
                              {"a/data.json", json::Json(json::NewObject({{"k", json::Float(1)}}))},
                              {"b/c/y", std::string("y")}});
  ASSERT_FALSE(w.error) << w.error.Message();
  EXPECT_EQ(w.revision, 0);
  FileTreePtr t = s.Read();
  EXPECT_EQ(Text(t, "a/x.rego"), "package a");
  EXPECT_EQ(Text(t, "a/data.json"), R"({"k":1})");
  EXPECT_EQ(Text(t, "b/c/y"), "y");
  // Every directory holding plain files roots a log of its own.
  EXPECT_TRUE(t->GetFile(fs::NewPath("a"))->Metadata().GetString("vostrin_log"));
  EXPECT_TRUE(t->GetFile(fs::NewPath("b/c"))->Metadata().GetString("vostrin_log"));
  EXPECT_FALSE(t->GetFile(fs::NewPath("b"))->Metadata().GetString("vostrin_log"));

  // The same bytes again: no content append, no index append.
  const int64_t appends = s.reg->inner->Revision().revisionNum;
  ASSERT_FALSE(s.Write({{"a/x.rego", std::string("package a")}}).error);
  EXPECT_EQ(s.reg->inner->Revision().revisionNum, appends);

  // A change, then a delete.
  ASSERT_FALSE(s.Write({{"a/x.rego", std::string("package a.b")}}).error);
  ASSERT_FALSE(s.Write({{"b/c/y", fs::DeleteFile()}}).error);
  t = s.Read();
  EXPECT_EQ(Text(t, "a/x.rego"), "package a.b");
  EXPECT_EQ(Text(t, "b/c/y"), "<missing>");
  // The first revision still reads as it was.
  auto first = *s.provider->OpenReadonly(kCtx, fs::IndexRevisionPointer{0, std::nullopt});
  fs::TreeResult old = first->Read(kCtx, nullptr);
  EXPECT_EQ(old.revision, 0);
  EXPECT_EQ(Text(old.tree, "a/x.rego"), "package a");
  EXPECT_EQ(Text(old.tree, "b/c/y"), "y");
  EXPECT_EQ(first->Tenant(), "acme");
}

TEST(Provider, RootChecks) {
  Store s;
  struct Case {
    FilePtr root;
    const char* want;
  } cases[] = {
      {fs::DeleteFile(), "cannot delete entire file system"},
      {fs::NewFile(), "file tree must be rooted in directory"},
      {fs::NewDirectory()->WithMetadataKey("junction", "vostrin"), "there cannot be a junction point at the tree root"},
  };
  for (const Case& c : cases) {
    fs::TreeResult r = s.ns->Write(kCtx, fs::SingleFileTree(c.root), "");
    EXPECT_EQ(r.error.Message(), c.want);
    EXPECT_EQ(r.revision, -1);
  }
  auto tx = NewTransaction(s.ns);
  EXPECT_EQ(tx->Write(kCtx, fs::SingleFileTree(fs::DeleteFile()), "").error.Message(), "cannot delete entire file system");
  EXPECT_FALSE(tx->Write(kCtx, fs::SingleFileTree(cases[2].root), "").error) << "a transaction leaves junctions to the commit";
  EXPECT_EQ(s.reg->inner->Revision().revisionNum, 0);
}

// Segments that name no file of their own ("", "." and "..") would reach
// other files through the log's resource paths: writes refuse them, naming
// the path, and nothing stored changes.
TEST(Provider, OddSegmentsRefused) {
  struct Case {
    std::vector<std::string> segments;
    const char* shown;
  } cases[] = {
      {{"f", "", "q"}, "f//q"},      {{"j", "a", "", "x"}, "j/a//x"}, {{"h", ""}, "h/"},
      {{"c", ".."}, "c/.."},         {{"c", "."}, "c/."},             {{"c", ""}, "c/"},
      {{"a", "..", "b"}, "a/../b"},  {{""}, ""},                      {{".", "x"}, "./x"},
  };
  Store s;
  ASSERT_FALSE(s.Write({{"f/q", std::string("fq")}, {"j/a/x", std::string("jax")}, {"h/a", std::string("ha")},
                        {"c/x", std::string("cx")}, {"a/b", std::string("ab")}, {"x", std::string("x")}})
                   .error);
  const int64_t appends = s.reg->inner->Revision().revisionNum;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    auto tree = fs::NewFileTree();
    tree->PutFile(fs::NewFile()->WithContents("odd"), fs::Path(c.segments));
    const std::string want = std::string("invalid path \"") + c.shown + "\": empty, \".\" or \"..\" segment";
    fs::TreeResult r = s.ns->Write(kCtx, tree, "");
    EXPECT_EQ(r.error.Message(), want);
    EXPECT_EQ(r.revision, -1);
    auto tx = NewTransaction(s.ns);
    EXPECT_EQ(tx->Write(kCtx, tree, "").error.Message(), want);
    // Deletes are refused alike.
    auto del = fs::NewFileTree();
    del->PutFile(fs::DeleteFile(), fs::Path(c.segments));
    EXPECT_EQ(s.ns->Write(kCtx, del, "").error.Message(), want);
  }
  EXPECT_EQ(s.reg->inner->Revision().revisionNum, appends);
  FileTreePtr t = s.Read();
  for (const auto& [path, text] : std::map<std::string, std::string>{
           {"f/q", "fq"}, {"j/a/x", "jax"}, {"h/a", "ha"}, {"c/x", "cx"}, {"a/b", "ab"}, {"x", "x"}}) {
    EXPECT_EQ(Text(t, path.c_str()), text);
  }
}

json::Json Nested(int levels) {
  return *json::DecodeText(std::string(levels, '[') + std::string(levels, ']'));
}

// A document is stored below its path when its containers fit the
// snapshot's nesting with the path's levels, and refused otherwise, as the
// write's error and before any append: never an abort.
TEST(Provider, DeepDocumentsStoredOrRefused) {
  Store s;
  // The resource of d/x sits two levels below the snapshot's root object.
  const int fits = json::kMaxSnapshotDepth - 2;
  const json::Json deepest = Nested(json::kMaxDepth), fitting = Nested(fits);
  fs::TreeResult tooDeep, ok, nested, inCollections, inMetadata;
  auto tree = json::NewCollections();
  tree->WriteJSON("r", deepest);
  ::tarqo::testing::OnStack(::tarqo::testing::kSmallStack, [&] {
    tooDeep = s.Write({{"d/x", deepest}});
    ok = s.Write({{"d/x", fitting}});
    nested = s.Write({{"d/sub/x", fitting}});
    inCollections = s.Write({{"c", std::shared_ptr<json::WritableCollections>(tree)}});
    inMetadata = s.Write({{"m/x", fs::NewFile()->WithContents("x")->WithMetadataKey("deep", deepest)}});
  });
  EXPECT_EQ(tooDeep.error.Message(), "cannot store d/x: the document nests deeper than 9998 levels");
  EXPECT_EQ(tooDeep.revision, -1);
  ASSERT_FALSE(ok.error) << ok.error.Message();
  EXPECT_EQ(nested.error.Message(), "cannot store d/sub/x: the document nests deeper than 9997 levels");
  EXPECT_NE(inCollections.error.Message().find("nesting too deep"), std::string::npos) << inCollections.error.Message();
  EXPECT_NE(inMetadata.error.Message().find("nesting too deep"), std::string::npos) << inMetadata.error.Message();
  EXPECT_EQ(s.IndexSeq(), 0) << "only the fitting document was recorded";
  FileTreePtr t = s.Read();
  // Read back to the innermost level, without recursing through it.
  json::Json back = *fs::JsonContents(kCtx, t->GetFile(fs::NewPath("d/x")));
  int levels = 0;
  for (json::Array a = back.AsArray(); a; a = a.Len() ? a.Value(0).AsArray() : json::Array()) levels++;
  EXPECT_EQ(levels, fits);
}

TEST(Provider, RevisionConflicts) {
  Store s;
  ASSERT_FALSE(s.Write({{"d/a", std::string("1")}}).error);
  const std::string dirRev = *s.Read()->GetFile(fs::NewPath("d"))->CurrentRevision(kCtx).value();
  // "" where the file exists, and "*" where none does.
  fs::TreeResult r = s.Write({{"d/a", fs::NewFile()->WithContents("2")->WithExpectedRevision("")},
                              {"e/b", fs::NewFile()->WithContents("3")->WithExpectedRevision("*")}});
  FileTreePtr conflict = fs::ConflictingFiles(r.error);
  ASSERT_TRUE(conflict) << r.error.Message();
  EXPECT_EQ(r.revision, 0);
  EXPECT_EQ(*conflict->GetFile(fs::NewPath("d/a"))->CurrentRevision(kCtx).value(), dirRev);
  EXPECT_EQ(*conflict->GetFile(fs::NewPath("e/b"))->CurrentRevision(kCtx).value(), "");
  EXPECT_EQ(s.IndexSeq(), 0);
  EXPECT_EQ(Text(s.Read(), "d/a"), "1");
  // The revision the file reports holds.
  ASSERT_FALSE(s.Write({{"d/a", fs::NewFile()->WithContents("2")->WithExpectedRevision(dirRev)}}).error);
  EXPECT_EQ(Text(s.Read(), "d/a"), "2");
}

// A path made again after a delete, by another handle, whatever makes it
// (a plain write, a log root, a junction of any kind over what was removed,
// the file alone or the folders above it): a write expecting the revision
// read before conflicts, however the new node's logs number their entries,
// and leaves what the new node holds; one expecting the revision read now
// passes. For a directory the write replaces it by a file.
TEST(Provider, RevisionOfAPathMadeAgainIsNotTheOldOne) {
  const auto junction = [](int kind) -> std::any {
    auto j = fs::NewDirectory()->WithMetadataKey("junction", "vostrin");
    if (kind > 0) j->WithContents(vostrin::NewConfig(kind == 2));
    return std::any(FilePtr(j));
  };
  const auto dissolved = [] { return std::any(FilePtr(fs::NewDirectory()->WithMetadataKey("junction", std::any()))); };
  const auto logRoot = [] { return std::any(FilePtr(fs::NewDirectory()->WithMetadataKey("commit_log_root", true))); };
  using Writes = std::vector<std::map<std::string, std::any>>;
  struct Case {
    std::string name;
    std::string path;
    bool directory;  // path is a directory, whose file f0 the case writes
    Writes seed, remove, again;
  };
  const std::string v1 = "v1", v2 = "v2";
  std::vector<Case> cases{
      {"the file deleted", "d/f", false, {{{"d/f", v1}}}, {{{"d/f", fs::DeleteFile()}}}, {{{"d/f", v2}}}},
      {"its directory deleted", "d/f", false, {{{"d/f", v1}, {"d/g", std::string("g")}}}, {{{"d", fs::DeleteFile()}}},
       {{{"d/f", v2}}}},
      {"a directory above deleted, made again with a log below", "p/d/f", false,
       {{{"p/f0", std::string("x")}, {"p/d/f", v1}}}, {{{"p", fs::DeleteFile()}}},
       {{{"p/d", logRoot()}, {"p/d/f", v2}}}},
      {"its log root deleted, made again where the log above is", "a/d/f", false,
       {{{"a/x", std::string("x")}}, {{"a/d", logRoot()}, {"a/d/f", v1}}}, {{{"a/d", fs::DeleteFile()}}},
       {{{"a/d/f", v2}}}},
      {"a parent deleted, made a log root, and a log root below it", "d/e/f", false, {{{"d/e/f", v1}}},
       {{{"d", fs::DeleteFile()}}}, {{{"d", logRoot()}, {"d/g", std::string("g")}}, {{"d/e", logRoot()}, {"d/e/f", v2}}}},
      {"the namespace emptied", "f", false, {{{"f", v1}}}, {{{"f", fs::DeleteFile()}}}, {{{"f", v2}}}},
      {"a partitioned junction deleted", "j/d/f", false, {{{"j", junction(2)}, {"j/d/f", v1}}},
       {{{"j", fs::DeleteFile()}}}, {{{"j", junction(2)}, {"j/d/f", v2}}}},
      {"removed in a partition since dissolved", "j/d/f", false,
       {{{"j", junction(2)}, {"j/d/f", std::string("v0")}}, {{"j/d/f", v1}}, {{"j/k", std::string("k")}}},
       {{{"j/d", fs::DeleteFile()}}, {{"j", dissolved()}}}, {{{"j/d/f", v2}}}},
      {"written again and again", "d/f", false, {{{"d/f", v1}}}, {{{"d", fs::DeleteFile()}}},
       {{{"d/f", v2}}, {{"d/f", v2}, {"d/g", std::string("g")}}}},
      // A log root made without files inherits its texts until its log's
      // first entry, whose sequences start again.
      {"a file's folder made again, then an empty log root, its first entry later", "a/b", true, {{{"a/b", v1}}},
       {{{"a", fs::DeleteFile()}}}, {{{"a/b/c/f", std::string("c")}}, {{"a/b", logRoot()}}, {{"a/b/f0", v2}}}},
      {"a log root declared empty above it, its log reaching the sequence read", "a/b", true,
       {{{"a/b/c/f", std::string("c")}}, {{"a", logRoot()}}}, {},
       {{{"a/g", std::string("g")}}, {{"a/b/f0", v2}}}},
      // A junction declared at a log root keeps the text the log root had
      // inherited; its log's first entry starts its sequences again.
      {"a junction declared at an empty log root, its log's first entry, a file made in a directory's place", "a/b",
       false, {{{"a/b/c", junction(2)}}, {{"a", logRoot()}}, {{"a", junction(0)}}}, {},
       {{{"a/b/f", std::string("f")}}, {{"a/b", v2}}}},
  };
  for (int kind = 0; kind < 3; kind++) {
    const std::string shape = std::vector<std::string>{"plain", "default", "partitioned"}[kind];
    const Writes declared{{{"b/y", junction(kind)}, {"b/y/f0", v2}}};
    for (const auto& [what, removed] : std::vector<std::pair<std::string, std::string>>{
             {"the file deleted, emptying the folders above", "b/y/f0"},
             {"its directory deleted", "b/y"},
             {"the folder above deleted", "b"}}) {
      cases.push_back({"a " + shape + " junction declared where " + what, "b/y/f0", false, {{{"b/y/f0", v1}}},
                       {{{removed, fs::DeleteFile()}}}, declared});
    }
    cases.push_back({"a directory deleted, a " + shape + " junction declared there", "b/y", true,
                     {{{"b/y/f0", v1}}}, {{{"b/y", fs::DeleteFile()}}}, declared});
    cases.push_back({"the folder above deleted, a " + shape + " junction declared below it", "b/y", true,
                     {{{"b/y/f0", v1}}}, {{{"b", fs::DeleteFile()}}}, declared});
    cases.push_back({"a " + shape + " junction dissolved, the folder above deleted, declared again", "b/y", true,
                     {{{"b/y", junction(kind)}, {"b/y/f0", v1}}}, {{{"b/y", dissolved()}}, {{"b", fs::DeleteFile()}}},
                     declared});
  }
  auto check = [&](const Case& c) {
    Store s;
    auto handle = [&] { return *s.provider->Open(kCtx); };
    const std::string valuePath = c.directory ? c.path + "/f0" : c.path;
    auto read = [&](const std::shared_ptr<fs::NamespaceReadWriter>& ns) {
      fs::TreeResult r = ns->Read(kCtx, nullptr);
      EXPECT_FALSE(r.error) << r.error.Message();
      FilePtr f = r.tree->GetFile(fs::NewPath(c.path));
      return f ? f->ExpectedRevision().value_or("<none>") : "<missing>";
    };
    auto write = [&](const std::shared_ptr<fs::NamespaceReadWriter>& ns, const std::string& value,
                     const std::string& expected) {
      return ns->Write(kCtx, fs::BuildFileTree({{c.path, fs::NewFile()->WithContents(value)->WithExpectedRevision(expected)}}),
                       "");
    };
    for (const auto& w : c.seed) ASSERT_FALSE(handle()->Write(kCtx, fs::BuildFileTree(w), "").error);
    auto a = handle();
    const std::string before = read(a);
    for (const auto& w : c.remove) ASSERT_FALSE(handle()->Write(kCtx, fs::BuildFileTree(w), "").error);
    for (const auto& w : c.again) ASSERT_FALSE(handle()->Write(kCtx, fs::BuildFileTree(w), "").error);

    fs::TreeResult stale = write(a, "v3", before);
    EXPECT_TRUE(fs::ConflictingFiles(stale.error)) << stale.error.Message() << ", at " << before;
    EXPECT_EQ(Text(handle()->Read(kCtx, nullptr).tree, valuePath.c_str()), "v2");
    // The control: the revision read now.
    const std::string now = read(handle());
    EXPECT_NE(now, before);
    fs::TreeResult fresh = write(a, "v3", now);
    ASSERT_FALSE(fresh.error) << fresh.error.Message();
    EXPECT_EQ(Text(handle()->Read(kCtx, nullptr).tree, c.path.c_str()), "v3");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// A node whose type changed (a directory made a file, or a file a
// directory, collections file or junction; in place, through a delete and
// a write, or by a junction declaration) is a new node: a write expecting a
// revision read before the change conflicts, however far the logs it now
// takes its revision from move on, and the value the change made stays; one
// expecting the revision read now passes.
TEST(Provider, RevisionAcrossATypeChangeIsNotTheOldOne) {
  using Writes = std::vector<std::map<std::string, std::any>>;
  const auto junction = [](int kind) -> std::any {
    auto j = fs::NewDirectory()->WithMetadataKey("junction", "vostrin");
    if (kind > 0) j->WithContents(vostrin::NewConfig(kind == 2));
    return std::any(FilePtr(j));
  };
  const auto logRoot = [] {
    return std::any(FilePtr(fs::NewDirectory()->WithMetadataKey("commit_log_root", true)));
  };
  const auto snapshot = [](const std::string& text) {
    auto tree = json::NewCollections();
    tree->WriteBlob("r", json::NewBlob(text));
    return std::any(std::shared_ptr<json::WritableCollections>(tree));
  };
  // d roots a log at "3" and holds d/f, the root's log (with x) is at "0";
  // or d is a file of the root's log at "2". Either way the log the new
  // node takes its revisions from passes the old sequence as it moves.
  const Writes dir{{{"d/f", std::string("v1")}}, {{"d/f", std::string("v2")}}, {{"d/f", std::string("v3")}},
                   {{"d/f", std::string("v4")}}, {{"x", std::string("x")}}};
  const Writes file{{{"x", std::string("x")}}, {{"d", std::string("d1")}}, {{"d", std::string("d2")}}};
  enum Kind { kFile, kCollections };
  struct Case {
    std::string name;
    Writes seed;
    std::string read;  // a reads its revision
    Writes change;     // each through a handle of its own
    std::string target;  // a writes it on that revision, as a file of kind
    Kind kind = kFile;
    std::string moved;  // rewritten between the attempts, moving the log target reads from
  };
  std::vector<Case> cases{
      {"a directory made a file", dir, "d/f", {{{"d", std::string("w")}}}, "d", kFile, "d"},
      {"a directory made a file, and a directory again", dir, "d/f",
       {{{"d", std::string("w")}}, {{"d/f", std::string("w")}}}, "d/f", kFile, "d/f"},
      {"a directory deleted, a file made in its place", dir, "d/f",
       {{{"d", fs::DeleteFile()}}, {{"d", std::string("w")}}}, "d", kFile, "d"},
      {"a directory deleted, a file made in its place, and a directory again", dir, "d/f",
       {{{"d", fs::DeleteFile()}}, {{"d", std::string("w")}}, {{"d", fs::DeleteFile()}},
        {{"d/f", std::string("w")}}},
       "d/f", kFile, "d/f"},
      {"a file made a directory", file, "d", {{{"d", logRoot()}, {"d/f", std::string("w")}}}, "d", kFile,
       "d/f"},
      {"a file made a directory, and a file again", file, "d",
       {{{"d", logRoot()}, {"d/f", std::string("w")}}, {{"d", std::string("w")}}}, "d", kFile, "d"},
      {"a file made a directory, and a file again with the same contents", file, "d",
       {{{"d", logRoot()}, {"d/f", std::string("w")}}, {{"d", std::string("d2")}}}, "d", kFile, "x"},
      {"a file deleted, a directory made in its place, and a file again", file, "d",
       {{{"d", fs::DeleteFile()}}, {{"d", logRoot()}, {"d/f", std::string("w")}}, {{"d", fs::DeleteFile()}},
        {{"d", std::string("d2")}}},
       "d", kFile, "x"},
      {"a collections file made a file, and a collections file again",
       {{{"x", std::string("x")}}, {{"d", snapshot("c")}}}, "d",
       {{{"d", std::string("w")}}, {{"d", snapshot("w")}}}, "d", kCollections, "d"},
      {"a file made a collections file", file, "d", {{{"d", snapshot("w")}}}, "d", kFile, "x"},
      // Made again holding no file of the log it takes its text from
      // (nothing, or only a junction with logs of its own): that log does
      // not move, the node's own tag makes its texts new all the same.
      {"a file made a partitioned junction holding nothing", file, "d", {{{"d", junction(2)}}}, "d", kFile,
       "x"},
      {"a file made a directory holding a junction", file, "d", {{{"d/j", junction(1)}}}, "d", kFile, "x"},
      {"a directory deleted, made again holding a junction", dir, "d",
       {{{"d", fs::DeleteFile()}}, {{"d/j", junction(2)}}}, "d", kFile, "x"},
  };
  // In a junction's own index.
  const Writes partitioned{{{"x", std::string("x")}},
                           {{"j", junction(2)}, {"j/d/f", std::string("v1")}},
                           {{"j/d/f", std::string("v2")}},
                           {{"j/d/f", std::string("v3")}}};
  cases.push_back({"a directory of a partitioned junction made a file", partitioned, "j/d/f",
                   {{{"j/d", std::string("w")}}}, "j/d", kFile, "j/d"});
  cases.push_back({"a directory of a partitioned junction made a file, and a directory again", partitioned, "j/d/f",
                   {{{"j/d", std::string("w")}}, {{"j/d/f", std::string("w")}}}, "j/d/f", kFile, "j/d/f"});
  for (int kind = 0; kind < 3; kind++) {
    const std::string shape = std::vector<std::string>{"plain", "default", "partitioned"}[kind];
    const Writes junctionSeed{{{"x", std::string("x")}},
                              {{"d", junction(kind)}, {"d/f", std::string("v1")}},
                              {{"d/f", std::string("v2")}}};
    cases.push_back({"a file made a " + shape + " junction", file, "d",
                     {{{"d", junction(kind)}, {"d/f", std::string("w")}}}, "d", kFile, "d/f"});
    cases.push_back({"a " + shape + " junction made a file", junctionSeed, "d/f", {{{"d", std::string("w")}}},
                     "d", kFile, "d"});
    cases.push_back({"a " + shape + " junction made a file, and a junction again", junctionSeed, "d/f",
                     {{{"d", std::string("w")}}, {{"d", junction(kind)}, {"d/f", std::string("w")}}},
                     "d/f", kFile, "d/f"});
  }
  // One case; a failed assertion ends only it.
  auto check = [&](const Case& c) {
    Store s;
    auto handle = [&] { return *s.provider->Open(kCtx); };
    // What a handle reads of path: its revision and its value.
    auto read = [&](const std::shared_ptr<fs::NamespaceReadWriter>& ns, const std::string& path) {
      fs::TreeResult r = ns->Read(kCtx, nullptr);
      EXPECT_FALSE(r.error) << r.error.Message();
      FilePtr f = r.tree ? r.tree->GetFile(fs::NewPath(path)) : nullptr;
      if (!f) return std::pair<std::string, std::string>("<missing>", "<missing>");
      std::optional<std::string> rev = f->ExpectedRevision();
      if (f->FileType() == fs::FileTypeCollections) rev = *f->CurrentRevision(kCtx);
      return std::pair<std::string, std::string>(rev.value_or("<none>"), Text(r.tree, path.c_str()));
    };
    auto write = [&](const std::shared_ptr<fs::NamespaceReadWriter>& ns, const std::string& expected) {
      FilePtr f = c.kind == kFile ? FilePtr(fs::NewFile()->WithContents(std::string("stale")))
                                  : FilePtr(fs::NewCollections()->WithContents(snapshot("stale")));
      return ns->Write(kCtx, fs::BuildFileTree({{c.target, fs::SetFileRevision(f, std::nullopt, expected)}}),
                       "");
    };
    auto b = handle();
    for (const auto& w : c.seed) ASSERT_FALSE(b->Write(kCtx, fs::BuildFileTree(w), "").error);
    auto a = handle();
    const std::string before = read(a, c.read).first;
    for (const auto& w : c.change) {
      fs::TreeResult r = handle()->Write(kCtx, fs::BuildFileTree(w), "");
      ASSERT_FALSE(r.error) << r.error.Message();
    }
    // However far the log moves: the texts of the new node are all new.
    for (int i = 0; i < 6; i++) {
      SCOPED_TRACE(i);
      const auto now = read(b, c.target);
      const int64_t seq = s.IndexSeq();
      fs::TreeResult stale = write(a, before);
      EXPECT_TRUE(fs::ConflictingFiles(stale.error)) << stale.error.Message() << ", now " << now.first;
      EXPECT_EQ(s.IndexSeq(), seq);
      EXPECT_EQ(read(b, c.target), now);
      const std::string value = Sprintf("m%d", i);
      std::any moving = c.kind == kCollections && c.moved == c.target ? snapshot(value) : std::any(value);
      fs::TreeResult moved = b->Write(kCtx, fs::BuildFileTree({{c.moved, moving}}), "");
      ASSERT_FALSE(moved.error) << moved.error.Message();
    }
    // The control: the revision read now.
    const std::string now = read(a, c.target).first;
    fs::TreeResult fresh = write(a, now);
    ASSERT_FALSE(fresh.error) << fresh.error.Message() << ", at " << now;
    if (c.kind == kFile) {
      EXPECT_EQ(Text(handle()->Read(kCtx, nullptr).tree, c.target.c_str()), "stale");
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// Texts keep their form while the node's origin stays: a file written again
// in place reads its log's next sequence under the log's tag, or none for a
// log of the tenant's first write (a text stored documents may hold). A node
// made in a log of before that did not start the counter takes a tag of
// its own; one made in a log the counter tagged, which its write moves, the
// log's text.
TEST(Provider, TextsKeepTheirFormWhileTheirOriginStays) {
  Store s;
  auto revision = [&](const char* path) {
    return s.Read()->GetFile(fs::NewPath(path))->ExpectedRevision().value_or("<none>");
  };
  auto tag = [](const std::string& text) { return std::string(internal::commitlog::RevisionTag(text)); };
  ASSERT_FALSE(s.Write({{"d/f", std::string("v1")}, {"d/g", std::string("g")}}).error);
  EXPECT_EQ(revision("d/f"), "0");
  ASSERT_FALSE(s.Write({{"d/f", std::string("v2")}}).error);
  EXPECT_EQ(revision("d/f"), "1");
  ASSERT_FALSE(s.Write({{"d/f", fs::DeleteFile()}}).error);
  ASSERT_FALSE(s.Write({{"d/f", std::string("v3")}}).error);
  EXPECT_EQ(revision("d/g"), "3");
  const std::string made = revision("d/f");
  EXPECT_EQ(made.substr(0, 2), "3.") << made;
  ASSERT_FALSE(s.Write({{"d/f", std::string("v4")}}).error);
  EXPECT_EQ(revision("d/f"), "4." + tag(made));

  ASSERT_FALSE(s.Write({{"e/x", std::string("x1")}}).error);
  const std::string fresh = revision("e/x");
  EXPECT_EQ(fresh.substr(0, 2), "0.") << fresh;
  ASSERT_FALSE(s.Write({{"e/x", std::string("x2")}, {"e/y", std::string("y")}}).error);
  EXPECT_EQ(revision("e/x"), "1." + tag(fresh));
  EXPECT_EQ(revision("e/y"), "1." + tag(fresh));
  EXPECT_EQ(revision("e"), "1." + tag(fresh));
  EXPECT_EQ(Text(s.Read(), "d/f"), "v4");
}

// The same for a collections file, which is a log of its own: the new
// log's first revision is the old one's, but for its tag.
TEST(Provider, CollectionsFileMadeAgainIsNotTheOldOne) {
  Store s;
  auto snapshot = [](const char* text) {
    auto tree = json::NewCollections();
    tree->WriteBlob("r", json::NewBlob(text));
    return std::any(std::shared_ptr<json::WritableCollections>(tree));
  };
  auto revision = [&] { return *s.Read()->GetFile(fs::NewPath("c"))->CurrentRevision(kCtx).value(); };
  ASSERT_FALSE(s.Write({{"c", fs::NewCollections()->WithContents(snapshot("v1"))}}).error);
  const std::string before = revision();
  EXPECT_EQ(before, "0");
  ASSERT_FALSE(s.Write({{"c", fs::DeleteFile()}}).error);
  ASSERT_FALSE(s.Write({{"c", fs::NewCollections()->WithContents(snapshot("v2"))}}).error);
  const std::string now = revision();
  EXPECT_EQ(now.substr(0, 2), "0.") << now;
  fs::TreeResult stale = s.Write({{"c", fs::NewCollections()->WithContents(snapshot("v3"))->WithExpectedRevision(before)}});
  EXPECT_TRUE(fs::ConflictingFiles(stale.error)) << stale.error.Message();
  EXPECT_EQ(revision(), now);
  ASSERT_FALSE(s.Write({{"c", fs::NewCollections()->WithContents(snapshot("v3"))->WithExpectedRevision(now)}}).error);
  EXPECT_EQ(revision(), "1" + now.substr(1));
  auto contents = s.Read()->GetFile(fs::NewPath("c"))->Contents()->Retrieve(kCtx);
  auto tree = std::any_cast<cl::CollectionsPtr>(*contents);
  EXPECT_EQ(tree->Resource("r")->Blob().Value(), "v3");
}

TEST(Provider, CollectionsFileAtExpectedRevision) {
  Store s;
  auto tree = json::NewCollections();
  tree->WriteBlob("r", json::NewBlob("v0"));
  ASSERT_FALSE(s.Write({{"c", std::shared_ptr<json::WritableCollections>(tree)}}).error);
  std::string log = *s.Read()->GetFile(fs::NewPath("c"))->Metadata().GetString("vostrin_log");
  for (int i = 1; i <= 10; i++) s.reg->inner->Populate(kCtx, "acme", {{log + ":r", std::string("v") + std::to_string(i)}});
  auto next = json::NewCollections();
  next->WriteBlob("r", json::NewBlob("v11"));
  ASSERT_FALSE(s.Write({{"c", fs::NewCollections()->WithContents(std::any(next))->WithExpectedRevision("a")}}).error);
  EXPECT_EQ(s.reg->inner->Resolve("acme", log, cl::HeadRevision()).Seq, 11);
  FilePtr c = s.Read()->GetFile(fs::NewPath("c"));
  EXPECT_EQ(*c->CurrentRevision(kCtx).value(), "b");
  // The log moved on: a write at "a" conflicts at that file.
  fs::TreeResult r = s.Write({{"c", fs::NewCollections()->WithContents(std::any(next))->WithExpectedRevision("a")}});
  ASSERT_TRUE(fs::ConflictingFiles(r.error)) << r.error.Message();
  EXPECT_TRUE(fs::ConflictingFiles(r.error)->GetFile(fs::NewPath("c")));
}

TEST(Provider, IndexMovedStartsOver) {
  Store s;
  ASSERT_FALSE(s.Write({{"d/a", std::string("1")}}).error);
  int moves = 0;
  s.reg->beforeAppend = [&](const std::string& log) {
    if (log == "sys/catalog" && moves++ == 0) {
      // Another writer gets its index entry in first.
      s.reg->beforeAppend = nullptr;
      EXPECT_FALSE(s.ns->Write(kCtx, fs::BuildFileTree({{"other", std::string("o")}}), "").error);
    }
    return Error();
  };
  fs::TreeResult r = s.Write({{"d/b", std::string("2")}});
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.revision, 2);
  FileTreePtr t = s.Read();
  EXPECT_EQ(Text(t, "other"), "o");
  EXPECT_EQ(Text(t, "d/b"), "2");
  EXPECT_EQ(Text(t, "d/a"), "1");
}

TEST(Provider, IndexAppendFaults) {
  Store s;
  ASSERT_FALSE(s.Write({{"d/a", std::string("1")}}).error);
  int calls = 0;
  s.reg->beforeAppend = [&](const std::string& log) -> Error {
    if (log != "sys/catalog") return Error();
    return calls++ == 0 ? cl::ErrConcurrentAppend() : Error::New("store down");
  };
  fs::TreeResult r = s.Write({{"d/b", std::string("2")}});
  EXPECT_EQ(r.error.Message(), "store down");
  EXPECT_EQ(calls, 2) << "retried once after the lost race";
  s.reg->beforeAppend = nullptr;
  EXPECT_EQ(s.IndexSeq(), 0);
  EXPECT_EQ(Text(s.Read(), "d/b"), "<missing>");

  // A context that ends while backing off gives its error.
  s.reg->beforeAppend = [&](const std::string& log) -> Error {
    return log == "sys/catalog" ? cl::ErrConcurrentAppend() : Error();
  };
  auto [ctx, cancel] = WithTimeout(kCtx, std::chrono::milliseconds(30));
  r = s.ns->Write(ctx, fs::BuildFileTree({{"d/c", std::string("3")}}), "");
  cancel();
  EXPECT_EQ(r.error.Message(), "context deadline exceeded");
}

// A backend that fails the second write it is asked for.
class failingBackend : public internal::commitlog::StorageBackend {
 public:
  explicit failingBackend(std::shared_ptr<internal::commitlog::StorageBackend> inner) : inner_(std::move(inner)) {}
  int CompareConfigs(const std::any& a, const std::any& b) const override { return inner_->CompareConfigs(a, b); }
  Result<FileTreePtr> PrepareExport(const Context& ctx, const std::string& t, const FileTreePtr& old,
                                    const fs::Path& p, const FilePtr& f) override {
    return inner_->PrepareExport(ctx, t, old, p, f);
  }
  Error Read(const Context& ctx, const std::string& t, const FileTreePtr& tree) override { return inner_->Read(ctx, t, tree); }
  Result<std::any> UnmarshalConfig(const Context& ctx, const json::Json& j) override { return inner_->UnmarshalConfig(ctx, j); }
  Error ValidateConfig(const std::any& c) const override { return inner_->ValidateConfig(c); }
  Result<FileTreePtr> Write(const Context& ctx, const std::string& t, const FileTreePtr& change, const FileTreePtr& index,
                            int64_t seq, const std::string& reason) override {
    if (++writes == failAt) return Error::New("piece failed");
    return inner_->Write(ctx, t, change, index, seq, reason);
  }
  std::atomic<int> writes{0};
  int failAt = 0;

 private:
  std::shared_ptr<internal::commitlog::StorageBackend> inner_;
};

TEST(Provider, FailingPieceWritesNoIndex) {
  auto reg = cl::mocks::NewMockRegistry();
  auto flaky = std::make_shared<failingBackend>(vostrin::NewBackend(reg));
  auto provider = NewNamespaceProvider(reg, Backends{{"vostrin", flaky}});
  auto ns = *provider->Open(kCtx);
  auto junction = [] { return fs::NewDirectory()->WithMetadataKey("junction", "vostrin"); };
  Error setup = ns->Write(kCtx, fs::BuildFileTree({{"j1", junction()}, {"j2", junction()}, {"j1/a", std::string("1")},
                                                  {"j2/a", std::string("1")}, {"r/a", std::string("1")}}),
                         "")
                   .error;
  ASSERT_FALSE(setup) << setup.Message();
  const int64_t before = reg->Resolve("acme", "sys/catalog", cl::HeadRevision()).Seq;
  flaky->writes = 0;
  flaky->failAt = 2;
  fs::TreeResult r = ns->Write(
      kCtx, fs::BuildFileTree({{"j1/a", std::string("2")}, {"j2/a", std::string("2")}, {"r/a", std::string("2")}}), "");
  EXPECT_EQ(r.error.Message(), "piece failed");
  EXPECT_GE(flaky->writes, 2) << "the other pieces may be cancelled before they start";
  EXPECT_EQ(reg->Resolve("acme", "sys/catalog", cl::HeadRevision()).Seq, before);
  FileTreePtr t = ns->Read(kCtx, nullptr).tree;
  EXPECT_EQ(Text(t, "j1/a"), "1");
  EXPECT_EQ(Text(t, "j2/a"), "1");
  EXPECT_EQ(Text(t, "r/a"), "1");
}

TEST(Provider, PartitionedJunction) {
  Store s;
  ASSERT_FALSE(s.Write({{"p", fs::NewDirectory()->WithMetadataKey("junction", "vostrin")->WithContents(vostrin::NewConfig(true))},
                        {"p/x/a", std::string("1")}})
                   .error);
  FileTreePtr t = s.Read();
  EXPECT_EQ(Text(t, "p/x/a"), "1");
  auto cfg = vostrin::AsConfig(*t->GetFile(fs::NewPath("p"))->Contents()->Retrieve(kCtx));
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->IndexPartition);
  EXPECT_FALSE(cfg->commitLog.empty());
  EXPECT_EQ(cfg->seq, 0);
  ASSERT_FALSE(s.Write({{"p/x/b", std::string("2")}}).error);
  t = s.Read();
  EXPECT_EQ(Text(t, "p/x/a"), "1");
  EXPECT_EQ(Text(t, "p/x/b"), "2");
  EXPECT_EQ(vostrin::AsConfig(*t->GetFile(fs::NewPath("p"))->Contents()->Retrieve(kCtx))->seq, 1);
}

// Declaring a junction over files the index holds, and dissolving it again,
// lists the old files anew below it: the writes that do so keep them, and
// their own files, without a conflict.
TEST(Provider, JunctionOverFilesTheIndexHolds) {
  Store s;
  ASSERT_FALSE(s.Write({{"p/a", std::string("a")}, {"p/x/b", std::string("b")}}).error);
  fs::TreeResult w = s.Write({{"p", fs::NewDirectory()->WithMetadataKey("junction", "vostrin")},
                              {"p/c", std::string("c")}, {"p/x/d", std::string("d")}, {"p/y/e", std::string("e")}});
  ASSERT_FALSE(w.error) << w.error.Message();
  FileTreePtr t = s.Read();
  EXPECT_EQ(fs::GetJunctionType(t->GetFile(fs::NewPath("p"))), "vostrin");
  const std::map<std::string, std::string> files{{"p/a", "a"}, {"p/x/b", "b"}, {"p/c", "c"}, {"p/x/d", "d"}, {"p/y/e", "e"}};
  for (const auto& [path, text] : files) EXPECT_EQ(Text(t, path.c_str()), text);

  w = s.Write({{"p", fs::NewDirectory()->WithMetadataKey("junction", std::any())}, {"p/x/f", std::string("f")}});
  ASSERT_FALSE(w.error) << w.error.Message();
  t = s.Read();
  EXPECT_EQ(fs::GetJunctionType(t->GetFile(fs::NewPath("p"))), "");
  for (const auto& [path, text] : files) EXPECT_EQ(Text(t, path.c_str()), text);
  EXPECT_EQ(Text(t, "p/x/f"), "f");
}

TEST(Provider, LoadFilesOneLoadPerSnapshot) {
  Store s;
  std::map<std::string, std::any> files;
  for (int d = 0; d < 3; d++) {
    for (int f = 0; f < 5; f++) files["d" + std::to_string(d) + "/f" + std::to_string(f)] = std::string("x");
  }
  ASSERT_FALSE(s.Write(files).error);
  FileTreePtr t = s.Read();
  std::vector<FilePtr> all;
  (void)t->Walk([&](const FileTreePtr& n, const fs::Path&) {
    if (n->File()->FileType() == fs::FileTypeFile) all.push_back(n->File());
    return Error();
  });
  ASSERT_EQ(all.size(), 15u);
  s.reg->snapshots = 0;
  LoadFiles(kCtx, all, 0);
  EXPECT_EQ(s.reg->snapshots, 3);
  for (const FilePtr& f : all) EXPECT_EQ(*fs::StringContents(kCtx, f).value(), "x");
  EXPECT_EQ(s.reg->snapshots, 3) << "loaded once for every file";

  // Concurrent retrieves of one read share one load per snapshot.
  t = s.Read();
  s.reg->snapshots = 0;
  std::vector<std::thread> threads;
  (void)t->Walk([&](const FileTreePtr& n, const fs::Path&) {
    if (n->File()->FileType() == fs::FileTypeFile) {
      threads.emplace_back([f = n->File()] { EXPECT_EQ(*fs::StringContents(kCtx, f).value(), "x"); });
    }
    return Error();
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(s.reg->snapshots, 3);

  // A file with a tag of its own (made a directory and a file again) shares
  // its log's load.
  ASSERT_FALSE(s.Write({{"d0/f0/g", std::string("g")}}).error);
  ASSERT_FALSE(s.Write({{"d0/f0", std::string("x")}}).error);
  t = s.Read();
  ASSERT_NE(t->GetFile(fs::NewPath("d0/f0"))->ExpectedRevision(),
            t->GetFile(fs::NewPath("d0/f1"))->ExpectedRevision());
  all.clear();
  (void)t->Walk([&](const FileTreePtr& n, const fs::Path&) {
    if (n->File()->FileType() == fs::FileTypeFile) all.push_back(n->File());
    return Error();
  });
  s.reg->snapshots = 0;
  LoadFiles(kCtx, all, 0);
  for (const FilePtr& f : all) EXPECT_EQ(*fs::StringContents(kCtx, f).value(), "x");
  EXPECT_EQ(s.reg->snapshots, 3);
}

TEST(Transaction, BuffersUntilCommit) {
  Store s;
  ASSERT_FALSE(s.Write({{"d/a", std::string("1")}}).error);
  auto tx = NewTransaction(s.ns);
  fs::TreeResult r = tx->Read(kCtx, nullptr);
  EXPECT_EQ(r.revision, 0);
  ASSERT_FALSE(tx->Write(kCtx, fs::BuildFileTree({{"d/b", std::string("2")}}), "first").error);
  r = tx->Read(kCtx, nullptr);
  EXPECT_EQ(r.revision, -1);
  EXPECT_EQ(Text(r.tree, "d/b"), "2");
  EXPECT_EQ(Text(s.Read(), "d/b"), "<missing>");
  EXPECT_EQ(tx->Reasons(), std::vector<std::string>{"first"});
  ASSERT_FALSE(tx->Commit(kCtx, "both").error);
  EXPECT_EQ(Text(s.Read(), "d/b"), "2");
  EXPECT_TRUE(tx->Reasons().empty());
}

TEST(Transaction, ReadsMaskReplaceContents) {
  Store s;
  auto tx = NewTransaction(s.ns);
  ASSERT_FALSE(tx->Write(kCtx,
                         fs::BuildFileTree({{"d", fs::NewDirectory()->WithMetadataKey("replace_contents", true)},
                                            {"d/a", fs::NewFile()->WithContents("1")->WithMetadataKey("replace_contents", true)}}),
                         "")
                   .error);
  FileTreePtr t = tx->Read(kCtx, nullptr).tree;
  EXPECT_EQ(t->GetFile(fs::NewPath("d"))->Metadata().GetBool("replace_contents"), true);
  ASSERT_FALSE(tx->Commit(kCtx, "").error);
  t = NewTransaction(s.ns)->Read(kCtx, nullptr).tree;
  FilePtr a = t->GetFile(fs::NewPath("d/a"));
  EXPECT_FALSE(a->Metadata().GetBool("replace_contents").value_or(false));
}

TEST(RetryTransaction, NothingWrittenAndConflicts) {
  Store s;
  int runs = 0;
  fs::TreeResult r = RetryTransaction(kCtx, s.ns, [&](const Context&, fs::Transaction&) {
    runs++;
    return Error();
  });
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.revision, -1);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(s.IndexSeq(), -1);

  ASSERT_FALSE(s.Write({{"a", std::string("1")}}).error);
  // A conflict at the sequence 0 the namespace stays at is reported at once.
  runs = 0;
  r = RetryTransaction(kCtx, s.ns, [&](const Context& ctx, fs::Transaction& tx) {
    runs++;
    return tx.Write(ctx, fs::BuildFileTree({{"a", fs::NewFile()->WithContents("2")->WithExpectedRevision("")}}), "x").error;
  });
  EXPECT_TRUE(fs::ConflictingFiles(r.error));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(RetryTransaction(kCtx, s.ns, [](const Context&, fs::Transaction&) { return Error::New("fn"); })
                .error.Message(),
            "fn");
}

TEST(RetryTransaction, ConcurrentWritersAllLand) {
  Store s;
  ASSERT_FALSE(s.Write({{"shared/seed", std::string("0")}}).error);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&, i] {
      fs::TreeResult r = RetryTransaction(
          kCtx, s.ns,
          [&](const Context& ctx, fs::Transaction& tx) {
            // Each writer asks for the directory revision it read.
            fs::TreeResult read = tx.Read(ctx, nullptr);
            if (read.error) return read.error;
            std::string rev = *read.tree->GetFile(fs::NewPath("shared"))->CurrentRevision(ctx).value();
            auto tree = fs::BuildFileTree({{"shared/f" + std::to_string(i), std::string("v")}});
            tree->PutFile(fs::NewDirectory()->WithExpectedRevision(rev), fs::NewPath("shared"));
            return tx.Write(ctx, tree, "writer").error;
          },
          [](const std::vector<std::string>& reasons) { return reasons.front(); });
      if (r.error) failures++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  FileTreePtr t = s.Read();
  for (int i = 0; i < 8; i++) EXPECT_EQ(Text(t, ("shared/f" + std::to_string(i)).c_str()), "v") << i;
}

// A writer that planned a new directory's log before another writer made
// the directory must not point the index at its own log: every write that
// returned no error reads back.
TEST(Provider, RacingDirectoryCreatorsKeepEveryWrite) {
  struct Case {
    const char* name;
    std::vector<std::string> seed, others;
    std::string mine;
  } cases[] = {
      {"new directory", {}, {"shared/a", "shared/c", "shared/d"}, "shared/b"},
      {"new nested directory", {"top/x"}, {"top/shared/a", "top/shared/c"}, "top/shared/b"},
      // The directory exists without a log of its own: the revision it
      // inherits may equal the first revision of the other writer's log.
      {"first files of an existing directory", {"top/sub/x"}, {"top/a"}, "top/b"},
      {"first files at the root", {"d/a"}, {"a"}, "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    for (const std::string& f : c.seed) ASSERT_FALSE(s.Write({{f, f}}).error);
    bool raced = false;
    s.reg->beforeAppend = [&](const std::string& log) {
      if (log == "sys/catalog" && !raced) {
        raced = true;
        for (const std::string& f : c.others) {
          fs::TreeResult r = s.Write({{f, f}});
          EXPECT_FALSE(r.error) << r.error.Message();
          EXPECT_EQ(Text(s.Read(), f.c_str()), f);
        }
      }
      return Error();
    };
    fs::TreeResult b = s.Write({{c.mine, c.mine}});
    s.reg->beforeAppend = nullptr;
    ASSERT_TRUE(raced);
    ASSERT_FALSE(b.error) << b.error.Message();
    FileTreePtr t = s.Read();
    for (const std::string& f : c.seed) EXPECT_EQ(Text(t, f.c_str()), f);
    for (const std::string& f : c.others) EXPECT_EQ(Text(t, f.c_str()), f);
    EXPECT_EQ(Text(t, c.mine.c_str()), c.mine);
  }
}

// Many writers making files in one directory that none of them found: every
// acknowledged file reads back, at the head and at its own write's revision.
TEST(Provider, ConcurrentCreatorsOfOneDirectory) {
  for (const std::string dir : {"shared/", ""}) {
    SCOPED_TRACE(dir.empty() ? "root" : dir);
    Store s;
    constexpr int kWriters = 8, kFiles = 10;
    std::vector<std::vector<int64_t>> revisions(kWriters);
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; w++) {
      threads.emplace_back([&, w] {
        for (int i = 0; i < kFiles; i++) {
          const std::string name = dir + "w" + std::to_string(w) + "_" + std::to_string(i);
          fs::TreeResult r = s.Write({{name, name}});
          EXPECT_FALSE(r.error) << r.error.Message();
          revisions[w].push_back(r.error ? -1 : r.revision);
        }
      });
    }
    for (auto& t : threads) t.join();
    FileTreePtr head = s.Read();
    for (int w = 0; w < kWriters; w++) {
      for (int i = 0; i < kFiles; i++) {
        const std::string name = dir + "w" + std::to_string(w) + "_" + std::to_string(i);
        EXPECT_EQ(Text(head, name.c_str()), name);
        auto at = *s.provider->OpenReadonly(kCtx, fs::IndexRevisionPointer{revisions[w][i], std::nullopt});
        EXPECT_EQ(Text(at->Read(kCtx, nullptr).tree, name.c_str()), name) << "at " << revisions[w][i];
      }
    }
  }
}

// Writer X makes a new directory a/x the root of a log; before it records
// that, Z gives a a log and Y, finding that log, writes a/x/w2 into it. X's
// record then must not put a/x/w2 under a log that does not hold it: every
// acknowledged write reads back at its own revision and at the end.
TEST(Provider, LogRootMadeUnderAWriterOfTheLogAbove) {
  Store s;
  auto write = [&](const char* writer, const std::string& path) {
    return s.ns->Write(Writer(kCtx, writer), fs::BuildFileTree({{path, path}}), "");
  };
  fs::TreeResult x, y;
  std::thread xt, yt;
  // Whatever fails, the writers go on and end.
  auto finish = [&] {
    for (const char* w : {"X", "Y"}) s.reg->held.Release(w);
    for (std::thread* t : {&xt, &yt}) {
      if (t->joinable()) t->join();
    }
  };
  struct atExit {
    std::function<void()> fn;
    ~atExit() { fn(); }
  } guard{finish};
  s.reg->held.Hold("X", [](const std::string& log) { return log != "sys/catalog"; });
  xt = std::thread([&] { x = write("X", "a/x/w1"); });
  ASSERT_TRUE(s.reg->held.AwaitHeld("X"));
  fs::TreeResult z = write("Z", "a/w0");
  ASSERT_FALSE(z.error) << z.error.Message();
  const std::string aLog = *s.Read()->GetFile(fs::NewPath("a"))->Metadata().GetString("vostrin_log");

  s.reg->held.Hold("Y", [](const std::string& log) { return log == "sys/catalog"; });
  yt = std::thread([&] { y = write("Y", "a/x/w2"); });
  ASSERT_TRUE(s.reg->held.AwaitHeld("Y"));
  // Y wrote into a's log, one level below its root.
  auto head = s.reg->inner->readData("acme", aLog, s.reg->inner->Resolve("acme", aLog, cl::HeadRevision()).Seq);
  ASSERT_TRUE(head && head->Resource("x/w2"));

  s.reg->held.Release("X");
  xt.join();
  finish();
  ASSERT_FALSE(x.error) << x.error.Message();
  ASSERT_FALSE(y.error) << y.error.Message();
  FileTreePtr t = s.Read();
  for (const auto& [path, w] : std::map<std::string, fs::TreeResult*>{{"a/x/w1", &x}, {"a/w0", &z}, {"a/x/w2", &y}}) {
    EXPECT_EQ(Text(t, path.c_str()), path);
    auto at = *s.provider->OpenReadonly(kCtx, fs::IndexRevisionPointer{w->revision, std::nullopt});
    EXPECT_EQ(Text(at->Read(kCtx, nullptr).tree, path.c_str()), path) << "at " << w->revision;
  }
}

// Writer X makes a node (a directory with a file, a collections file, a
// partitioned junction holding a file; new, or where one was removed) and
// stops before it records it; Y makes the same node and records it, R
// reads Y's file's revision, Z deletes the node; then X records its own,
// nothing on its paths changed from what it read. The two nodes were made
// from one read of the index, yet their texts differ: R's write expecting
// the text it read conflicts and leaves X's value, and one expecting the
// text read now passes.
TEST(Provider, NodesMadeFromOneReadNeverShareATextAtTheirPath) {
  auto snapshot = [](const std::string& text) {
    auto tree = json::NewCollections();
    tree->WriteBlob("r", json::NewBlob(text));
    return std::any(std::shared_ptr<json::WritableCollections>(tree));
  };
  auto partitioned = [] {
    return std::any(
        FilePtr(fs::NewDirectory()->WithMetadataKey("junction", "vostrin")->WithContents(vostrin::NewConfig(true))));
  };
  struct Case {
    const char* name;
    std::string node, path;  // what X and Y make, and the file R reads and writes
    std::function<std::map<std::string, std::any>(const std::string& value)> make;
    bool collections = false;
  } cases[] = {
      {"a directory with a file", "d", "d/f",
       [](const std::string& v) { return std::map<std::string, std::any>{{"d/f", v}}; }},
      {"a collections file", "c", "c",
       [&](const std::string& v) { return std::map<std::string, std::any>{{"c", snapshot(v)}}; }, true},
      {"a partitioned junction holding a file", "j", "j/f",
       [&](const std::string& v) { return std::map<std::string, std::any>{{"j", partitioned()}, {"j/f", v}}; }},
  };
  for (const Case& c : cases) {
    for (const bool before : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.name << (before ? ", where one was removed" : ""));
      Store s;
      ASSERT_FALSE(s.Write({{"x", std::string("x")}}).error);  // the first write gives no tags
      if (before) {
        ASSERT_FALSE(s.Write(c.make("0")).error);
        ASSERT_FALSE(s.Write({{c.node, fs::DeleteFile()}}).error);
      }
      auto handle = [&] { return *s.provider->Open(kCtx); };
      auto revision = [&] {
        FilePtr f = handle()->Read(kCtx, nullptr).tree->GetFile(fs::NewPath(c.path));
        if (!f) return std::string("<missing>");
        std::optional<std::string> r = c.collections ? f->CurrentRevision(kCtx).value() : f->ExpectedRevision();
        return r.value_or("<none>");
      };
      auto value = [&] {
        FileTreePtr t = handle()->Read(kCtx, nullptr).tree;
        if (!c.collections) return Text(t, c.path.c_str());
        FilePtr f = t->GetFile(fs::NewPath(c.path));
        if (!f) return std::string("<missing>");
        auto tree = std::any_cast<cl::CollectionsPtr>(*f->Contents()->Retrieve(kCtx));
        return std::string(tree->Resource("r")->Blob().Value());
      };
      auto write = [&](const std::string& v, const std::string& expected) {
        FilePtr f = c.collections ? FilePtr(fs::NewCollections()->WithContents(snapshot(v)))
                                  : FilePtr(fs::NewFile()->WithContents(v));
        return handle()->Write(kCtx, fs::BuildFileTree({{c.path, fs::SetFileRevision(f, std::nullopt, expected)}}),
                               "");
      };
      fs::TreeResult x;
      s.reg->held.Hold("X", [](const std::string& log) { return log == "sys/catalog"; });
      testing::HeldTask task(*s.reg, kCtx, "X", 0, false, [&](const Context& ctx) {
        x = handle()->Write(ctx, fs::BuildFileTree(c.make("X")), "");
      });
      ASSERT_TRUE(task.Stopped());
      ASSERT_FALSE(handle()->Write(kCtx, fs::BuildFileTree(c.make("Y")), "").error);
      const std::string read = revision();
      ASSERT_FALSE(handle()->Write(kCtx, fs::BuildFileTree({{c.node, fs::DeleteFile()}}), "").error);
      task.Finish();
      ASSERT_FALSE(x.error) << x.error.Message();
      ASSERT_EQ(value(), "X");
      EXPECT_NE(revision(), read);
      fs::TreeResult stale = write("R", read);
      EXPECT_TRUE(fs::ConflictingFiles(stale.error)) << stale.error.Message() << ", at " << read;
      EXPECT_EQ(value(), "X");
      fs::TreeResult control = write("R", revision());
      ASSERT_FALSE(control.error) << control.error.Message();
      EXPECT_EQ(value(), "R");
    }
  }
}

// Writers, deletes and directories made again, conditional writes,
// counters, junctions declared and dissolved (also where directories were
// just removed), directories made files and back, and writes on revisions
// held while their folders go and come, at once on overlapping
// directories: the store holds at every
// revision what the acknowledged operations made (bench/namespace_race
// runs longer).
TEST(Provider, RandomWritersKeepEveryAcknowledgedValue) {
  struct Mix {
    bool deletes, junctions, types, held;
  } mixes[] = {{true, false, false, false}, {false, false, false, false}, {true, true, false, false},
               {true, true, true, false},   {true, true, false, true},    {true, true, true, true}};
  for (const Mix& mix : mixes) {
    for (uint64_t seed : {1, 2, 3}) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << (mix.deletes ? " with" : " without") << " deletes"
                                        << (mix.junctions ? ", with junctions" : "")
                                        << (mix.types ? ", with type changes" : "")
                                        << (mix.held ? ", on held revisions" : ""));
      namespace2::testing::RandomWrites run;
      run.seed = seed;
      run.deletes = mix.deletes;
      run.junctions = mix.junctions;
      run.types = mix.types;
      run.held = mix.held;
      namespace2::testing::RandomWritesReport r = namespace2::testing::RunRandomWrites(run);
      EXPECT_GT(r.acknowledged, run.rounds * run.threads * run.operations / 2);
      EXPECT_TRUE(r.faults.empty()) << ::testing::PrintToString(r.faults);
    }
  }
}

// One writer's random steps over a tiny tree (junctions of every kind, log
// roots, deletes, writes on held texts): no text a path showed ever stands
// for another node there or comes back, and no write holding a text the path
// no longer shows is acknowledged (bench/namespace_shapes runs more seeds).
TEST(Provider, OneWritersShapesNeverReuseAText) {
  namespace2::testing::Shapes run;
  run.runs = 400;
  namespace2::testing::ShapesReport r = namespace2::testing::RunShapes(run);
  EXPECT_TRUE(r.faults.empty()) << ::testing::PrintToString(r.faults);
  // The steps reach both sides of the held texts.
  EXPECT_GT(r.acknowledged, r.steps / 2);
  EXPECT_GT(r.refused, 0);
}

TEST(Provider, TypeLibraryImport) {
  Store s;
  std::map<std::string, std::any> lib;
  for (int i = 0; i < 300; i++) {
    lib["global/systemtypes/t" + std::to_string(i % 10) + "/policy/p" + std::to_string(i) + ".rego"] =
        std::string("package p") + std::to_string(i);
  }
  auto import = [&] {
    auto tx = NewTransaction(s.ns);
    EXPECT_FALSE(tx->Write(kCtx, fs::BuildFileTree(lib), "").error);
    return tx->Commit(kCtx, "");
  };
  fs::TreeResult first = import();
  ASSERT_FALSE(first.error) << first.error.Message();
  const int64_t appends = s.reg->inner->Revision().revisionNum;
  ASSERT_FALSE(s.Write({{"other/x", std::string("x")}}).error);

  auto check = [&](const FileTreePtr& t) {
    for (const auto& [path, value] : lib) EXPECT_EQ(Text(t, path.c_str()), std::any_cast<std::string>(value)) << path;
  };
  check(s.Read());
  auto atFirst = *s.provider->OpenReadonly(kCtx, fs::IndexRevisionPointer{first.revision, std::nullopt});
  fs::TreeResult old = atFirst->Read(kCtx, nullptr);
  check(old.tree);
  EXPECT_FALSE(old.tree->GetFile(fs::NewPath("other/x")));

  const int64_t before = s.reg->inner->Revision().revisionNum;
  EXPECT_GT(before, appends);
  ASSERT_FALSE(import().error);
  EXPECT_EQ(s.reg->inner->Revision().revisionNum, before) << "the same tree again appends nothing";
}

// One write making a folder that replaces its contents, with files of its
// own log and several new logs below it: every file is kept, whatever order
// the logs are written in.
TEST(Provider, NewReplacingFolderWithLogsBelowKeepsEveryFile) {
  Store s;
  ASSERT_FALSE(s.Write({{"p", fs::NewDirectory()->WithMetadataKey("commit_log_root", true)},
                        {"p/seed", std::string("s")}})
                   .error);
  std::vector<std::string> files;
  auto change = fs::NewFileTree();
  for (const char* root : {"p/r1", "p/r2", "p/r3"}) {
    change->PutFile(fs::NewDirectory()->WithMetadataKey("replace_contents", true), fs::NewPath(root));
    files.push_back(std::string(root) + "/root.json");
    for (int i = 0; i < 4; i++) {
      const std::string overlay = std::string(root) + "/o" + std::to_string(i) + "/files";
      change->PutFile(fs::NewDirectory()->WithMetadataKey("commit_log_root", true), fs::NewPath(overlay));
      files.push_back(overlay + "/lib/util.rego");
    }
  }
  for (const auto& f : files) change->PutFile(fs::NewFile()->WithContents(f), fs::NewPath(f));
  fs::TreeResult w = s.ns->Write(kCtx, change, "import");
  ASSERT_FALSE(w.error) << w.error.Message();
  FileTreePtr t = s.Read();
  for (const auto& f : files) EXPECT_EQ(Text(t, f.c_str()), f);
  EXPECT_EQ(Text(t, "p/seed"), "s");
}

// A transaction that deletes a folder and makes it again (its file must not
// exist yet) replaces it; the delete's own check on a file still holds.
TEST(Transaction, RecreateWhatItDeleted) {
  Store s;
  ASSERT_FALSE(s.Write({{"d/root.json", std::string("old")}, {"d/other", std::string("o")}}).error);
  auto tx = NewTransaction(s.ns);
  ASSERT_FALSE(tx->Write(kCtx, fs::BuildFileTree({{"d", fs::DeleteFile()}}), "remove").error);
  EXPECT_EQ(Text(tx->Read(kCtx, nullptr).tree, "d/root.json"), "<missing>");
  ASSERT_FALSE(tx->Write(kCtx,
                         fs::BuildFileTree({{"d", fs::NewDirectory()->WithMetadataKey("replace_contents", true)},
                                            {"d/root.json", fs::NewFile()->WithContents("new")->WithExpectedRevision("")}}),
                         "create")
                   .error);
  fs::TreeResult c = tx->Commit(kCtx, "");
  ASSERT_FALSE(c.error) << c.error.Message();
  FileTreePtr t = s.Read();
  EXPECT_EQ(Text(t, "d/root.json"), "new");
  EXPECT_EQ(Text(t, "d/other"), "<missing>");

  // A delete checked at a revision: the new file inherits the check.
  const std::string rev = *t->GetFile(fs::NewPath("d"))->CurrentRevision(kCtx).value();
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved" : "not moved");
    if (moved) {
      ASSERT_FALSE(s.Write({{"d/root.json", std::string("elsewhere")}}).error);
    }
    auto again = NewTransaction(s.ns);
    ASSERT_FALSE(again->Write(kCtx, fs::BuildFileTree({{"d/root.json", fs::DeleteFile()->WithExpectedRevision(rev)}}), "")
                     .error);
    ASSERT_FALSE(again->Write(kCtx, fs::BuildFileTree({{"d/root.json", fs::NewFile()->WithContents("third")->WithExpectedRevision("")}}), "")
                     .error);
    fs::TreeResult r = again->Commit(kCtx, "");
    EXPECT_EQ(static_cast<bool>(fs::ConflictingFiles(r.error)), moved) << r.error.Message();
    EXPECT_EQ(Text(s.Read(), "d/root.json"), moved ? "elsewhere" : "third");
  }
}

TEST(Provider, FromLegacyNamespaceAndTreeReader) {
  Store s;
  ASSERT_FALSE(s.Write({{"d/a", std::string("1")}}).error);
  auto legacy = *ns::testing::NewNamespace(kCtx, s.reg->inner, "acme");
  auto reader = *s.provider->OpenFromNamespace1(kCtx, legacy);
  fs::TreeResult r = reader->Read(kCtx, nullptr);
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.revision, 0);
  EXPECT_EQ(Text(r.tree, "d/a"), "1");

  auto tr = NewTreeReader(r.tree, 7, "acme");
  fs::TreeResult f = tr->Read(kCtx, fs::FilterOutChildren());
  EXPECT_EQ(f.revision, 7);
  EXPECT_FALSE(f.tree->HasChildren());
}

}  // namespace
}  // namespace tarqo::namespace2
